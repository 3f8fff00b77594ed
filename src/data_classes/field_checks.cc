/*
 * Reads one required or defaulted text member of a JSON object, turning every shape error into
 * InvalidValueError.
 */
#include "data_classes/field_checks.h"

#include "core/exceptions.h"

namespace vornelle::field_checks {

std::string text_field(const Json& values, const char* field, const char* fallback) {
  if (!values.is_object()) throw InvalidValueError("Record values must be a JSON object");
  const auto it = values.find(field);
  if (it == values.end()) {
    if (fallback) return fallback;
    throw InvalidValueError(std::string("Field '") + field + "' is required");
  }
  // The message gives the JSON type name and the value as dumped, so the bad input can be seen.
  if (!it->is_string()) {
    throw InvalidValueError(std::string("Field '") + field + "' must be text, got " +
                            it->type_name() + " " + it->dump());
  }
  return it->get<std::string>();
}

}  // namespace vornelle::field_checks
