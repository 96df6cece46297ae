#pragma once

// Failures after which the program cannot go on: the message goes to the standard error stream
// and the process ends at once, without the exit handling.

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace lirra {

[[noreturn]] void fatal_exit(const std::string& message);

// A thread that cannot be created is such a failure.
template <class Function, class... Args>
std::thread spawn_thread(Function&& function, Args&&... args) {
  try {
    return std::thread(std::forward<Function>(function), std::forward<Args>(args)...);
  } catch (const std::system_error& error) {
    fatal_exit(std::string("failed to spawn thread: ") + error.what());
  }
}

// Names the calling thread, so that a profile of the process (top -H, /proc/<pid>/task/*/comm)
// tells its threads apart; at most 15 bytes are kept.
void name_this_thread(const char* name);

}  // namespace lirra
