#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/adapters.h"
#include "util/fatal.h"
#include "util/file_descriptor.h"
#include "util/no_destructor.h"

extern char** environ;

namespace lirra::platform::linux_adapters {
namespace {

// Everything the child needs, made before the fork: between the fork and the exec the child may
// make async-signal-safe calls only, so it allocates nothing and reads no C++ object that another
// thread could have been changing.
struct PreparedLaunch {
  std::string program;
  std::string working_dir;
  std::vector<std::string> arg_text;
  std::vector<char*> argv;
};

// What the child reports when it cannot become the program: the errno of the failed step. The
// pipe closes on a successful exec, so the parent reads either that or nothing.
[[noreturn]] void report_and_exit(int report_fd, int error) {
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// The child starts with every signal blocked (the launcher thread's mask), so no handler of the
// program runs in it; it becomes the program with the default actions and nothing blocked. Ignored
// signals stay ignored, as an exec leaves them.
void default_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL) continue;
    ::sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void become_program(const PreparedLaunch& launch, pid_t parent, int report_fd) {
  // Killed when the program ends, however it ends: a crash or SIGKILL leaves no server behind.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report_fd, errno);
  // Gone already between the fork and the line above: then the signal would never come.
  if (::getppid() != parent) ::_exit(127);
  default_signals();
  if (!launch.working_dir.empty() && ::chdir(launch.working_dir.c_str()) != 0) {
    report_and_exit(report_fd, errno);
  }
  ::execve(launch.program.c_str(), launch.argv.data(), environ);
  report_and_exit(report_fd, errno);
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The child's errno, or 0 once the pipe has closed without one (the exec succeeded).
int read_child_error(int report_fd) {
  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t count =
        ::read(report_fd, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  if (got == 0) return 0;
  return got == sizeof error ? error : EIO;
}

Result<pid_t> fork_and_exec(const PreparedLaunch& launch) {
  int ends[2];
  // Close-on-exec: a child that another thread forks meanwhile must not hold the pipe open.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  FileDescriptor report_read(ends[0]);
  FileDescriptor report_write(ends[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::strerror(errno));
  if (pid == 0) become_program(launch, parent, report_write.get());
  report_write.close();
  const int error = read_child_error(report_read.get());
  if (error == 0) return pid;
  reap(pid);  // it has ended already
  return fail(std::strerror(error));
}

// Every child is forked by this one thread, which lives as long as the process. The parent-death
// signal follows the thread that forked the child, not the process: a server forked on a thread
// of the asynchronous runtime would be killed as soon as that thread ended.
class LaunchThread {
 public:
  static LaunchThread& instance() {
    static NoDestructor<LaunchThread> thread;
    return thread.get();
  }

  LaunchThread() {
    spawn_thread([this] { serve(); }).detach();
  }

  // Blocks until the child has become the program or has failed to.
  Result<pid_t> launch(const PreparedLaunch& launch) {
    Job job{&launch, {}};
    auto outcome = job.outcome.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    wake_.notify_one();
    return outcome.get();
  }

 private:
  struct Job {
    const PreparedLaunch* launch;
    std::promise<Result<pid_t>> outcome;
  };

  void serve() {
    // Children inherit this mask; no signal of the program is taken between fork and exec.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      try {
        job->outcome.set_value(fork_and_exec(*job->launch));
      } catch (...) {
        job->outcome.set_exception(std::current_exception());
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
};

class LinuxChild : public ChildProcess {
 public:
  explicit LinuxChild(pid_t pid) : pid_(pid) {}
  ~LinuxChild() override { kill_and_wait(); }

  int pid() const override { return pid_; }

  void kill_and_wait() override {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);  // fails only when the process is already gone
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  bool exited() override {
    if (reaped_) return true;
    int status = 0;
    reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    return reaped_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// How long a killed process may take to end before the caller goes on regardless.
constexpr std::chrono::seconds kKillWait{5};

// False once the process is gone or only its zombie is left: "/proc/<pid>/stat" gives the state
// after the parenthesised command name.
bool still_running(const std::string& pid_dir) {
  std::ifstream stat(pid_dir + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

std::string executable_name(const std::string& pid_dir) {
  char target[4096];
  const ssize_t length = ::readlink((pid_dir + "/exe").c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  std::string path(target, static_cast<std::size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return std::filesystem::path(path).filename().string();
}

class LinuxLauncher : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& launch) override {
    // The working folder changes before the program is looked up, so name it absolutely.
    std::error_code ec;
    const auto program = std::filesystem::absolute(launch.program, ec);
    if (ec) return fail(ec.message());

    PreparedLaunch prepared;
    prepared.program = program.string();
    prepared.working_dir = launch.working_dir.string();
    prepared.arg_text.push_back(prepared.program);
    prepared.arg_text.insert(prepared.arg_text.end(), launch.args.begin(), launch.args.end());
    for (auto& arg : prepared.arg_text) prepared.argv.push_back(arg.data());
    prepared.argv.push_back(nullptr);

    auto started = LaunchThread::instance().launch(prepared);
    if (!started) return fail(started.error());
    const pid_t pid = started.value();
    return std::unique_ptr<ChildProcess>(std::make_unique<LinuxChild>(pid));
  }

  void kill_all_named(std::string_view name) override {
    std::vector<std::string> killed;
    {
      const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
      if (!proc) return;
      const uid_t me = ::getuid();
      const pid_t self = ::getpid();
      while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        struct stat info {};
        if (::stat(dir.c_str(), &info) != 0 || info.st_uid != me) continue;
        if (executable_name(dir) == name && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
          killed.push_back(dir);
        }
      }
    }
    // Waited for, so that what they held (the server's port) is free when this returns. A
    // process that is not our child is reaped by its parent; once it is a zombie it has ended.
    const auto deadline = std::chrono::steady_clock::now() + kKillWait;
    for (const auto& dir : killed) {
      while (still_running(dir) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
};

}  // namespace

std::shared_ptr<ProcessLauncher> make_process_launcher() {
  return std::make_shared<LinuxLauncher>();
}

}  // namespace lirra::platform::linux_adapters
