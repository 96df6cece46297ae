#include "util/runtime.h"

#include <system_error>

namespace lirra {

Runtime::Runtime(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(pool_->mutex);
  if (pool_->stopping) return false;
  pool_->queue.push_back(std::move(task));
  if (pool_->queue.size() > pool_->idle && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([pool = pool_] { work(pool); });
    } catch (const std::system_error&) {
      // With a thread left, the task waits for it; without any, the program cannot go on.
      if (threads_.empty()) throw;
    }
  }
  pool_->wake.notify_one();
  return true;
}

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
    dropped.swap(pool_->queue);
    threads.swap(threads_);
  }
  pool_->wake.notify_all();
  dropped.clear();  // outside the lock: a task's captures may do anything when they go
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the last owner let go from inside a task; this thread ends by itself
    } else {
      thread.join();
    }
  }
}

void Runtime::work(const std::shared_ptr<Pool>& pool) {
  std::unique_lock lock(pool->mutex);
  for (;;) {
    ++pool->idle;
    pool->wake.wait(lock, [&] { return pool->stopping || !pool->queue.empty(); });
    --pool->idle;
    if (pool->stopping) return;
    auto task = std::move(pool->queue.front());
    pool->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task answers its own caller; what escapes it has nobody left to go to.
    }
    task = nullptr;
    lock.lock();
  }
}

std::shared_ptr<Runtime> make_runtime() { return std::make_shared<Runtime>(); }

std::string panicked(std::string_view task, const std::exception_ptr& error) {
  std::string description = "task `" + std::string(task) + "` panicked";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    description += ": ";
    description += exception.what();
  } catch (...) {
  }
  return description;
}

}  // namespace lirra
