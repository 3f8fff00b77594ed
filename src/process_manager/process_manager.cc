/*
 * Starts detached child processes with posix_spawn, reaps each one on its own thread, and keeps
 * them listed by env_id. spawn_detached wraps the new pid in a ProcessHandle and calls
 * start_reaper, which shares the handle's State with a detached thread. finished and wait read
 * that State under its mutex. The registry is a separate map behind its own lock.
 */
#include "process_manager/process_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/exceptions.h"
#include "core/logging.h"

extern char** environ;

namespace vornelle {

// Shared by the handle and its reaper thread, so the thread can still record the exit after every
// handle is gone. exit_code stays -1 until the reaper sets it.
struct ProcessHandle::State {
  mutable std::mutex mutex;
  mutable std::condition_variable ended;
  bool finished = false;
  int exit_code = -1;
};

std::shared_ptr<ProcessHandle::State> ProcessHandle::make_state() {
  return std::make_shared<State>();
}

bool ProcessHandle::finished() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->finished;
}

int ProcessHandle::wait() const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate also covers a process that ended before the call, and spurious wake-ups.
  state_->ended.wait(lock, [this] { return state_->finished; });
  return state_->exit_code;
}

void start_reaper(const std::shared_ptr<ProcessHandle>& handle) {
  auto state = handle->state_;
  const pid_t pid = static_cast<pid_t>(handle->pid());
  std::thread([state, pid] {
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    // A normal exit gives its status byte; death by a signal or a failed waitpid gives -1.
    state->exit_code = (result == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    state->ended.notify_all();
  }).detach();
}

namespace {

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string variable = *entry;
    // The name is the text before the first '='; an entry with no '=' counts whole as its name.
    const std::string name = variable.substr(0, variable.find('='));
    if (overrides.count(name) == 0) variables.push_back(variable);
  }
  // Overrides go last, in the map's key order, and replace inherited entries of the same name:
  // PATH=/bin and HOME=/h with {HOME: /x} give PATH=/bin, HOME=/x.
  for (const auto& [name, value] : overrides) variables.push_back(name + "=" + value);
  return variables;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::vector<std::shared_ptr<ProcessHandle>>> processes;
};

Registry& registry() {
  // Allocated once and never destroyed, so it stays usable while the process shuts down.
  static auto* instance = new Registry();
  return *instance;
}

}  // namespace

std::shared_ptr<ProcessHandle> spawn_detached(const SpawnOptions& options) {
  if (options.argv.empty()) throw InvalidValueError("no program given");
  std::vector<char*> args;
  for (const auto& arg : options.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> variables = child_environment(options.set_environment);
  std::vector<char*> envp;
  for (const auto& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
  }
  // Accepted client sockets are inherited otherwise: a JMeter started from a
  // request would keep that connection open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] is used as given. rc is an error number that
  // throw_io_error turns into a typed error.
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw_io_error(rc, options.argv[0]);

  auto handle = std::make_shared<ProcessHandle>(pid);
  start_reaper(handle);
  return handle;
}

void register_process(const std::string& env_id, std::shared_ptr<ProcessHandle> process) {
  // Read before process is moved into the registry.
  const long pid = process->pid();
  {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.processes[env_id].push_back(std::move(process));
  }
  log::channel("process_manager")->info("Registered JMeter process PID {} for environment {}", pid,
                                        env_id);
}

std::vector<std::shared_ptr<ProcessHandle>> registered_processes(const std::string& env_id) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  const auto it = reg.processes.find(env_id);
  // find rather than operator[], so an unknown id gives an empty list without adding an entry.
  return it == reg.processes.end() ? std::vector<std::shared_ptr<ProcessHandle>>{} : it->second;
}

}  // namespace vornelle
