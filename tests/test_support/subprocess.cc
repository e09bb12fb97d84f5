/*
 * Runs a child program with both output streams on pipes and gathers what it writes into two
 * strings. The constructor spawns the child, and pump moves bytes from the pipes into out_ and
 * err_. Both wait_for_output and wait read through pump, so text gathered by one call stays
 * visible to the next. Once wait has reaped the child, pid_ is -1, and send_signal and the
 * destructor leave that process id alone.
 */
#include "test_support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

#include "platform/spawn.h"

namespace dz::test {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const RunOptions& options) {
  ProcessOptions spawn;
  spawn.program = program.string();
  spawn.args = args;
  for (const std::string& entry : options.set_env) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without '=' sets that name to
    // an empty value.
    const std::size_t eq = entry.find('=');
    spawn.env.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  spawn.unset_env = options.unset_env;
  spawn.stdout_mode = StdioMode::Pipe;
  spawn.stderr_mode = StdioMode::Pipe;
  auto child = spawn_child(spawn);
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error().display();
    return;
  }
  pid_ = child->pid;
  out_fd_ = child->stdout_pipe.release();
  err_fd_ = child->stderr_pipe.release();
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Polls both pipes together, so a child that fills one while the other stays silent cannot stall.
// True can also mean that both streams closed before done() held.
template <class Done>
bool ChildProcess::pump(std::chrono::steady_clock::time_point deadline, Done done) {
  int* fds[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out_, &err_};
  while (!done()) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] >= 0) {
        p[n] = {*fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (n == 0) return true;  // both streams closed: nothing more will come
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than 1 ms left truncates to 0 and counts as time-out; a negative value passed to poll
    // would wait without limit.
    if (left.count() <= 0) return false;
    int ready = poll(p, n, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    for (nfds_t k = 0; k < n; ++k) {
      // A hang-up without data also goes on to read, whose 0 closes the stream and takes it out of
      // the next poll.
      if (p[k].revents == 0) continue;
      int i = which[k];
      char buf[4096];
      ssize_t got = read(*fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
  }
  return true;
}

bool ChildProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout, int count) {
  if (pid_ < 0) return false;
  auto seen = [&] {
    int n = 0;
    // Matches may overlap, as the search resumes one byte on: "aa" occurs twice in "aaa".
    for (std::size_t at = out_.find(text); at != std::string::npos && n < count; at = out_.find(text, at + 1)) ++n;
    return n >= count;
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pump(deadline, [&] { return seen() || out_fd_ < 0; });
  return seen();
}

void ChildProcess::send_signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

RunResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  RunResult result;
  if (pid_ < 0) return result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!pump(deadline, [] { return false; })) {
    result.timed_out = true;
    kill(pid_, SIGKILL);
  }
  int wstatus = 0;
  for (;;) {
    // WNOHANG keeps the deadline in force while the child lives; after SIGKILL a blocking wait is
    // enough.
    pid_t r = waitpid(pid_, &wstatus, result.timed_out ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Output closed but the program lives on: poll for its exit until the
    // deadline, then kill it.
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill(pid_, SIGKILL);
    } else {
      usleep(10'000);
    }
  }
  // The system may reuse a reaped id, so it must not be signalled again.
  pid_ = -1;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  // A child ended by SIGKILL (9) reports 137.
  if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  // Whatever the program wrote before it ended (bounded: a grandchild may
  // still hold the pipes).
  pump(std::chrono::steady_clock::now() + std::chrono::seconds(5), [] { return false; });
  result.out = out_;
  result.err = err_;
  return result;
}

RunResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  ChildProcess child(program, args, options);
  return child.wait(options.timeout);
}

}  // namespace dz::test
