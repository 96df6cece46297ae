// Keystrokes through the desktop portal's remote-desktop session with a keyboard.
//
// The portal takes key symbols, not key codes: the desktop finds the key that gives each symbol in
// its keymap, so a character is sent as its own keysym (Latin-1 keysyms equal their code point,
// the others are 0x01000000 + code point), whatever the layout. What the desktop does with a
// symbol its keymap lacks is the desktop's affair.
//
// The session starts on first use, because starting it may show the user a dialog. It is asked to
// persist until revoked; the restore token the desktop hands back lets the next start skip the
// dialog, and is a secret: it lives only in its 0600 file and is never written anywhere else.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/adapters.h"
#include "platform/linux/keyboard_input.h"
#include "shell/gtk/portal_connection.h"
#include "util/file_descriptor.h"

namespace lirra::platform::linux_adapters {
namespace {

using shell::gtk::lookup_string;
using shell::gtk::PortalConnection;

constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboardDevice = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// Starting may wait for the user's answer in a dialog.
constexpr std::chrono::seconds kStartPatience{60};
constexpr std::chrono::seconds kSetupPatience{25};

constexpr std::int32_t kReturn = 0xff0d;
constexpr std::int32_t kTab = 0xff09;
constexpr std::int32_t kControlL = 0xffe3;

std::int32_t character_keysym(char32_t character) {
  if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) {
    return static_cast<std::int32_t>(character);
  }
  return static_cast<std::int32_t>(0x01000000 + character);
}

std::optional<std::string> read_token(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string token;
  if (!in || !std::getline(in, token) || token.empty()) return std::nullopt;
  return token;
}

// Replaces the file's content with the token, the file readable by its owner only.
void write_token(const std::filesystem::path& file, const std::string& token) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  const FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.is_open()) return;
  (void)::fchmod(fd.get(), 0600);
  (void)write_all(fd.get(), token + "\n");
}

GVariant* options(const std::string& handle_token) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "handle_token",
                        g_variant_new_string(handle_token.c_str()));
  return g_variant_builder_end(&builder);
}

Failure refused(unsigned response, const char* step) {
  if (response == 1)
    return fail("the desktop declined to let this program type (" + std::string(step) + ")");
  return fail("the desktop portal refused to let this program type (" + std::string(step) + ")");
}

// The portal's remote-desktop session, shared by the keyboards of one factory.
class RemoteDesktopSession {
 public:
  RemoteDesktopSession(std::unique_ptr<PortalConnection> portal, std::filesystem::path token_file)
      : portal_(std::move(portal)), token_file_(std::move(token_file)) {}
  ~RemoteDesktopSession() { close(); }
  RemoteDesktopSession(const RemoteDesktopSession&) = delete;
  RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

  // Starts the session unless it runs.
  Result<> ensure_started() {
    std::lock_guard lock(mutex_);
    if (!handle_.empty()) return {};
    const auto token = token_file_.empty() ? std::nullopt : read_token(token_file_);
    auto started = start(token);
    // A token the desktop no longer knows must not keep the program from typing.
    if (!started && token) started = start(std::nullopt);
    if (!started) return Failure{started.error()};
    handle_ = std::move(started).value();
    return {};
  }

  Result<> keysym(std::int32_t keysym, bool pressed) {
    std::lock_guard lock(mutex_);
    if (handle_.empty()) return fail("the desktop portal's keyboard session is not running");
    auto sent =
        portal_->call(kInterface, "NotifyKeyboardKeysym",
                      g_variant_new("(o@a{sv}iu)", handle_.c_str(), g_variant_new("a{sv}", nullptr),
                                    keysym, pressed ? 1u : 0u));
    if (!sent) {
      // The user may have stopped the session: the next keyboard starts a new one.
      handle_.clear();
      return fail("the desktop portal's keyboard failed: " + sent.error());
    }
    return {};
  }

 private:
  // The new session's handle.
  Result<std::string> start(const std::optional<std::string>& token) {
    auto created = portal_->request(
        kInterface, "CreateSession",
        [&](const std::string& handle_token) {
          GVariantBuilder builder;
          g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&builder, "{sv}", "handle_token",
                                g_variant_new_string(handle_token.c_str()));
          g_variant_builder_add(&builder, "{sv}", "session_handle_token",
                                g_variant_new_string(portal_->new_token().c_str()));
          return g_variant_new("(@a{sv})", g_variant_builder_end(&builder));
        },
        kSetupPatience);
    if (!created) return fail("the desktop portal's keyboard failed: " + created.error());
    if (created.value().response != 0) return refused(created.value().response, "a session");
    const std::string handle = lookup_string(created.value().results.get(), "session_handle");
    if (handle.empty()) return fail("the desktop portal named no keyboard session");

    auto ready = select_and_start(handle, token);
    if (!ready) {
      portal_->close_session(handle);
      return Failure{ready.error()};
    }
    return handle;
  }

  Result<> select_and_start(const std::string& handle, const std::optional<std::string>& token) {
    auto selected = portal_->request(
        kInterface, "SelectDevices",
        [&](const std::string& handle_token) {
          GVariantBuilder builder;
          g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&builder, "{sv}", "handle_token",
                                g_variant_new_string(handle_token.c_str()));
          g_variant_builder_add(&builder, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
          g_variant_builder_add(&builder, "{sv}", "persist_mode",
                                g_variant_new_uint32(kPersistUntilRevoked));
          if (token) {
            g_variant_builder_add(&builder, "{sv}", "restore_token",
                                  g_variant_new_string(token->c_str()));
          }
          return g_variant_new("(o@a{sv})", handle.c_str(), g_variant_builder_end(&builder));
        },
        kSetupPatience);
    if (!selected) return fail("the desktop portal's keyboard failed: " + selected.error());
    if (selected.value().response != 0) return refused(selected.value().response, "the keyboard");

    auto started = portal_->request(
        kInterface, "Start",
        [&](const std::string& handle_token) {
          return g_variant_new("(os@a{sv})", handle.c_str(), "", options(handle_token));
        },
        kStartPatience);
    if (!started) return fail("the desktop portal's keyboard failed: " + started.error());
    if (started.value().response != 0) return refused(started.value().response, "the start");
    GVariant* results = started.value().results.get();
    std::uint32_t devices = 0;
    if (!g_variant_lookup(results, "devices", "u", &devices) || (devices & kKeyboardDevice) == 0) {
      return fail("the desktop shared no keyboard with this program");
    }
    const std::string new_token = lookup_string(results, "restore_token");
    if (!new_token.empty() && !token_file_.empty()) write_token(token_file_, new_token);
    return {};
  }

  void close() {
    std::lock_guard lock(mutex_);
    if (!handle_.empty()) portal_->close_session(std::exchange(handle_, {}));
  }

  std::unique_ptr<PortalConnection> portal_;
  std::filesystem::path token_file_;
  std::mutex mutex_;
  std::string handle_;  // empty while no session runs
};

class PortalKeyboard : public Keyboard {
 public:
  explicit PortalKeyboard(std::shared_ptr<RemoteDesktopSession> session)
      : session_(std::move(session)) {}
  ~PortalKeyboard() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (void)session_->keysym(*it, false);
  }

  Result<> text(std::string_view utf8) override {
    const auto characters = characters_to_type(utf8);
    if (!characters) return Failure{characters.error()};
    for (const char32_t character : characters.value()) {
      const std::int32_t sym = character == U'\n'   ? kReturn
                               : character == U'\t' ? kTab
                                                    : character_keysym(character);
      if (auto clicked = click(sym); !clicked) return clicked;
    }
    return {};
  }

  Result<> key(Key key, Direction direction) override {
    switch (key) {
      case Key::Control:
        return apply(kControlL, direction);
      case Key::Enter:
        return apply(kReturn, direction);
      case Key::Tab:
        return apply(kTab, direction);
    }
    return invalid_input("unknown key");
  }

  // The desktop, not this program, knows its layout: the character's own keysym is the one key
  // the program can name.
  Result<> layout_key(char32_t character, Direction direction) override {
    return apply(character_keysym(character), direction);
  }

 private:
  Result<> click(std::int32_t sym) {
    if (auto pressed = session_->keysym(sym, true); !pressed) return pressed;
    return session_->keysym(sym, false);
  }

  Result<> apply(std::int32_t sym, Direction direction) {
    switch (direction) {
      case Direction::Press: {
        auto pressed = session_->keysym(sym, true);
        if (pressed) held_.push_back(sym);
        return pressed;
      }
      case Direction::Release: {
        const auto it = std::find(held_.rbegin(), held_.rend(), sym);
        if (it != held_.rend()) held_.erase(std::next(it).base());
        return session_->keysym(sym, false);
      }
      case Direction::Click:
        return click(sym);
    }
    return {};
  }

  std::shared_ptr<RemoteDesktopSession> session_;
  std::vector<std::int32_t> held_;  // in the order pressed
};

class PortalKeyboardFactory : public KeyboardFactory {
 public:
  explicit PortalKeyboardFactory(std::shared_ptr<RemoteDesktopSession> session)
      : session_(std::move(session)) {}

  Result<std::unique_ptr<Keyboard>> create() override {
    if (auto started = session_->ensure_started(); !started) return Failure{started.error()};
    return std::unique_ptr<Keyboard>(std::make_unique<PortalKeyboard>(session_));
  }

 private:
  std::shared_ptr<RemoteDesktopSession> session_;
};

bool offers_keyboard(const PortalConnection& portal) {
  auto types = portal.property(kInterface, "AvailableDeviceTypes");
  if (!types || !g_variant_is_of_type(types.value().get(), G_VARIANT_TYPE_UINT32)) return false;
  return (g_variant_get_uint32(types.value().get()) & kKeyboardDevice) != 0;
}

}  // namespace

std::shared_ptr<KeyboardFactory> make_portal_keyboard(std::filesystem::path restore_token_file) {
  auto portal = PortalConnection::open();
  if (!portal || !offers_keyboard(*portal.value())) return nullptr;
  return std::make_shared<PortalKeyboardFactory>(std::make_shared<RemoteDesktopSession>(
      std::move(portal).value(), std::move(restore_token_file)));
}

}  // namespace lirra::platform::linux_adapters
