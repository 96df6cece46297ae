// The stand-in for the shell's page interface inside a real browser page, put there before the
// page's own scripts run. Plain JavaScript: the browser runs this file as it stands.
//
// window.__lirraTest holds what the test reads and steers:
//   answers   command name → { value } or { error }; a command without an entry never settles
//   calls     every invoke, in order, as { command, args } (the args as JSON would carry them)
//   window    the current-window operations asked for, in order
//   problems  policy violations seen by the page
//   emit(event, payload), listening(event)

// eslint-disable-next-line no-unused-vars
function installPageBridge(answers) {
  "use strict";
  var listeners = new Map();
  var copy = function (value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  };
  var test = {
    answers: answers,
    calls: [],
    window: [],
    problems: [],
    emit: function (event, payload) {
      var handlers = listeners.get(event);
      if (!handlers) return;
      Array.from(handlers.values()).forEach(function (handler) {
        handler(copy(payload));
      });
    },
    listening: function (event) {
      return listeners.has(event) ? listeners.get(event).size : 0;
    },
  };

  document.addEventListener(
    "securitypolicyviolation",
    function (event) {
      test.problems.push(
        "policy violation: " + event.violatedDirective + " " + (event.blockedURI || "inline"),
      );
    },
    true,
  );

  var nextId = 0;
  var windowOperation = function (name) {
    return function () {
      test.window.push(name);
      return Promise.resolve();
    };
  };
  var bridge = {
    invoke: function (command, args) {
      test.calls.push({ command: String(command), args: copy(args) });
      var answer = test.answers[command];
      if (!answer) return new Promise(function () {});
      if ("error" in answer) return Promise.reject(answer.error);
      return Promise.resolve(copy(answer.value));
    },
    listen: function (event, handler) {
      var id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(function unlisten() {
        var handlers = listeners.get(event);
        if (handlers) handlers.delete(id);
      });
    },
    window: Object.freeze({
      show: windowOperation("show"),
      setFocus: windowOperation("setFocus"),
      minimize: windowOperation("minimize"),
      close: windowOperation("close"),
      startDragging: windowOperation("startDragging"),
      toggleMaximize: windowOperation("toggleMaximize"),
    }),
  };

  Object.defineProperty(window, "__lirraTest", { value: test });
  Object.defineProperty(window, "__LIRRA__", { value: Object.freeze(bridge) });
}
