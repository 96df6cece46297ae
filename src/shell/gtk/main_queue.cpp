#include "shell/gtk/main_queue.h"

namespace lirra::shell::gtk {

MainQueue::MainQueue() : main_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() { close(); }

bool MainQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

Result<> MainQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("the event loop has ended");
  jobs_.push_back(std::move(job));
  if (source_ == nullptr) {
    // One idle source at default priority per batch keeps the jobs in order among themselves
    // and lets input and drawing run between batches.
    source_ = g_idle_source_new();
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(source_, &MainQueue::dispatch, this, nullptr);
    g_source_attach(source_, nullptr);
  }
  return {};
}

Result<> MainQueue::run(std::function<void()> job) {
  if (!on_main()) return post(std::move(job));
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the event loop has ended");
  }
  job();
  return {};
}

gboolean MainQueue::dispatch(gpointer self) {
  static_cast<MainQueue*>(self)->run_batch();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_batch() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(jobs_);
    g_source_unref(source_);
    source_ = nullptr;
  }
  while (!batch.empty()) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    auto job = std::move(batch.front());
    batch.pop_front();
    job();
  }
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
    if (source_ != nullptr) {
      g_source_destroy(source_);
      g_source_unref(source_);
      source_ = nullptr;
    }
  }
  // Dropped outside the lock: a dropped job's guard wakes its waiting caller.
}

}  // namespace lirra::shell::gtk
