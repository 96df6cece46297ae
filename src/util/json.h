#pragma once

// Objects keep the order their keys were read or inserted in: some answers must list their
// keys in a fixed order, and readers report the first bad key in the order it was written.

#include <nlohmann/json.hpp>

namespace lirra {
using Json = nlohmann::ordered_json;
}
