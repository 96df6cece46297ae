#pragma once

// Work handed to the thread that runs the GTK main loop. Jobs run on that thread in the order
// they were queued; a caller on another thread that needs an answer waits for it. Once the loop
// has ended the queue is closed: queued jobs are dropped, and every waiting caller gets a
// failure instead of waiting forever.
//
// Releases are the exception: the GTK, GDK and WebKit work of an object that goes away, which
// must run on the main thread whichever thread lets go of the object. A release is never
// dropped and never runs on another thread. On the main thread it runs at once; from another
// thread it is queued with the jobs while the loop runs, and once the loop has ended it waits
// for the shell's clean-up on the main thread (`run_releases`). One let go after that clean-up
// stays queued, untouched, until the process ends.

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/result.h"

namespace lirra::shell::gtk {

class MainQueue {
 public:
  // The calling thread is the main thread; its jobs run on the default GLib main context.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool on_main() const { return std::this_thread::get_id() == main_; }
  bool closed();

  // Always queued, also from the main thread.
  Result<> post(std::function<void()> job);
  // At once on the main thread, else queued.
  Result<> run(std::function<void()> job);
  // The main thread's answer: at once on the main thread, else queued and waited for.
  template <class T>
  Result<T> call(std::function<Result<T>()> job);
  // Any thread, also after the loop has ended: see above.
  void release(std::function<void()> work);

  // On the main thread: drops the queued jobs, keeps the releases, and refuses new jobs.
  void close();
  // On the main thread, once closed: runs the releases queued so far, and those they queue.
  void run_releases();

 private:
  struct Job {
    std::function<void()> work;
    bool release = false;
  };

  static gboolean dispatch(gpointer self);
  void run_batch();
  void schedule();  // with the mutex held

  template <class T>
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<T>> value;
    // Told after the lock is let go: a caller woken while it is still held would only wake to
    // wait for the lock, a second wake-up of its thread for every answer.
    void set(Result<T> result) {
      {
        std::lock_guard lock(mutex);
        if (value) return;
        value.emplace(std::move(result));
      }
      ready.notify_all();
    }
    Result<T> wait() {
      std::unique_lock lock(mutex);
      ready.wait(lock, [this] { return value.has_value(); });
      return std::move(*value);
    }
  };

  // Answers with a failure when the job is dropped without having run.
  template <class T>
  struct AnswerGuard {
    explicit AnswerGuard(std::shared_ptr<Answer<T>> to) : answer(std::move(to)) {}
    ~AnswerGuard() { answer->set(fail("the event loop has ended")); }
    AnswerGuard(const AnswerGuard&) = delete;
    AnswerGuard& operator=(const AnswerGuard&) = delete;
    std::shared_ptr<Answer<T>> answer;
  };

  const std::thread::id main_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  GSource* source_ = nullptr;  // the idle source that runs the next batch, while one is due
  bool closed_ = false;
};

template <class T>
Result<T> MainQueue::call(std::function<Result<T>()> job) {
  if (on_main()) return job();
  auto answer = std::make_shared<Answer<T>>();
  auto guard = std::make_shared<AnswerGuard<T>>(answer);
  auto posted = post([guard, job = std::move(job)] { guard->answer->set(job()); });
  if (!posted) return Failure{posted.error()};
  guard.reset();
  return answer->wait();
}

// A handle to `object` that lets go of it on the main thread when its last copy goes, on any
// thread: for objects whose destruction touches GTK, GDK or WebKit. The whole object goes there,
// not only its clean-up, so that nothing the main loop runs (a signal handler that points at it)
// meets it half destroyed.
template <class T>
std::shared_ptr<T> released_on_main(std::shared_ptr<MainQueue> queue, std::shared_ptr<T> object) {
  T* const raw = object.get();
  return std::shared_ptr<T>(
      raw, [queue = std::move(queue), object = std::move(object)](T*) mutable {
        queue->release([object = std::move(object)]() mutable { object.reset(); });
      });
}

}  // namespace lirra::shell::gtk
