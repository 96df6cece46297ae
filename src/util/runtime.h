#pragma once

// The asynchronous runtime: the pool of threads that runs the page calls which must not hold up
// the shell's thread (server starts, update checks and installs).
//
// One elastic pool serves both as the task pool and as the blocking pool. A task that finds no
// idle thread gets a new one (up to `max_threads`), so a task that blocks for many seconds holds
// only its own thread and never delays the answer of another task: blocking work runs in place,
// on the thread of its task.
//
// Start-up registers no runtime: the dispatcher registers one as managed state on the first page
// call that needs it, and every later call finds that one.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.h"

namespace lirra {

class Runtime {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;

  explicit Runtime(std::size_t max_threads = kDefaultMaxThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `task` on a pool thread and returns at once; the task's handle is not kept. False once
  // the runtime has shut down (the task is dropped without running). Whatever the task throws is
  // dropped with it.
  bool spawn(std::function<void()> task);

  // Refuses new tasks, drops the ones that have not started and waits for the running ones to
  // end. Called by the destructor; tests call it before the application handle goes away.
  void shutdown();

 private:
  // Shared with the threads, so that a thread which outlives the runtime (when the last owner
  // lets go of it from inside a task) still finds its queue.
  struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
    bool stopping = false;
  };

  static void work(const std::shared_ptr<Pool>& pool);

  const std::size_t max_threads_;
  const std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  std::vector<std::thread> threads_;  // guarded by the pool's mutex
};

std::shared_ptr<Runtime> make_runtime();

// The description of a task that ended with a throw: "task `<task>` panicked: <what>".
std::string panicked(std::string_view task, const std::exception_ptr& error);

}  // namespace lirra
