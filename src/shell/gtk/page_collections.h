#pragma once

// When the pages' JavaScript heap is collected in full (web_process/page_collector.cpp does it
// in the web process): a while after the program last gave the pages work, once for all the work
// of that while. A day of dictation then leaves nothing for the collector to catch up with, and
// pages at rest are left alone. Main thread only.

#include <webkit2/webkit2.h>

#include <functional>
#include <utility>
#include <vector>

namespace lirra::shell::gtk {

class PageCollections {
 public:
  static constexpr guint kAfterSeconds = 10;
  using Views = std::function<std::vector<WebKitWebView*>()>;

  explicit PageCollections(Views views) : views_(std::move(views)) {}
  ~PageCollections() { cancel(); }
  PageCollections(const PageCollections&) = delete;
  PageCollections& operator=(const PageCollections&) = delete;

  // The program gave a page work (an event): a collection follows within kAfterSeconds.
  void pages_worked();
  // No collection is asked for any more; pages_worked starts again.
  void cancel();

 private:
  static gboolean on_due(gpointer self);

  Views views_;
  guint timer_ = 0;
};

}  // namespace lirra::shell::gtk
