/*
 * Routes each page call by its exact name to one body in a fixed table. Each body pulls its
 * arguments and application state through `Inputs`, which turns every missing or mistyped value
 * into the call's rejection text. Bodies marked as runtime tasks run on the shared asynchronous
 * runtime and everything else runs on the caller's thread. In both cases `answer` is the single
 * place where a body's result or a throw becomes the response.
 */
#include "commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/capture.h"
#include "audio/controller.h"
#include "commands/commands.h"
#include "context/context.h"
#include "cues/cues.h"
#include "lib/tray.h"
#include "models/catalogue.h"
#include "models/download.h"
#include "updater/updater.h"
#include "util/json.h"
#include "util/json_reader_messages.h"
#include "util/json_text.h"
#include "util/runtime.h"

namespace lirra::commands {
namespace {

// A JSON answer text, or the message that rejects the call.
using Answer = Result<std::string>;

// A body that has nothing to return answers with the JSON literal null.
const std::string kNull = "null";

// ---- gathering the inputs of one call

// The inputs of one page call, taken in the order the command asks for them. Each failure is the
// rejection text of the call.
class Inputs {
 public:
  // Holds references to the call's name and argument text, so an `Inputs` must not outlive the
  // call; `start_task` keeps the call alive in a shared pointer for the task's lifetime.
  Inputs(shell::App& app_handle, const shell::PageCall& call)
      : app(app_handle), window(call.window), name_(call.name), args_json_(call.args_json) {}

  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view field) {
    // State is absent until the setup routine registers it. The failure names the field and the
    // command, so the page can tell which registration was missing.
    auto found = app.state().try_get<T>();
    if (!found) {
      return fail("state not managed for field `" + std::string(field) + "` on command `" + name_ +
                  "`");
    }
    return found;
  }

  Result<bool> boolean(std::string_view key) {
    auto value = argument(key);
    if (!value) return fail(value.error());
    const Json& found = *value.value();
    // No conversion is attempted: a string "true" or the number 1 is rejected as not a boolean.
    if (!found.is_boolean()) return rejected(key, json_text::invalid_type(found, "a boolean"));
    return found.get<bool>();
  }

  Result<std::string> text(std::string_view key) {
    auto value = argument(key);
    if (!value) return fail(value.error());
    const Json& found = *value.value();
    if (!found.is_string()) return rejected(key, json_text::invalid_type(found, "a string"));
    return found.get<std::string>();
  }

  Result<audio::Config> config(std::string_view key) {
    auto value = argument(key);
    if (!value) return fail(value.error());
    // The whole settings object has to deserialize; one bad field rejects the call, and the
    // deserializer's message is prefixed with the key and the command name.
    auto read = audio::Config::deserialize(*value.value());
    if (!read) return rejected(key, fail(read.error()));
    return read;
  }

  shell::App& app;
  const shell::WindowHandle& window;

 private:
  Failure rejected(std::string_view key, const Failure& why) const {
    // For example, a number sent as `id` to delete_model reads "invalid args `id` for command
    // `delete_model`: " followed by the type message.
    return fail("invalid args `" + std::string(key) + "` for command `" + name_ +
                "`: " + why.message);
  }

  // The argument object is read on the first look-up only: commands without page arguments
  // accept whatever the page sent.
  Result<const Json*> argument(std::string_view key) {
    // Parsed without throwing. When the text does not parse to an object, every key below is
    // reported as missing rather than as malformed.
    if (!args_) args_ = Json::parse(args_json_, nullptr, false);
    if (args_->is_object()) {
      const auto found = args_->find(key);
      if (found != args_->end()) return &*found;
    }
    // A missing key reads, for delete_model, "invalid args `id` for command `delete_model`:
    // command delete_model missing required key id".
    return rejected(key, fail("command " + name_ + " missing required key " + std::string(key)));
  }

  const std::string& name_;
  const std::string& args_json_;
  std::optional<Json> args_;
};

// ---- the bodies that live here, and the calls into the other bodies

Answer null_after(Result<> outcome) {
  if (!outcome) return fail(outcome.error());
  return kNull;
}

Answer json_array(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const auto& name : names) {
    // Anything past the opening bracket means a name is already written, so a comma goes before
    // every name except the first: {"a","b"} gives ["a","b"].
    if (out.size() > 1) out += ',';
    out += json_text::quote(name);
  }
  return out + "]";
}

// The names of the devices, in the order listed, each once; a failed listing is an empty list.
template <class Devices>
Answer device_names(Result<Devices> devices) {
  std::vector<std::string> names;
  if (!devices) return json_array(names);
  for (const auto& device : devices.value()) {
    // Null entries and devices whose name cannot be read are skipped instead of failing the whole
    // list.
    if (!device) continue;
    auto name = device->name();
    if (!name) continue;
    // A linear search keeps only the first occurrence of each name, in its original position.
    if (std::find(names.begin(), names.end(), name.value()) != names.end()) continue;
    names.push_back(std::move(name).value());
  }
  return json_array(names);
}

Answer status(Inputs& in) {
  auto capture = in.state<audio::Capture>("capture");
  if (!capture) return fail(capture.error());
  return capture.value()->status().serialize();
}

Answer ptt_set(Inputs& in) {
  auto capture = in.state<audio::Capture>("capture");
  if (!capture) return fail(capture.error());
  auto active = in.boolean("active");
  if (!active) return fail(active.error());
  // The "active" argument is read only after the capture state is found, so a missing capture is
  // reported before a missing argument.
  capture.value()->set_recording(active.value());
  return kNull;
}

Answer test_cue(Inputs& in) {
  auto capture = in.state<audio::Capture>("capture");
  if (!capture) return fail(capture.error());
  cues::test_cue(capture.value()->cues);
  return kNull;
}

Answer get_config(Inputs& in) {
  auto capture = in.state<audio::Capture>("capture");
  if (!capture) return fail(capture.error());
  return capture.value()->shared->config_snapshot().serialize();
}

Answer set_config(Inputs& in) {
  auto capture = in.state<audio::Capture>("capture");
  if (!capture) return fail(capture.error());
  auto config = in.config("config");
  if (!config) return fail(config.error());
  // The settings are parsed completely before anything is applied, so a rejected call leaves the
  // current settings untouched.
  commands::set_config(in.app, *capture.value(), std::move(config).value());
  return kNull;
}

Answer set_hotkey(Inputs& in) {
  auto accelerator = in.text("accelerator");
  if (!accelerator) return fail(accelerator.error());
  return null_after(commands::set_hotkey(in.app, accelerator.value()));
}

Answer list_models(Inputs& in) { return models::list_models(in.app); }

Answer stop_engine(Inputs& in) {
  commands::stop_engine(in.app);
  return kNull;
}

Answer delete_model(Inputs& in) {
  auto id = in.text("id");
  if (!id) return fail(id.error());
  return models::delete_model(in.app, id.value());
}

Answer start_engine(Inputs& in) {
  auto model_id = in.text("modelId");
  if (!model_id) return fail(model_id.error());
  return null_after(commands::start_engine(in.app, model_id.value()));
}

Answer download_model(Inputs& in) {
  auto id = in.text("id");
  if (!id) return fail(id.error());
  // The HTTP client belongs to the dictation state, which the setup routine registers.
  const auto capture = in.app.state().try_get<audio::Capture>();
  // Without the capture state or its HTTP client the call is answered as still starting. Missing
  // download settings fall back to defaults.
  if (!capture || !capture->platform.http) return fail(audio::kStillStarting);
  const auto settings = in.app.state().try_get<models::DownloadSettings>();
  return models::download_model(in.app, capture->platform.http, id.value(),
                                settings ? *settings : models::DownloadSettings{});
}

Answer stop_listening(Inputs& in) {
  commands::stop_listening(in.app);
  return kNull;
}

Answer show_dashboard(Inputs& in) {
  commands::show_dashboard(in.app);
  return kNull;
}

Answer install_update(Inputs& in) { return updater::install_update(in.app); }

Answer get_app_version(Inputs& in) {
  if (const auto context = in.app.state().try_get<context::AppContext>()) {
    return json_text::quote(context->version.to_string());
  }
  // Before the context is registered as state, the version comes from a freshly built context.
  return json_text::quote(context::build_context().version.to_string());
}

Answer start_listening(Inputs& in) { return null_after(audio::start_listening(in.app)); }

Answer show_overlay_menu(Inputs& in) {
  return null_after(lirra::show_overlay_menu(in.app, in.window));
}

Answer check_for_updates(Inputs& in) { return updater::check_for_updates(in.app); }

Answer list_input_devices(Inputs& in) {
  const auto capture = in.app.state().try_get<audio::Capture>();
  // Before setup, or with no audio input port, the answer is an empty list rather than a
  // rejection.
  if (!capture || !capture->platform.audio_input) return json_array({});
  return device_names(capture->platform.audio_input->input_devices());
}

Answer list_output_devices(Inputs& in) {
  const auto capture = in.app.state().try_get<audio::Capture>();
  if (!capture || !capture->platform.audio_output) return json_array({});
  return device_names(capture->platform.audio_output->output_devices());
}

Answer engine_binary_present(Inputs& in) {
  auto held = in.state<Engine>("engine");
  if (!held) return fail(held.error());
  // Answers the JSON literal true or false.
  return std::string(engine::binary_present(held.value()->server_dir()) ? "true" : "false");
}

// ---- the table

enum class Runs { AtOnce, RuntimeTask };

// One row of the dispatch table; `body` is a plain function pointer, so the table can be
// constexpr.
struct Command {
  std::string_view name;
  Runs runs;
  Answer (*body)(Inputs&);
  // What the answer says before the description of a throw from the body.
  std::string_view thrown_prefix = "";
  // When false, a successful result sends no response at all; failures are still answered.
  bool answers_success = true;  // a successful installation restarts the program instead
};

// The declared size has to match the number of entries. Lookup takes the first exact match, so
// each name must appear only once.
constexpr std::array<Command, 21> kCommands = {{
    {"status", Runs::AtOnce, status},
    {"ptt_set", Runs::AtOnce, ptt_set},
    {"test_cue", Runs::AtOnce, test_cue},
    {"get_config", Runs::AtOnce, get_config},
    {"set_config", Runs::AtOnce, set_config},
    {"set_hotkey", Runs::AtOnce, set_hotkey},
    {"list_models", Runs::AtOnce, list_models},
    {"stop_engine", Runs::AtOnce, stop_engine},
    {"delete_model", Runs::AtOnce, delete_model},
    {"start_engine", Runs::RuntimeTask, start_engine, "engine start task failed: "},
    {"download_model", Runs::AtOnce, download_model},
    {"stop_listening", Runs::AtOnce, stop_listening},
    {"show_dashboard", Runs::AtOnce, show_dashboard},
    {"install_update", Runs::RuntimeTask, install_update, "", false},
    {"get_app_version", Runs::AtOnce, get_app_version},
    {"start_listening", Runs::RuntimeTask, start_listening, "listen start task failed: "},
    {"show_overlay_menu", Runs::AtOnce, show_overlay_menu},
    {"check_for_updates", Runs::RuntimeTask, check_for_updates},
    {"list_input_devices", Runs::AtOnce, list_input_devices},
    {"list_output_devices", Runs::AtOnce, list_output_devices},
    {"engine_binary_present", Runs::AtOnce, engine_binary_present},
}};

// Exact bytes: no trimming, no case folding, no prefixes, no aliases.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    // Exact byte comparison of the names; unknown names fall through to nullptr.
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Gathers, runs and answers one call on the calling thread: the one place where a failure or a
// throw of a body becomes the call's answer.
void answer(shell::App& app, const Command& command, const shell::PageCall& call) {
  Inputs inputs(app, call);
  // Replaced by the body's result or by the throw's description.
  Answer outcome = kNull;
  try {
    outcome = command.body(inputs);
  } catch (...) {
    outcome =
        fail(std::string(command.thrown_prefix) + panicked(command.name, std::current_exception()));
  }
  // Only the successful install_update leaves the call unanswered here.
  if (outcome.ok() && !command.answers_success) return;
  call.respond(std::move(outcome));
}

std::shared_ptr<Runtime> runtime_of(shell::App& app) {
  // The runtime is created and registered on first use.
  return app.state().get_or_manage<Runtime>(make_runtime);
}

void start_task(shell::App& app, const Command& command, shell::PageCall call) {
  // `PageCall` moves into a shared pointer so that the task can own it. `command` points into the
  // static table and lives for the whole program; `app` is captured by reference.
  auto shared_call = std::make_shared<shell::PageCall>(std::move(call));
  const bool started =
      runtime_of(app)->spawn([&app, &command, shared_call] { answer(app, command, *shared_call); });
  // When the runtime refuses the task, the call is answered at once with that failure.
  if (!started) shared_call->respond(fail("the asynchronous runtime has shut down"));
}

}  // namespace

bool invoke_handler(shell::App& app, shell::PageCall call) {
  const Command* command = find_command(call.name);
  // An unknown name returns false and the call is never responded to here.
  if (command == nullptr) return false;
  if (command->runs == Runs::RuntimeTask) {
    start_task(app, *command, std::move(call));
  } else {
    // Answered on the caller's thread before returning.
    answer(app, *command, call);
  }
  return true;
}

}  // namespace lirra::commands
