#include "controllers/api.h"

#include <algorithm>
#include <cctype>

#include "core/exceptions.h"

namespace vornelle {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// application/json, or any application/*+json type, with parameters ignored.
bool is_json_media_type(const std::string& content_type) {
  const std::string type = lower(trim(content_type.substr(0, content_type.find(';'))));
  if (type == "application/json") return true;
  return type.rfind("application/", 0) == 0 && type.size() > 5 &&
         type.compare(type.size() - 5, 5, "+json") == 0;
}

}  // namespace

std::optional<std::string> ApiRequest::query_param(const std::string& name) const {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

Json ApiRequest::json_body() const {
  if (!is_json_media_type(content_type)) {
    throw UnsupportedMediaType(
        "Unsupported Media Type: Did not attempt to load JSON data because the request "
        "Content-Type was not 'application/json'.");
  }
  Json parsed;
  try {
    parsed = parse_json(body);
  } catch (const JsonParseError& e) {
    throw BadRequest("Bad Request: Failed to decode JSON object: " + e.message());
  }
  if (is_empty_value(parsed)) return Json::object();
  return parsed;
}

ApiResponse error_response(int status, const std::string& error, const std::string& message) {
  Json body = Json::object();
  body["error"] = error;
  body["message"] = message;
  return ApiResponse{status, std::move(body)};
}

}  // namespace vornelle
