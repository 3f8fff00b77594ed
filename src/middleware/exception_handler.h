// The catch-all: turns every error that escapes a handler into a JSON answer.
#pragma once

#include <exception>
#include <string>

#include "controllers/api.h"

namespace vornelle {

struct ExceptionResponse {
  int status;
  const char* title;
};

// The status and title for an error, by the first matching row:
//   InvalidValueError (JsonParseError too)            400 "Validation error"
//   MissingFileError                                   404 "Resource not found"
//   PermissionDeniedError                              403 "Permission denied"
//   JMeterInstallationNotFound, JMeterConfigurationNotFound,
//   JMeterJavaNotFound, JMeterScriptNotFound           404 "Resource not found"
//   JMeterPermissionError, JMeterScriptModificationError 500 "Operation failed"
//   MemorySystemNotFound                               500 "System configuration error"
//   anything else                                      500 "Internal server error"
ExceptionResponse get_exception_response(const std::exception_ptr& error);

// Logs the error on "middleware.exception_handler" (ERROR "Unhandled
// exception: {text}" and the stack trace for "Internal server error", else
// one WARNING "{type}: {text}") and gives {"error", "message", "type"}.
ApiResponse handle_all_exceptions(const std::exception_ptr& error);

// The answer when the catch-all itself fails.
ApiResponse internal_error();

// The answer for a path that matches no route.
ApiResponse not_found_error();

}  // namespace vornelle
