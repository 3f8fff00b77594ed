// Running short-lived programs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vornelle {

struct ProcessOutput {
  int exit_status = -1;  // the exit code; -1 when ended by a signal
  std::string standard_output;
  std::string standard_error;
};

// Runs `argv[0]` (searched on PATH) with the arguments `argv`, directly,
// without a command interpreter, with standard input closed and both output
// streams captured. Waits at most `timeout`; a child still running then is
// killed. Throws Error when the program cannot be started ("[Errno 2] No such
// file or directory: 'sysctl'"-style text) or on time-out ("Command
// '{program}' timed out after {n} seconds"). Thread-safe.
ProcessOutput run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace vornelle
