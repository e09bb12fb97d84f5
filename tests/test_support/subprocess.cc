#include "test_support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

extern char** environ;

namespace dz::test {
namespace {

std::vector<std::string> build_env(const RunOptions& options) {
  std::vector<std::string> env;
  auto removed = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& u : options.unset_env) {
      if (name == u) return true;
    }
    for (const std::string& s : options.set_env) {
      if (name == std::string_view(s).substr(0, s.find('='))) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!removed(*e)) env.emplace_back(*e);
  }
  for (const std::string& s : options.set_env) env.push_back(s);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_s;
  argv_s.push_back(program.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = build_env(options);
  std::vector<char*> argv = c_strings(argv_s);
  std::vector<char*> envp = c_strings(env_s);

  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    pid_ = -1;
    close(out_pipe[0]);
    close(err_pipe[0]);
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return;
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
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
    if (left.count() <= 0) return false;
    int ready = poll(p, n, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    for (nfds_t k = 0; k < n; ++k) {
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
  pid_ = -1;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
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
