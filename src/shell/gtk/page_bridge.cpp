/*
 * Builds the page-side script and the texts that pass between a page and the shell, and reads what
 * a page posts. `bridge_script` writes the exact "answer follows" reply into the script, so the
 * page can tell a deferred answer from an immediate one by comparing strings.
 * `parse_bridge_message` turns a posted text into either an Invoke, with its name, argument text
 * and call id, or a window operation's page name; `find_window_operation` maps that name to a
 * `Window` member. `bridge_answer` gives the `{"ok":…}` or `{"error":…}` shape that the script's
 * `settle` reads.
 */
#include "shell/gtk/page_bridge.h"

#include <array>
#include <utility>

#include "util/json.h"
#include "util/json_text.h"

namespace lirra::shell::gtk {
namespace {

// The page side. It keeps its own references to JSON and Promise from before any page
// script runs, and leaves nothing writable behind on `window`.
constexpr std::string_view kBridgeScript = R"js((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__LIRRA__")) return;
  var parse = JSON.parse, stringify = JSON.stringify, PromiseOf = Promise;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var carrier = handlers && handlers.lirra;

  function reason(error) {
    return error && typeof error.message === "string" ? error.message : String(error);
  }
  function settle(text) {
    var answer;
    try {
      answer = parse(text);
    } catch (error) {
      throw reason(error);
    }
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer.ok;
  }
  function post(message) {
    if (!carrier) return PromiseOf.reject("the page bridge is not available");
    return carrier.postMessage(stringify(message)).then(settle, function (error) {
      throw reason(error);
    });
  }

  // A command's answer comes in the message's reply, or, for one that takes a while, as a call
  // of __LIRRA_ANSWER__ after a reply that says it follows. The random part of a call's id keeps
  // an answer meant for an earlier load of the page from settling a call of this one.
  var answerFollows = ANSWER_FOLLOWS;
  var calls = new Map();
  var callPrefix = Math.random().toString(36).slice(2) + "-";
  var nextCall = 1;
  function invoke(name, args) {
    var text;
    try {
      text = args === undefined ? "{}" : stringify(args);
    } catch (error) {
      return PromiseOf.reject(reason(error));
    }
    if (!carrier) return PromiseOf.reject("the page bridge is not available");
    var call = callPrefix + nextCall++;
    var message = { invoke: String(name), args: text === undefined ? "null" : text, call: call };
    return new PromiseOf(function (resolve, reject) {
      calls.set(call, { resolve: resolve, reject: reject });
      carrier.postMessage(stringify(message)).then(
        function (reply) {
          if (reply !== answerFollows) answer(call, reply);
        },
        function (error) {
          if (calls.delete(call)) reject(reason(error));
        },
      );
    });
  }
  function answer(call, text) {
    var waiting = calls.get(call);
    if (!waiting) return;
    calls.delete(call);
    var value;
    try {
      value = settle(text);
    } catch (error) {
      waiting.reject(error);
      return;
    }
    waiting.resolve(value);
  }

  var listeners = new Map();
  var nextId = 1;
  function listen(event, handler) {
    if (typeof handler !== "function") return PromiseOf.reject("listen needs a handler function");
    var name = String(event);
    var id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return PromiseOf.resolve(function unlisten() {
      var forEvent = listeners.get(name);
      if (!forEvent) return;
      forEvent.delete(id);
      if (forEvent.size === 0) listeners.delete(name);
    });
  }
  function dispatch(event, payloadText) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    var payload = parse(payloadText);
    Array.from(forEvent.values()).forEach(function (handler) {
      try {
        handler(payload);
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    });
  }

  function operation(name) {
    return function () {
      return post({ window: name }).then(function () {});
    };
  }
  var current = Object.freeze({
    show: operation("show"),
    setFocus: operation("setFocus"),
    minimize: operation("minimize"),
    close: operation("close"),
    startDragging: operation("startDragging"),
    toggleMaximize: operation("toggleMaximize"),
  });

  window.addEventListener("mousedown", function (event) {
    var target = event.target;
    if (event.button !== 0 || !(target instanceof Element)) return;
    if (!target.hasAttribute("data-drag-region")) return;
    var asked = event.detail === 2 ? "toggleMaximize" : event.detail === 1 ? "startDragging" : "";
    if (asked) post({ window: asked }).catch(function () {});
  });

  var fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__LIRRA__", Object.assign({
    value: Object.freeze({ invoke: invoke, listen: listen, window: current }),
  }, fixed));
  Object.defineProperty(window, "__LIRRA_EVENT__", Object.assign({ value: dispatch }, fixed));
  Object.defineProperty(window, "__LIRRA_ANSWER__", Object.assign({ value: answer }, fixed));
})();
)js";

// Each row holds the name the page's `window` object and drag handler use, the name in the
// context's grant, and the `Window` member to run. A page name missing here gets null from
// `find_window_operation`.
constexpr std::array<WindowOperation, 6> kWindowOperations = {{
    {"show", "show", &Window::show},
    {"setFocus", "set_focus", &Window::set_focus},
    {"minimize", "minimize", &Window::minimize},
    {"close", "close", &Window::close},
    {"startDragging", "start_dragging", &Window::start_dragging},
    {"toggleMaximize", "toggle_maximize", &Window::toggle_maximize},
}};

// The page compares a reply with this text as a whole string, so a deferred reply must be exactly
// `bridge_answer_follows()`. An `{"ok":…}` or `{"error":…}` answer can never equal it.
constexpr std::string_view kAnswerFollows = R"({"later":true})";

}  // namespace

std::string bridge_script() {
  std::string script(kBridgeScript);
  constexpr std::string_view placeholder = "ANSWER_FOLLOWS";
  // Only the first occurrence is replaced, and the script has exactly one. The text goes in as a
  // quoted string literal, because the page compares it with the reply as a string.
  script.replace(script.find(placeholder), placeholder.size(), json_text::quote(kAnswerFollows));
  return script;
}

std::string_view bridge_answer_follows() { return kAnswerFollows; }

std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  // Both arguments go in as string literals, and the page parses the payload itself. For example,
  // "saved" with {"n":1} gives
  // `window.__LIRRA_EVENT__&&window.__LIRRA_EVENT__("saved","{\"n\":1}");`. The `&&` makes the
  // script do nothing on a page where the bridge never ran.
  return "window.__LIRRA_EVENT__&&window.__LIRRA_EVENT__(" + json_text::quote(event) + "," +
         json_text::quote(payload_json) + ");";
}

std::string answer_dispatch_script(std::string_view call, std::string_view answer) {
  // The answer stays text here too: the page's `answer` drops an unknown or already settled call
  // id, then passes the text to `settle`.
  return "window.__LIRRA_ANSWER__&&window.__LIRRA_ANSWER__(" + json_text::quote(call) + "," +
         json_text::quote(answer) + ");";
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  // Any text that is not a JSON object, such as [] or a bare string, ends in the malformed-call
  // failure below.
  const Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return fail("the page bridge received a malformed call");
  BridgeMessage out;
  // "invoke" is checked before "window", so a message carrying both string keys is an Invoke. Once
  // "invoke" is a string, a missing or non-string "args" or "call" fails the whole message instead
  // of falling through to the window case.
  if (const auto name = message.find("invoke"); name != message.end() && name->is_string()) {
    const auto args = message.find("args");
    const auto call = message.find("call");
    if (args == message.end() || !args->is_string() || call == message.end() ||
        !call->is_string()) {
      return fail("the page bridge received a malformed call");
    }
    out.kind = BridgeMessage::Kind::Invoke;
    out.name = name->get<std::string>();
    out.args_json = args->get<std::string>();
    out.call = call->get<std::string>();
    return out;
  }
  // The operation name is not checked here; the caller looks it up with `find_window_operation`
  // and gets null for a name the bridge does not offer.
  if (const auto op = message.find("window"); op != message.end() && op->is_string()) {
    out.kind = BridgeMessage::Kind::WindowOperation;
    out.name = op->get<std::string>();
    return out;
  }
  return fail("the page bridge received a malformed call");
}

// A linear search over six rows; the pointer it returns points into the static table and stays
// valid for the life of the program.
const WindowOperation* find_window_operation(std::string_view page_name) {
  for (const auto& operation : kWindowOperations) {
    if (operation.page_name == page_name) return &operation;
  }
  return nullptr;
}

std::string bridge_answer(const Result<std::string>& outcome) {
  // The value goes in unquoted, so it must already be JSON text. For example, "42" gives
  // {"ok":42}, and the error "no such command" gives {"error":"no such command"}, which the page's
  // `settle` rejects with that text.
  if (outcome) return "{\"ok\":" + outcome.value() + "}";
  return "{\"error\":" + json_text::quote(outcome.error()) + "}";
}

}  // namespace lirra::shell::gtk
