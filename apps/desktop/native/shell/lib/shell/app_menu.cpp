// The application's default menu: Quit, the edit actions on the web view and the window's own
// actions, each with its keyboard shortcut. The menu model goes to the desktop (a desktop that shows
// application menus shows it; GtkApplication publishes it on the session bus); the window itself
// shows no menu bar, so the page keeps the whole window.
//
// Keys reach the page before any shortcut of the menu: a key that the page or a focused terminal
// uses (Ctrl+C in a terminal, the page's Ctrl+K) never runs a menu action, and a shortcut acts only
// on a key the page left alone.
#include <array>
#include <string_view>

#include "lib/platform/gobject.hpp"
#include "lib/shell/core.hpp"

namespace lumox::desktop::shell {
namespace {

using platform::ObjectPtr;

struct Shortcut {
  const char* action;  // detailed action name, "app." or "win." and the action
  std::array<const char*, 2> keys;
};

// Ctrl+Q quits. Ctrl with a letter alone is what a terminal sends as a control character (and what
// the page's own shortcuts use), so the clipboard actions take the Ctrl+Shift keys that terminals
// use on this desktop; undo and redo keep their usual keys, which text fields and terminals take
// first whenever they use them.
constexpr std::array<Shortcut, 9> kShortcuts{{
    {"app.quit", {"<Primary>q", nullptr}},
    {"win.undo", {"<Primary>z", nullptr}},
    {"win.redo", {"<Primary><Shift>z", nullptr}},
    {"win.cut", {"<Primary><Shift>x", nullptr}},
    {"win.copy", {"<Primary><Shift>c", nullptr}},
    {"win.paste", {"<Primary><Shift>v", nullptr}},
    {"win.select-all", {"<Primary><Shift>a", nullptr}},
    {"win.fullscreen", {"F11", nullptr}},
    {"win.close", {"<Primary><Shift>w", nullptr}},
}};

void append(GMenu* menu, const char* label, const char* action) { g_menu_append(menu, label, action); }

void append_section(GMenu* menu, GMenu* section) { g_menu_append_section(menu, nullptr, G_MENU_MODEL(section)); }

ObjectPtr<GMenu> menu_model(const std::string& product_name) {
  ObjectPtr<GMenu> bar(g_menu_new());

  ObjectPtr<GMenu> app(g_menu_new());
  append(app.get(), "Quit", "app.quit");
  g_menu_append_submenu(bar.get(), product_name.c_str(), G_MENU_MODEL(app.get()));

  ObjectPtr<GMenu> edit(g_menu_new());
  ObjectPtr<GMenu> history(g_menu_new());
  append(history.get(), "Undo", "win.undo");
  append(history.get(), "Redo", "win.redo");
  ObjectPtr<GMenu> clipboard(g_menu_new());
  append(clipboard.get(), "Cut", "win.cut");
  append(clipboard.get(), "Copy", "win.copy");
  append(clipboard.get(), "Paste", "win.paste");
  ObjectPtr<GMenu> selection(g_menu_new());
  append(selection.get(), "Select All", "win.select-all");
  append_section(edit.get(), history.get());
  append_section(edit.get(), clipboard.get());
  append_section(edit.get(), selection.get());
  g_menu_append_submenu(bar.get(), "Edit", G_MENU_MODEL(edit.get()));

  ObjectPtr<GMenu> window(g_menu_new());
  ObjectPtr<GMenu> size(g_menu_new());
  append(size.get(), "Minimise", "win.minimize");
  append(size.get(), "Maximise", "win.maximize");
  append(size.get(), "Full Screen", "win.fullscreen");
  ObjectPtr<GMenu> closing(g_menu_new());
  append(closing.get(), "Close", "win.close");
  append_section(window.get(), size.get());
  append_section(window.get(), closing.get());
  g_menu_append_submenu(bar.get(), "Window", G_MENU_MODEL(window.get()));
  return bar;
}

void on_quit(GSimpleAction*, GVariant*, gpointer data) { begin_exit(*static_cast<Core*>(data), 0, false); }

void edit_view(Core& core, const char* command) {
  if (core.view) webkit_web_view_execute_editing_command(core.view, command);
}

void on_undo(GSimpleAction*, GVariant*, gpointer d) { edit_view(*static_cast<Core*>(d), WEBKIT_EDITING_COMMAND_UNDO); }
void on_redo(GSimpleAction*, GVariant*, gpointer d) { edit_view(*static_cast<Core*>(d), WEBKIT_EDITING_COMMAND_REDO); }
void on_cut(GSimpleAction*, GVariant*, gpointer d) { edit_view(*static_cast<Core*>(d), WEBKIT_EDITING_COMMAND_CUT); }
void on_copy(GSimpleAction*, GVariant*, gpointer d) { edit_view(*static_cast<Core*>(d), WEBKIT_EDITING_COMMAND_COPY); }
void on_paste(GSimpleAction*, GVariant*, gpointer d) {
  edit_view(*static_cast<Core*>(d), WEBKIT_EDITING_COMMAND_PASTE);
}
void on_select_all(GSimpleAction*, GVariant*, gpointer d) {
  edit_view(*static_cast<Core*>(d), WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

GdkWindowState window_state(Core& core) {
  GdkWindow* w = core.window ? gtk_widget_get_window(core.window) : nullptr;
  return w ? gdk_window_get_state(w) : GdkWindowState{};
}

void on_minimize(GSimpleAction*, GVariant*, gpointer d) {
  auto& core = *static_cast<Core*>(d);
  if (core.window) gtk_window_iconify(GTK_WINDOW(core.window));
}

void on_maximize(GSimpleAction*, GVariant*, gpointer d) {
  auto& core = *static_cast<Core*>(d);
  if (!core.window) return;
  if (window_state(core) & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(GTK_WINDOW(core.window));
  else gtk_window_maximize(GTK_WINDOW(core.window));
}

void on_fullscreen(GSimpleAction*, GVariant*, gpointer d) {
  auto& core = *static_cast<Core*>(d);
  if (!core.window) return;
  if (window_state(core) & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(GTK_WINDOW(core.window));
  else gtk_window_fullscreen(GTK_WINDOW(core.window));
}

// Closing the one window ends the program through the exit sequence (see on_window_destroy).
void on_close(GSimpleAction*, GVariant*, gpointer d) {
  auto& core = *static_cast<Core*>(d);
  if (core.window) gtk_window_close(GTK_WINDOW(core.window));
}

constexpr GActionEntry kAppActions[] = {
    {"quit", on_quit, nullptr, nullptr, nullptr, {}},
};

constexpr GActionEntry kWindowActions[] = {
    {"undo", on_undo, nullptr, nullptr, nullptr, {}},
    {"redo", on_redo, nullptr, nullptr, nullptr, {}},
    {"cut", on_cut, nullptr, nullptr, nullptr, {}},
    {"copy", on_copy, nullptr, nullptr, nullptr, {}},
    {"paste", on_paste, nullptr, nullptr, nullptr, {}},
    {"select-all", on_select_all, nullptr, nullptr, nullptr, {}},
    {"minimize", on_minimize, nullptr, nullptr, nullptr, {}},
    {"maximize", on_maximize, nullptr, nullptr, nullptr, {}},
    {"fullscreen", on_fullscreen, nullptr, nullptr, nullptr, {}},
    {"close", on_close, nullptr, nullptr, nullptr, {}},
};

// GtkWindow's own order is shortcuts first, then the focused widget, then key bindings. Here the
// focused widget (the web view) comes first. The web view takes every key to the page and, when
// the page leaves one unhandled, sends the same key to the window once more, marked so that the
// view lets it pass: only then do the shortcuts and bindings see it. Each pass asks the view once,
// and the class handler (which would ask it again) never runs.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  gtk_bindings_activate_event(G_OBJECT(widget), event);
  return TRUE;
}

}  // namespace

void install_app_menu(Core& core) {
  g_action_map_add_action_entries(G_ACTION_MAP(core.gapp), kAppActions, G_N_ELEMENTS(kAppActions), &core);
  for (const auto& s : kShortcuts) gtk_application_set_accels_for_action(core.gapp, s.action, s.keys.data());
  gtk_application_set_menubar(core.gapp, G_MENU_MODEL(menu_model(core.config.product_name).get()));
}

void add_window_menu(Core& core, GtkWidget* window) {
  g_action_map_add_action_entries(G_ACTION_MAP(window), kWindowActions, G_N_ELEMENTS(kWindowActions), &core);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
}

}  // namespace lumox::desktop::shell
