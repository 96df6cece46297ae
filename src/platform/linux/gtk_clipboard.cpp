// The clipboard (the CLIPBOARD selection) through GTK 3.
//
// GTK may be touched only on the thread that runs its main loop, the thread that owns the
// default GLib main context. A write from any other thread is handed to that context and the
// caller waits for its answer, so the loop must be running for the write to finish.

#include <gtk/gtk.h>

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/adapters.h"

namespace lirra::platform::linux_adapters {
namespace {

struct SourceUnref {
  void operator()(GSource* source) const { g_source_unref(source); }
};
using SourceHandle = std::unique_ptr<GSource, SourceUnref>;

// Runs on the GTK thread. The text is stored as well as offered, so that it outlives this
// program where a clipboard manager runs.
ClipboardWrite place_text(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || text.size() > static_cast<std::size_t>(INT_MAX)) {
    return ClipboardWrite::Failed;
  }
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return ClipboardWrite::Failed;
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return ClipboardWrite::Done;
}

// A write handed to the GTK thread. It lives on the caller's stack: the caller waits until the
// GTK thread has set the result, and the GTK thread touches nothing after that.
struct PendingWrite {
  std::string text;
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<ClipboardWrite> result;
};

gboolean run_pending_write(gpointer data) {
  auto& pending = *static_cast<PendingWrite*>(data);
  const ClipboardWrite result = place_text(pending.text);
  std::lock_guard lock(pending.mutex);
  pending.result = result;
  pending.finished.notify_one();
  return G_SOURCE_REMOVE;
}

class GtkClipboardWriter : public Clipboard {
 public:
  ClipboardWrite set_text(std::string_view utf8) override {
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) return place_text(std::string(utf8));

    PendingWrite pending;
    pending.text.assign(utf8);
    SourceHandle source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), run_pending_write, &pending, nullptr);
    std::unique_lock lock(pending.mutex);
    g_source_attach(source.get(), context);
    pending.finished.wait(lock, [&] { return pending.result.has_value(); });
    return *pending.result;
  }
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard() { return std::make_shared<GtkClipboardWriter>(); }

}  // namespace lirra::platform::linux_adapters
