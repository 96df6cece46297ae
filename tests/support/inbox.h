#pragma once

// What arrives from another thread (a main loop, a handler), collected for the test to wait for:
//
//   lirra::testing::Inbox<std::string> choices;
//   choices.add("quit");                       // on any thread
//   choices.wait_for(1);                       // all so far, once there is one (or 20 s passed)
//   choices.wait_until([](const auto& all) { return all.size() > 2; });

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace lirra::testing {

template <class Entry>
class Inbox {
 public:
  explicit Inbox(std::chrono::milliseconds patience = std::chrono::seconds(20))
      : patience_(patience) {}

  void add(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  std::vector<Entry> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience_, [&] { return entries_.size() >= count; });
    return entries_;
  }
  std::vector<Entry> wait_until(const std::function<bool(const std::vector<Entry>&)>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience_, [&] { return done(entries_); });
    return entries_;
  }

 private:
  std::chrono::milliseconds patience_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

}  // namespace lirra::testing
