#include "shell/gtk/main_queue.h"

namespace lirra::shell::gtk {

MainQueue::MainQueue() : main_(std::this_thread::get_id()) {}

// The application keeps its queue until the process ends; one that goes before, on the main
// thread, still runs what it owes.
MainQueue::~MainQueue() {
  close();
  if (on_main()) run_releases();
}

bool MainQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

Result<> MainQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("the event loop has ended");
  jobs_.push_back({std::move(job)});
  schedule();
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

void MainQueue::release(std::function<void()> work) {
  if (on_main()) {
    work();
    return;
  }
  std::lock_guard lock(mutex_);
  jobs_.push_back({std::move(work), true});
  if (!closed_) schedule();
}

void MainQueue::schedule() {
  if (source_ != nullptr) return;
  // One idle source at default priority per batch keeps the jobs in order among themselves and
  // lets input and drawing run between batches.
  source_ = g_idle_source_new();
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(source_, &MainQueue::dispatch, this, nullptr);
  g_source_attach(source_, nullptr);
}

gboolean MainQueue::dispatch(gpointer self) {
  static_cast<MainQueue*>(self)->run_batch();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_batch() {
  std::deque<Job> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(jobs_);
    g_source_unref(source_);
    source_ = nullptr;
  }
  for (Job& job : batch) {
    // A job that closed the queue drops the jobs after it; the releases still run.
    if (job.release || !closed()) job.work();
    job.work = nullptr;  // what it holds goes now, on this thread
  }
}

void MainQueue::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::deque<Job> kept;
    for (Job& job : jobs_) (job.release ? kept : dropped).push_back(std::move(job));
    jobs_.swap(kept);
    if (source_ != nullptr) {
      g_source_destroy(source_);
      g_source_unref(source_);
      source_ = nullptr;
    }
  }
  // Dropped outside the lock: a dropped job's guard wakes its waiting caller, and what a job
  // holds may queue a release.
}

void MainQueue::run_releases() {
  for (;;) {
    std::deque<Job> owed;
    {
      std::lock_guard lock(mutex_);
      owed.swap(jobs_);
    }
    if (owed.empty()) return;
    for (Job& job : owed) {
      if (job.release) job.work();
      job.work = nullptr;
    }
  }
}

}  // namespace lirra::shell::gtk
