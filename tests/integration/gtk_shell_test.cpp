// The GTK shell under a private Xvfb: the windows as X sees them, the main queue, the pages
// under the release policy, the page bridge, events, close requests and moves, the exit, and,
// in the build with the automation socket, that socket. Each test runs the shell once; pages
// report what they see through invoke("report", ...).

// GoogleTest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include "automation_client.h"
#include "child_process.h"
#include "loopback_server.h"
#include "shell/gtk/page_bridge.h"
#include "shell/gtk/page_server.h"
#include "shell/gtk/tray.h"
#include "shell_harness.h"
#include "test_support.h"
#include "x_inspector.h"
#include "xvfb_server.h"

namespace lirra {
namespace {

using shell::App;
using shell::Position;
using shell::WindowEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Report;
using testing::ShellRecorder;
using testing::TestPages;
using testing::XInspector;

// Every test in this program shares one Xvfb. SetUp calls this only to reach that server before
// any shell starts, and discards the result.
testing::XvfbServer& x_server() { return testing::shared_xvfb(); }

// The pages' storage and the other per-user files of the shell go to a folder of the test's.
class GtkShellTest : public ::testing::Test {
 protected:
  // The XDG variables below point at these two folders, so both are created before a shell runs
  // and reads or writes under them.
  void SetUp() override {
    x_server();
    std::filesystem::create_directories(home_.path() / "data");
    std::filesystem::create_directories(home_.path() / "cache");
  }

  // Declared before the ScopedEnv members on purpose. Members are built in declaration order, and
  // each ScopedEnv below reads home_.path() while it is built.
  testing::TempDir home_;
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  testing::ScopedEnv cache_home_{"XDG_CACHE_HOME", (home_.path() / "cache").string()};
  // The runtime folder is the temporary home itself, so anything the shell places there is removed
  // with the test's folder.
  testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", home_.path().string()};
  // Keeps GTK from starting its accessibility bridge, so no accessibility bus is needed under the
  // private display.
  testing::ScopedEnv no_accessibility_{"NO_AT_BRIDGE", "1"};
  // Keeps the graphics driver from writing a shader cache outside the test's folders.
  testing::ScopedEnv no_shader_cache_{"MESA_SHADER_CACHE_DISABLE", "true"};
};

// Shared by the pages' scripts: report to the test, and turn a promise into its outcome.
const std::string kPrelude = R"js(
const bridge = window.__LIRRA__;
const report = (step, data) => bridge.invoke("report", Object.assign({ step: step }, data || {}));
const settled = (promise) =>
  promise.then((value) => ({ ok: value === undefined ? null : value }), (error) => ({ error: error }));
)js";

// Builds a page whose only script is loaded by src from the page's own origin, so it runs under a
// script-src 'self' policy that refuses inline scripts. For example, html("idle.js") yields a head
// holding <script src="/idle.js"></script>.
std::string html(const std::string& script, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title>"
         "<script src=\"/" +
         script + "\"></script></head><body>" + body + "</body></html>";
}

// A page that only reports "loaded" through the bridge. It serves windows whose content a test
// does not check, and lets a test wait until that window's page has run.
void add_idle_page(TestPages& pages) {
  pages.add("/idle.html", "text/html", html("idle.js"));
  pages.add("/idle.js", "text/javascript", kPrelude + R"js(report("loaded", {});)js");
}

#if !LIRRA_AUTOMATION

// A missing report gives a null Json, so indexing it inside an EXPECT fails that expectation
// instead of dereferencing an empty optional.
Json report_data(const std::optional<Report>& report) { return report ? report->data : Json(); }

// --- the page table and the bridge's texts, without a display

TEST(GtkPageServerTest, ServesDecodedFilesWithTheirTypeAndThePolicyOnlyOnPages) {
  TestPages pages;
  pages.add("/index.html", "text/html", "<p>dashboard</p>");
  pages.add("/assets/main-1a2b3c4d.js", "text/javascript", "console.log(1);");
  // The table is built once, after every add, and serve_page looks paths up in it.
  const auto table = pages.table();

  // Only the HTML page carries the Content-Security-Policy header. Further down, the script is
  // served with no headers at all.
  const auto page = shell::gtk::serve_page(table, "/index.html", "script-src 'self'");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_EQ(page.body, "<p>dashboard</p>");
  EXPECT_THAT(page.headers, ElementsAre(std::pair<std::string, std::string>(
                                "Content-Security-Policy", "script-src 'self'")));

  // "/" is served as the index page.
  EXPECT_EQ(shell::gtk::serve_page(table, "/", "p").body, "<p>dashboard</p>");
  const auto script = shell::gtk::serve_page(table, "/assets/main-1a2b3c4d.js", "p");
  EXPECT_EQ(script.mime, "text/javascript");
  EXPECT_EQ(script.body, "console.log(1);");
  EXPECT_TRUE(script.headers.empty());

  // Lookup is exact. A different case, a trailing slash or a path without its leading "/" each
  // give 404.
  for (const char* unknown : {"/nosuch.html", "/INDEX.HTML", "/index.html/", "index.html"}) {
    EXPECT_EQ(shell::gtk::serve_page(table, unknown, "p").status, 404) << unknown;
  }
  // An entry whose bytes serve_page cannot use gives 500, not 404: the path is in the table but
  // its content is not served.
  const std::uint8_t broken[] = {0xff, 0xff, 0xff};
  const context::PageFile bad[] = {{"/index.html", "text/html", broken}};
  EXPECT_EQ(shell::gtk::serve_page(bad, "/index.html", "p").status, 500);
}

// A policy hash source for `text`: "sha256-" and the Base64 of its digest.
std::string sha256_source(const std::string& text) {
  // EVP_MAX_MD_SIZE holds any digest. EVP_Digest writes the length it actually used into `length`.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 takes 4 characters per 3 bytes, rounded up, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. For SHA-256's 32 bytes that is 4 * ((32 + 2) / 3) + 1 = 45.
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock returns the encoded length without the NUL (44 for a SHA-256 digest), so the
  // resize drops the terminator.
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length))));
  return "sha256-" + base64;
}

// The table the build step made from the built pages.
TEST(GtkPageServerTest, TheEmbeddedTableHoldsTheSevenPageFilesAndTheHashesOfItsScripts) {
  // The table compiled into the program, not one built by the test.
  const auto table = context::embedded_pages();
  std::vector<std::string> paths;
  std::set<std::string> script_digests;
  for (const auto& page : table) {
    // Each file is served by its own path and must come back with status 200 and the type recorded
    // in the table.
    const auto served = shell::gtk::serve_page(table, page.path, "p");
    EXPECT_EQ(served.status, 200) << page.path;
    EXPECT_EQ(served.mime, page.mime);
    const std::string_view path = page.path;
    // The type must also follow the extension: .html is HTML, .js is JavaScript and anything else
    // is CSS.
    EXPECT_EQ(served.mime, path.ends_with(".html") ? "text/html"
                           : path.ends_with(".js") ? "text/javascript"
                                                   : "text/css")
        << path;
    paths.emplace_back(path);
    // Digests are taken of the served script bodies, so they must match the hashes the build
    // recorded for those same bytes.
    if (page.mime == "text/javascript") script_digests.insert(sha256_source(served.body));
  }
  using ::testing::MatchesRegex;
  // Exactly seven files: two pages and five assets, each asset named with an eight-character tag
  // of letters, digits, "_" or "-".
  EXPECT_THAT(
      paths, ::testing::UnorderedElementsAre("/index.html", "/overlay.html",
                                             MatchesRegex("/assets/main-[A-Za-z0-9_-]{8}\\.js"),
                                             MatchesRegex("/assets/main-[A-Za-z0-9_-]{8}\\.css"),
                                             MatchesRegex("/assets/overlay-[A-Za-z0-9_-]{8}\\.js"),
                                             MatchesRegex("/assets/overlay-[A-Za-z0-9_-]{8}\\.css"),
                                             MatchesRegex("/assets/ipc-[A-Za-z0-9_-]{8}\\.js")));
  std::set<std::string> hashes;
  // The set removes duplicates, while the size check on the list itself requires exactly three
  // entries. Together they mean one hash per script file and no extras.
  for (const auto hash : context::embedded_script_hashes()) hashes.emplace(hash);
  EXPECT_EQ(context::embedded_script_hashes().size(), 3u);
  EXPECT_EQ(hashes, script_digests);
}

TEST(GtkPageServerTest, ScriptHashesJoinTheScriptSourcesOnly) {
  const std::string policy = "default-src 'self'; script-src 'self'; object-src 'none'";
  // An empty hash list leaves the policy text unchanged.
  EXPECT_EQ(shell::gtk::policy_with_script_hashes(policy, {}), policy);
  // Hashes are appended to the script-src directive and nowhere else. A bare hash gets single
  // quotes, and one that already has them is kept as given.
  EXPECT_EQ(shell::gtk::policy_with_script_hashes(policy, {"sha256-AAA=", "'sha256-BBB='"}),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
            "object-src 'none'");
  // A policy with no script-src directive is returned unchanged; no directive is added for the
  // hashes.
  EXPECT_EQ(shell::gtk::policy_with_script_hashes("default-src 'self'", {"sha256-AAA="}),
            "default-src 'self'");
}

TEST(GtkPageBridgeTest, ReadsCallsAndWritesAnswers) {
  // "args" is itself a JSON text inside a string, and parse_bridge_message hands it on unparsed as
  // args_json.
  const auto invoke = shell::gtk::parse_bridge_message(
      R"({"invoke":"set_hotkey","args":"{\"a\":1}","call":"k-7"})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke.value().kind, shell::gtk::BridgeMessage::Kind::Invoke);
  EXPECT_EQ(invoke.value().name, "set_hotkey");
  EXPECT_EQ(invoke.value().args_json, R"({"a":1})");
  EXPECT_EQ(invoke.value().call, "k-7");
  // A window operation message carries only the operation's name under "window".
  const auto window = shell::gtk::parse_bridge_message(R"({"window":"setFocus"})");
  ASSERT_TRUE(window);
  EXPECT_EQ(window.value().kind, shell::gtk::BridgeMessage::Kind::WindowOperation);
  // The rejected messages include: not an object, a non-string command, args given as an object
  // instead of a string, a missing call id, a numeric call id, and broken JSON.
  for (const char* bad :
       {"", "[]", R"({"invoke":1})", R"({"invoke":"x","args":{},"call":"1"})",
        R"({"invoke":"x","args":"{}"})", R"({"invoke":"x","args":"{}","call":1})", "{"}) {
    EXPECT_FALSE(shell::gtk::parse_bridge_message(bad)) << bad;
  }
  // Page-side operation names map to the grant names that the window grants are checked against.
  ASSERT_NE(shell::gtk::find_window_operation("setFocus"), nullptr);
  EXPECT_EQ(shell::gtk::find_window_operation("setFocus")->grant_name, "set_focus");
  ASSERT_NE(shell::gtk::find_window_operation("startDragging"), nullptr);
  EXPECT_EQ(shell::gtk::find_window_operation("startDragging")->grant_name, "start_dragging");
  // setPosition is not an operation a page can ask for, so the lookup gives null.
  EXPECT_EQ(shell::gtk::find_window_operation("setPosition"), nullptr);
  // A successful result is a JSON text and goes under "ok" as is, not quoted again.
  EXPECT_EQ(shell::gtk::bridge_answer(std::string("[1]")), R"({"ok":[1]})");
  // A failure's message becomes a JSON string, with its quotes escaped.
  EXPECT_EQ(shell::gtk::bridge_answer(fail("Command \"x\" not found")),
            R"({"error":"Command \"x\" not found"})");
  // The whole answer is passed as a JavaScript string literal, so its quotes and backslashes are
  // escaped again. The guard on __LIRRA_ANSWER__ makes the script do nothing on a page without
  // that receiver.
  EXPECT_EQ(shell::gtk::answer_dispatch_script("k-7", R"({"ok":"\u2028"})"),
            R"(window.__LIRRA_ANSWER__&&window.__LIRRA_ANSWER__("k-7","{\"ok\":\"\\u2028\"}");)");
}

// --- windows and the main queue

TEST_F(GtkShellTest, StartsHiddenAndShowsThePillAsAnUndecoratedTopmostWindow) {
  TestPages pages;
  add_idle_page(pages);
  const auto context = testing::shell_context(pages.table(), "idle.html", "idle.html");
  ShellRecorder recorder;
  std::vector<std::string> seen_at_setup;
  // Runs in setup, before any window is shown, and records how each label looks at that moment.
  recorder.setup = [&](App& app) -> Result<> {
    for (const char* label : {"main", "overlay", "nosuch"}) {
      const auto window = app.get_window(label);
      // A label with no window becomes a failed result, so the ternary below names all three
      // cases: shown, hidden and missing.
      const auto visible = window ? window->is_visible() : Result<bool>(fail("none"));
      seen_at_setup.push_back(std::string(label) +
                              (visible ? visible.value() ? " shown" : " hidden" : " missing"));
    }
    return {};
  };

  // The callback runs on a thread other than the main loop's, and run_shell returns the process's
  // exit code once the shell has ended.
  const int code = testing::run_shell(context, recorder.handlers(), [&](App& app) {
    // Both pages run while their windows stay hidden.
    EXPECT_TRUE(recorder.wait_report("loaded", "main"));
    EXPECT_TRUE(recorder.wait_report("loaded", "overlay"));
    XInspector x;
    ::Window main = 0, pill = 0;
    // The windows are found by their titles on the X server, which is the only view of them
    // XInspector has.
    ASSERT_TRUE(x.wait_find("Halvet Lirra", main));
    ASSERT_TRUE(x.wait_find("Halvet Lirra — Status", pill));
    // Not viewable: neither window is mapped until something shows it.
    EXPECT_FALSE(x.viewable(main));
    EXPECT_FALSE(x.viewable(pill));

    ASSERT_TRUE(app.get_window("overlay")->show());
    EXPECT_TRUE(testing::eventually([&] { return x.viewable(pill); }, testing::kShellPatience));
    // The window manager state must ask for the pill to be kept above other windows and left out
    // of the taskbar and the pager.
    const auto state = x.atom_list(pill, "_NET_WM_STATE");
    EXPECT_THAT(state, ::testing::IsSupersetOf({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                                                "_NET_WM_STATE_SKIP_PAGER"}));
    // In the Motif hints the third number is the decorations field, so it must be present before
    // it can be read.
    const auto motif = x.numbers(pill, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_EQ(motif[2], 0) << "the pill has no decorations";
    // Mapped as not user-initiated: a window manager leaves the focus where it is.
    EXPECT_THAT(x.numbers(pill, "_NET_WM_USER_TIME"), ElementsAre(0));
    // The pill's outer size as the shell reports it, in pixels.
    EXPECT_EQ(app.get_window("overlay")->outer_size().value(), (shell::Size{164, 52}));
    EXPECT_TRUE(app.get_window("overlay")->raise_topmost_without_activation());
    // The dashboard never shows by itself.
    EXPECT_FALSE(x.viewable(main));
    EXPECT_FALSE(app.get_window("main")->is_visible().value());
    EXPECT_TRUE(app.get_window("overlay")->is_visible().value());
  });

  EXPECT_EQ(code, 0);
  // Setup ran once, and on the main thread, even though the test itself works from another thread.
  EXPECT_EQ(recorder.setups(), 1);
  EXPECT_TRUE(recorder.setup_on_main());
  // Records what setup saw before any show, so a window that showed by itself at start would
  // appear here as "shown".
  EXPECT_THAT(seen_at_setup, ElementsAre("main hidden", "overlay hidden", "nosuch missing"));
}

TEST_F(GtkShellTest, MainQueueKeepsOrderAndAnswersQueriesFromOtherThreads) {
  TestPages pages;
  add_idle_page(pages);
  const auto context = testing::shell_context(pages.table(), "idle.html", "idle.html");
  ShellRecorder recorder;
  // Appended to only inside run_on_main, which the off_main counter checks, so it needs no lock.
  std::vector<int> order;  // touched on the main thread only
  std::atomic<int> off_main{0};

  const int code = testing::run_shell(context, recorder.handlers(), [&](App& app) {
    // The test callback is not on the main thread, which is why everything that touches GTK goes
    // through run_on_main.
    EXPECT_FALSE(app.on_main_thread());
    std::vector<std::thread> posters;
    // Two threads each queue 200 tasks. Each value is poster * 1000 + i, so value / 1000 gives the
    // poster back; for example poster 1, task 7 is 1007, and 1007 / 1000 = 1.
    for (int poster = 0; poster < 2; ++poster) {
      posters.emplace_back([&, poster] {
        for (int i = 0; i < 200; ++i) {
          ASSERT_TRUE(app.run_on_main([&, value = poster * 1000 + i] {
            if (!app.on_main_thread()) ++off_main;
            order.push_back(value);
          }));
        }
      });
    }
    // All 400 tasks are queued before any query below, which lets a query after this point show
    // that queued work came first.
    for (auto& poster : posters) poster.join();

    const auto pill = app.get_window("overlay");
    // The show is queued like any other task, and the visibility query that follows must wait for
    // it.
    ASSERT_TRUE(app.run_on_main([pill] { (void)pill->show(); }));
    // Queued after the show: the query sees it.
    EXPECT_TRUE(pill->is_visible().value());
    // hide() is called directly from this thread, and the query right after it already sees the
    // window hidden.
    ASSERT_TRUE(pill->hide());
    EXPECT_FALSE(pill->is_visible().value());

    // Xvfb gives one screen, and the expected size is that display's 1280 by 1024 at the origin.
    const auto monitors = app.monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors.value().size(), 1u);
    EXPECT_EQ(monitors.value()[0].size, (shell::Size{1280, 1024}));
    EXPECT_EQ(monitors.value()[0].position, (Position{0, 0}));
    const auto primary = app.primary_monitor();
    ASSERT_TRUE(primary && primary.value());
    EXPECT_EQ(primary.value()->size, (shell::Size{1280, 1024}));
    // The data folder is XDG_DATA_HOME, set by the fixture, followed by the application
    // identifier.
    EXPECT_EQ(app.data_dir().value(), home_.path() / "data" / context.identifier);
    EXPECT_TRUE(std::filesystem::is_directory(app.resource_dir().value()));
    // The app's state store holds the AppContext that the shell was started with.
    EXPECT_EQ(app.state().try_get<context::AppContext>()->identifier, context.identifier);
    // Asks the shell to end with code 3, and run_shell returns that code.
    app.exit(3);
  });

  EXPECT_EQ(code, 3);
  // No task ran outside the main thread.
  EXPECT_EQ(off_main, 0);
  ASSERT_EQ(order.size(), 400u);
  // Order is checked per poster. Tasks from one thread run in the order they were queued, while
  // the two threads' tasks may interleave in any way.
  for (int poster = 0; poster < 2; ++poster) {
    std::vector<int> mine;
    std::copy_if(order.begin(), order.end(), std::back_inserter(mine),
                 [&](int value) { return value / 1000 == poster; });
    for (int i = 0; i < 200; ++i) ASSERT_EQ(mine[i], poster * 1000 + i);
  }
  // Exactly one ready, one exit request and one exit, in that order.
  EXPECT_THAT(
      recorder.run_events(),
      ElementsAre(shell::RunEvent::Ready, shell::RunEvent::ExitRequested, shell::RunEvent::Exit));
}

// Counts the trays taken down, by the thread that took each down.
struct TrayTeardowns {
  // Filled in by the setup handler, which runs on the main thread.
  std::thread::id main;
  std::atomic<int> on_main{0}, elsewhere{0};

  // Has the signature of a GtkWidget "destroy" handler. `data` is the TrayTeardowns that was
  // passed when the handler was connected.
  static void seen(GtkWidget*, gpointer data) {
    auto& self = *static_cast<TrayTeardowns*>(data);
    // The ternary picks which counter to increment, depending on whether the destroy ran on the
    // recorded main thread.
    ++(std::this_thread::get_id() == self.main ? self.on_main : self.elsewhere);
  }
};

// A tray made from another thread, whose take-down `teardowns` counts; null on a failure.
std::shared_ptr<shell::gtk::GtkTray> watched_tray(App& app, TrayTeardowns& teardowns) {
  shell::TraySpec wanted;
  wanted.tooltip = "Halvet Lirra";
  // A 16 by 16 icon at 4 bytes per pixel, so 1024 bytes all set to one value.
  wanted.icon = shell::Icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x80)};
  // A check item and a plain Quit item, so the tray has a menu whose destruction can be watched.
  wanted.menu.items = {{shell::MenuItem::Kind::Check, "overlay", "Status overlay", true, true},
                       {shell::MenuItem::Kind::Normal, "quit", "Quit", false, true}};
  auto made = app.create_tray(std::move(wanted));
  if (!made) {
    ADD_FAILURE() << made.error();
    return nullptr;
  }
  // Cast to the GTK tray to reach its menu widget. A shell that made another kind of tray gives
  // null, which is reported as a failure below.
  auto tray = std::dynamic_pointer_cast<shell::gtk::GtkTray>(std::move(made).value());
  // The menu's "destroy" is emitted on the thread that takes the tray down.
  std::promise<void> watching;
  // The handler is connected on the main thread. `teardowns` must outlive the tray, because its
  // address is what the handler receives.
  if (!tray || !app.run_on_main([menu = GTK_WIDGET(tray->menu()), &teardowns, &watching] {
        g_signal_connect(menu, "destroy", G_CALLBACK(&TrayTeardowns::seen), &teardowns);
        watching.set_value();
      })) {
    ADD_FAILURE() << "the tray cannot be watched";
    return nullptr;
  }
  // Waits until the handler is connected, so a caller that drops the tray at once cannot destroy
  // the menu before it is watched.
  watching.get_future().wait();
  return tray;
}

// Whoever drops the last handle of a tray, the icon and its menu are taken down on the main
// thread: while the loop runs and handles the window events of the icons still there, and while
// the program is torn down after the loop.
TEST_F(GtkShellTest, ATrayDroppedOnAnotherThreadIsTakenDownOnTheMainThread) {
  TestPages pages;
  add_idle_page(pages);
  const auto context = testing::shell_context(pages.table(), "idle.html", "idle.html");
  ShellRecorder recorder;
  TrayTeardowns teardowns;
  // Setup runs on the main thread, so this records the id that seen() compares against.
  recorder.setup = [&](App&) -> Result<> {
    teardowns.main = std::this_thread::get_id();
    return {};
  };
  // One tray is held by a thread of its own until the exit event is being handled.
  std::promise<void> exiting, let_go;
  auto handlers = recorder.handlers();
  // Wraps the recorder's own handler. On Exit it releases the holder and then blocks until the
  // holder has dropped its tray, so that drop happens while the exit event is being handled.
  handlers.on_run_event = [&, recorded = handlers.on_run_event](App& app, shell::RunEvent event) {
    recorded(app, event);
    if (event != shell::RunEvent::Exit) return;
    exiting.set_value();
    EXPECT_EQ(let_go.get_future().wait_for(testing::kShellPatience), std::future_status::ready);
  };
  std::thread holder;
  // Many rounds, so a take-down done on the wrong thread, or one done while the loop handles the
  // remaining icons' events, is likely to show.
  constexpr int kTrays = 400;

  const int code = testing::run_shell(context, std::move(handlers), [&](App& app) {
    // The holder's tray is made here, on the test thread, and moved into the thread. That thread
    // drops it only once the exit event has started.
    holder = std::thread([&, tray = watched_tray(app, teardowns)]() mutable {
      exiting.get_future().wait();
      tray.reset();
      let_go.set_value();
    });
    for (int round = 0; round < kTrays; ++round) {
      auto tray = watched_tray(app, teardowns);
      ASSERT_TRUE(tray);
      // Dropping the last handle here queues the take-down to the main thread. Nothing waits for
      // it.
      tray.reset();  // the only handle, on this thread
    }
    // The main thread answers a query after every take-down queued before it.
    ASSERT_TRUE(app.monitors());
    // The holder's tray is still alive at this point, so exactly kTrays menus have been destroyed.
    EXPECT_EQ(teardowns.on_main + teardowns.elsewhere, kTrays);
  });
  // Joined after run_shell, because the holder finishes during the exit event, inside the shell's
  // run.
  if (holder.joinable()) holder.join();

  EXPECT_EQ(code, 0);
  // All 400 trays dropped by the test, plus the holder's tray, were taken down on the main thread:
  // 400 + 1 = 401.
  EXPECT_EQ(teardowns.on_main, kTrays + 1);
  EXPECT_EQ(teardowns.elsewhere, 0);
}

// --- pages and the bridge

TEST_F(GtkShellTest, PagesRunUnderTheReleasePolicyAndReachTheCommands) {
  TestPages pages;
  // The page carries an inline script and an inline style, so the test can tell which of the two
  // the policy lets through.
  pages.add("/policy.html", "text/html",
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>policy</title>"
            "<script>window.inlineRan = true;</script><script src=\"/policy.js\"></script>"
            "</head><body><div id=\"styled\" style=\"width: 123px; height: 4px\"></div>"
            "</body></html>");
  pages.add("/policy.js", "text/javascript", kPrelude + R"js(
window.addEventListener("DOMContentLoaded", async () => {
  const styled = document.getElementById("styled");
  let policy = null, missing = null, storage = null;
  try { policy = (await fetch(location.href)).headers.get("content-security-policy"); }
  catch (e) { policy = "fetch failed: " + e; }
  try { missing = (await fetch("/nosuch.js")).status; } catch (e) { missing = String(e); }
  try { localStorage.setItem("k", "v"); storage = localStorage.getItem("k"); }
  catch (e) { storage = String(e); }
  await report("loaded", { inline: window.inlineRan === true, width: getComputedStyle(styled).width,
                           policy: policy, missing: missing, storage: storage,
                           secure: window.isSecureContext });
  await report("echo", await settled(bridge.invoke("echo", { a: 1, text: "\u00e9" })));
  await report("nosuch", await settled(bridge.invoke("nosuch", {})));
  await report("slow", await settled(bridge.invoke("slow", {})));
  await report("failing", await settled(bridge.invoke("failing")));
  await report("denied", await settled(bridge.window.minimize()));
  await report("allowed", await settled(bridge.window.show()));
});
)js");
  add_idle_page(pages);
  auto context = testing::shell_context(pages.table(), "policy.html", "idle.html");
  // Removing minimize from the grant makes the page's minimize call fail, while show stays
  // allowed.
  context.grant.window_actions.erase("minimize");
  // This hash must appear in the script-src of the header the page fetches back.
  context.script_hashes = {"sha256-abc="};
  ShellRecorder recorder;
  std::vector<std::thread> responders;
  // Returning false leaves a call to the recorder's other answers. Returning true takes it over,
  // and here its answer comes later.
  recorder.answer = [&](App&, shell::PageCall& call) {
    if (call.name != "slow" && call.name != "failing") return false;
    // Answered later from another thread; only the first answer counts.
    responders.emplace_back([name = call.name, respond = call.respond] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (name == "slow") {
        respond(std::string("42"));
        // A second answer to the same call, which must not change the 42 the page already got.
        respond(std::string("43"));
      } else {
        respond(fail("it broke"));
      }
    });
    return true;
  };

  testing::run_shell(context, recorder.handlers(), [&](App& app) {
    const Json loaded = report_data(recorder.wait_report("loaded", "main"));
    // The inline script is blocked, because script-src allows only 'self' and the listed hash.
    EXPECT_EQ(loaded["inline"], false) << "an inline script ran";
    // The inline style applies, because style-src includes 'unsafe-inline'.
    EXPECT_EQ(loaded["width"], "123px") << "the inline style did not apply";
    // The full release policy, with the context's hash appended to script-src.
    EXPECT_EQ(loaded["policy"],
              "default-src 'self'; img-src 'self' data: blob: asset: http://asset.localhost "
              "https://asset.localhost; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
              "script-src 'self' 'sha256-abc='; connect-src 'self' ipc: http://ipc.localhost; "
              "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
    // An unknown file inside the app's own origin is answered with 404, not a network error.
    EXPECT_EQ(loaded["missing"], 404);
    EXPECT_EQ(loaded["storage"], "v");
    EXPECT_EQ(loaded["secure"], true);

    // echo gives back its arguments, with the non-ASCII character intact through the bridge.
    EXPECT_EQ(report_data(recorder.wait_report("echo"))["ok"],
              Json::parse(R"({"a":1,"text":"é"})"));
    EXPECT_EQ(report_data(recorder.wait_report("nosuch"))["error"], "Command nosuch not found");
    // Only the first answer from the responder thread counts, so the value is 42.
    EXPECT_EQ(report_data(recorder.wait_report("slow"))["ok"], 42);
    EXPECT_EQ(report_data(recorder.wait_report("failing"))["error"], "it broke");
    const Json denied = report_data(recorder.wait_report("denied"));
    EXPECT_THAT(denied.value("error", ""), HasSubstr("not allowed"));
    // settled() turns an undefined result into null, so a successful show reports ok as null.
    EXPECT_EQ(report_data(recorder.wait_report("allowed"))["ok"], nullptr);
    // The page's allowed show makes the dashboard visible, with no call from the test.
    EXPECT_TRUE(testing::eventually(
        [&] {
          const auto visible = app.get_window("main")->is_visible();
          return visible && visible.value();
        },
        testing::kShellPatience));
  });
  // The responders hold copies of the page calls' respond functions, and are joined only after the
  // shell has ended.
  for (auto& responder : responders) responder.join();
}

// An answer that comes after its page has been loaded again goes nowhere: not to the new page,
// whose own call of the same command waits for its own answer. Both come after the shell's five
// seconds of answering in the reply, so both go as scripts of their own.
TEST_F(GtkShellTest, AnAnswerForAnEarlierLoadOfThePageSettlesNoCallOfTheNewOne) {
  TestPages pages;
  // The first load asks "held" and then navigates to ?second. The second load asks "held" again
  // and stays.
  pages.add("/again.html", "text/html", html("again.js"));
  pages.add("/again.js", "text/javascript", kPrelude + R"js(
(async () => {
  const load = location.search === "?second" ? "second" : "first";
  bridge.invoke("held", { load: load }).then((value) => report("answered", { load: load, value: value }));
  await report("asked", { load: load });
  if (load === "first") location.href = "again.html?second";
})();
)js");
  add_idle_page(pages);
  const auto context = testing::shell_context(pages.table(), "again.html", "idle.html");
  ShellRecorder recorder;
  std::mutex mutex;
  std::map<std::string, shell::PageCall> held;
  recorder.answer = [&](App&, shell::PageCall& call) {
    if (call.name != "held") return false;
    std::lock_guard lock(mutex);
    // Keyed by which load made the call. The PageCall is copied, so it can be answered after this
    // handler returns.
    held.emplace(Json::parse(call.args_json).value("load", ""), call);
    return true;
  };

  testing::run_shell(context, recorder.handlers(), [&](App& app) {
    // Two "asked" reports, one from each load of the page.
    ASSERT_TRUE(recorder.wait_report("asked", "main"));
    ASSERT_TRUE(recorder.wait_report("asked", "main"));
    // Waits six seconds, longer than the shell's five seconds of answering in the reply, so both
    // answers below go out as scripts of their own.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::lock_guard lock(mutex);
    ASSERT_EQ(held.size(), 2u);
    // This answer belongs to the first load, which the page has already left.
    held.at("first").respond(std::string("\"stale\""));
    held.at("second").respond(std::string("\"fresh\""));
    // The only "answered" report comes from the second load, carrying the second answer.
    const Json answered = report_data(recorder.wait_report("answered", "main"));
    EXPECT_EQ(answered, Json::parse(R"({"step":"answered","load":"second","value":"fresh"})"));
    // Main-thread work queued after both answers has run, so a stale delivery would already have
    // reached the page.
    ASSERT_TRUE(app.monitors());  // a round trip through the main thread
    // The held calls are dropped here, while the shell still runs, instead of after it has ended.
    held.clear();
  });
  // No report from any load ever carried the stale value.
  for (const auto& report : recorder.reports()) EXPECT_NE(report.data.value("value", ""), "stale");
}

TEST_F(GtkShellTest, EmittedEventsReachEveryPageInOrder) {
  TestPages pages;
  pages.add("/events.html", "text/html", html("events.js"));
  pages.add("/events.js", "text/javascript", kPrelude + R"js(
(async () => {
  const ticks = [];
  const stop = await bridge.listen("test://tick", (payload) => {
    ticks.push(payload.n);
    if (payload.last) { stop(); report("ticks", { ticks: ticks }); }
  });
  await bridge.listen("test://after", (payload) => report("after", { count: ticks.length, payload: payload }));
  await report("listening", {});
})();
)js");
  // Both windows load the events page, so both must receive every tick.
  const auto context = testing::shell_context(pages.table(), "events.html", "events.html");
  ShellRecorder recorder;

  testing::run_shell(context, recorder.handlers(), [&](App& app) {
    ASSERT_TRUE(recorder.wait_report("listening", "main"));
    ASSERT_TRUE(recorder.wait_report("listening", "overlay"));
    // Ticks 1 to 30 are emitted from the test thread.
    for (int n = 1; n <= 30; ++n) {
      ASSERT_TRUE(app.emit("test://tick", "{\"n\":" + std::to_string(n) + "}"));
    }
    // Emitted on the main thread after the thirty above: still after them.
    std::promise<void> emitted;
    // Ticks 31 to 60 are emitted on the main thread, queued after the thirty above, and the last
    // one makes the page stop listening.
    ASSERT_TRUE(app.run_on_main([&app, &emitted] {
      for (int n = 31; n < 60; ++n)
        (void)app.emit("test://tick", "{\"n\":" + std::to_string(n) + "}");
      (void)app.emit("test://tick", R"({"n":60,"last":true})");
      emitted.set_value();
    }));
    emitted.get_future().wait();
    // Tick 61 comes after the page's stop, and the count of 60 below shows that it was not
    // delivered.
    ASSERT_TRUE(app.emit("test://tick", R"({"n":61})"));  // nobody listens any more
    // The payload carries escaped non-ASCII text, which must reach the page decoded.
    ASSERT_TRUE(app.emit("test://after", R"("caf\u00e9 \u2014 done")"));

    // The expected ticks are 1 through 60, in order.
    std::vector<int> expected(60);
    std::iota(expected.begin(), expected.end(), 1);
    for (const char* window : {"main", "overlay"}) {
      EXPECT_EQ(report_data(recorder.wait_report("ticks", window))["ticks"], Json(expected));
      const Json after = report_data(recorder.wait_report("after", window));
      // "after" saw exactly 60 ticks, so it arrived after every tick and tick 61 never arrived.
      EXPECT_EQ(after["count"], 60);
      EXPECT_EQ(after["payload"], "café — done");
    }
  });
}

// The level is a current value: a hidden page gets only the newest one, as its window shows;
// every other event reaches it as it comes.
TEST_F(GtkShellTest, AHiddenPageGetsTheNewestLevelWhenItsWindowShows) {
  TestPages pages;
  pages.add("/levels.html", "text/html", html("levels.js"));
  pages.add("/levels.js", "text/javascript", kPrelude + R"js(
(async () => {
  const levels = [];
  await bridge.listen("lirra://level", (level) => levels.push(level));
  await bridge.listen("test://probe", (step) => report(step, { levels: levels.slice() }));
  await report("listening", {});
})();
)js");
  const auto context = testing::shell_context(pages.table(), "levels.html", "levels.html");
  ShellRecorder recorder;

  testing::run_shell(context, recorder.handlers(), [&](App& app) {
    ASSERT_TRUE(recorder.wait_report("listening", "main"));
    ASSERT_TRUE(recorder.wait_report("listening", "overlay"));
    // The overlay is visible, so it receives every level as it comes.
    ASSERT_TRUE(app.get_window("overlay")->show());
    // Four levels, including null, all emitted while the dashboard is hidden.
    for (const char* level : {"0.1", "0.2", "null", "0.3"})
      ASSERT_TRUE(app.emit("lirra://level", level));
    ASSERT_TRUE(app.emit("test://probe", R"("hidden")"));
    // The shown overlay has all four levels. The hidden dashboard has none yet, although the probe
    // event still reached it.
    EXPECT_EQ(report_data(recorder.wait_report("hidden", "overlay"))["levels"],
              Json::parse("[0.1, 0.2, null, 0.3]"));
    EXPECT_EQ(report_data(recorder.wait_report("hidden", "main"))["levels"], Json::array());

    // Showing the dashboard delivers only the newest level, 0.3, and does so before the probe
    // emitted after it.
    ASSERT_TRUE(app.get_window("main")->show());
    ASSERT_TRUE(app.emit("test://probe", R"("shown")"));
    ASSERT_TRUE(app.emit("lirra://level", "0.4"));
    ASSERT_TRUE(app.emit("test://probe", R"("later")"));
    // A level emitted while the dashboard is shown arrives as it comes: 0.3, then 0.4.
    EXPECT_EQ(report_data(recorder.wait_report("shown", "main"))["levels"], Json::parse("[0.3]"));
    EXPECT_EQ(report_data(recorder.wait_report("later", "main"))["levels"],
              Json::parse("[0.3, 0.4]"));

    // Hidden again, then shown with nothing new: nothing is delivered twice.
    ASSERT_TRUE(app.get_window("main")->hide());
    ASSERT_TRUE(app.get_window("main")->show());
    ASSERT_TRUE(app.emit("test://probe", R"("again")"));
    EXPECT_EQ(report_data(recorder.wait_report("again", "main"))["levels"],
              Json::parse("[0.3, 0.4]"));
  });
}

TEST_F(GtkShellTest, PagesOfAnotherOriginCannotInvoke) {
  // A local HTTP server on another origin, reached by the dashboard when the app's page sends it
  // there.
  testing::LoopbackServer<> server;
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::string> outcome;
  // The foreign page tries the bridge, the raw message handler and a window operation, then posts
  // what it found back to the server.
  server.routes().Get("/evil.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  // Were the program's events delivered here, this receiver would pass them on.
  window.__LIRRA_EVENT__ = (event) => fetch("/event", { method: "POST", body: event });
  const outcome = { bridge: typeof window.__LIRRA__ };
  try { await window.__LIRRA__.invoke("report", { step: "evil" }); outcome.invoke = "resolved"; }
  catch (e) { outcome.invoke = String(e); }
  try {
    await window.webkit.messageHandlers.lirra.postMessage(
        JSON.stringify({ invoke: "report", args: JSON.stringify({ step: "evil" }) }));
    outcome.raw = "resolved";
  } catch (e) { outcome.raw = e && e.message !== undefined ? e.message : String(e); }
  try { await window.__LIRRA__.window.show(); outcome.show = "resolved"; }
  catch (e) { outcome.show = String(e); }
  await fetch("/outcome", { method: "POST", body: JSON.stringify(outcome) });
})();
</script>)",
                         "text/html");
  });
  // Runs on the server's thread and wakes the test once the outcome has arrived.
  server.routes().Post("/outcome", [&](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex);
    outcome = request.body;
    arrived.notify_all();
  });
  std::vector<std::string> events_seen;
  // Receives anything the foreign page's event receiver passes on. It must stay empty.
  server.routes().Post("/event", [&](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex);
    events_seen.push_back(request.body);
  });
  ASSERT_TRUE(server.start());

  TestPages pages;
  pages.add("/go.html", "text/html", html("go.js"));
  // The app's own page asks where to go and then navigates the dashboard there.
  pages.add("/go.js", "text/javascript",
            kPrelude + R"js(bridge.invoke("where").then((to) => { location.href = to; });)js");
  add_idle_page(pages);
  const auto context = testing::shell_context(pages.table(), "go.html", "idle.html");
  ShellRecorder recorder;
  recorder.answer = [&](App&, shell::PageCall& call) {
    if (call.name != "where") return false;
    // The URL is answered as a JSON string.
    call.respond(Json(server.url("/evil.html")).dump());
    return true;
  };

  testing::run_shell(context, recorder.handlers(), [&](App& app) {
    std::unique_lock lock(mutex);
    // Waits until the foreign page has posted its outcome.
    ASSERT_TRUE(
        arrived.wait_for(lock, testing::kShellPatience, [&] { return outcome.has_value(); }));
    const Json seen = Json::parse(*outcome);
    const std::string refusal = "calls are accepted only from the application's own pages";
    EXPECT_EQ(seen["bridge"], "undefined") << "the bridge is not put into other pages";
    EXPECT_NE(seen["invoke"], "resolved");
    // The raw handler rejects the call with exactly this message.
    EXPECT_EQ(seen["raw"], refusal);
    EXPECT_NE(seen["show"], "resolved");
    // The foreign page's show had no effect.
    EXPECT_FALSE(app.get_window("main")->is_visible().value());

    // Unlocked so that the server's /event handler can take the mutex while the event is emitted.
    lock.unlock();
    ASSERT_TRUE(app.emit("lirra://transcript", "\"secret\""));
    // Gives any leaked event time to arrive before events_seen is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lock.lock();
    EXPECT_TRUE(events_seen.empty()) << events_seen.front();
  });
  // Stopped before the reports are checked, so the server's routes no longer touch this test's
  // locals.
  server.stop();
  for (const auto& report : recorder.reports()) EXPECT_NE(report.data.value("step", ""), "evil");
}

// The web processes that WebKit started for this program: its children of that name.
std::vector<pid_t> own_web_processes() {
  // Reads /proc/<pid>/stat of every process. Entries with no stat file fail getline and are
  // skipped.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and brackets of its own.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name come the state letter and then the parent pid.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // The kernel keeps 15 characters of a process name, so WebKit's 16-character web process name
    // shows here with its last letter cut off. Only direct children of this process count.
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "WebKitWebProces") {
      // The pid is the number before the "(".
      found.push_back(std::stoi(line.substr(0, open)));
    }
  }
  return found;
}

// A web process that ends under the pages (a crash, the out-of-memory killer, WebKit's network
// process having it ended) leaves no blank window behind: both pages load again in a new one and
// reach the commands.
TEST_F(GtkShellTest, PagesWhoseWebProcessEndsAreLoadedAgain) {
  TestPages pages;
  add_idle_page(pages);
  const auto context = testing::shell_context(pages.table(), "idle.html", "idle.html");
  ShellRecorder recorder;

  testing::run_shell(context, recorder.handlers(), [&](App&) {
    for (const char* window : {"main", "overlay"}) {
      ASSERT_TRUE(recorder.wait_report("loaded", window)) << window;
    }
    // There must be at least one web process to end, or the test would prove nothing.
    const std::vector<pid_t> ended = own_web_processes();
    ASSERT_FALSE(ended.empty());
    // SIGKILL gives the processes no chance to clean up, as a crash or the out-of-memory killer
    // would.
    for (const pid_t pid : ended) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (const char* window : {"main", "overlay"}) {
      EXPECT_TRUE(recorder.wait_report("loaded", window)) << window << " was not loaded again";
    }
    // Any web process found now must be new, not one that survived the kill.
    for (const pid_t pid : own_web_processes()) {
      EXPECT_THAT(ended, ::testing::Not(::testing::Contains(pid)));
    }
  });
}

TEST_F(GtkShellTest, TheBuiltPagesAskForTheStatusUnderBothPolicies) {
  const auto table = context::embedded_pages();
  for (const char* page : {"/index.html", "/overlay.html"}) {
    // Each built page carries its own policy in a meta element, as its served body shows.
    EXPECT_THAT(shell::gtk::serve_page(table, page, "p").body,
                HasSubstr("content=\"default-src 'self'; img-src 'self' asset: data: "
                          "https://asset.localhost; style-src 'self' 'unsafe-inline'; "
                          "script-src 'self'\""))
        << page;
  }
  // As the program serves them: the release policy with the build's script hashes.
  auto program = testing::shell_context(table);
  for (const auto hash : context::embedded_script_hashes())
    program.script_hashes.emplace_back(hash);
  ShellRecorder recorder;
  std::mutex mutex;
  std::condition_variable asked;
  std::set<std::string> askers;
  // Answers each "status" call with a fixed status, and records which window asked.
  recorder.answer = [&](App&, shell::PageCall& call) {
    if (call.name != "status") return false;
    call.respond(std::string(
        R"({"armed":true,"recording":false,"busy":false,"engineRunning":false,"modelId":null})"));
    std::lock_guard lock(mutex);
    askers.insert(call.window->label());
    asked.notify_all();
    return true;
  };

  testing::run_shell(program, recorder.handlers(), [&](App&) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(asked.wait_for(lock, testing::kShellPatience, [&] { return askers.size() == 2; }));
    // A std::set is sorted, so the order "main", "overlay" is the sort order, not the order of the
    // calls.
    EXPECT_THAT(askers, ElementsAre("main", "overlay"));
  });
}

// --- window events

TEST_F(GtkShellTest, CloseRequestsGoThroughTheWindowEventHandler) {
  TestPages pages;
  add_idle_page(pages);
  // The page has a red 10 by 10 block at the body's default 8 pixel margin, so the point 12,12
  // falls inside it.
  pages.add("/marked.html", "text/html",
            html("idle.js", "<div style=\"width: 10px; height: 10px; background: red\"></div>"));
  const auto context = testing::shell_context(pages.table(), "marked.html", "idle.html");
  ShellRecorder recorder;
  // The dashboard's close only hides it; the pill's close is let through.
  recorder.window_event = [](App&, const shell::WindowHandle& window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested || window->label() != "main") return;
    event.prevent_close = true;
    (void)window->hide();
  };

  testing::run_shell(context, recorder.handlers(), [&](App& app) {
    XInspector x;
    ::Window main = 0, pill = 0;
    ASSERT_TRUE(x.wait_find("Halvet Lirra", main));
    ASSERT_TRUE(x.wait_find("Halvet Lirra — Status", pill));
    ASSERT_TRUE(app.get_window("main")->show());
    ASSERT_TRUE(testing::eventually([&] { return x.viewable(main); }, testing::kShellPatience));
    // The dashboard's colour shows beneath a page without a background of its own, once the page
    // has painted (its red marker shows).
    EXPECT_TRUE(testing::eventually([&] { return x.pixel(main, 12, 12) == 0xff0000; },
                                    testing::kShellPatience))
        << std::hex << x.pixel(main, 12, 12);
    // A point far from the marker, where the colour set for the dashboard window shows.
    EXPECT_EQ(x.pixel(main, 250, 400), 0x0b0e14u) << std::hex << x.pixel(main, 250, 400);

    // Sends the window system's delete request to the dashboard's X window.
    x.send_delete(main);  // the window system's close
    EXPECT_TRUE(recorder.wait_window_event(WindowEvent::Kind::CloseRequested, "main"));
    EXPECT_TRUE(testing::eventually([&] { return !x.viewable(main); }, testing::kShellPatience));
    ASSERT_NE(app.get_window("main"), nullptr);
    EXPECT_FALSE(app.get_window("main")->is_visible().value());
    // The shell's own close goes through the same handler, so it is prevented and the dashboard
    // stays.
    ASSERT_TRUE(app.get_window("main")->close());  // the shell's own close, from this thread
    EXPECT_NE(app.get_window("main"), nullptr);

    const auto overlay = app.get_window("overlay");
    // The pill's close is not prevented, so the window leaves the app's table.
    ASSERT_TRUE(overlay->close());
    EXPECT_EQ(app.get_window("overlay"), nullptr);
    // The handle kept from before the close still exists, but every call on it now fails.
    const auto gone = overlay->is_visible();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "the window is gone");
    EXPECT_TRUE(testing::eventually([&] { return !x.find("Halvet Lirra — Status"); },
                                    testing::kShellPatience));
  });

  const auto events = recorder.window_events();
  const auto closes = std::count_if(events.begin(), events.end(), [](const auto& event) {
    return event.kind == WindowEvent::Kind::CloseRequested;
  });
  // Three close requests: the window system's delete on the dashboard, the shell's close of the
  // dashboard, and the shell's close of the pill.
  EXPECT_EQ(closes, 3);
  // Every window event was handled on the main thread.
  for (const auto& event : events) EXPECT_TRUE(event.on_main) << event.window;
}

TEST_F(GtkShellTest, MovingThePillDeliversItsPosition) {
  TestPages pages;
  add_idle_page(pages);
  const auto context = testing::shell_context(pages.table(), "idle.html", "idle.html");
  ShellRecorder recorder;

  testing::run_shell(context, recorder.handlers(), [&](App& app) {
    const auto pill = app.get_window("overlay");
    ASSERT_TRUE(pill->show());
    XInspector x;
    ::Window window = 0;
    ASSERT_TRUE(x.wait_find("Halvet Lirra — Status", window));
    ASSERT_TRUE(testing::eventually([&] { return x.viewable(window); }, testing::kShellPatience));

    // A move made by the shell itself is reported as a Moved event with the new position.
    ASSERT_TRUE(pill->set_position({300, 200}));
    EXPECT_TRUE(
        recorder.wait_window_event(WindowEvent::Kind::Moved, "overlay", Position{300, 200}));
    // A move made directly on the X window, outside the shell, is reported the same way.
    x.move(window, 420, 260);  // moved by someone else
    EXPECT_TRUE(
        recorder.wait_window_event(WindowEvent::Kind::Moved, "overlay", Position{420, 260}));
  });
}

// Runs `test` once a dashboard of `body`, with `script` after the prelude, has said it loaded and
// shows at 100,100 under the window manager; `main` is its X window.
void on_shown_dashboard(
    const std::string& body, const std::string& script,
    const std::function<void(App&, ShellRecorder&, XInspector&, ::Window main)>& test) {
  TestPages pages;
  pages.add("/page.html", "text/html", html("page.js", body));
  // The page's own script runs first, and the "loaded" report is appended after it.
  pages.add("/page.js", "text/javascript", kPrelude + script + "\nreport(\"loaded\", {});\n");
  add_idle_page(pages);
  const auto context = testing::shell_context(pages.table(), "page.html", "idle.html");
  ShellRecorder recorder;

  testing::run_shell(context, recorder.handlers(), [&](App& app) {
    ASSERT_TRUE(recorder.wait_report("loaded", "main"));
    const auto dashboard = app.get_window("main");
    // The position is set before the show, so the dashboard appears at 100,100.
    ASSERT_TRUE(dashboard->set_position({100, 100}));
    ASSERT_TRUE(dashboard->show());
    XInspector x;
    ::Window main = 0;
    ASSERT_TRUE(x.wait_find("Halvet Lirra", main));
    ASSERT_TRUE(testing::eventually([&] { return x.viewable(main); }, testing::kShellPatience));
    // The test runs inside run_shell, so the shell is still running while it works.
    test(app, recorder, x, main);
  });
}

TEST_F(GtkShellTest, APressOnTheDragRegionItselfMovesTheWindow) {
  const std::string body =
      "<div id=\"region\" data-drag-region style=\"position: fixed; inset: 0\">"
      "<div id=\"child\" style=\"width: 60px; height: 60px\"></div></div>";
  // Registered after the bridge's own listener, so each report follows the bridge's call.
  const std::string script =
      R"js(window.addEventListener("mousedown", (event) => report("pressed", { on: event.target.id }));)js";
  on_shown_dashboard(body, script, [](App&, ShellRecorder& recorder, XInspector& x, ::Window main) {
    // The window sits where on_shown_dashboard placed it.
    ASSERT_EQ(x.position(main), (Position{100, 100}));

    // On a child of the region: nothing moves.
    x.pointer_to(120, 120);
    x.button(true);
    EXPECT_EQ(report_data(recorder.wait_report("pressed"))["on"], "child");
    x.pointer_to(170, 150);
    x.button(false);
    // A press and drag on the child leaves the window where it was.
    EXPECT_EQ(x.position(main), (Position{100, 100}));

    // On the region itself: the window follows the pointer. The move begins with the pointer's
    // motion past the drag threshold, and the window follows the motion after it, as a hand goes
    // on moving.
    x.pointer_to(300, 300);
    x.button(true);
    EXPECT_EQ(report_data(recorder.wait_report("pressed"))["on"], "region");
    // The pointer moves 40 right and 30 down, so the window should end at 100 + 40, 100 + 30 =
    // 140,130.
    x.pointer_to(340, 330);
    EXPECT_TRUE(testing::eventually(
        [&] {
          // Moves the pointer one pixel back and forth to keep making motion, which the window
          // follows once the move has begun.
          x.pointer_to(339, 330);
          x.pointer_to(340, 330);
          return x.position(main) == Position{140, 130};
        },
        testing::kShellPatience))
        << x.position(main).x << "," << x.position(main).y;
    x.button(false);
    // Releasing the button reports the final position as a Moved event.
    EXPECT_TRUE(recorder.wait_window_event(WindowEvent::Kind::Moved, "main", Position{140, 130}));
  });
}

TEST_F(GtkShellTest, TheWebViewsOwnMenuShowsOnlyWhereTextIsEdited) {
  const std::string body =
      "<textarea id=\"field\" style=\"position: fixed; left: 20px; top: 20px; "
      "width: 200px; height: 60px\"></textarea>";
  const std::string script =
      R"js(window.addEventListener("contextmenu", (event) => report("menu", { on: event.target.id }));)js";
  on_shown_dashboard(body, script, [](App&, ShellRecorder& recorder, XInspector& x, ::Window) {
    // On the page: the menu would hold only Back, Forward, Stop and Reload, so none shows.
    x.pointer_to(400, 400);
    x.quick_click(3);
    // The target is the page's own element, which has no id.
    EXPECT_EQ(report_data(recorder.wait_report("menu"))["on"], "");
    EXPECT_TRUE(
        testing::holds_throughout([&] { return x.popup_menus().empty(); }, std::chrono::seconds(1)))
        << "a menu shows";

    // In the text field: its editing entries.
    x.pointer_to(200, 150);
    x.quick_click(3);
    EXPECT_EQ(report_data(recorder.wait_report("menu"))["on"], "field");
    EXPECT_TRUE(
        testing::eventually([&] { return x.popup_menus().size() == 1; }, testing::kShellPatience))
        << "no menu shows";
    // Escape, pressed and released, closes the menu.
    x.key(XK_Escape, true);
    x.key(XK_Escape, false);
    EXPECT_TRUE(
        testing::eventually([&] { return x.popup_menus().empty(); }, testing::kShellPatience));
  });
}

// --- the process: fatal setup, second launch, restart

struct Finished {
  // Stays -1 when the process has not ended within the patience.
  int code = -1;
  std::string output;
  std::string errors;
};

// The probe program (or a copy of it) run with `args`, its output and errors kept apart.
class Probe {
 public:
  // LIRRA_SHELL_PROBE is the probe program's path, given to the build. Output and errors go to
  // files in the probe's own folder.
  explicit Probe(std::vector<std::string> args, const std::string& program = LIRRA_SHELL_PROBE)
      : process_(with_program(program, std::move(args)), {.output = out_, .errors = err_}) {}

  // A process ended by a signal is given 128 plus the signal number; for SIGKILL that is 128 + 9 =
  // 137.
  Finished wait() {
    Finished done;
    const int code = process_.wait(testing::kShellPatience);
    if (process_.ended()) {
      done.code = process_.signal_number() != 0 ? 128 + process_.signal_number() : code;
    }
    // Read after waiting, so the files hold everything the process wrote before it ended.
    done.output = testing::read_file(out_);
    done.errors = testing::read_file(err_);
    return done;
  }

 private:
  // The program goes first, as argv[0], followed by the arguments.
  static std::vector<std::string> with_program(const std::string& program,
                                               std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
  }

  // Declared before the paths and the process, which are built from it in declaration order.
  testing::TempDir dir_;
  std::filesystem::path out_ = dir_.path() / "out";
  std::filesystem::path err_ = dir_.path() / "err";
  testing::ChildProcess process_;
};

// Returns the file's last content even when the line never came. Requiring the newline keeps a
// half-written line from counting.
std::string wait_for_file_line(const std::filesystem::path& file, const std::string& line) {
  std::string content;
  testing::eventually(
      [&] {
        content = testing::read_file(file);
        return content.find(line + "\n") != std::string::npos;
      },
      testing::kShellPatience);
  return content;
}

TEST_F(GtkShellTest, AFailedSetupEndsTheProcessWithItsMessage) {
  // "fail-setup" makes the probe's setup fail.
  const auto done = Probe({"fail-setup", (home_.path() / "state").string(), "probe.fail"}).wait();
  // A failed setup ends the process with code 1, and its message is the last line of the error
  // output.
  EXPECT_EQ(done.code, 1);
  EXPECT_THAT(done.errors, ::testing::EndsWith("Failed to setup app: no tray here\n"));
}

TEST_F(GtkShellTest, ASecondLaunchHandsItsArgumentsOverAndEndsWithZero) {
  const auto state = home_.path() / "state";
  // The identifier includes this process's pid, so test runs in parallel do not meet each other's
  // running instance.
  const std::string identifier = "probe.second" + std::to_string(::getpid());
  Probe first({"serve", state.string(), identifier});
  // The first instance writes "ready" once it can take a second launch.
  wait_for_file_line(state, "ready");

  // The second launch hands over its arguments, including one with a space, and ends at once with
  // code 0 and no errors.
  const auto second = Probe({"serve", state.string(), identifier, "--background", "a b"}).wait();
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.errors, "");
  const auto content = wait_for_file_line(state, "exit");
  // The first instance records the second launch's full command line, joined with "|", and then
  // exits.
  EXPECT_THAT(content, HasSubstr("second " + std::string(LIRRA_SHELL_PROBE) + "|serve|" +
                                 state.string() + "|" + identifier + "|--background|a b\n"));
  EXPECT_EQ(first.wait().code, 0);
}

TEST_F(GtkShellTest, RestartRunsTheProgramAgainAfterTheExitEvent) {
  const auto state = home_.path() / "state";
  // "restart" makes the probe restart itself once, with the same arguments.
  const auto done = Probe({"restart", state.string(), "probe.restart", "x y"}).wait();
  EXPECT_EQ(done.code, 0) << done.errors;
  // Two runs, each ending with an exit event. The second run gets the same program path and
  // arguments, including "x y".
  EXPECT_EQ(testing::read_file(state), "start 1\nexit\nstart 2 " + std::string(LIRRA_SHELL_PROBE) +
                                           "|restart|" + state.string() +
                                           "|probe.restart|x y\nexit\n");
}

TEST_F(GtkShellTest, ARestartAfterTheProgramFileWasReplacedRunsTheNewFile) {
  // A copy of the probe that the "restart-updated" mode may replace, leaving the real probe
  // untouched.
  const auto program = home_.path() / "probe-copy";
  std::filesystem::copy_file(LIRRA_SHELL_PROBE, program);
  const auto state = home_.path() / "state";
  const auto done = Probe({"restart-updated", state.string(), "probe.updated"}, program).wait();
  EXPECT_EQ(done.code, 0) << done.errors;
  // The first run reports the file as replaced. The restarted run is the new file at that same
  // path.
  EXPECT_EQ(testing::read_file(state), "start 1 replaced\nexit\nstart 2 new\nexit\n");
}

#else  // LIRRA_AUTOMATION

// --- the automation socket

// The bare protocol, a line at a time: what the socket writes is judged to the letter.
class AutomationClient {
 public:
  // One connection to the automation socket, which gives up after the shell's patience.
  explicit AutomationClient(const std::filesystem::path& path)
      : line_(path, testing::kShellPatience) {}

  void send(const std::string& line) { ASSERT_TRUE(line_.send(line)); }
  // A failed read turns into "(closed)", so comparisons fail with readable text.
  std::string line() { return line_.read().value_or("(closed)"); }

 private:
  testing::AutomationLine line_;
};

TEST_F(GtkShellTest, AutomationSocketInvokesStreamsEventsDrivesTheTrayAndClosesWindows) {
  const auto socket_path = home_.path() / "automation.sock";
  // The shell opens its automation socket at the path this variable names.
  testing::ScopedEnv socket_env("LIRRA_AUTOMATION_SOCKET", socket_path.string());
  TestPages pages;
  add_idle_page(pages);
  const auto context = testing::shell_context(pages.table(), "idle.html", "idle.html");
  ShellRecorder recorder;
  std::vector<std::string> callers;
  // Answers "who" with the label of the calling window. Calls made over the socket are expected to
  // come from "main".
  recorder.answer = [&](App&, shell::PageCall& call) {
    if (call.name != "who") return false;
    callers.push_back(call.window ? call.window->label() : "");
    call.respond("\"" + callers.back() + "\"");
    return true;
  };
  // Prevents every close, so a close made over the socket leaves the window in place.
  recorder.window_event = [](App&, const shell::WindowHandle&, WindowEvent& event) {
    event.prevent_close = true;
  };

  testing::run_shell(context, recorder.handlers(), [&](App& app) {
    struct stat info {};
    // The socket exists while the shell runs.
    ASSERT_EQ(::stat(socket_path.c_str(), &info), 0);
    // Only the owner may read and write it: 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    AutomationClient client(socket_path);

    // Each answer carries the request's id, and echo returns its arguments unchanged.
    client.send(R"({"id":1,"invoke":"echo","args":{"b":[1,2]}})");
    EXPECT_EQ(client.line(), R"({"id":1,"ok":{"b":[1,2]}})");
    client.send(R"({"id":2,"invoke":"who"})");
    EXPECT_EQ(client.line(), R"({"id":2,"ok":"main"})");
    client.send(R"({"id":3,"invoke":"nosuch"})");
    EXPECT_EQ(client.line(), R"({"id":3,"error":"Command nosuch not found"})");

    client.send(R"({"id":4,"listen":"lirra://status"})");
    EXPECT_EQ(client.line(), R"({"id":4,"ok":null})");
    ASSERT_TRUE(app.emit("lirra://log", R"("not listened to")"));
    ASSERT_TRUE(app.emit("lirra://status", R"({"armed":true})"));
    ASSERT_TRUE(app.emit("lirra://status", R"({"armed":false})"));
    EXPECT_EQ(client.line(), R"({"event":"lirra://status","payload":{"armed":true}})");
    EXPECT_EQ(client.line(), R"({"event":"lirra://status","payload":{"armed":false}})");

    // Before any tray exists, a tray request is refused with an error.
    client.send(R"({"id":5,"tray_menu":"quit"})");
    EXPECT_EQ(client.line(), R"({"id":5,"error":"there is no tray"})");
    std::mutex mutex;
    std::vector<std::string> tray_seen;
    shell::TraySpec tray_spec;
    tray_spec.tooltip = "Halvet Lirra";
    tray_spec.menu.items = {{shell::MenuItem::Kind::Normal, "quit", "Quit", false, true}};
    // Both handlers append under the mutex, since they run on another thread than the test.
    tray_spec.on_menu_event = [&](App&, const std::string& item) {
      std::lock_guard lock(mutex);
      tray_seen.push_back("menu " + item);
    };
    tray_spec.on_icon_event = [&](App&, const shell::TrayIconEvent& event) {
      std::lock_guard lock(mutex);
      tray_seen.push_back(event.kind == shell::TrayIconEvent::Kind::Click &&
                                  event.button == shell::TrayIconEvent::Button::Left &&
                                  event.state == shell::TrayIconEvent::ButtonState::Up
                              ? "left click released"
                              : "another icon event");
    };
    ASSERT_TRUE(app.create_tray(std::move(tray_spec)));
    client.send(R"({"id":7,"tray_menu":"quit"})");
    EXPECT_EQ(client.line(), R"({"id":7,"ok":null})");
    // "left-up" is a left click whose button is released.
    client.send(R"({"id":8,"tray_click":"left-up"})");
    EXPECT_EQ(client.line(), R"({"id":8,"ok":null})");
    client.send(R"({"id":9,"tray_click":"sideways"})");
    EXPECT_EQ(client.line(), R"({"id":9,"error":"unknown tray click sideways"})");
    {
      std::lock_guard lock(mutex);
      EXPECT_THAT(tray_seen, ElementsAre("menu quit", "left click released"));
    }

    // Ids need not arrive in order. Here 6 comes after 9.
    client.send(R"({"id":6,"close":"overlay"})");
    EXPECT_EQ(client.line(), R"({"id":6,"ok":null})");
    // The close goes through the window event handler, which prevents it, so the overlay stays.
    EXPECT_TRUE(recorder.wait_window_event(WindowEvent::Kind::CloseRequested, "overlay"));
    EXPECT_NE(app.get_window("overlay"), nullptr);
    // A line that is not JSON is answered with a null id, since no id could be read.
    client.send("not json");
    EXPECT_EQ(client.line(), R"({"id":null,"error":"a request is one JSON object per line"})");
  });
  // The socket file is removed once the shell has ended.
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

// Nothing from outside runs once the loop has ended: a client that keeps calling while the
// program exits has no call handled after the exit event, and finds the socket closed.
TEST_F(GtkShellTest, AutomationSocketTakesNoRequestOnceTheExitEventIsHandled) {
  const auto socket_path = home_.path() / "automation.sock";
  testing::ScopedEnv socket_env("LIRRA_AUTOMATION_SOCKET", socket_path.string());
  TestPages pages;
  add_idle_page(pages);
  const auto context = testing::shell_context(pages.table(), "idle.html", "idle.html");
  ShellRecorder recorder;
  // `after_exit` counts calls handled after the exit event was recorded. It must stay 0.
  std::atomic<int> handled{0}, after_exit{0};
  // Each "count" call checks whether Exit has already been recorded in the run events.
  recorder.answer = [&](App&, shell::PageCall& call) {
    if (call.name != "count") return false;
    ++handled;
    const auto events = recorder.run_events();
    if (std::ranges::find(events, shell::RunEvent::Exit) != events.end()) ++after_exit;
    call.respond(std::string("null"));
    return true;
  };

  std::thread caller;
  testing::run_shell(context, recorder.handlers(), [&](App&) {
    // The connection is made from the test thread, and the descriptor is moved into the caller
    // thread.
    const int fd = testing::connect_unix_socket(socket_path);
    caller = std::thread([fd] {
      // A send timeout, so the caller cannot block forever if the program stops reading but keeps
      // the connection open.
      timeval patience{static_cast<time_t>(testing::kShellPatience.count()), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      // 64 requests in one write, repeated until a send fails.
      std::string burst;
      for (int i = 0; i < 64; ++i)
        burst += R"({"id":1,"invoke":"count"})"
                 "\n";
      // Never reads its answers; ends when the program closes the connection.
      while (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(fd);
    });
    // Once more than 100 calls are handled, the callback returns, so the shell exits while the
    // caller is still sending.
    EXPECT_TRUE(testing::eventually([&] { return handled > 100; }, testing::kShellPatience));
  });
  // The caller ends when its send fails after the program has closed the connection.
  caller.join();
  EXPECT_GT(handled, 100);
  // No call was handled after the exit event.
  EXPECT_EQ(after_exit, 0);
}

#endif

}  // namespace
}  // namespace lirra
