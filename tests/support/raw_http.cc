/*
 * Sends a request byte for byte over a nonblocking loopback TCP socket and reads until one
 * HTTP/1.1 answer is complete, the server closes, or the deadline passes. raw_http runs a poll
 * loop that writes the request and reads at the same time, so a server that answers before reading
 * everything is still heard. After each received piece it calls parse again over all bytes
 * received so far, which rebuilds status, headers and body from scratch each time. parse uses
 * dechunk for chunked bodies and its `closed` flag for bodies with no length.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace vornelle::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Header names go through this so lookups such as "content-length" match whatever case the server
// sent; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips only spaces and tabs at both ends, e.g. "  a b\t" gives "a b"; text made only of blanks
// gives "".
std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The decoded body of a chunked answer once its last chunk arrived.
std::optional<std::string> dechunk(const std::string& data) {
  // Starts from the first chunk on every call; any piece not yet arrived (a size line, chunk data
  // or its closing CRLF) gives nullopt so the caller keeps reading. Example:
  // "3\r\nabc\r\n0\r\n\r\n" decodes to "abc".
  std::string body;
  size_t at = 0;
  for (;;) {
    const size_t line_end = data.find("\r\n", at);
    if (line_end == std::string::npos) return std::nullopt;
    const std::string size_text = data.substr(at, line_end - at);
    char* end = nullptr;
    // strtoul reads hex digits and stops at the first other character, so a chunk extension like
    // "a;x=1" reads as 10; a size line with no digits reads as 0 and is taken as the last chunk.
    const unsigned long size = std::strtoul(size_text.c_str(), &end, 16);
    at = line_end + 2;
    // After the zero-size line, the answer counts as complete as soon as one more CRLF has
    // arrived.
    if (size == 0) {
      // Trailers, then an empty line.
      return data.find("\r\n", at) == std::string::npos ? std::nullopt
                                                        : std::optional<std::string>(body);
    }
    // A chunk needs its `size` bytes plus two more for its closing CRLF; those two bytes are
    // skipped without being checked.
    if (data.size() < at + size + 2) return std::nullopt;
    body.append(data, at, size);
    at += size + 2;
  }
}

// Parses what arrived; true when the answer is complete. `closed` says the
// connection has ended, which completes a body without a length.
bool parse(RawReply& reply, bool head, bool closed) {
  const size_t header_end = reply.raw.find("\r\n\r\n");
  // No complete header block yet: not complete, keep reading.
  if (header_end == std::string::npos) return false;
  const std::string head_text = reply.raw.substr(0, header_end);
  size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  const size_t space = status_line.find(' ');
  if (space == std::string::npos) return false;
  // Reads the number after the first space, e.g. "HTTP/1.1 404 Not Found" gives 404; a non-numeric
  // code gives 0.
  reply.status = std::atoi(status_line.c_str() + space + 1);
  // Cleared because parse runs again on the whole buffer after every read; a repeated header name
  // keeps its last value.
  reply.headers.clear();
  // line_end points at the CRLF ending the previous line; the last line has next == npos and
  // substr takes the rest of the block. Lines without a colon are ignored.
  while (line_end != std::string::npos) {
    const size_t next = head_text.find("\r\n", line_end + 2);
    const std::string line = head_text.substr(line_end + 2, next - (line_end + 2));
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      reply.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    line_end = next;
  }
  const std::string data = reply.raw.substr(header_end + 4);
  // HEAD answers and 204 or 304 carry no body, so they are complete once the headers arrive; bytes
  // after the headers stay only in raw.
  if (head || reply.status == 204 || reply.status == 304) {
    reply.body.clear();
    return true;
  }
  // Chunked encoding is checked before Content-Length. operator[] here adds an empty
  // "transfer-encoding" entry to reply.headers when the server sent none.
  if (lower(reply.headers["transfer-encoding"]) == "chunked") {
    const auto body = dechunk(data);
    if (!body) return false;
    reply.body = *body;
    return true;
  }
  if (const auto it = reply.headers.find("content-length"); it != reply.headers.end()) {
    // Non-numeric text reads as 0, giving an empty body that is complete at once; bytes beyond the
    // length are left out of body but kept in raw.
    const size_t length = std::strtoull(it->second.c_str(), nullptr, 10);
    if (data.size() < length) return false;
    reply.body = data.substr(0, length);
    return true;
  }
  // Neither chunked nor sized: the body is whatever arrived and is complete only once the
  // connection has closed.
  reply.body = data;
  return closed;
}

}  // namespace

// The connect is made while the socket is still blocking; a failed socket or connect returns the
// default kRefused reply.
RawReply raw_http(int port, const std::string& request, std::chrono::milliseconds timeout,
                  bool head) {
  RawReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // One deadline covers connecting-after, sending and reading together.
  const auto deadline = Clock::now() + timeout;
  size_t sent = 0;
  bool sending = true;
  // From here on, leaving the loop by deadline or by a poll error reports kTimedOut.
  reply.outcome = RawReply::kTimedOut;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // POLLOUT is asked only while request bytes remain; asking once all is sent would wake poll
    // immediately each time round.
    pollfd item{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    // The wait is capped at one second, so the time left is recomputed at least that often.
    const int ready = ::poll(&item, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (sending && (item.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, request.data() + sent,
                               std::min<size_t>(request.size() - sent, 1 << 16), MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // A refused write means the server stopped reading: what it answered
      // is still there to be read.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
      if (sent == request.size()) sending = false;
    }
    // POLLHUP and POLLERR also lead to recv, whose return value then reveals the close or the
    // error.
    if (item.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        reply.raw.append(buffer, static_cast<size_t>(n));
        if (parse(reply, head, false)) {
          reply.outcome = RawReply::kAnswered;
          break;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        reply.outcome = parse(reply, head, true) ? RawReply::kAnswered : RawReply::kClosed;
        break;
      }
    }
  }
  ::close(fd);
  return reply;
}

// Any value outside the four enumerators gives "?".
const char* outcome_name(RawReply::Outcome outcome) {
  switch (outcome) {
    case RawReply::kAnswered:
      return "answered";
    case RawReply::kClosed:
      return "closed";
    case RawReply::kTimedOut:
      return "timed out";
    case RawReply::kRefused:
      return "refused";
  }
  return "?";
}

}  // namespace vornelle::testing
