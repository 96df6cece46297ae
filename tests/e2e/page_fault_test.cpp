// What a page can get wrong, or a page that is not the program's can try, on the real program in
// WebKitGTK: every call goes through the shell's own bridge, as the pages' calls do.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "loopback_server.h"
#include "program_harness.h"

namespace lirra::e2e {
namespace {

// A command called by the dashboard page through its bridge; the answer as {ok} or {error}.
std::string call_from_page(const std::string& command, const std::string& args_json) {
  return R"js(
try {
  return { ok: await window.__LIRRA__.invoke()js" +
         Json(command).dump() + ", " + args_json + R"js() };
} catch (error) {
  return { error: String(error) };
}
)js";
}

TEST_F(ProgramTest, SettingsAPageGetsWrongAreRefusedWithTheReadersWordsAndChangeNothing) {
  start();
  ASSERT_TRUE(eventually([&] { return config().value("modelId", "") == "small.en"; }))
      << "the page has pushed its settings";
  const Json before = config();

  // Each settings key wrong in turn, in the record the page keeps.
  const std::vector<std::pair<std::string, std::pair<Json, std::string>>> cases = {
      {"device", {Json::array({"mic"}), "invalid type: sequence, expected a string"}},
      {"mode",
       {"Toggle",
        "unknown variant `Toggle`, expected one of `push_to_talk`, `toggle`, `continuous`"}},
      {"language", {5, "invalid type: integer `5`, expected a string"}},
      {"output",
       {"Paste", "unknown variant `Paste`, expected one of `clipboard`, `paste`, `type`"}},
      {"cleanup", {"yes", "invalid type: string \"yes\", expected a boolean"}},
      {"vadSensitivity", {"0.5", "invalid type: string \"0.5\", expected f32"}},
      {"silenceMs", {700.5, "invalid type: floating point `700.5`, expected u32"}},
      {"modelId", {nullptr, "invalid type: null, expected a string"}},
      {"hideWidgetWhenIdle", {1, "invalid type: integer `1`, expected a boolean"}},
      {"ducking", {"lower", "unknown variant `lower`, expected one of `off`, `mute`, `duck`"}},
      {"playCues", {"true", "invalid type: string \"true\", expected a boolean"}},
      {"cueVolume", {true, "invalid type: boolean `true`, expected f32"}},
      {"cueSound", {"Glass", "unknown variant `Glass`, expected `glass` or `click`"}},
      {"cueDevice", {Json::object(), "invalid type: map, expected a string"}},
  };
  for (const auto& [key, wrong] : cases) {
    Json record = before;
    record[key] = wrong.first;
    const Json answer =
        page("main", call_from_page("set_config", Json({{"config", record}}).dump()));
    EXPECT_EQ(answer,
              Json({{"error", "invalid args `config` for command `set_config`: " + wrong.second}}))
        << key;
  }
  const Json missing = page("main", call_from_page("set_config", "{}"));
  EXPECT_EQ(missing, Json({{"error",
                            "invalid args `config` for command `set_config`: command "
                            "set_config missing required key config"}}));
  EXPECT_EQ(config(), before) << "no refused record changed the settings";

  // And a good record right after is taken.
  Json good = before;
  good["output"] = "type";
  EXPECT_EQ(page("main", call_from_page("set_config", Json({{"config", good}}).dump())),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(config().value("output", ""), "type");
}

TEST_F(ProgramTest, UnknownCommandsAndWindowOperationsOutsideTheGrantAreRefused) {
  start();
  for (const char* name : {"nosuch", "Status", "status ", "start-listening", ""}) {
    EXPECT_EQ(page("main", call_from_page(name, "{}")),
              Json({{"error", std::string("Command ") + name + " not found"}}))
        << name;
  }
  // The bridge carries only the window operations the grant allows; the carrier underneath it
  // is asked directly for others, as a page could.
  const Json refused = page("overlay", R"js(
const carrier = window.webkit.messageHandlers.lirra;
const answers = [];
for (const operation of ["setSize", "setPosition", "setAlwaysOnTop", "hide"]) {
  answers.push(JSON.parse(await carrier.postMessage(JSON.stringify({ window: operation }))));
}
return answers;
)js");
  EXPECT_EQ(refused, Json::parse(R"([
    {"error":"window.setSize is not allowed for the window overlay"},
    {"error":"window.setPosition is not allowed for the window overlay"},
    {"error":"window.setAlwaysOnTop is not allowed for the window overlay"},
    {"error":"window.hide is not allowed for the window overlay"}])"));
  EXPECT_EQ(status()["armed"], false) << "the program goes on";
  EXPECT_EQ(page("main", call_from_page("get_app_version", "{}")), Json({{"ok", "0.2.9"}}));
}

// A page of another origin in the program's own web view: no bridge is put into it, its calls
// through the message carrier are refused before any command runs, and it hears no events.
TEST_F(ProgramTest, APageOfAnotherOriginCannotUseTheBridge) {
  testing::LoopbackServer<> foreign;
  foreign.routes().Get("/page.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>elsewhere</title><p>elsewhere</p>", "text/html");
  });
  ASSERT_TRUE(foreign.start());

  start();
  ASSERT_TRUE(eventually([&] { return config().value("modelId", "") == "small.en"; }));
  const Json before = config();
  const std::string address = foreign.url("/page.html");
  // Left after the answer, so that the answer does not wait for a page that is going.
  page("overlay", "setTimeout(() => { location.href = " + Json(address).dump() + "; }, 0);");
  ASSERT_TRUE(page_shows("overlay", "return document.title;", "elsewhere"));

  const Json tried = page("overlay", R"js(
const heard = [];
const carrier = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lirra;
let answer = null;
if (carrier) {
  try {
    answer = await carrier.postMessage(JSON.stringify({
      invoke: "set_config",
      args: JSON.stringify({ config: { mode: "continuous", language: "en", output: "type",
        cleanup: false, vadSensitivity: 1, silenceMs: 300, modelId: "tiny.en" } }),
    }));
  } catch (error) {
    answer = "refused: " + (error && error.message ? error.message : String(error));
  }
}
return { bridge: "__LIRRA__" in window, answer };
)js");
  EXPECT_EQ(tried["bridge"], false);
  EXPECT_EQ(tried["answer"], "refused: calls are accepted only from the application's own pages")
      << tried.dump();
  EXPECT_EQ(config(), before);
}

}  // namespace
}  // namespace lirra::e2e
