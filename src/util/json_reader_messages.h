#pragma once

// How the JSON argument reader describes a value it did not expect, in the words the activity
// list shows: "invalid type: string \"x\", expected a boolean" and the like.

#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace lirra::json_text {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string describe_value(const Json& value);

// "invalid type: <value>, expected <expected>".
Failure invalid_type(const Json& value, std::string_view expected);

}  // namespace lirra::json_text
