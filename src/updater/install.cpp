#include "updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/file_descriptor.h"

namespace lirra::updater {
namespace {

// Removes the new file again unless it was renamed into place.
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path path) : path_(std::move(path)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!placed_) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void placed() { placed_ = true; }

 private:
  std::filesystem::path path_;
  bool placed_ = false;
};

std::string system_failure(const std::string& what) { return what + ": " + std::strerror(errno); }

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

}  // namespace

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the running program's file cannot be found: " + ec.message());
  return path;
}

Result<> replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  const auto folder = target.has_parent_path() ? target.parent_path() : ".";
  std::string name = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');

  FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.is_open()) return fail(system_failure("cannot create a file in " + folder.string()));
  PendingFile pending(pattern.data());

  if (!write_all(fd.get(), bytes)) return fail(system_failure("cannot write the new program"));
  if (::fchmod(fd.get(), executable_mode(target)) != 0) {
    return fail(system_failure("cannot make the new program executable"));
  }
  if (::fsync(fd.get()) != 0) return fail(system_failure("cannot flush the new program to disk"));
  if (!fd.close()) return fail(system_failure("cannot write the new program"));

  if (::rename(pending.path().c_str(), target.c_str()) != 0) {
    return fail(system_failure("cannot replace " + target.string()));
  }
  pending.placed();
  sync_folder(folder);
  return {};
}

}  // namespace lirra::updater
