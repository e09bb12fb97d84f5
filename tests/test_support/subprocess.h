// Runs programs for tests that drive the real executables: to completion
// with run_process, or step by step with ChildProcess (wait for a line,
// send a signal, wait for the exit).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dz::test {

struct RunOptions {
  /// "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> set_env;
  /// Names removed from the inherited environment.
  std::vector<std::string> unset_env;
  /// The program is killed when it runs longer; `timed_out` is then set.
  std::chrono::milliseconds timeout{60'000};
};

struct RunResult {
  /// Exit status, or 128 + signal number when a signal ended it.
  int status = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

/// A started program with standard input from /dev/null and its standard
/// output and error captured. The destructor kills and reaps it if it is
/// still running.
class ChildProcess {
 public:
  /// Starts `program` with `args` (argv[0] is the program path). Fails the
  /// current test when it cannot be started; every later call then returns
  /// at once.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const RunOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Reads until standard output contains `text` (`count` times); false
  /// when the program closed its output or `timeout` passed first.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout, int count = 1);
  void send_signal(int signal);
  /// Reads both streams to their end and reaps the program, killing it
  /// first when it is still running after `timeout`.
  RunResult wait(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads whatever arrives until `done()` or the deadline; false on timeout.
  template <class Done>
  bool pump(std::chrono::steady_clock::time_point deadline, Done done);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

/// Starts `program`, waits for it (bounded by options.timeout) and returns
/// what it wrote and its status. Status -1 when it could not be started.
RunResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

}  // namespace dz::test
