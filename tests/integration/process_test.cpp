#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/linux/adapters.h"
#include "test_support.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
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
  ASSERT_TRUE(wait_until_state(target.value()->pid(), 'S'));

  launcher->kill_all_named("lirra-test-sleeper");

  EXPECT_EQ(process_state(target.value()->pid()), 'Z') << "ended before the call returns";
  EXPECT_EQ(process_state(other.value()->pid()), 'S');
}

}  // namespace
}  // namespace lirra
