// The backend's error kinds.
//
// Every failure the backend raises is an `Error` or one of its kinds. Handlers
// catch by kind; a handler for a kind also takes its sub-kinds. The mapping of
// kinds to HTTP statuses lives in middleware/exception_handler.cc only.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace vornelle {

// The general error. A failure of no more specific kind is a plain `Error`
// (a "generic error"). Each error records the call stack where it was made,
// for the error handler's log.
class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // Keeps `cause` as the error this one was raised from.
  Error(std::string message, std::exception_ptr cause);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const std::string& stack_trace() const noexcept { return stack_trace_; }

  // The kind's name as shown in the "type" member of error bodies.
  virtual const char* type_name() const noexcept { return "Error"; }

 private:
  std::string message_;
  std::exception_ptr cause_;
  std::string stack_trace_;
};

#define VORNELLE_ERROR_KIND(Name, Base)          \
  class Name : public Base {                     \
   public:                                       \
    using Base::Base;                            \
    const char* type_name() const noexcept override { return #Name; } \
  }

// General kinds.
VORNELLE_ERROR_KIND(InvalidValueError, Error);
VORNELLE_ERROR_KIND(JsonParseError, InvalidValueError);
VORNELLE_ERROR_KIND(IoError, Error);
VORNELLE_ERROR_KIND(MissingFileError, IoError);
VORNELLE_ERROR_KIND(PermissionDeniedError, IoError);
VORNELLE_ERROR_KIND(NetworkTimeoutError, Error);
VORNELLE_ERROR_KIND(NetworkConnectionError, Error);

// The system's own error types; each derives from the general error directly.
VORNELLE_ERROR_KIND(MemorySystemNotFound, Error);
VORNELLE_ERROR_KIND(JMeterInstallationNotFound, Error);
VORNELLE_ERROR_KIND(JMeterConfigurationNotFound, Error);
VORNELLE_ERROR_KIND(JMeterJavaNotFound, Error);
VORNELLE_ERROR_KIND(JMeterScriptNotFound, Error);
VORNELLE_ERROR_KIND(JMeterPermissionError, Error);
VORNELLE_ERROR_KIND(JMeterScriptModificationError, Error);

// Errors of the HTTP layer: a listed path called with an unlisted method, a
// body without the JSON media type, a body that does not parse.
VORNELLE_ERROR_KIND(HttpLayerError, Error);
VORNELLE_ERROR_KIND(MethodNotAllowed, HttpLayerError);
VORNELLE_ERROR_KIND(UnsupportedMediaType, HttpLayerError);
VORNELLE_ERROR_KIND(BadRequest, HttpLayerError);

#undef VORNELLE_ERROR_KIND

// Builds the IoError kind for an operating-system error code: ENOENT and
// ENOTDIR give MissingFileError, EACCES and EPERM PermissionDeniedError, any
// other code IoError. The text reads "[Errno {n}] {description}: '{path}'".
[[noreturn]] void throw_io_error(std::error_code code, const std::filesystem::path& path);
[[noreturn]] void throw_io_error(int errno_value, const std::filesystem::path& path);
// Same, for a std::filesystem failure (uses its first path).
[[noreturn]] void throw_io_error(const std::filesystem::filesystem_error& error);

// The text that an error reports: an Error's message, any other exception's
// what(), or a fixed text for throws of other types.
std::string error_text(const std::exception_ptr& error);
// The kind name shown in "type" for any caught failure.
std::string error_type_name(const std::exception_ptr& error);

}  // namespace vornelle
