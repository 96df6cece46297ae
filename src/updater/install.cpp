#include "updater/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/file_descriptor.h"

namespace lirra::updater {
namespace {

// mkostemp's random part.
constexpr std::size_t kUniqueLength = 6;
// A new file can lose its name to a clean-up that found it before it was locked; it is made
// again under another name.
constexpr int kCreateAttempts = 3;

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : ".";
}

// ".<program>.update-" and mkostemp's six characters.
std::string pending_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".update-";
}

bool is_pending_name(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kUniqueLength || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` still names the file open as `fd`.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         same_file(opened, named);
}

// The new program while it is written. It is locked from its creation to its rename or removal,
// so that a clean-up never takes a file that is being written; the lock goes with the process
// when that is killed, which is how a leftover is told from a file in use.
class PendingFile {
 public:
  PendingFile(std::filesystem::path path, FileDescriptor fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  PendingFile(PendingFile&&) = default;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removed while still locked; the descriptor, and with it the lock, closes after.
  ~PendingFile() {
    if (!placed_ && fd_.is_open()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void placed() { placed_ = true; }

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
  bool placed_ = false;
};

std::string system_failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Waits for the lock; false where the file system has none.
bool lock_exclusively(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

Result<PendingFile> create_pending_file(const std::filesystem::path& target) {
  const auto folder = folder_of(target);
  const std::string name = (folder / (pending_prefix(target) + "XXXXXX")).string();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.is_open()) return fail(system_failure("cannot create a file in " + folder.string()));
    // On a file system without locks the file goes unlocked: a clean-up cannot lock it either,
    // and so leaves it alone.
    (void)lock_exclusively(fd.get());
    if (still_named(fd.get(), pattern.data())) return PendingFile(pattern.data(), std::move(fd));
  }
  return fail("cannot create a file in " + folder.string() + ": it was removed at once");
}

// The old program's permissions, and at least read, write and run for its owner.
mode_t executable_mode(const std::filesystem::path& target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return 0755;
  return static_cast<mode_t>((info.st_mode & 0777) | S_IRWXU);
}

// The rename itself is durable only once the folder's entry is on disk; the new program is in
// place either way, so a failure here changes nothing the caller could act on.
void sync_folder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.is_open()) (void)::fsync(fd.get());
}

// A regular file of ours that nobody holds locked, and that is still the file found.
void remove_if_abandoned(const std::filesystem::path& path) {
  // Neither a link nor a pipe is followed or waited on.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (still_named(fd.get(), path)) ::unlink(path.c_str());
}

}  // namespace

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the running program's file cannot be found: " + ec.message());
  return path;
}

void remove_leftover_update_files(const std::filesystem::path& target) {
  const std::string prefix = pending_prefix(target);
  std::vector<std::filesystem::path> leftovers;
  std::error_code ec;
  for (std::filesystem::directory_iterator entry(folder_of(target), ec), end; !ec && entry != end;
       entry.increment(ec)) {
    if (is_pending_name(entry->path().filename().string(), prefix)) {
      leftovers.push_back(entry->path());
    }
  }
  for (const auto& path : leftovers) remove_if_abandoned(path);
}

Result<> replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  // Space that a killed installation's file still takes is free again before this one writes.
  remove_leftover_update_files(target);
  auto created = create_pending_file(target);
  if (!created) return fail(created.error());
  PendingFile pending = std::move(created).value();

  if (!write_all(pending.fd(), bytes)) return fail(system_failure("cannot write the new program"));
  if (::fchmod(pending.fd(), executable_mode(target)) != 0) {
    return fail(system_failure("cannot make the new program executable"));
  }
  if (::fsync(pending.fd()) != 0) {
    return fail(system_failure("cannot flush the new program to disk"));
  }
  if (::rename(pending.path().c_str(), target.c_str()) != 0) {
    return fail(system_failure("cannot replace " + target.string()));
  }
  pending.placed();
  sync_folder(folder_of(target));
  return {};
}

}  // namespace lirra::updater
