// A web process extension for the benchmarks only (never installed): gives the main frame of every
// page a function window.__benchCollectGarbage() that runs a full, synchronous collection of the
// page's script heap, so that a benchmark can tell the memory a page keeps from garbage that the
// collector has not come to yet. WebKitGTK has no call for it in the window's process.
#include <webkit2/webkit-web-extension.h>

#include <JavaScriptCore/JSBase.h>

// Exported by JavaScriptCore for its own tests and tools, though no installed header declares it:
// JSGarbageCollect only asks for a collection some time later.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);

namespace {

void collect(gpointer frame) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_global_context(WEBKIT_FRAME(frame));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context) JSSynchronousGarbageCollectForDebugging(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(js, "__benchCollectGarbage", G_CALLBACK(collect), frame, nullptr,
                                              G_TYPE_NONE, 0);
  JSCValue* global = jsc_context_get_global_object(js);
  jsc_value_object_set_property(global, "__benchCollectGarbage", function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*, const GVariant*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
