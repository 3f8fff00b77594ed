// Processes started by the launcher.
//
// The registry maps an env_id to the processes started for it, in start
// order. Entries are only ever added. Each started process is reaped by a
// waiter of its own when it ends, so finished JMeter processes never linger
// as zombies; the waiter waits for that one pid only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vornelle {

// One started process.
class ProcessHandle {
 public:
  explicit ProcessHandle(long pid) : pid_(pid) {}
  long pid() const { return pid_; }
  // True once the process has ended and was reaped.
  bool finished() const;
  // Blocks until the process has ended; its exit code (-1 for a signal).
  int wait() const;

 private:
  friend void start_reaper(const std::shared_ptr<ProcessHandle>& handle);
  struct State;
  long pid_;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

struct SpawnOptions {
  std::vector<std::string> argv;         // argv[0] is the program's path
  std::filesystem::path working_folder;  // the child's current folder
  // Variables set (or replaced) in the child's copy of this process's
  // environment; everything else is inherited unchanged.
  std::map<std::string, std::string> set_environment;
};

// Starts a program without waiting for it: in a new session outside Windows
// (in a new console on Windows), with the standard streams inherited and every
// other descriptor closed in the child. The handle's reaper is started.
// Throws the IoError kinds when the program cannot be started (for example
// MissingFileError for a missing program). Thread-safe.
std::shared_ptr<ProcessHandle> spawn_detached(const SpawnOptions& options);

// Adds a started process under env_id and logs INFO "Registered JMeter
// process PID {pid} for environment {env_id}" on "process_manager".
// Thread-safe: the registry is guarded by one lock.
void register_process(const std::string& env_id, std::shared_ptr<ProcessHandle> process);

// The processes registered for env_id, in start order (a copy).
std::vector<std::shared_ptr<ProcessHandle>> registered_processes(const std::string& env_id);

}  // namespace vornelle
