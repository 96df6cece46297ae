// The program's web process extension: collects the pages' JavaScript heap in full when the
// program asks (page_collections.h says when).
//
// JavaScriptCore's own collections, concurrent and mostly of the young objects, leave some of
// what the pages throw away while dictating (a dozen events a second, each with its render) for
// later, and more of it the longer the process lives. A full collection run from the main loop
// with nothing on the stack, swept at once, gives it all back. The public JSGarbageCollect only
// hints at a collection; JavaScriptCore exports the one that collects for its own tools, and it
// is looked up at start so that a JavaScriptCore without it still loads the extension and
// leaves the collections to itself.

#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "shell/gtk/web_process/page_collector_message.h"

namespace {

using Collection = void (*)(JSContextRef);

// Two pages share the process and each is asked; one collection serves both.
constexpr gint64 kOnceWithinUs = G_USEC_PER_SEC;

Collection full_collection() {
  static const Collection found = [] {
    void* symbol = dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging");
    return symbol != nullptr ? reinterpret_cast<Collection>(symbol) : JSGarbageCollect;
  }();
  return found;
}

void collect(WebKitWebPage* page) {
  static gint64 last = 0;
  const gint64 now = g_get_monotonic_time();
  if (last != 0 && now - last < kOnceWithinUs) return;
  // WebKitGTK 4.1 marks both deprecated and offers nothing that gives the C API its context.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context =
      frame != nullptr ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context == nullptr) return;
  full_collection()(context);
  last = g_get_monotonic_time();
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), lirra::kCollectPagesMessage) != 0) {
    return FALSE;
  }
  collect(page);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
