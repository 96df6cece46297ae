// The process entry: the Linux adapters of the ports, and the application shell on the GTK shell.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/startup.h"
#include "platform/linux/adapters.h"
#include "shell/gtk/gtk_shell.h"
#if LIRRA_AUTOMATION
#include "automation/test_environment.h"
#endif

int main(int argc, char** argv) {
  namespace adapters = lirra::platform::linux_adapters;
  // The adapters connect to their servers on first use, so a second launch that only hands its
  // arguments over touches none of them.
  auto keyboard = std::make_shared<adapters::SessionKeyboard>();
  lirra::platform::Platform ports{adapters::make_process_launcher(), adapters::make_http_client(),
                                  adapters::make_audio_input(),      adapters::make_audio_output(),
                                  adapters::make_endpoint_volume(),  keyboard,
                                  adapters::make_session_clipboard()};
  lirra::ShellRunner run_shell = [argc, argv, keyboard](const lirra::context::AppContext& context,
                                                        lirra::shell::Handlers handlers) {
    if (auto roaming = adapters::roaming_data_dir()) {
      keyboard->set_restore_token_file(roaming.value() / context.identifier /
                                       "remote-desktop.token");
    }
    return lirra::shell::gtk::run_app(
        context, std::move(handlers), argc, argv,
        [keyboard]() -> std::vector<std::string> { return {keyboard->limitation()}; });
  };
#if LIRRA_AUTOMATION
  // A test build: the model repository and the update host may be the test's.
  run_shell = lirra::automation::with_test_environment(std::move(run_shell));
#endif
  lirra::run(run_shell, std::move(ports));
}
