#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/linux/adapters.h"
#include "test_support.h"
#include "util/runtime.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// 'R', 'S', 'Z' ... from /proc/<pid>/stat, or 0 when the process is gone.
char process_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto after_name = line.rfind(')');
  return after_name == std::string::npos || after_name + 2 >= line.size() ? 0
                                                                          : line[after_name + 2];
}

bool wait_until_state(int pid, char state) {
  for (int i = 0; i < 200; ++i) {
    if (process_state(pid) == state) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, RunsInItsWorkingFolderWithItsArguments) {
  TempDir dir;
  auto launcher = platform::linux_adapters::make_process_launcher();
  auto child = launcher->start(
      {"/bin/sh", dir.path(), {"-c", "pwd > where.txt; echo \"$1\" > arg.txt", "sh", "a b"}});
  ASSERT_TRUE(child) << child.error();
  for (int i = 0; i < 200 && !std::filesystem::exists(dir.path() / "arg.txt"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);
  child.value()->kill_and_wait();
  EXPECT_EQ(testing::read_file(dir.path() / "where.txt"),
            std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(testing::read_file(dir.path() / "arg.txt"), "a b\n");
}

TEST(Process, KillAndWaitEndsTheChild) {
  auto launcher = platform::linux_adapters::make_process_launcher();
  auto child = launcher->start({"/bin/sleep", "", {"30"}});
  ASSERT_TRUE(child) << child.error();
  const int pid = child.value()->pid();
  child.value()->kill_and_wait();
  EXPECT_EQ(process_state(pid), 0);
  child.value()->kill_and_wait();  // a second call is harmless
}

TEST(Process, MissingProgramFailsWithTheSystemText) {
  auto launcher = platform::linux_adapters::make_process_launcher();
  auto child = launcher->start({"/nonexistent/whisper-server", "", {}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(Process, KillAllNamedEndsOnlyProcessesOfThatName) {
  TempDir dir;
  const auto sleeper = dir.path() / "lirra-test-sleeper";
  const auto bystander = dir.path() / "lirra-test-sleeper2";
  std::filesystem::copy_file("/bin/sleep", sleeper);
  std::filesystem::copy_file("/bin/sleep", bystander);
  auto launcher = platform::linux_adapters::make_process_launcher();
  auto target = launcher->start({sleeper, "", {"30"}});
  auto other = launcher->start({bystander, "", {"30"}});
  ASSERT_TRUE(target && other);
  // Both asleep: a bystander still starting up would show 'R' whatever the kill did.
  ASSERT_TRUE(wait_until_state(target.value()->pid(), 'S'));
  ASSERT_TRUE(wait_until_state(other.value()->pid(), 'S'));

  launcher->kill_all_named("lirra-test-sleeper");

  EXPECT_EQ(process_state(target.value()->pid()), 'Z') << "ended before the call returns";
  EXPECT_EQ(process_state(other.value()->pid()), 'S');
}

TEST(Process, AWorkingFolderThatIsNotThereFailsWithTheSystemText) {
  auto launcher = platform::linux_adapters::make_process_launcher();
  auto child = launcher->start({"/bin/sleep", "/nonexistent/folder", {"30"}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

bool gone(int pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z';
}

// A thread that runs `work` and then ends: a thread of its own, or a worker of the asynchronous
// runtime, whose workers end when it shuts down.
struct EndingThread {
  const char* name;
  std::function<void(std::function<void()> work)> run;
};

void PrintTo(const EndingThread& thread, std::ostream* out) { *out << thread.name; }

const EndingThread kEndingThreads[] = {
    {"OwnThread", [](std::function<void()> work) { std::thread(work).join(); }},
    {"RuntimeWorker",
     [](std::function<void()> work) {
       Runtime runtime;
       std::promise<void> done;
       ASSERT_TRUE(runtime.spawn([&] {
         work();
         done.set_value();
       }));
       done.get_future().wait();
       runtime.shutdown();
     }},
};

class StartedOnAThreadThatEnds : public ::testing::TestWithParam<EndingThread> {};

// A child is bound to the program's life, not to the thread that asked for it.
TEST_P(StartedOnAThreadThatEnds, TheChildGoesOn) {
  TempDir dir;
  auto launcher = platform::linux_adapters::make_process_launcher();
  // It writes "alive" once the test says "go", which is after the thread has gone.
  const platform::ProcessSpec waits_for_go{
      "/bin/sh",
      dir.path(),
      {"-c", "while [ ! -e go ]; do sleep 0.02; done; echo alive > alive; exec sleep 30"}};
  std::optional<Result<std::unique_ptr<platform::ChildProcess>>> child;
  pid_t thread_id = 0;
  GetParam().run([&] {
    thread_id = ::gettid();
    child.emplace(launcher->start(waits_for_go));
  });
  ASSERT_TRUE(child && *child) << (child ? child->error() : "not started");
  // Once the system no longer lists the thread, whatever its end sends to a child has been sent.
  const auto task = "/proc/self/task/" + std::to_string(thread_id);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(task); }));

  std::ofstream(dir.path() / "go").close();
  EXPECT_TRUE(eventually([&] { return testing::read_file(dir.path() / "alive") == "alive\n"; }))
      << "the child still runs";
  child->value()->kill_and_wait();
}

INSTANTIATE_TEST_SUITE_P(Process, StartedOnAThreadThatEnds, ::testing::ValuesIn(kEndingThreads),
                         [](const auto& test) { return std::string(test.param.name); });

// Where a death test's process leaves its child's pid. It is a child of the test's own process,
// so both name the file after that process.
std::filesystem::path child_pid_file(pid_t test_process) {
  return std::filesystem::temp_directory_path() /
         ("lirra-process-test-" + std::to_string(test_process) + ".pid");
}

TEST(ProcessDeathTest, AChildEndsWithTheProcessThatStartedItWhenThatIsKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto pid_file = child_pid_file(::getpid());
  EXPECT_EXIT(
      {
        // A child that outlived this process would hold the death test's own pipe open, and the
        // test would wait for it instead of failing.
        for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        auto launcher = platform::linux_adapters::make_process_launcher();
        auto child = launcher->start({"/bin/sleep", "", {"30"}});
        if (child) std::ofstream(child_pid_file(::getppid())) << child.value()->pid();
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const std::string pid = testing::read_file(pid_file);
  std::filesystem::remove(pid_file);
  ASSERT_FALSE(pid.empty()) << "the child was started";
  EXPECT_TRUE(eventually([&] { return gone(std::stoi(pid)); }, 1s)) << "the child has ended";
}

}  // namespace
}  // namespace lirra
