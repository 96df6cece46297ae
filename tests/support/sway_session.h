#pragma once

// A private Wayland session for tests: a headless sway (no screen, no input devices, software
// rendering) with XWayland, and native Wayland clients started in it.
//
//   lirra::testing::SwaySession sway;  // starts sway; throws std::runtime_error when it can't
//   sway.wayland_display();            // its socket's path, also WAYLAND_DISPLAY while it lives
//   sway.x_display();                  // ":N", sway's XWayland, also DISPLAY while it lives
//   ChildProcess foot(sway.client({"foot", ...}), {...});  // a client run as the session's user
//   sway.focused_app_id();             // the app id of the window that has the keyboard focus
//
// sway refuses to run as root, and tests run as root on CI: then sway and the clients started
// with client() run as the unprivileged user kSessionUser (scripts/setup creates it), and root
// reaches the session's sockets regardless. Run as anyone else, they run as that user.
//
// The session has a runtime folder of its own (the clients' XDG_RUNTIME_DIR; the test's own stays
// as it is, WAYLAND_DISPLAY naming the socket by its path), a configuration of its own and a home
// folder for the clients' configuration (XDG_CONFIG_HOME of client()); home() is that folder,
// writable by the session's user, as files the clients write must be. SWAYSOCK names its control
// socket while the object lives. sway is ready when the constructor returns:
// its configuration's last line lets the test's user into XWayland (starting it) and writes the
// session's names to a file, which the constructor waits for. sway's output goes to a log file
// quoted in the exception when the start fails.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace lirra::testing {

inline constexpr const char* kSessionUser = "lirra-wayland";

class SwaySession {
 public:
  explicit SwaySession(std::chrono::milliseconds start_timeout = std::chrono::seconds(30)) {
    find_user();
    make_x11_socket_folder();
    make_folder(runtime_dir_, 0700);
    make_folder(home_, 0700);
    make_folder(home_ / ".config", 0700);
    write_config();
    start(start_timeout);
  }

  ~SwaySession() {
    env_.clear();
    sway_.reset();
  }

  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  const std::string& wayland_display() const { return wayland_display_; }
  const std::string& x_display() const { return x_display_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& log() const { return log_; }

  // `argv` as a command that runs it in the session as the session's user.
  std::vector<std::string> client(const std::vector<std::string>& argv) const {
    std::vector<std::string> command;
    if (::geteuid() == 0) {
      command = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                 "--init-groups", "--"};
    }
    command.insert(command.end(), {"env", "-i"});
    for (const auto& variable : client_environment()) command.push_back(variable);
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  // The app id of the focused window (for an X11 window, its class), empty when none has the
  // focus.
  std::string focused_app_id() const {
    const auto tree = run_command({"swaymsg", "-s", sway_socket_, "-r", "-t", "get_tree"});
    if (tree.status != 0) return {};
    const auto focused = find_focused(nlohmann::json::parse(tree.out, nullptr, false));
    if (!focused) return {};
    if (focused->contains("app_id") && (*focused)["app_id"].is_string()) {
      return (*focused)["app_id"].get<std::string>();
    }
    const auto& properties = focused->value("window_properties", nlohmann::json::object());
    return properties.value("class", "");
  }

  // Runs a sway command (swaymsg); its exit code.
  int command(const std::string& text) const {
    return run_command({"swaymsg", "-s", sway_socket_, text}).status;
  }

 private:
  void find_user() {
    if (::geteuid() != 0) {
      uid_ = ::getuid();
      gid_ = ::getgid();
      return;
    }
    const passwd* user = ::getpwnam(kSessionUser);
    if (user == nullptr) {
      throw std::runtime_error(std::string("no user ") + kSessionUser +
                               " to run sway as (scripts/setup creates it)");
    }
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
  }

  // XWayland's sockets go where every X server's do. A machine that has run no X server since it
  // started may have no such folder yet: made as a system makes it, open to every user, so that
  // sway does not make it its own user's alone.
  static void make_x11_socket_folder() {
    const std::filesystem::path folder = "/tmp/.X11-unix";
    std::error_code ec;
    if (std::filesystem::create_directory(folder, ec)) ::chmod(folder.c_str(), 01777);
  }

  void make_folder(const std::filesystem::path& path, mode_t mode) const {
    std::filesystem::create_directories(path);
    if (::chown(path.c_str(), uid_, gid_) != 0 || ::chmod(path.c_str(), mode) != 0) {
      throw std::runtime_error("cannot hand " + path.string() + " to the session's user");
    }
  }

  // The top folder is root's, 0700 by default on some systems: the session's user must reach the
  // folders inside.
  void write_config() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    std::ofstream(config_) << "xwayland enable\n"
                           << "output HEADLESS-1 resolution 1280x1024\n"
                           << "default_border none\n"
                           // XWayland lets in only the session's user unless told otherwise.
                           << "exec sh -c 'xhost +si:localuser:" << test_user()
                           << " && printf \"%s\\n%s\\n%s\\n\" \"$WAYLAND_DISPLAY\" "
                              "\"$DISPLAY\" \"$SWAYSOCK\" > \"$XDG_RUNTIME_DIR/names.part\" && "
                              "mv \"$XDG_RUNTIME_DIR/names.part\" \"$XDG_RUNTIME_DIR/names\"'\n";
    std::filesystem::permissions(
        config_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                     std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  }

  static std::string test_user() {
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr) throw std::runtime_error("the test's own user has no name");
    return user->pw_name;
  }

  std::vector<std::string> base_environment() const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home_.string(),
            "XDG_RUNTIME_DIR=" + runtime_dir_.string(), "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  }

  std::vector<std::string> client_environment() const {
    auto environment = base_environment();
    environment.insert(environment.end(),
                       {"WAYLAND_DISPLAY=" + wayland_name_, "DISPLAY=" + x_display_,
                        "XDG_CONFIG_HOME=" + (home_ / ".config").string()});
    return environment;
  }

  void start(std::chrono::milliseconds timeout) {
    auto environment = base_environment();
    environment.insert(environment.end(), {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                                           "WLR_LIBINPUT_NO_DEVICES=1"});
    std::vector<std::string> argv = {"sway", "--config", config_.string()};
    if (::geteuid() == 0) {
      argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(uid_),
                                 "--regid=" + std::to_string(gid_), "--init-groups", "--"});
    }
    sway_.emplace(argv, ChildOptions{.output = log_,
                                     .errors = log_,
                                     .input = "/dev/null",
                                     .environment = environment,
                                     .end_signal = SIGTERM,
                                     .end_grace = std::chrono::seconds(10)});
    const auto names_file = runtime_dir_ / "names";
    if (!eventually([&] { return std::filesystem::exists(names_file) || sway_->ended(); },
                    timeout)) {
      sway_.reset();
      throw std::runtime_error("sway did not start in time; its output:\n" + read_file(log_));
    }
    if (sway_->ended()) {
      throw std::runtime_error("sway ended as it started; its output:\n" + read_file(log_));
    }
    std::istringstream names(read_file(names_file));
    std::getline(names, wayland_name_);
    std::getline(names, x_display_);
    std::getline(names, sway_socket_);
    wayland_display_ = (runtime_dir_ / wayland_name_).string();
    env_.emplace_back("WAYLAND_DISPLAY", wayland_display_);
    env_.emplace_back("DISPLAY", x_display_);
    env_.emplace_back("SWAYSOCK", sway_socket_);
  }

  static std::optional<nlohmann::json> find_focused(const nlohmann::json& node) {
    if (!node.is_object()) return std::nullopt;
    if (node.value("focused", false) && node.contains("pid")) return node;
    for (const char* children : {"nodes", "floating_nodes"}) {
      for (const auto& child : node.value(children, nlohmann::json::array())) {
        if (auto found = find_focused(child)) return found;
      }
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::filesystem::path runtime_dir_ = dir_.path() / "runtime";
  std::filesystem::path home_ = dir_.path() / "home";
  std::filesystem::path config_ = dir_.path() / "sway.config";
  std::filesystem::path log_ = dir_.path() / "sway.log";
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::optional<ChildProcess> sway_;
  std::string wayland_name_;     // in the runtime folder
  std::string wayland_display_;  // its path
  std::string x_display_;
  std::string sway_socket_;
  std::list<ScopedEnv> env_;  // each restores what it found
};

}  // namespace lirra::testing
