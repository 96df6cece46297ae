// The process entry: the Linux adapters of the ports, and the application shell on the GTK shell.
#include <utility>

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
  lirra::platform::Platform ports{adapters::make_process_launcher(), adapters::make_http_client(),
                                  adapters::make_audio_input(),      adapters::make_audio_output(),
                                  adapters::make_endpoint_volume(),  adapters::make_keyboard(),
                                  adapters::make_clipboard()};
  lirra::ShellRunner run_shell = [argc, argv](const lirra::context::AppContext& context,
                                              lirra::shell::Handlers handlers) {
    return lirra::shell::gtk::run_app(context, std::move(handlers), argc, argv);
  };
#if LIRRA_AUTOMATION
  // A test build: the model repository and the update host may be the test's.
  run_shell = lirra::automation::with_test_environment(std::move(run_shell));
#endif
  lirra::run(run_shell, std::move(ports));
}
