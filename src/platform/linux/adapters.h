#pragma once

// The Linux adapters of the platform ports.

#include <memory>

#include "platform/http.h"
#include "platform/process.h"

namespace lirra::platform::linux_adapters {

std::shared_ptr<ProcessLauncher> make_process_launcher();
std::shared_ptr<HttpClient> make_http_client();

}  // namespace lirra::platform::linux_adapters
