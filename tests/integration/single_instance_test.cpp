// The GTK shell's single-instance socket, with a second claim in the same process while the
// first copy runs on a GTK main loop (on a private Xvfb), as the shell runs it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "inbox.h"
#include "shell/gtk/single_instance.h"
#include "test_support.h"
#include "x11_clients.h"

namespace lirra {
namespace {

using shell::gtk::SingleInstance;
using testing::GtkLoop;
using testing::Inbox;

// Every test shares one GTK loop, so the thread id that SetUp reads from it is the thread on which
// the running copy's handler is expected to run.
GtkLoop& gtk_loop() { return testing::shared_gtk_loop(); }

// One hand-over as the running copy's handler received it, including the thread that ran the
// handler.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  std::thread::id thread;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { main_thread_ = gtk_loop().thread_id(); }

  // The running copy, claimed and later destroyed on the main loop as the shell does.
  std::unique_ptr<SingleInstance> claim_first() {
    // The result starts as a failure, so a loop run that never executes the lambda is reported as
    // a failed claim.
    Result<std::unique_ptr<SingleInstance>> claimed = fail("not run");
    EXPECT_TRUE(gtk_loop().run([&] {
      claimed = SingleInstance::claim(identifier_, {"first"}, "/", [this](auto args, auto cwd) {
        launches_.add({std::move(args), std::move(cwd), std::this_thread::get_id()});
      });
    }));
    if (!claimed) ADD_FAILURE() << claimed.error();
    // A failed claim yields nullptr, which makes the callers' ASSERT_TRUE(first) stop the test.
    return claimed ? std::move(claimed).value() : nullptr;
  }
  void release(std::unique_ptr<SingleInstance> instance) {
    // The instance is destroyed on the loop thread that claimed it; the first test then checks
    // that this removes the socket file.
    EXPECT_TRUE(gtk_loop().run([&] { instance.reset(); }));
  }
  Result<std::unique_ptr<SingleInstance>> claim_second(const std::vector<std::string>& args,
                                                       const std::string& cwd) {
    // This claim runs on the test thread. An ok result holding nullptr means the arguments were
    // handed to the running copy, so this copy's own handler must never fire.
    return SingleInstance::claim(identifier_, args, cwd,
                                 [](auto, auto) { ADD_FAILURE() << "the second copy listened"; });
  }

  testing::TempDir runtime_;
  // This member is declared after runtime_, so the folder exists before the variable points at it.
  testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::string identifier_ = "com.halvet.lirra.test";
  std::thread::id main_thread_;
  Inbox<Launch> launches_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsAndFolderToTheRunningCopy) {
  auto first = claim_first();
  ASSERT_TRUE(first);
  struct stat info {};
  ASSERT_EQ(::stat(first->socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(first->socket_path().parent_path(), runtime_.path());

  // Arguments are bytes: spaces, an empty one and text that is not UTF-8 arrive as sent.
  const std::vector<std::string> args = {"/usr/bin/halvet-lirra", "--background", "", "two words",
                                         "caf\xc3\xa9 \xff"};
  auto second = claim_second(args, "/home/someone/work dir");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), nullptr) << "handed over";

  // The handler runs later, on the loop thread, so the test waits for its entry instead of reading
  // the inbox at once.
  const auto got = launches_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, args);
  EXPECT_EQ(got[0].cwd, "/home/someone/work dir");
  EXPECT_EQ(got[0].thread, main_thread_);

  // Once the running copy has gone, the next launch becomes the running copy.
  const auto path = first->socket_path();
  release(std::move(first));
  EXPECT_FALSE(std::filesystem::exists(path));
  auto next = claim_first();
  EXPECT_TRUE(next);
  release(std::move(next));
}

TEST_F(SingleInstanceTest, SocketLeftByACrashedCopyIsReplaced) {
  const auto path = runtime_.path() / (identifier_ + ".sock");
  {
    // The socket is bound but never listens, so the file stays on disk while any connection to it
    // is refused, as after a crash.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  ASSERT_TRUE(std::filesystem::exists(path));

  auto first = claim_first();
  ASSERT_TRUE(first);
  // Because the second claim hands over rather than failing, the first claim has replaced the
  // stale file with a socket that listens.
  auto second = claim_second({"again"}, "/tmp");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), nullptr);
  EXPECT_EQ(launches_.wait_for(1).size(), 1u);
  release(std::move(first));
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderUsesAPrivateFolderUnderTmp) {
  // An empty XDG_RUNTIME_DIR counts as no runtime folder. Appending the pid keeps this identifier
  // apart from other processes that use /tmp.
  testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", "");
  identifier_ += "." + std::to_string(::getpid());
  auto first = claim_first();
  ASSERT_TRUE(first);
  const auto folder = first->socket_path().parent_path();
  EXPECT_EQ(folder.parent_path(), "/tmp");
  struct stat info {};
  // lstat does not follow links, so a symlink in the folder's place would fail the directory
  // check.
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::getuid());

  auto second = claim_second({"x"}, "/");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), nullptr);
  EXPECT_EQ(launches_.wait_for(1).size(), 1u);
  release(std::move(first));
  // The claim leaves a lock file in the /tmp folder, and the test removes it here.
  std::filesystem::remove(folder / (identifier_ + ".lock"));
}

}  // namespace
}  // namespace lirra
