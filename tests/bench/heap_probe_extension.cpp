// A web process extension for measurements, loaded only by the automation build and only when
// its environment names this extension's folder (tests/bench/figures.sh does). It gives each
// page a function, __LIRRA_HEAP_PROBE__(), that collects the page's JavaScript heap in full,
// hands the allocator's free memory back to the system and returns JavaScriptCore's statistics
// (heap size and capacity, object counts by type). What the soak reads after it is the memory
// that stays; what it reads without it also holds what the next collection gives back.

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

// JavaScriptCore exports these for its own test tools; its public headers do not declare them.
extern "C" {
JS_EXPORT JSObjectRef JSGetMemoryUsageStatistics(JSContextRef context);
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef context);
}
namespace WTF {
void releaseFastMallocFreeMemory();
}

namespace {

JSValueRef probe(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                 JSValueRef*) {
  JSSynchronousGarbageCollectForDebugging(context);
  WTF::releaseFastMallocFreeMemory();
  return JSGetMemoryUsageStatistics(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame,
                              gpointer) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSStringRef name = JSStringCreateWithUTF8CString("__LIRRA_HEAP_PROBE__");
  JSObjectSetProperty(context, JSContextGetGlobalObject(context), name,
                      JSObjectMakeFunctionWithCallback(context, name, probe),
                      kJSPropertyAttributeDontEnum, nullptr);
  JSStringRelease(name);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
