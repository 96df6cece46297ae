/*
 * Starts a program with posix_spawnp, with its streams, extra descriptors, environment and process
 * group taken from ChildOptions. wait() polls waitpid and stores the exit code and signal once,
 * and end() sends the end signal and then SIGKILL. run_command puts a pipe on a child's standard
 * output and reads it to end of file before reaping the child.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lirra::testing {
namespace {

// One of posix_spawn's C objects, initialised and destroyed with it.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&object_); }
  ~SpawnObject() { Destroy(&object_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &object_; }

 private:
  T object_;
};
using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The pointers point into each string's own buffer and end with the null that argv and envp need,
// so the strings must outlive the result.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& string : strings) pointers.push_back(string.data());
  pointers.push_back(nullptr);
  return pointers;
}

void add_streams(SpawnActions& actions, const ChildOptions& options) {
  constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND;
  if (!options.input.empty()) {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, options.input.c_str(), O_RDONLY,
                                     0);
  }
  if (!options.output.empty()) {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, options.output.c_str(), kAppend,
                                     0600);
  }
  // File actions run in order, so output is already open here, and the dup2 gives standard error
  // that same open file rather than a second open of the path.
  if (!options.errors.empty() && options.errors == options.output) {
    posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  } else if (!options.errors.empty()) {
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, options.errors.c_str(), kAppend,
                                     0600);
  }
  // A dup2 onto another number drops close-on-exec, so a pipe's end made with it reaches the child.
  for (const auto& [ours, theirs] : options.descriptors) {
    posix_spawn_file_actions_adddup2(actions.get(), ours, theirs);
  }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options)
    : end_signal_(options.end_signal), end_grace_(options.end_grace) {
  if (argv.empty()) throw std::invalid_argument("a child process needs a program");
  SpawnActions actions;
  add_streams(actions, options);
  SpawnAttributes attributes;
  if (options.own_group) {
    // Group 0 makes the child's process group id equal to its pid; the flag is what makes
    // posix_spawn apply it.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
  }
  auto args = c_strings(argv);
  std::vector<char*> envp;
  if (options.environment) envp = c_strings(*options.environment);
  // Without an environment in the options, the child gets this process's environ.
  const int error = ::posix_spawnp(&pid_, args[0], actions.get(), attributes.get(), args.data(),
                                   options.environment ? envp.data() : environ);
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
}

int ChildProcess::wait(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // waitpid with WNOHANG returns 0 while the child runs, so this loop polls every 10 ms until the
  // deadline. Once the child is reaped, later calls return the stored code; with patience 0 there
  // is one poll.
  while (!waited_ && pid_ > 0) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      waited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return waited_ ? code_ : -1;
}

void ChildProcess::end() {
  if (pid_ <= 0 || waited_) return;
  ::kill(pid_, end_signal_);
  // With SIGKILL as the end signal the grace wait is skipped, and the block below reaps the child.
  if (end_signal_ != SIGKILL) wait(end_grace_);
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::hours(1));
  }
}

CommandResult run_command(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Both ends are close-on-exec, so only the write end, moved onto the child's standard output,
  // reaches it. If pipe2 fails, the result is status -1 with no output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  std::optional<ChildProcess> child;
  try {
    child.emplace(argv, ChildOptions{.descriptors = {{pipe_fds[1], STDOUT_FILENO}}});
  } catch (const std::runtime_error&) {
  }
  ::close(pipe_fds[1]);
  CommandResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got > 0) {
      result.out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  if (child) result.status = child->wait(std::chrono::hours(1));
  return result;
}

}  // namespace lirra::testing
