#include "core/exceptions.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <typeinfo>

namespace vornelle {
namespace {

// Demangles the function names of one backtrace_symbols line of the form
// "binary(mangled+0x12) [0x...]".
std::string describe_frame(const char* symbol) {
  std::string line = symbol;
  const auto open = line.find('(');
  const auto plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) {
    return line;
  }
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !demangled) return line;
  return line.substr(0, open + 1) + demangled.get() + line.substr(plus);
}

std::string capture_stack_trace() {
  constexpr int kMaxFrames = 48;
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      backtrace_symbols(frames, count), &std::free);
  std::ostringstream out;
  out << "Stack trace (most recent call first):";
  // Frame 0 is this function and frame 1 the Error constructor.
  for (int i = 2; i < count; ++i) {
    out << "\n  #" << (i - 2) << ' '
        << (symbols ? describe_frame(symbols.get()[i]) : std::string("?"));
  }
  return out.str();
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  std::string text = (status == 0 && demangled) ? demangled.get() : name;
  const auto colon = text.rfind("::");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

}  // namespace

Error::Error(std::string message)
    : message_(std::move(message)), stack_trace_(capture_stack_trace()) {}

Error::Error(std::string message, std::exception_ptr cause)
    : message_(std::move(message)),
      cause_(std::move(cause)),
      stack_trace_(capture_stack_trace()) {}

void throw_io_error(std::error_code code, const std::filesystem::path& path) {
  std::string text = "[Errno " + std::to_string(code.value()) + "] " + code.message();
  if (!path.empty()) text += ": '" + path.string() + "'";
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
    throw MissingFileError(text);
  }
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    throw PermissionDeniedError(text);
  }
  throw IoError(text);
}

void throw_io_error(int errno_value, const std::filesystem::path& path) {
  throw_io_error(std::error_code(errno_value, std::generic_category()), path);
}

void throw_io_error(const std::filesystem::filesystem_error& error) {
  throw_io_error(error.code(), error.path1());
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

std::string error_type_name(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.type_name();
  } catch (const nlohmann::json::type_error&) {
    return "TypeError";
  } catch (const nlohmann::json::out_of_range&) {
    return "KeyError";
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (const std::exception& e) {
    return demangle(typeid(e).name());
  } catch (...) {
    return "UnknownError";
  }
}

}  // namespace vornelle
