#pragma once

// One running copy per user and application identifier. The first copy listens on a Unix socket
// in the user's runtime folder ($XDG_RUNTIME_DIR, else a folder of the user's own under /tmp);
// a later copy finds it there, hands over its command line and working folder, and is told to
// end.
//
// The running copy reads second launches on the GLib default main context, so they reach the
// callback on the main-loop thread. Create and destroy the object on that thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace lirra::shell::gtk {

class SingleInstance {
 public:
  using OnSecondLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Either becomes the running copy (the object listens until it is destroyed) or hands `args`
  // and `cwd` to the copy that runs already and answers a null pointer: the caller then ends
  // without creating anything. A socket left behind by a copy that crashed is replaced.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::string& identifier,
                                                       const std::vector<std::string>& args,
                                                       const std::string& cwd,
                                                       OnSecondLaunch on_second_launch);

  struct State;
  // Made by `claim` only: nothing outside can build a State.
  explicit SingleInstance(std::unique_ptr<State> state);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lirra::shell::gtk
