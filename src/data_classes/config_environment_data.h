// The records of an environment's config.json and jvm.json as written at
// creation. Later writers edit the JSON files directly.
#pragma once

#include <string>

#include "core/json_file.h"

namespace vornelle {

// config.json: the environment's identity and the catalog entries it was
// built from. Keys in field order.
struct EnvironmentConfig {
  std::string env_id;
  std::string env_name;
  std::string description;
  std::string bundle_id;
  std::string bundle_version = "unknown";
  std::string bundle_build = "unknown";
  std::string jdk_id;
  std::string jdk_version;
  std::string jdk_build;
  std::string jdk_provider;
  std::string created_at;  // timestamp text

  // Builds the record from JSON values. Fields with defaults may be missing
  // (description "", bundle_version and bundle_build "unknown", created_at
  // now). Throws InvalidValueError naming the field for a missing required
  // field, a text field holding anything but text, or a created_at that is
  // not a timestamp.
  static EnvironmentConfig from_json(const Json& values);

  // The eleven keys in field order, every value a string.
  Json to_json() const;
};

}  // namespace vornelle
