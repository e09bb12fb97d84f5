/*
 * Runs the bridge as a child process with pipes on its input and output, and exchanges JSON lines
 * with it. The constructor builds the temporary directories and fake agents, spawns the child and
 * starts a reader thread. That thread files lines and parsed replies under mu_, while callers
 * write requests and wait on cv_ for the reply with their id. Direct tmux calls bypass the bridge
 * but use the same server socket. Once the child is reaped, exited_ is set so that its pid is not
 * signalled again.
 */
#include "bridge_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bridge/subprocess.h"
#include "platform/spawn.h"

namespace dz::test {
namespace {

// The record is written under a temporary name and then renamed, so a test polling for
// launch-codex finds it absent or complete. Raw mode is set before READY appears, so input sent
// after READY reaches cat byte for byte.
const char* kCodex = R"(#!/bin/bash
printf '%s\0' "$PWD" "$@" "${TAVRIN_TEST_PROFILE-}" > "$HOME/launch-codex.tmp"
mv "$HOME/launch-codex.tmp" "$HOME/launch-codex"
stty raw -echo
printf '\033[?2004h'
printf 'READY\r\n'
exec cat > "$HOME/typed-codex"
)";

// An empty IFS and read -r keep leading blanks and backslashes in the echoed line.
const char* kClaude = R"(#!/bin/bash
echo "claude ready"
while IFS= read -r line; do echo "got:$line"; done
)";

const char* kKimi = R"(#!/bin/bash
for ((i = 1; i <= ${KIMI_LINES:-300}; i++)); do echo "line $i"; done
exec sleep 600
)";

// The sleep is a separate child of the shell, and wait keeps that shell alive as its parent.
const char* kQwen = R"(#!/bin/bash
sleep 600 &
wait
)";

// Follows tmux's own layout for its default socket: with uid 1000 this gives
// <tmpdir>/tmux-1000/default. It has to agree with the TMUX_TMPDIR given to the bridge, or the two
// would talk to different servers.
std::string socket_path(const std::filesystem::path& tmpdir) {
  return (tmpdir / ("tmux-" + std::to_string(::getuid())) / "default").string();
}

}  // namespace

BridgeHarness::BridgeHarness(const std::string& tmux_wrapper) {
  home_ = dir_.path() / "home";
  tmux_tmpdir_ = dir_.path() / "tmux";
  std::filesystem::path run = dir_.path() / "run";
  std::filesystem::create_directories(home_ / ".local" / "bin");
  // tmux makes this directory itself, but the harness may talk to the
  // server (tmux -S) before the bridge ever did.
  std::filesystem::create_directories(tmux_tmpdir_ / ("tmux-" + std::to_string(::getuid())));
  // create_directories leaves the modes to the umask, so the chmod calls below narrow them to the
  // owner. tmux refuses a socket directory that other users can access.
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ::chmod(tmux_tmpdir_.c_str(), 0700);
  ::chmod((tmux_tmpdir_ / ("tmux-" + std::to_string(::getuid()))).c_str(), 0700);
  write_file(home_ / ".local/bin/codex", kCodex, 0755);
  write_file(home_ / ".local/bin/claude", kClaude, 0755);
  write_file(home_ / ".local/bin/kimi", kKimi, 0755);
  write_file(home_ / ".local/bin/qwen", kQwen, 0755);
  // A login shell reads this; the codex fake reports what it exported.
  write_file(home_ / ".profile", "export TAVRIN_TEST_PROFILE=login\n", 0644);

  std::vector<std::pair<std::string, std::string>> extra_env;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (!tmux_wrapper.empty()) {
    std::filesystem::path wrap = dir_.path() / "wrap";
    std::filesystem::create_directories(wrap);
    write_file(wrap / "tmux", tmux_wrapper, 0755);
    std::string real;
    // Looks for the first executable tmux while path does not yet contain the wrapper, so the
    // wrapper cannot find itself. For "/a:/b" it tries /a/tmux with at = 0 and end = 2, then
    // /b/tmux with at = 3 and end = 5; at = 6 then ends the loop.
    for (std::size_t at = 0; at <= path.size() && real.empty();) {
      std::size_t end = std::min(path.find(':', at), path.size());
      std::filesystem::path candidate = std::filesystem::path(path.substr(at, end - at)) / "tmux";
      if (::access(candidate.c_str(), X_OK) == 0) real = candidate.string();
      at = end + 1;
    }
    extra_env.emplace_back("REAL_TMUX", real);
    path = wrap.string() + ":" + path;
  }
  ProcessOptions options;
  options.program = (bin_dir() / "tavrin-wsl-bridge").string();
  options.args = {"serve-stdio"};
  options.env = {{"HOME", home_.string()},
                 {"TMUX_TMPDIR", tmux_tmpdir_.string()},
                 {"XDG_RUNTIME_DIR", run.string()},
                 {"PATH", path}};
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  // The bridge must not think it runs inside a tmux of ours, nor read our
  // data directory.
  options.unset_env = {"TMUX", "TMUX_PANE", "XDG_DATA_HOME", "REAL_TMUX"};
  options.stdin_mode = StdioMode::Pipe;
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Inherit;
  auto child = spawn_child(options);
  // A throw here skips the destructor, so it must come before the reader thread starts.
  if (!child) throw std::runtime_error(child.error().display());
  pid_ = child->pid;
  // release() hands the descriptors over; from here on this class has to close them.
  to_bridge_ = child->stdin_pipe.release();
  from_bridge_ = child->stdout_pipe.release();
  // Started last, because the thread uses from_bridge_ as well as members declared after reader_.
  reader_ = std::thread([this] { read_loop(); });
}

BridgeHarness::~BridgeHarness() {
  if (!exited_) {
    // A clean exit also means no sanitizer report in the bridge.
    int status = close_and_wait(std::chrono::seconds(20));
    if (status != 0) record_failure("the bridge exited with status " + std::to_string(status));
  }
  // Still true only if the wait above timed out. The child must be dead before the join below,
  // since the reader stops only when its read ends.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, as the reader uses this descriptor until it returns.
  if (from_bridge_ >= 0) ::close(from_bridge_);
  for (int fd : client_inputs_) ::close(fd);
  (void)tmux({"kill-server"});
}

void BridgeHarness::read_loop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(from_bridge_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of input and read errors other than EINTR both end the loop.
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buf.substr(start, nl - start);
      auto r = wsl_bridge::read_bridge_response(line);
      std::lock_guard lock(mu_);
      // Kept even when parsing failed, so tests can detect output that is no reply.
      lines_.push_back(line);
      // A second reply with the same id replaces one not yet collected.
      if (r) replies_[r->id] = std::move(*r);
      cv_.notify_all();
    }
    // Keeps only the unfinished tail: after "a\nbc" the line "a" is filed and "bc" waits for the
    // next read.
    buf.erase(0, start);
  }
  std::lock_guard lock(mu_);
  if (!buf.empty()) lines_.push_back(buf);  // an unterminated last line
  cv_.notify_all();
}

std::string BridgeHarness::send(const wsl_bridge::BridgeCommand& command) {
  wsl_bridge::BridgeRequest req = wsl_bridge::new_bridge_request(command);
  std::string line;
  wsl_bridge::write_bridge_request_json(req, line);
  send_raw(line + "\n");
  return req.id;
}

// A pipe may accept only part of the bytes, so the loop resumes at done until everything is
// written or an error is recorded.
void BridgeHarness::send_raw(const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(to_bridge_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      record_failure(std::string("write to bridge: ") + std::strerror(errno));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::optional<wsl_bridge::BridgeResponse> BridgeHarness::reply(const std::string& id,
                                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is checked before sleeping, so a reply that arrived before this call is found at
  // once.
  if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) > 0; })) return std::nullopt;
  auto r = std::move(replies_[id]);
  // Each reply can be collected once; asking again for the same id waits out the timeout.
  replies_.erase(id);
  return r;
}

wsl_bridge::BridgeResponse BridgeHarness::call(const wsl_bridge::BridgeCommand& command,
                                               std::chrono::milliseconds timeout) {
  std::string id = send(command);
  auto r = reply(id, timeout);
  if (!r) {
    record_failure("no reply to " + std::string(wsl_bridge::command_name(command)));
    return wsl_bridge::BridgeResponse{};
  }
  return std::move(*r);
}

std::string BridgeHarness::call_error(const wsl_bridge::BridgeCommand& command) {
  wsl_bridge::BridgeResponse r = call(command);
  if (r.ok) return "";
  return r.error ? r.error->code : "<no error record>";
}

std::vector<std::string> BridgeHarness::output_lines() {
  // The reader may still be appending, so the copy is made under the lock.
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<std::string> BridgeHarness::tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"tmux", "-S", socket_path(tmux_tmpdir_)};
  argv.insert(argv.end(), args.begin(), args.end());
  bridge::ProcessOptions po;
  po.timeout = std::chrono::seconds(5);
  auto out = bridge::run_process(argv, po);
  // A command that could not be run and one that exited non-zero look the same to the caller.
  if (!out || out->exit_code != 0) return std::nullopt;
  return out->out;
}

pid_t BridgeHarness::attach_client(const std::string& session) {
  // A terminal client as a user's would be, with nothing of our environment
  // but the terminal type and the search path.
  std::string command = "tmux -S " + socket_path(tmux_tmpdir_) + " attach-session -t =" + session;
  std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ProcessOptions options;
  options.program = "env";
  options.args = {"-i", "TERM=xterm-256color", path, "script", "-qfec", command, "/dev/null"};
  options.stdin_mode = StdioMode::Pipe;
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Inherit;
  auto child = spawn_child(options);
  if (!child) return -1;
  client_inputs_.push_back(child->stdin_pipe.release());
  return child->pid;
}

bool BridgeHarness::reap(pid_t pid, std::chrono::milliseconds timeout) {
  // -1 (a client that never started) would make kill() signal every
  // process this user may signal.
  if (pid <= 0) return false;
  // waitpid gives 0 while the client runs and its pid once it has ended, which also reaps it. The
  // pid must be a child not reaped before.
  bool ended = eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, timeout);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return ended;
}

bool BridgeHarness::eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so pred runs at least once even with a zero timeout. A slow pred
    // is not interrupted and can overrun the limit.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string BridgeHarness::home_file(const std::string& name) const { return read_file(home_ / name); }

int BridgeHarness::close_and_wait(std::chrono::milliseconds timeout) {
  if (to_bridge_ >= 0) {
    ::close(to_bridge_);
    // Marks the descriptor as closed, so a later call does not close a number that may since have
    // been reused.
    to_bridge_ = -1;
  }
  return wait_for_exit(timeout);
}

int BridgeHarness::terminate_and_wait(std::chrono::milliseconds timeout) {
  // Only a bridge that started and is not reaped yet: kill(-1) would reach
  // every process this user may signal, and a reaped pid may be another's.
  if (pid_ > 0 && !exited_) ::kill(pid_, SIGTERM);
  const int status = wait_for_exit(timeout);
  // Closed only after the wait; closing it earlier would let end of input, rather than SIGTERM,
  // cause the exit.
  if (to_bridge_ >= 0) {
    ::close(to_bridge_);
    to_bridge_ = -1;
  }
  return status;
}

int BridgeHarness::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    // On timeout exited_ stays false, which leaves the child for the destructor to kill and reap.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exited_ = true;
  // Death by signal is reported as a shell does: SIGKILL, signal 9, gives 137, so it cannot pass
  // for a clean 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t BridgeHarness::tmux_server_pid() {
  auto out = tmux({"display-message", "-p", "#{pid}"});
  if (!out) return 0;
  // strtol stops at the newline that tmux prints after the number.
  return static_cast<pid_t>(std::strtol(out->c_str(), nullptr, 10));
}

std::string BridgeHarness::describe(const wsl_bridge::BridgeResponse& r) {
  std::string line;
  wsl_bridge::write_bridge_response_json(r, line);
  return line;
}

// ADD_FAILURE marks the test failed but does not stop it, so callers still have to return a usable
// value.
void BridgeHarness::record_failure(const std::string& what) { ADD_FAILURE() << what; }

}  // namespace dz::test
