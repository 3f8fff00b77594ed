#include "controllers/local_resources_handler.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/logging.h"
#include "utils/platform.h"
#include "utils/working_directory.h"

namespace vornelle {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

ApiResponse get_local_resources(const ApiRequest& request) {
  const std::optional<std::string> raw = request.query_param("unfiltered");
  // Only the word "true" in any case asks for the raw registry; "1", "yes" or
  // an empty value keep the filter, so a sloppy caller still sees only JDKs
  // that run here.
  const bool unfiltered = lower(raw.value_or("false")) == "true";
  log::root()->info("unfiltered parameter: {}, parsed as: {}",
                    raw.value_or(ABSENT_PARAMETER_MARKER), unfiltered ? "true" : "false");

  const std::filesystem::path path = local_resources_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    Json body = empty_catalog_document();
    Json block = Json::object();
    block["applied"] = !unfiltered;
    block["total_jdks"] = 0;
    block["compatible_jdks"] = 0;
    body["system_filter"] = std::move(block);
    return json_response(200, std::move(body));
  }

  Json registry = read_json_file(path);
  if (unfiltered) {
    log::root()->info("Returning unfiltered resources: {}", dump_json_compact(registry));
    return json_response(200, std::move(registry));
  }
  Json filtered = filter_jdk_resources_by_system(registry, get_system_info());
  log::root()->info("Returning filtered resources: {}", dump_json_compact(filtered));
  return json_response(200, std::move(filtered));
}

}  // namespace vornelle
