/*
 * Starts a child, then moves its input, output and error through one poll loop so that no stream
 * can stall another, and finally reaps it. A single deadline, fixed just after the spawn, covers
 * both the loop and the wait for exit. Failures to start, talk or finish in time come back as a
 * ProcessError, whereas a nonzero exit is an ordinary result for the caller to judge.
 */
#include "bridge/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/any_error.h"
#include "platform/spawn.h"

namespace dz::bridge {
namespace {

// Fractions of a millisecond are cut off, so less than 1 ms left already counts as expired. Never
// returns a negative number, which poll would take as an endless wait.
std::int64_t remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

// The spawner's refusal in this layer's words: "could not start NAME
// (reason)".
ProcessError spawn_error(const std::string& name, const dz::ProcessError& e) {
  switch (e.kind) {
    case dz::ProcessError::Kind::InvalidArgument:
      return ProcessError{ProcessError::Kind::Spawn, name + " (invalid command line)"};
    case dz::ProcessError::Kind::Pipe:
      return ProcessError{ProcessError::Kind::Spawn, name + " (pipe: " + std::strerror(e.os_error) + ")"};
    case dz::ProcessError::Kind::Spawn:
      break;
  }
  return ProcessError{ProcessError::Kind::Spawn, name + " (" + std::strerror(e.os_error) + ")"};
}

}  // namespace

std::string ProcessError::display() const {
  switch (kind) {
    case Kind::Spawn: return "could not start " + detail;
    case Kind::Timeout: return detail + " did not finish in time";
    case Kind::Io: return "could not talk to " + detail;
  }
  return detail;
}

std::string ProcessError::debug() const { return "ProcessError(" + debug_quote(display()) + ")"; }

Result<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // argv must not be empty: at() throws on an empty vector instead of returning an error.
  const std::string& name = argv.at(0);
  dz::ProcessOptions spawn;
  spawn.program = name;
  spawn.args.assign(argv.begin() + 1, argv.end());
  spawn.stdin_mode = options.has_input ? StdioMode::Pipe : StdioMode::Null;
  spawn.stdout_mode = StdioMode::Pipe;
  spawn.stderr_mode = StdioMode::Pipe;
  auto spawned = spawn_child(spawn);
  if (!spawned) return fail(spawn_error(name, spawned.error()));
  const pid_t pid = spawned->pid;
  UniqueFd in_w = std::move(spawned->stdin_pipe);
  UniqueFd out_r = std::move(spawned->stdout_pipe);
  UniqueFd err_r = std::move(spawned->stderr_pipe);
  // With a blocking pipe, a large write could stop this loop while the child is itself stuck
  // writing output that nobody reads.
  if (in_w.valid()) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);

  ProcessOutput result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::size_t written = 0;
  // There is nothing to write, so the pipe is closed at once and the child sees end of file.
  if (options.has_input && options.input.empty()) in_w.reset();
  bool timed_out = false;
  char buf[65536];
  // Ends once all three descriptors are closed. The poll set is rebuilt on each pass, and an index
  // of -1 marks a stream that is no longer in it.
  while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.get() >= 0) { out_i = n; fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.get() >= 0) { err_i = n; fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (in_w.get() >= 0) { in_i = n; fds[n++] = {in_w.get(), POLLOUT, 0}; }
    std::int64_t left = remaining_ms(deadline);
    if (left == 0) {
      timed_out = true;
      break;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
      // Any event leads to a read, including a hang-up, because data may still be waiting in the
      // pipe; end of file is what closes the descriptor.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        // Keeps only what fits and drops the rest: with a limit of 10, 8 bytes held and 5 read, 2
        // are appended. The limit applies to each stream separately.
        std::size_t room = options.max_output_bytes > sink.size() ? options.max_output_bytes - sink.size() : 0;
        sink.append(buf, std::min(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_i, out_r, result.out);
    drain(err_i, err_r, result.err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      // The child has closed its input. That isn't an error, since a program may exit without
      // reading everything, so the rest of the input is abandoned.
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        in_w.reset();
      } else {
        ssize_t put = ::write(in_w.get(), options.input.data() + written, options.input.size() - written);
        if (put > 0) written += static_cast<std::size_t>(put);
        else if (errno != EINTR && errno != EAGAIN) in_w.reset();
        // Closing after the last byte gives the child its end of file; a program that reads to the
        // end would otherwise wait until the deadline.
        if (written == options.input.size()) in_w.reset();
      }
    }
  }

  int status = 0;
  if (timed_out) {
    ::kill(pid, SIGKILL);
    // SIGKILL can't be caught, so this wait is expected to be short; it collects the child so that
    // no zombie stays behind. Output gathered so far is not returned.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(ProcessError{ProcessError::Kind::Timeout, name});
  }
  // Both pipes are closed, so the child is gone or about to be; still bound
  // the wait in case it closed them and kept running.
  for (;;) {
    // Checks without blocking, about once a millisecond, so the deadline can still be enforced
    // here.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return fail(ProcessError{ProcessError::Kind::Io, name});
    if (remaining_ms(deadline) == 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(ProcessError{ProcessError::Kind::Timeout, name});
    }
    ::usleep(1000);
  }
  // Follows the shell convention for signals: a child killed by signal 9 reports 137.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace dz::bridge
