#include "utils/script_quoting.h"

namespace vornelle {
namespace {

// One cmd parse's worth of escaping: a caret before every metacharacter.
std::string caret_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    switch (c) {
      case '^':
      case '&':
      case '|':
      case '<':
      case '>':
      case '(':
      case ')':
      case '"':
        out += '^';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

// A batch line cannot hold a line break (a caret before one continues the
// line instead); in a list of JVM options a blank stands for it.
std::string single_line(const std::string& value, bool drop_quotes) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\0' || (drop_quotes && c == '"')) continue;
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return out;
}

// Percent expansion runs before everything else on a batch line, inside
// quotes too; the text it produces is not scanned again.
std::string double_percent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

std::string sh_quote(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\0') continue;
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string cmd_set_literal(const std::string& value, int expansions) {
  std::string text = single_line(value, false);
  // The set line itself is the first parse.
  for (int parse = 0; parse <= expansions; ++parse) text = caret_escape(text);
  return double_percent(text);
}

std::string cmd_set_path_literal(const std::string& value) {
  return double_percent(caret_escape(single_line(value, true)));
}

}  // namespace vornelle
