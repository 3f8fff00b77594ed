// A bare HTTP/1.1 client for requests that ordinary clients refuse to send:
// odd methods, raw bytes in the request target, lying or missing headers.
//
//   RawReply reply = raw_http(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
//   if (reply.outcome == RawReply::kAnswered) use(reply.status, reply.body);
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace vornelle::testing {

struct RawReply {
  enum Outcome {
    kAnswered,  // a status line, headers and the whole body arrived
    kClosed,    // the server closed the connection before a whole answer
    kTimedOut,  // the answer was not complete within the time limit
    kRefused,   // no connection could be made
  };
  Outcome outcome = kRefused;
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // everything received
};

// Sends `request` as is to 127.0.0.1:`port` and reads one answer: its body by
// Content-Length, by chunked encoding, or up to the connection's end; `head`
// says the request was a HEAD, whose answer has no body. A server that stops
// reading part-way (it refused the request early) does not fail the call: the
// answer is still read. Gives up after `timeout`. Never throws.
RawReply raw_http(int port, const std::string& request, std::chrono::milliseconds timeout,
                  bool head = false);

// "answered", "closed", "timed out" or "refused", for messages.
const char* outcome_name(RawReply::Outcome outcome);

}  // namespace vornelle::testing
