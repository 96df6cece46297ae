// The real program with its real pages under Xvfb (program_harness.h): start-up, windows, the
// launch routine of the dashboard, settings chosen in the page, the exit, the release policy in
// WebKitGTK, and screenshots of the pages.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <tuple>

#include "clipboard.h"
#include "engine/engine.h"
#include "pulse_server.h"
// After GoogleTest and the headers above: Xlib's macros clash with their names.
#include "program_harness.h"

namespace lirra::e2e {
namespace {

using testing::port_is_free;
using testing::ScopedEnv;

constexpr const char* kOffStatus =
    R"({"armed":false,"recording":false,"busy":false,"engineRunning":false,"modelId":null})";

// The pill's tones as its page colours the dot (0xRRGGBB).
constexpr std::uint32_t kOff = 0x6b7689, kIdle = 0x9aa6b8, kLive = 0x46d6a4, kBusy = 0xf5b94a,
                        kRec = 0xff5a6e;

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Bottom-to-top position of `window` among the root's children; -1 when it is not one.
int stacking_index(Display* display, ::Window window) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  int index = -1;
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == window) index = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return index;
}

bool holds(const Json& lines, const std::string& line) {
  return lines.is_array() && std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(ProgramTest, AFirstRunKeepsTheDashboardHiddenWhileItsModelDownloadsAndThePillStaysOnTop) {
  start({"--background"});  // the first launch ignores its arguments
  const ::Window pill = wait_window(kPillTitle);
  ASSERT_TRUE(eventually([&] { return x_.viewable(pill); }));
  const auto mapped_after = std::chrono::steady_clock::now() - started_at_;
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  const auto state = x_.atom_list(pill, "_NET_WM_STATE");
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());

  // Another window put over the pill is below it again within a watcher period or so.
  Display* d = x_.display();
  const auto at = x_.position(pill);
  const ::Window cover =
      XCreateSimpleWindow(d, DefaultRootWindow(d), at.x, at.y, 300, 200, 0, 0, 0);
  XMapRaised(d, cover);
  XSync(d, False);
  EXPECT_TRUE(eventually([&] { return stacking_index(d, pill) > stacking_index(d, cover); }));
  XDestroyWindow(d, cover);
  XSync(d, False);

  // No model, the speech server present and the flag on by default: the dashboard's launch
  // routine downloads its default model, and the pill shows how far the download has come.
  EXPECT_TRUE(page_shows("overlay", "return textOf('.node-text');", "Downloading 42%"));
  EXPECT_EQ(repository_.requested(), std::vector<std::string>{"/ggml-small.en.bin"});
  EXPECT_TRUE(holds(page("main", kActivity), "First run — downloading small.en…"));
  EXPECT_FALSE(x_.viewable(dashboard));
  EXPECT_EQ(status().dump(), kOffStatus);

  // Measured for the README, not asserted.
  std::printf("[ measure  ] exec to pill mapped: %.0f ms; resident memory: %ld KiB\n",
              std::chrono::duration<double, std::milli>(mapped_after).count(),
              resident_kib(program_process_->pid()));
}

TEST_F(ProgramTest, MovingThePillWritesThePositionFileOnEveryMove) {
  start();
  const ::Window pill = wait_window(kPillTitle);
  ASSERT_TRUE(eventually([&] { return x_.viewable(pill); }));
  for (const auto& [x, y, text] : {std::tuple{300, 400, "300,400"}, std::tuple{5, 6, "5,6"}}) {
    x_.move(pill, x, y);
    EXPECT_TRUE(eventually([&, text = text] {
      return testing::read_file(position_file()) == text;
    })) << testing::read_file(position_file());
  }
}

TEST_F(ProgramTest, ACloseRequestHidesAWindowAndTheProgramGoesOn) {
  start();
  const ::Window pill = wait_window(kPillTitle);
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  ASSERT_TRUE(eventually([&] { return x_.viewable(pill); }));
  ASSERT_TRUE(client_->invoke("show_dashboard").contains("ok"));
  ASSERT_TRUE(eventually([&] { return x_.viewable(dashboard); }));

  for (const ::Window window : {pill, dashboard}) {
    x_.send_delete(window);
    EXPECT_TRUE(eventually([&] { return !x_.viewable(window); }));
  }
  EXPECT_TRUE(client_->invoke("status").contains("ok")) << "still running";
  EXPECT_EQ(program_process_->wait(0ms), -1);
}

TEST_F(ProgramTest, ASecondLaunchShowsTheDashboardUnlessItSaysBackground) {
  start();
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  ASSERT_TRUE(eventually([&] { return x_.viewable(wait_window(kPillTitle)); }));
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--background"}, false},
      {{"--minimized", "--background"}, false},
      {{}, true},
      {{"--BACKGROUND"}, true},
      {{"--background=1"}, true},
  };
  for (const auto& [args, shows] : cases) {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process second(argv);
    EXPECT_EQ(second.wait(), 0);
    client_->invoke("status");  // the hand-over has been handled by the time this is answered
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(x_.viewable(dashboard), shows) << ::testing::PrintToString(args);
    if (x_.viewable(dashboard)) {
      x_.send_delete(dashboard);
      ASSERT_TRUE(eventually([&] { return !x_.viewable(dashboard); }));
    }
  }
}

TEST_F(ProgramTest, WithAModelItDictatesFromTheTrayByItselfAndQuitEndsTheServer) {
  testing::PulseServer pulse;  // the microphone
  add_model("small.en");
  start();
  const ::Window dashboard = wait_window(kDashboardTitle, 400);

  // Empty storage, so the flag is on and the stored model is "small.en", which is there.
  Json status;
  EXPECT_TRUE(eventually([&] {
    status = client_->status();
    return status.value("armed", false) && status.value("engineRunning", false);
  })) << status.dump();
  EXPECT_EQ(status.value("modelId", ""), "small.en");
  EXPECT_TRUE(page_shows("overlay", "return textOf('.node-text');", "Ready"));
  Json activity;
  EXPECT_TRUE(eventually([&] {
    return holds(activity = page("main", kActivity), "Ready — small.en loaded, listening.");
  })) << activity.dump();
  EXPECT_FALSE(x_.viewable(dashboard)) << "dictation starts in the tray";
  // Its page knows it is hidden, so it has rendered nothing of the start (`page` would read it
  // as shown), and renders all of it as the window shows.
  const auto visibility = [&] {
    return client_->eval("main", "return document.visibilityState;").value("ok", "");
  };
  EXPECT_EQ(visibility(), "hidden");

  // Opened from the tray, the dashboard shows its home view with the status of the back end.
  ASSERT_EQ(client_->request({{"tray_click", "left-up"}})["ok"], nullptr);
  EXPECT_TRUE(eventually([&] { return x_.viewable(dashboard); }));
  EXPECT_TRUE(eventually([&] { return visibility() == "visible"; })) << visibility();
  EXPECT_TRUE(page_shows("main", R"js(
const hero = document.querySelector(".hero");
const pill = document.querySelector(".statusbar button.pill");
return {
  home: hero !== null && document.querySelector('[aria-label="Settings"]').title === "Settings",
  pill: pill && [pill.textContent.trim(), pill.classList.contains("pill-live")],
  power: hero && [...hero.querySelectorAll("button")].map((b) => b.textContent.trim())
                    .filter((text) => text === "On" || text === "Off"),
  model: document.querySelector(".statusbar").textContent.includes("small.en"),
};
)js",
                         Json::parse(R"({"home":true,"pill":["Ready",true],"power":["On"],
                                         "model":true})")));

  // Quit stops listening, shuts the server down and frees the lock. (The order on the way out,
  // listening first, then the server, is shown in startup_test: once the event loop has ended,
  // the pages and this client hear nothing.)
  EXPECT_FALSE(port_is_free(engine::kRuntimeLockPort)) << "the lock is held";
  const pid_t server = process_running(server_);
  ASSERT_GT(server, 0);
  quit();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(server))) << "server ended";
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort)) << "the lock is free";
}

TEST_F(ProgramTest, QuitWhileTheServerIsStillStartingEndsWithZero) {
  ScopedEnv slow("TEST_SPEECH_SERVER_READY_DELAY_MS", "60000");
  add_model("small.en");
  start();
  // The launch routine's start waits for the server on a task of its own, and that task still
  // uses the program as it ends.
  ASSERT_TRUE(page_shows("main", "return textOf('.pill-text');", "Starting…"));
  quit();
}

TEST_F(ProgramTest, SettingsChosenInThePageReachTheBackEndAndSurviveARestart) {
  start();
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  ASSERT_EQ(client_->request({{"tray_menu", "show"}})["ok"], nullptr);
  ASSERT_TRUE(eventually([&] { return x_.viewable(dashboard); }));
  // The page's own default model (the back end's is "base.en"): the page has pushed its settings.
  ASSERT_TRUE(eventually([&] { return config().value("modelId", "") == "small.en"; }));

  // The first run has come as far as it goes (the download's progress has reached the pages), so
  // nothing moves on the page any more.
  ASSERT_TRUE(page_shows("overlay", "return textOf('.node-text');", "Downloading 42%"));
  ASSERT_TRUE(click(dashboard, "main", "byText('Continuous')"));
  EXPECT_TRUE(eventually([&] { return config().value("mode", "") == "continuous"; }));
  ASSERT_TRUE(click(dashboard, "main", R"(document.querySelector('[aria-label="Settings"]'))"));
  ASSERT_TRUE(page_shows("main", "return byText('Type') !== null;", true));
  ASSERT_TRUE(click(dashboard, "main", "byText('Type')"));
  EXPECT_TRUE(eventually([&] { return config().value("output", "") == "type"; }));

  quit();
  start();
  Json pushed;
  EXPECT_TRUE(eventually([&] {
    pushed = config();
    return pushed.value("mode", "") == "continuous" && pushed.value("output", "") == "type";
  })) << pushed.dump();
  // The page shows them too: the chosen segment of each control is the accent-coloured one.
  EXPECT_TRUE(page_shows("main", R"js(
const accent = (label) => getComputedStyle(byText(label)).backgroundColor === "rgb(91, 157, 255)";
const mode = ["Push-to-talk", "Toggle", "Continuous"].filter(accent);
const toggle = document.querySelector('[aria-label="Settings"]');
toggle.click();
await later();
const output = ["Paste", "Type", "Clipboard"].filter(accent);
toggle.click();
return { mode, output };
)js",
                         Json::parse(R"({"mode":["Continuous"],"output":["Type"]})")));
}

TEST_F(ProgramTest, TheDashboardTakesAHotkeyFromTheKeyboardAndCopiesATranscript) {
  start();
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  ASSERT_EQ(client_->request({{"tray_menu", "show"}})["ok"], nullptr);
  ASSERT_TRUE(eventually([&] { return x_.viewable(dashboard); }));
  ASSERT_TRUE(page_shows("overlay", "return textOf('.node-text');", "Downloading 42%"));

  // Keys pressed on the real keyboard while the hotkey button captures: Ctrl alone waits.
  ASSERT_TRUE(click(dashboard, "main", R"(document.querySelector('[aria-label="Settings"]'))"));
  ASSERT_TRUE(click(dashboard, "main", "document.querySelector('button.hotkey')"));
  const std::string capturing = "return document.querySelector('button.hotkey').className;";
  ASSERT_TRUE(page_shows("main", capturing, "hotkey is-recording"));
  x_.key(XK_Control_L, true);
  EXPECT_TRUE(page_shows("main", capturing, "hotkey is-recording"));
  x_.key(XK_k, true);
  x_.key(XK_k, false);
  x_.key(XK_Control_L, false);
  EXPECT_TRUE(page_shows("main", "return textOf('button.hotkey');", "CtrlK"));
  EXPECT_TRUE(page_shows("main", "return localStorage.getItem('halvet-lirra-hotkey');",
                         "CommandOrControl+K"));
  EXPECT_TRUE(page_shows(
      "main", "return [...document.querySelectorAll('ul.activity li')].map((l) => l.textContent);",
      Json::array({"Hotkey set to CommandOrControl+K", "First run — downloading small.en…"})));

  // A transcript clicked in the home view goes to the clipboard, where other programs read it.
  ASSERT_TRUE(click(dashboard, "main", R"(document.querySelector('[aria-label="Settings"]'))"));
  page("main",
       R"js(window.__LIRRA_EVENT__("lirra://transcript", JSON.stringify("Copy me, please."));)js");
  ASSERT_TRUE(click(dashboard, "main", "document.querySelector('.transcript-latest')"));
  EXPECT_TRUE(
      page_shows("main", "return textOf('.transcript-card .card-actions button');", "Copied"));
  EXPECT_TRUE(eventually([] { return testing::read_clipboard() == "Copy me, please."; }))
      << testing::read_clipboard();
}

TEST_F(ProgramTest, TheAutomationSocketRunsScriptsInThePages) {
  start();
  const std::pair<Json, const char*> cases[] = {
      {{{"eval", "overlay"}, {"script", "return document.title;"}},
       R"({"ok":"Halvet Lirra — Status"})"},
      {{{"eval", "main"},
        {"script", "return await new Promise((done) => setTimeout(() => done([1, {a: null}])));"}},
       R"({"ok":[1,{"a":null}]})"},
      {{{"eval", "main"}, {"script", "document.title;"}}, R"({"ok":null})"},
      {{{"eval", "main"}, {"script", "throw new TypeError('boom');"}},
       R"({"error":"TypeError: boom"})"},
      {{{"eval", "main"}, {"script", "await Promise.reject('refused');"}},
       R"({"error":"refused"})"},
      {{{"eval", "nosuch"}, {"script", "return 1;"}}, R"({"error":"there is no window nosuch"})"},
      {{{"eval", "main"}}, R"({"error":"an eval request needs a script"})"},
  };
  for (const auto& [request, expected] : cases) {
    Json answer = client_->request(request);
    answer.erase("id");
    EXPECT_EQ(answer.dump(), expected) << request.dump();
  }
  // Values without a JSON form; WebKit and this socket word the refusal.
  for (const char* script : {"return () => 1;", "const a = {}; a.self = a; return a;"}) {
    EXPECT_TRUE(client_->eval("main", script).contains("error")) << script;
  }
}

// What the pages throw away does not wait for the collector's own pace, which leaves some of it
// for as long as the web process lives: a while after the program last gave the pages work, their
// heap is collected in full. The garbage is made once the start's own work has settled (the
// collector comes by itself while there is much of it), and the page is asked seldom, so that
// the asking makes too little garbage to bring the collector either.
TEST_F(ProgramTest, APageIsCollectedAWhileAfterTheProgramGaveItWork) {
  start();
  std::this_thread::sleep_for(10s);
  ASSERT_EQ(page("overlay", R"js(
    window.__thrown = new WeakRef(Array.from({length: 10000}, (_, i) => ({i})));
    return true;)js"),
            Json(true));
  ASSERT_TRUE(client_->invoke("show_dashboard", Json::object()).contains("ok"));
  bool collected = false;
  for (int ask = 0; ask < 15 && !collected; ++ask) {
    std::this_thread::sleep_for(2s);
    collected = page("overlay", "return window.__thrown.deref() === undefined;") == Json(true);
  }
  EXPECT_TRUE(collected) << "the page's garbage is still there 30 s after the work";
}

// The policy with its hash sources taken out, and those sources.
std::pair<std::string, std::set<std::string>> without_hashes(const std::string& policy) {
  static const std::regex hash(R"( ('sha256-[A-Za-z0-9+/]+=*'))");
  std::set<std::string> hashes;
  for (std::sregex_iterator it(policy.begin(), policy.end(), hash), end; it != end; ++it) {
    hashes.insert((*it)[1].str());
  }
  return {std::regex_replace(policy, hash, ""), hashes};
}

TEST_F(ProgramTest, ThePagesRunUnderTheReleasePolicy) {
  start();
  // The policy that came with the page, and the digests of the scripts the page loads.
  const std::string served = R"js(
const policy = (await fetch(location.href)).headers.get("content-security-policy");
const hashes = [];
for (const element of document.querySelectorAll('script[src], link[rel="modulepreload"]')) {
  const bytes = await (await fetch(element.src || element.href)).arrayBuffer();
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  hashes.push("'sha256-" + btoa(String.fromCharCode(...digest)) + "'");
}
return { policy, hashes };
)js";
  // What runs and what applies: an inline script added to the page, evaluated code, and an
  // inline style attribute.
  const std::string enforced = R"js(
const reported = new Promise((resolve) => {
  document.addEventListener("securitypolicyviolation",
                            (event) => resolve(event.effectiveDirective), { once: true });
  setTimeout(() => resolve("no violation reported"), 10000);
});
window.inlineRan = false;
const script = document.createElement("script");
script.textContent = "window.inlineRan = true;";
document.head.appendChild(script);
const outcome = (run) => { try { run(); return "ran"; } catch (error) { return error.name; } };
const styled = document.createElement("div");
styled.setAttribute("style", "width: 123px; height: 4px");
document.body.appendChild(styled);
const seen = {
  inlineRan: window.inlineRan,
  refusedBy: await reported,
  eval: outcome(() => eval("1")),
  newFunction: outcome(() => new Function("return 1")),
  width: getComputedStyle(styled).width,
};
script.remove();
styled.remove();
return seen;
)js";

  std::set<std::string> loaded;
  for (const char* label : {"main", "overlay"}) {
    SCOPED_TRACE(label);
    const Json page_files = page(label, served);
    ASSERT_TRUE(page_files.is_object());
    const auto [policy, hashes] = without_hashes(page_files.value("policy", ""));
    EXPECT_EQ(policy,
              "default-src 'self'; img-src 'self' data: blob: asset: http://asset.localhost "
              "https://asset.localhost; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
              "script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
              "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
    EXPECT_EQ(hashes.size(), 3u);
    for (const auto& script : page_files["hashes"]) {
      EXPECT_EQ(hashes.count(script.get<std::string>()), 1u) << "the policy names " << script;
      loaded.insert(script.get<std::string>());
    }

    const Json seen = page(label, enforced);
    EXPECT_EQ(seen.value("inlineRan", true), false);
    EXPECT_EQ(seen.value("refusedBy", "").rfind("script-src", 0), 0u) << seen.dump();
    EXPECT_EQ(seen.value("eval", ""), "EvalError");
    EXPECT_EQ(seen.value("newFunction", ""), "EvalError");
    EXPECT_EQ(seen.value("width", ""), "123px");
  }
  // The three hashes are those of the three scripts: each page's own and the shared one.
  EXPECT_EQ(loaded.size(), 3u);
}

// Each view of the dashboard and each tone of the pill, cropped to its window, into
// build/<preset>/screenshots. The pill's tones are checked on the screen: its dot shows the
// tone's colour.
TEST_F(ProgramTest, Screenshots) {
  testing::PulseServer pulse;  // the microphone
  // Long enough to be caught: the pill reads "Starting…" while the server gets ready.
  ScopedEnv slow("TEST_SPEECH_SERVER_READY_DELAY_MS", "1500");
  add_model("small.en");
  start();
  const ::Window pill = wait_window(kPillTitle);
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  const std::filesystem::path folder = LIRRA_SCREENSHOTS;

  // `also`, when given, is a page condition that must hold as well when the shot is taken.
  const auto shoot_pill = [&](const std::string& name, const std::string& text,
                              std::uint32_t colour, const std::string& also = "") {
    SCOPED_TRACE(name);
    // Once the intro glow is over.
    ASSERT_TRUE(page_shows(
        "overlay", "return [textOf('.node-text'), document.querySelector('.node-intro') !== null];",
        Json::array({text, false})));
    const Json dot = page("overlay", "return boxMiddle(document.querySelector('.node-dot'));");
    ASSERT_TRUE(dot.is_object());
    const int x = dot["x"].get<int>(), y = dot["y"].get<int>();
    WindowImage image;
    // The recording dot pulses between full and 0.6 opacity.
    EXPECT_TRUE(eventually([&] {
      if (!also.empty() && page("overlay", "return " + also + ";") != true) return false;
      image = grab(x_.display(), pill);
      return near_colour(image.rgb(x, y), colour, colour == kRec ? 6 : 0);
    })) << std::hex
        << image.rgb(x, y);
    EXPECT_TRUE(save_png(image, folder / ("pill-" + name + ".png")));
  };
  // A view once the window shows it: the title bar has the page's colour (not the window's), a
  // control only this view has shows its own background (`marker`, a page expression), and then
  // nothing changes for a moment.
  const auto shoot_view = [&](const std::string& name, const std::string& marker) {
    SCOPED_TRACE(name);
    const Json probe = page("main", "const element = " + marker + R"js(;
const box = element.getBoundingClientRect();
const [r, g, b] = getComputedStyle(element).backgroundColor.match(/\d+/g).map(Number);
return { x: Math.floor(box.left + 3), y: Math.floor(box.top + box.height / 2),
         colour: r * 65536 + g * 256 + b };
)js");
    ASSERT_TRUE(probe.is_object());
    const int x = probe["x"].get<int>(), y = probe["y"].get<int>();
    const auto colour = probe["colour"].get<std::uint32_t>();
    WindowImage last;
    EXPECT_TRUE(eventually(
        [&] {
          WindowImage next = grab(x_.display(), dashboard);
          const bool settled =
              next == last && next.rgb(250, 10) == 0x11151f && next.rgb(x, y) == colour;
          last = std::move(next);
          return settled;
        },
        30s, 200ms))
        << std::hex << last.rgb(250, 10) << " " << last.rgb(x, y) << " for " << colour;
    EXPECT_TRUE(save_png(last, folder / (name + ".png")));
  };

  // The launch routine starts dictation: listening on.
  shoot_pill("ready-live", "Ready", kLive);
  // A phrase said while the button is held (the level bars follow it), then let go.
  pulse.feed(testing::speak("Halvet Lirra types what you say, wherever you are."));
  ASSERT_EQ(client_->invoke("ptt_set", {{"active", true}})["ok"], nullptr);
  shoot_pill("recording", "Recording", kRec,
             "[...document.querySelectorAll('.vbar')].some("
             "(bar) => new DOMMatrix(getComputedStyle(bar).transform).d > 0.4)");
  EXPECT_TRUE(pulse.wait_until_fed());
  ASSERT_EQ(client_->invoke("ptt_set", {{"active", false}})["ok"], nullptr);
  // The microphone is a pipe that says nothing unless fed: a last chunk hands the phrase over.
  pulse.feed(std::vector<std::int16_t>(1600, 0));
  // What the test speech server makes of every phrase.
  EXPECT_TRUE(
      page_shows("main", "return byText('Hello from the test speech server.') !== null;", true));
  EXPECT_TRUE(page_shows("overlay", "return textOf('.node-text');", "Ready"));

  ASSERT_EQ(client_->request({{"tray_click", "left-up"}})["ok"], nullptr);
  ASSERT_TRUE(eventually([&] { return x_.viewable(dashboard); }));
  ASSERT_TRUE(page_shows("main", "return textOf('.statusbar button.pill');", "Ready"));
  // The mode switch's chosen segment, and the hotkey button of the Capture card.
  shoot_view("home", "byText('Toggle')");
  ASSERT_TRUE(click(dashboard, "main", R"(document.querySelector('[aria-label="Settings"]'))"));
  ASSERT_TRUE(page_shows("main", "return byText('Activity') !== null;", true));
  shoot_view("settings", "document.querySelector('.hotkey')");

  ASSERT_EQ(client_->invoke("stop_listening")["ok"], nullptr);
  shoot_pill("ready-idle", "Ready", kIdle);
  ASSERT_EQ(client_->invoke("stop_engine")["ok"], nullptr);
  shoot_pill("off", "Off", kOff);
  auto starting = std::async(std::launch::async, [&] {
    return client_->invoke("start_engine", {{"modelId", "small.en"}});
  });
  shoot_pill("starting", "Starting…", kBusy);
  EXPECT_EQ(starting.get()["ok"], nullptr);
  std::printf("[ screenshot ] %s\n", folder.c_str());
}

}  // namespace
}  // namespace lirra::e2e
