/*
 * Converts config.json records between JSON and the EnvironmentConfig fields, reading each text
 * field through text_field so that presence and type errors name the field. A missing created_at
 * becomes the current time, so parsing the same JSON twice can give different records.
 */
#include "data_classes/config_environment_data.h"

#include "core/exceptions.h"
#include "core/timestamp.h"
#include "data_classes/field_checks.h"

namespace vornelle {

using field_checks::text_field;

EnvironmentConfig EnvironmentConfig::from_json(const Json& values) {
  EnvironmentConfig config;
  config.env_id = text_field(values, "env_id");
  config.env_name = text_field(values, "env_name");
  config.description = text_field(values, "description", "");
  config.bundle_id = text_field(values, "bundle_id");
  config.bundle_version = text_field(values, "bundle_version", "unknown");
  config.bundle_build = text_field(values, "bundle_build", "unknown");
  config.jdk_id = text_field(values, "jdk_id");
  config.jdk_version = text_field(values, "jdk_version");
  config.jdk_build = text_field(values, "jdk_build");
  config.jdk_provider = text_field(values, "jdk_provider");
  // Only an absent created_at takes the default; a present one must be text and match the
  // timestamp form, so an empty string is rejected.
  if (values.contains("created_at")) {
    config.created_at = text_field(values, "created_at");
    if (!is_timestamp(config.created_at)) {
      throw InvalidValueError("Field 'created_at' must be a timestamp, got \"" +
                              config.created_at + "\"");
    }
  } else {
    config.created_at = now_timestamp();
  }
  return config;
}

// Writes every field, defaults included, so a record read back from this JSON takes no defaults.
Json EnvironmentConfig::to_json() const {
  Json json = Json::object();
  json["env_id"] = env_id;
  json["env_name"] = env_name;
  json["description"] = description;
  json["bundle_id"] = bundle_id;
  json["bundle_version"] = bundle_version;
  json["bundle_build"] = bundle_build;
  json["jdk_id"] = jdk_id;
  json["jdk_version"] = jdk_version;
  json["jdk_build"] = jdk_build;
  json["jdk_provider"] = jdk_provider;
  json["created_at"] = created_at;
  return json;
}

}  // namespace vornelle
