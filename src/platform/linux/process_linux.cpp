#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/adapters.h"

extern char** environ;

namespace lirra::platform::linux_adapters {
namespace {

class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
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

    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    SpawnFileActions actions;
    if (!launch.working_dir.empty()) {
      posix_spawn_file_actions_addchdir_np(actions.get(), launch.working_dir.c_str());
    }
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (error != 0) return fail(std::strerror(error));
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
