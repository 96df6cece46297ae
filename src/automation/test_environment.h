#pragma once

// What a test names in the environment, for the build with the automation socket only (never a
// release): the program then downloads from the test's model repository and asks the test's
// update host, so that no test ever reaches the internet.
//
//   LIRRA_MODEL_REPOSITORY   the base address of the model downloads
//   LIRRA_MODEL_DIGESTS      "<id>=<sha256>,..." the files are checked against (a model not named
//                            keeps the catalogue's)
//   LIRRA_UPDATE_ENDPOINT    the release manifest's address, in place of the build's
//   LIRRA_UPDATE_PUBKEY      the update key (Base64 of the minisign public-key file)
//   LIRRA_UPDATE_CA_FILE     the certificate authorities (a PEM file) trusted for the update host
//                            instead of the system's
//   LIRRA_UPDATE_TIMEOUT_MS  the updater's connect and stall time-outs, in milliseconds
//
// The updater's own rules (https only, a minisign key) apply to the test's host as to the build's.
//
//   lirra::run(lirra::automation::with_test_environment(run_shell), std::move(ports));

#include "lib/startup.h"

namespace lirra::automation {

// `run_shell` with the context and the setup routine that the environment asks for: the update
// endpoint and key in the context, and the download and update-host settings registered as
// application state before the program's own setup runs.
ShellRunner with_test_environment(ShellRunner run_shell);

}  // namespace lirra::automation
