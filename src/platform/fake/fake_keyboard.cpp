/*
 * Each FakeKeyboard writes every step as a line of text into its factory's shared InputLog, and
 * refuses the one step whose text equals failing_step. Press and release keep a list of names held
 * down, and the destructor logs a release for each of them before it logs drop.
 */
#include "platform/fake/fake_keyboard.h"

#include <algorithm>

#include "util/utf8.h"

namespace lirra::platform {

void InputLog::add(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> InputLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

namespace {

std::string key_name(Key key) {
  switch (key) {
    case Key::Control:
      return "Control";
    case Key::Enter:
      return "Enter";
    case Key::Tab:
      return "Tab";
  }
  return "?";
}

std::string direction_name(Direction direction) {
  switch (direction) {
    case Direction::Press:
      return "press";
    case Direction::Release:
      return "release";
    case Direction::Click:
      return "click";
  }
  return "?";
}

class FakeKeyboard : public Keyboard {
 public:
  // Only a reference to the factory is kept, so the factory must outlive every keyboard it
  // creates.
  explicit FakeKeyboard(const FakeKeyboardFactory& factory) : factory_(factory) {
    factory_.log->add("create");
  }
  ~FakeKeyboard() override {
    for (const std::string& name : held_) factory_.log->add("release " + name + " (drop)");
    factory_.log->add("drop");
  }
  FakeKeyboard(const FakeKeyboard&) = delete;
  FakeKeyboard& operator=(const FakeKeyboard&) = delete;

  Result<> text(std::string_view utf8) override { return step("text " + std::string(utf8)); }

  Result<> key(Key key, Direction direction) override { return press(key_name(key), direction); }

  Result<> layout_key(char32_t character, Direction direction) override {
    std::string name;
    // The character's UTF-8 form becomes its name, so 'v' logs as "click v".
    append_utf8(name, character);
    return press(name, direction);
  }

 private:
  Result<> press(const std::string& name, Direction direction) {
    // A refused step changes nothing held, because this returns before held_ is updated.
    if (auto done = step(direction_name(direction) + " " + name); !done) return done;
    if (direction == Direction::Press) held_.push_back(name);
    // This removes every copy of the name, so two presses of one key are undone by a single
    // release.
    if (direction == Direction::Release) std::erase(held_, name);
    return {};
  }

  Result<> step(std::string event) {
    // An empty failing_step matches nothing, so by default no step fails.
    if (!factory_.failing_step.empty() && event == factory_.failing_step) {
      return fail(factory_.failure_description);
    }
    factory_.log->add(std::move(event));
    return {};
  }

  const FakeKeyboardFactory& factory_;
  std::vector<std::string> held_;
};

}  // namespace

Result<std::unique_ptr<Keyboard>> FakeKeyboardFactory::create() {
  if (!create_error.empty()) return fail(create_error);
  return std::unique_ptr<Keyboard>(std::make_unique<FakeKeyboard>(*this));
}

}  // namespace lirra::platform
