// What a request handler sees of a call and what it answers.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/json_file.h"

namespace vornelle {

struct ApiRequest {
  std::string method;
  std::string path;
  // The text of the route's one path parameter (the env_id), when it has one.
  std::string env_id;
  // Query parameters as sent, decoded; a name may repeat.
  std::multimap<std::string, std::string> query;
  // The Content-Type header, or empty text when absent.
  std::string content_type;
  std::string body;

  // The first value of a query parameter; nothing when it is absent.
  std::optional<std::string> query_param(const std::string& name) const;

  // The body as JSON for the handlers that read one. Only a call with the JSON
  // media type is parsed (else UnsupportedMediaType); a body that does not
  // parse throws BadRequest. null, false, 0, "", [] and {} give an empty
  // object; any other value is returned as parsed.
  Json json_body() const;
};

struct ApiResponse {
  int status = 200;
  Json body;
  // The body already serialized as compact JSON; sent instead of `body` when
  // set, for answers assembled from pieces serialized earlier.
  std::optional<std::string> body_text = std::nullopt;
};

// A success or error answer with the given status and JSON body.
inline ApiResponse json_response(int status, Json body) { return ApiResponse{status, std::move(body)}; }

// {"error": error, "message": message} with the given status.
ApiResponse error_response(int status, const std::string& error, const std::string& message);

}  // namespace vornelle
