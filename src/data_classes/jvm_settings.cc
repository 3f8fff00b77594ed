/*
 * Converts jvm.json records between JSON and JVMSettings; unlike EnvironmentConfig, all five
 * members are required text with no defaults.
 */
#include "data_classes/jvm_settings.h"

#include "data_classes/field_checks.h"

namespace vornelle {

using field_checks::text_field;

JVMSettings JVMSettings::from_json(const Json& values) {
  JVMSettings settings;
  settings.heap = text_field(values, "heap");
  settings.gc_algo = text_field(values, "gc_algo");
  settings.jvm_args = text_field(values, "jvm_args");
  settings.java_home = text_field(values, "java_home");
  settings.java_executable = text_field(values, "java_executable");
  return settings;
}

// Path members are written as stored, without resolving them against the working directory.
Json JVMSettings::to_json() const {
  Json json = Json::object();
  json["heap"] = heap;
  json["gc_algo"] = gc_algo;
  json["jvm_args"] = jvm_args;
  json["java_home"] = java_home;
  json["java_executable"] = java_executable;
  return json;
}

}  // namespace vornelle
