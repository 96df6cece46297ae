#include "shell/gtk/page_collections.h"

#include "shell/gtk/web_process/page_collector_message.h"

namespace lirra::shell::gtk {

void PageCollections::pages_worked() {
  if (timer_ == 0) timer_ = g_timeout_add_seconds(kAfterSeconds, on_due, this);
}

void PageCollections::cancel() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
}

gboolean PageCollections::on_due(gpointer self) {
  auto& collections = *static_cast<PageCollections*>(self);
  collections.timer_ = 0;
  // Each page is asked: the extension runs one collection for the pages of a process.
  for (WebKitWebView* view : collections.views_()) {
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(kCollectPagesMessage, nullptr), nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace lirra::shell::gtk
