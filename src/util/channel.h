#pragma once

// An unbounded first-in first-out channel between threads. Sends never block. The channel closes
// for the receiver when the last `Sender` is gone (after the queued items are taken), and for the
// senders when the `Receiver` is gone: a send then fails and the item is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lirra {

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    attach();
  }
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (or this sender is empty); the item is then dropped.
  bool send(T item) const {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->items.push_back(std::move(item));
    }
    // Woken after the unlock, the receiver finds the mutex free instead of waking only to wait
    // for it again: one wake-up per item, not two (the microphone sends a hundred a second).
    shared_->ready.notify_one();
    return true;
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  void attach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      if (--shared_->senders == 0) shared_->ready.notify_all();
    }
    shared_.reset();  // outside the lock: the last owner frees the mutex with the channel
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

enum class RecvStatus { Item, Timeout, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    shared_ = std::move(other.shared_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until an item arrives; none once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    return take(lock);
  }

  // Waits until `deadline` at the most.
  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, T& out) {
    std::unique_lock lock(shared_->mutex);
    const bool woke = shared_->ready.wait_until(
        lock, deadline, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    if (!woke) return RecvStatus::Timeout;
    auto item = take(lock);
    if (!item) return RecvStatus::Closed;
    out = std::move(*item);
    return RecvStatus::Item;
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(shared_->mutex);
    return take(lock);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (shared_->items.empty()) return std::nullopt;
    T item = std::move(shared_->items.front());
    shared_->items.pop_front();
    return item;
  }
  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    shared_->items.clear();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace lirra
