// The record of an environment's jvm.json as written at creation.
#pragma once

#include <string>

#include "core/json_file.h"

namespace vornelle {

struct JVMSettings {
  std::string heap;
  std::string gc_algo;
  std::string jvm_args;
  std::string java_home;        // stored path text (relative to the working directory when inside)
  std::string java_executable;  // same

  // Throws InvalidValueError naming the field for a missing field or a value
  // that is not text.
  static JVMSettings from_json(const Json& values);

  // The five keys in field order.
  Json to_json() const;
};

}  // namespace vornelle
