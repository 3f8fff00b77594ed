/*
 * Maps an exception that escaped a handler to an HTTP status and title, logs it, and builds the
 * JSON error body. handle_all_exceptions gets its status and title from get_exception_response.
 * The two fixed answers do not depend on any error.
 */
#include "middleware/exception_handler.h"

#include "core/exceptions.h"
#include "core/logging.h"

namespace vornelle {
namespace {

constexpr const char* kChannel = "middleware.exception_handler";

template <typename... Kinds>
bool is_any_of(const std::exception_ptr& error) {
  // The exception is rethrown to learn its type; a fold over Kinds then tests each one with
  // dynamic_cast.
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return (... || (dynamic_cast<const Kinds*>(&e) != nullptr));
  } catch (...) {
    // Exceptions not derived from Error match no row, so they end as "Internal server error".
    return false;
  }
}

}  // namespace

ExceptionResponse get_exception_response(const std::exception_ptr& error) {
  // Rows are tested in order and the first match wins, so a type that matches two rows gets the
  // earlier one.
  if (is_any_of<InvalidValueError>(error)) return {400, "Validation error"};
  if (is_any_of<MissingFileError>(error)) return {404, "Resource not found"};
  if (is_any_of<PermissionDeniedError>(error)) return {403, "Permission denied"};
  if (is_any_of<JMeterInstallationNotFound, JMeterConfigurationNotFound, JMeterJavaNotFound,
                JMeterScriptNotFound>(error)) {
    return {404, "Resource not found"};
  }
  if (is_any_of<JMeterPermissionError, JMeterScriptModificationError>(error)) {
    return {500, "Operation failed"};
  }
  if (is_any_of<MemorySystemNotFound>(error)) return {500, "System configuration error"};
  return {500, "Internal server error"};
}

ApiResponse handle_all_exceptions(const std::exception_ptr& error) {
  const ExceptionResponse mapped = get_exception_response(error);
  const std::string text = error_text(error);
  const std::string type = error_type_name(error);
  auto logger = log::channel(kChannel);
  // The log level follows the title: only the last-resort row is logged at ERROR with a trace.
  if (std::string_view(mapped.title) == "Internal server error") {
    logger->error("Unhandled exception: {}", text);
    std::string trace;
    try {
      std::rethrow_exception(error);
    } catch (const Error& e) {
      trace = e.stack_trace();
    } catch (...) {
      // Only Error carries a stack trace; for other exceptions the type name is logged in its
      // place.
      trace = "Stack trace unavailable for " + type;
    }
    logger->error("{}", trace);
  } else {
    logger->warn("{}: {}", type, text);
  }
  Json body = Json::object();
  body["error"] = mapped.title;
  body["message"] = text;
  body["type"] = type;
  return ApiResponse{mapped.status, std::move(body)};
}

ApiResponse internal_error() {
  Json body = Json::object();
  body["error"] = "Internal server error";
  body["message"] = "An unexpected error occurred";
  body["type"] = "InternalServerError";
  return ApiResponse{500, std::move(body)};
}

ApiResponse not_found_error() {
  Json body = Json::object();
  body["error"] = "Endpoint not found";
  body["message"] = "The requested endpoint does not exist";
  body["type"] = "NotFoundError";
  return ApiResponse{404, std::move(body)};
}

}  // namespace vornelle
