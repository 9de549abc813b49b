// A bench-only module for the window's web process: it gives the page two functions with which the
// long-session bench takes readings that do not depend on when the engine's own collector runs.
//
//   __benchCollect()  a full, synchronous collection of the page's JavaScript heap;
//   __benchRelease()  the collection, then the engine's own answer to critical memory pressure
//                     (its caches dropped, its allocator's free pages handed back to the system),
//                     then the C allocator's free pages handed back (malloc_trim).
//   __benchHeap()     the script heap's figures as the engine counts them, as JSON text, at once:
//                     `heapSize` (live object cells), `heapCapacity`, `extraMemorySize` (what
//                     the objects hold outside the heap: string and array buffers among them) and
//                     `objectCount`; and the C allocator's `mallocInUse`, `mallocFree` and
//                     `mallocMapped` bytes, as in __benchMalloc.
//
// Neither runs inside the call: each is queued on the web process's main loop, so that no frame of
// the page's script is on the stack while the collector scans it (its scan of the stack is
// conservative), and when it has run the page's `__benchCollected` counts one more and
// `__benchMalloc` holds the C allocator's figures (`inUse`, `free` and `mapped` bytes: what its
// heap holds for live allocations, what it keeps free, and its large allocations mapped apart),
// read after the collection. The bench polls the counter (through WebDriver, or the inspector).
//
// The module is loaded only by the bench (from the web-extensions folder of its sandbox); the
// program never ships it. The engine does not publish these two entry points in its headers, though
// its library exports them: they are declared here by their exported names.
#include <webkit2/webkit-web-extension.h>

#include <JavaScriptCore/JSBase.h>
#include <JavaScriptCore/JSStringRef.h>
#include <JavaScriptCore/JSValueRef.h>

#include <malloc.h>

#include <string>
#include <utility>

extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);
extern "C" JSObjectRef JSGetMemoryUsageStatistics(JSContextRef);

namespace WTF {
enum class Critical : bool { No, Yes };
enum class Synchronous : bool { No, Yes };
class MemoryPressureHandler {
 public:
  static MemoryPressureHandler& singleton();
  void releaseMemory(Critical, Synchronous);
};
}  // namespace WTF

namespace {

struct Request {
  WebKitWebPage* page;
  bool release;
};

int collections = 0;

gboolean run(gpointer data) {
  auto* request = static_cast<Request*>(data);
  // The engine's older frame calls are the only way to the page's script context from here.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(request->page);
  JSGlobalContextRef global = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (global) JSSynchronousGarbageCollectForDebugging(global);
  if (request->release) {
    WTF::MemoryPressureHandler::singleton().releaseMemory(WTF::Critical::Yes, WTF::Synchronous::Yes);
    // The C allocator's free pages go back too, those of every thread's arena.
    malloc_trim(0);
  }
  ++collections;
  if (frame) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCContext* js = webkit_frame_get_js_context(frame);
    G_GNUC_END_IGNORE_DEPRECATIONS
    JSCValue* count = jsc_value_new_number(js, collections);
    jsc_context_set_value(js, "__benchCollected", count);
    g_object_unref(count);
    const struct mallinfo2 m = mallinfo2();
    JSCValue* figures = jsc_value_new_object(js, nullptr, nullptr);
    for (auto [name, bytes] :
         {std::pair{"inUse", m.uordblks}, std::pair{"free", m.fordblks}, std::pair{"mapped", m.hblkhd}}) {
      JSCValue* n = jsc_value_new_number(js, static_cast<double>(bytes));
      jsc_value_object_set_property(figures, name, n);
      g_object_unref(n);
    }
    jsc_context_set_value(js, "__benchMalloc", figures);
    g_object_unref(figures);
    g_object_unref(js);
  }
  g_object_unref(request->page);
  delete request;
  return G_SOURCE_REMOVE;
}

void queue(WebKitWebPage* page, bool release) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run, new Request{WEBKIT_WEB_PAGE(g_object_ref(page)), release}, nullptr);
}

void collect(gpointer page) { queue(static_cast<WebKitWebPage*>(page), false); }
void release(gpointer page) { queue(static_cast<WebKitWebPage*>(page), true); }

// Called from the page's script: the engine's figures of the page's heap, as JSON text.
char* heap(gpointer page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(static_cast<WebKitWebPage*>(page));
  JSGlobalContextRef global = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!global) return g_strdup("{}");
  JSStringRef json = JSValueCreateJSONString(global, JSGetMemoryUsageStatistics(global), 0, nullptr);
  if (!json) return g_strdup("{}");
  const size_t size = JSStringGetMaximumUTF8CStringSize(json);
  std::string text(size, '\0');
  text.resize(JSStringGetUTF8CString(json, text.data(), size) - 1);
  JSStringRelease(json);
  // The C allocator's figures beside them, as __benchMalloc has them after a collection.
  const struct mallinfo2 m = mallinfo2();
  if (!text.empty() && text.back() == '}') {
    text.pop_back();
    text += ",\"mallocInUse\":" + std::to_string(m.uordblks) + ",\"mallocFree\":" + std::to_string(m.fordblks) +
            ",\"mallocMapped\":" + std::to_string(m.hblkhd) + "}";
  }
  return g_strdup(text.c_str());
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  for (auto [name, call] : {std::pair{"__benchCollect", &collect}, std::pair{"__benchRelease", &release}}) {
    JSCValue* f = jsc_value_new_function(js, name, G_CALLBACK(call), page, nullptr, G_TYPE_NONE, 0);
    jsc_context_set_value(js, name, f);
    g_object_unref(f);
  }
  JSCValue* f = jsc_value_new_function(js, "__benchHeap", G_CALLBACK(heap), page, nullptr, G_TYPE_STRING, 0);
  jsc_context_set_value(js, "__benchHeap", f);
  g_object_unref(f);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
