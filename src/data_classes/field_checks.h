// Type checks shared by the environment records.
#pragma once

#include <string>

#include "core/json_file.h"

namespace vornelle::field_checks {

// The text value of `field` in `values`. A missing field gives `fallback`
// when one is given; otherwise, and for any value that is not text, throws
// InvalidValueError naming the field.
std::string text_field(const Json& values, const char* field, const char* fallback = nullptr);

}  // namespace vornelle::field_checks
