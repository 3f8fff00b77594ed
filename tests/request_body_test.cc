/*
 * Checks how ApiRequest reads its body and query string: JSON values that are empty or falsy come
 * back as an empty object and all others as parsed, a missing or non-JSON media type or an
 * unparsable body throws an HTTP-layer exception rather than a validation error, and a query key
 * with an empty value stays distinct from an absent key.
 */
#include <gtest/gtest.h>

#include "controllers/api.h"
#include "core/exceptions.h"

namespace vornelle {
namespace {

ApiRequest with_body(const std::string& content_type, const std::string& body) {
  ApiRequest request;
  request.content_type = content_type;
  request.body = body;
  return request;
}

TEST(JsonBody, EmptyValuesCountAsAnEmptyObject) {
  // Each of these is falsy or empty as JSON, and all must come back as {} so that handlers get an
  // object they can index.
  for (const char* body : {"null", "false", "0", "\"\"", "[]", "{}", "0.0"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(with_body("application/json", body).json_body(), Json::object());
  }
}

TEST(JsonBody, OtherValuesPassAsParsed) {
  EXPECT_EQ(with_body("application/json", "[1]").json_body(), Json::array({1}));
  EXPECT_EQ(with_body("application/json", "true").json_body(), Json(true));
  EXPECT_EQ(with_body("application/json; charset=utf-8", R"({"a":1})").json_body()["a"], 1);
  // Media-type matching ignores case and parameters and accepts a +json suffix.
  EXPECT_EQ(with_body("Application/JSON", R"("x")").json_body(), Json("x"));
  EXPECT_EQ(with_body("application/vnd.api+json", "{}").json_body(), Json::object());
}

TEST(JsonBody, WrongMediaTypeAndBadJsonAreHttpLayerErrors) {
  EXPECT_THROW(with_body("", "{}").json_body(), UnsupportedMediaType);
  EXPECT_THROW(with_body("text/plain", "{}").json_body(), UnsupportedMediaType);
  // An empty body is not taken as {}: it fails to parse and is a bad request.
  EXPECT_THROW(with_body("application/json", "").json_body(), BadRequest);
  EXPECT_THROW(with_body("application/json", "{nope").json_body(), BadRequest);
  // Never a validation error: these must reach the catch-all as 500s.
  try {
    with_body("application/json", "{").json_body();
  } catch (const InvalidValueError&) {
    ADD_FAILURE() << "bad JSON must not be an InvalidValueError";
  } catch (const HttpLayerError&) {
  }
}

TEST(QueryParam, AbsentIsNotEmpty) {
  ApiRequest request;
  request.query.emplace("unfiltered", "");
  EXPECT_EQ(request.query_param("unfiltered"), std::optional<std::string>(""));
  EXPECT_EQ(request.query_param("jdk_id"), std::nullopt);
}

}  // namespace
}  // namespace vornelle
