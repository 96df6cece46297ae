#pragma once

// The page bridge between the pages and the back end. The page side is one script that the
// shell injects into every page at document start (top frame only); it offers
//
//   window.__LIRRA__.invoke(name, args)    -> Promise of the command's JSON answer; rejects
//                                             with the error text
//   window.__LIRRA__.listen(event, fn)     -> Promise of a function that stops listening; `fn`
//                                             receives the event's payload
//   window.__LIRRA__.window.show() / setFocus() / minimize() / close() / startDragging() /
//                          toggleMaximize()  -> Promise; the current window's operations
//
// and the `data-drag-region` attribute: a primary-button press directly on a marked element
// (not on a child of it) lets the pointer drag the window while the button stays down; a double
// press toggles maximise.
//
// Calls travel as JSON texts through the script message handler "lirra", registered with reply:
//   {"invoke":"<name>","args":"<the argument object as JSON text>","call":"<the page's id>"}
//   or {"window":"<operation>"}
// Answers are {"ok":<JSON value>} or {"error":"<text>"}, given in the message's reply. A command
// that takes a while is replied {"later":true}, and its answer reaches the page as an evaluated
// call of window.__LIRRA_ANSWER__(call id, answer JSON text), as events reach it as
// window.__LIRRA_EVENT__(name, payload JSON text).

#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/result.h"

namespace lirra::shell::gtk {

inline constexpr const char* kBridgeHandler = "lirra";

std::string bridge_script();

// The script that hands one emitted event to a page's listeners.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

// The reply to a command call whose answer follows as a script of its own.
std::string_view bridge_answer_follows();

// The script that settles one command call of a page with its answer.
std::string answer_dispatch_script(std::string_view call, std::string_view answer);

struct BridgeMessage {
  enum class Kind { Invoke, WindowOperation };
  Kind kind = Kind::Invoke;
  std::string name;       // the command, or the page's name of the window operation
  std::string args_json;  // Invoke: the argument object's JSON text
  std::string call;       // Invoke: the page's id of the call, given back with its answer
};

Result<BridgeMessage> parse_bridge_message(std::string_view text);

// A window operation a page may ask for: its name in the page's `window` object, its name in the
// context's grant, and what it does.
struct WindowOperation {
  std::string_view page_name;   // "setFocus"
  std::string_view grant_name;  // "set_focus"
  Result<> (Window::*run)();
};

// The operation of that page name; null for one the bridge does not offer.
const WindowOperation* find_window_operation(std::string_view page_name);

std::string bridge_answer(const Result<std::string>& outcome);

}  // namespace lirra::shell::gtk
