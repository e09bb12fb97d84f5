#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "test_support/run_task.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

using namespace std::chrono_literals;

// Runs one coroutine to its end on a small runtime; assertions are made
// outside, on what it returns.
template <class T>
T run(std::function<Task<T>()> body) {
  Runtime rt(2);
  std::optional<T> out;
  rt.block_on([&]() -> Task<void> { out.emplace(co_await body()); }());
  return std::move(*out);
}

ProcessOptions piped(std::string program, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.stdin_mode = StdioMode::Pipe;
  o.stdout_mode = StdioMode::Pipe;
  return o;
}

// Every line of the child's standard output, until end of input.
Task<std::vector<std::string>> read_all_lines(PipeReader& out) {
  std::vector<std::string> lines;
  for (;;) {
    LineRead r = co_await out.read_line(1 << 20);
    if (r.status != LineRead::Status::Line) break;
    lines.push_back(std::move(r.text));
  }
  co_return lines;
}

// Runs a child with stdout piped (stdin on /dev/null) and collects its lines.
std::vector<std::string> output_lines(ProcessOptions options) {
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Pipe;
  return run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    Executor ex = co_await current_executor();
    auto child = ChildProcess::spawn(ex, options);
    if (!child) {
      ADD_FAILURE() << child.error().display();
      co_return std::vector<std::string>{};
    }
    PipeReader out = *child->take_stdout();
    auto lines = co_await read_all_lines(out);
    co_await child->wait_for(10s);
    co_return lines;
  });
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), none when the
// process is gone (reaped).
std::optional<char> process_state(int pid) {
  // Read with plain read(2): a process reaped between the open and the read
  // makes the read fail with ESRCH, which a stream turns into an exception.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string stat(buf, static_cast<std::size_t>(n));
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// Polls (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) { return test::eventually_blocking(done, 10s, 5ms); }

TEST(ProcessTest, PipesCarryLinesBothWays) {
  auto lines = run<std::vector<std::string>>([]() -> Task<std::vector<std::string>> {
    Executor ex = co_await current_executor();
    auto child = ChildProcess::spawn(ex, piped("cat", {}));
    if (!child) co_return std::vector<std::string>{child.error().display()};
    PipeWriter in = *child->take_stdin();
    PipeReader out = *child->take_stdout();
    std::vector<std::string> got;
    co_await in.write_line("one");
    got.push_back((co_await out.read_line(100)).text);
    // A carriage return is data to this layer; line protocols strip it.
    co_await in.write_all("two\r\nthree\nunterminated");
    in.close();
    for (std::string& l : co_await read_all_lines(out)) got.push_back(std::move(l));
    co_return got;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\r", "three", "unterminated"}));
}

TEST(ProcessTest, LineLimitCountsBytesBeforeTheLineFeed) {
  struct Case {
    const char* script;  // writes one line to stdout
    LineRead::Status want;
  };
  const Case cases[] = {
      // exactly the limit (8 bytes) before the line feed
      {"printf 'abcdefgh\\n'", LineRead::Status::Line},
      // one byte more
      {"printf 'abcdefghi\\n'", LineRead::Status::TooLong},
      // a carriage return counts towards the limit
      {"printf 'abcdefgh\\r\\n'", LineRead::Status::TooLong},
      // the unterminated last line is held to the same limit
      {"printf 'abcdefgh'", LineRead::Status::Line},
      {"printf 'abcdefghi'", LineRead::Status::TooLong},
  };
  for (const Case& c : cases) {
    std::string script = c.script;
    LineRead r = run<LineRead>([script]() -> Task<LineRead> {
      Executor ex = co_await current_executor();
      auto child = ChildProcess::spawn(ex, piped("sh", {"-c", script}));
      if (!child) co_return LineRead{LineRead::Status::Failed, child.error().display()};
      PipeReader out = *child->take_stdout();
      co_return co_await out.read_line(8);
    });
    EXPECT_EQ(r.status, c.want) << c.script;
  }
}

TEST(ProcessTest, ChildSeesOnlyTheStandardDescriptors) {
  // A descriptor the daemon holds without close-on-exec (as Asio's sockets
  // are) must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 117), 117);
  ProcessOptions o;
  o.program = "ls";
  o.args = {"/proc/self/fd"};
  auto fds = output_lines(o);
  ::close(117);
  ::close(leaky);
  // ls lists its own descriptors, including the one it reads the directory with.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(ProcessTest, ChildStartsWithDefaultSignalsInItsOwnGroup) {
  // The daemon ignores SIGPIPE (the layer sets it up at the first spawn);
  // the child must not inherit that, nor a blocked mask.
  ProcessOptions status;
  status.program = "grep";
  status.args = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"};
  auto masks = output_lines(status);
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks[0], "SigBlk:\t0000000000000000");
  // Only the classic signals 1 to 31 are checked: glibc's posix_spawn sets
  // its two internal real-time signals to ignored in every child, and a
  // program linked with glibc takes them over again anyway.
  ASSERT_EQ(masks[1].substr(0, 8), "SigIgn:\t");
  EXPECT_EQ(std::stoull(masks[1].substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << masks[1];
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);

  // Field 5 of /proc/self/stat is the process group; field 1 the pid.
  ProcessOptions group;
  group.program = "cut";
  group.args = {"-d", " ", "-f", "1,5", "/proc/self/stat"};
  auto line = output_lines(group);
  ASSERT_EQ(line.size(), 1u);
  std::string pid = line[0].substr(0, line[0].find(' '));
  EXPECT_EQ(line[0], pid + " " + pid);
}

TEST(ProcessTest, EnvironmentAdditionsRemovalsAndWorkingDirectory) {
  test::ScopedTempDir dir;
  ::setenv("DZ_PROCESS_GONE", "inherited", 1);
  ::setenv("DZ_PROCESS_KEPT", "inherited", 1);
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "printf '%s|%s|%s|%s|%s\\n' \"$DZ_PROCESS_A\" \"$HOME\" \"$(pwd)\" \"${DZ_PROCESS_GONE-unset}\" "
                  "\"$DZ_PROCESS_KEPT\""};
  o.env = {{"DZ_PROCESS_A", "a b;c"}, {"HOME", "/nonexistent-home"}};
  o.unset_env = {"DZ_PROCESS_GONE"};
  o.working_directory = dir.path().string();
  const auto lines = output_lines(o);
  ::unsetenv("DZ_PROCESS_GONE");
  ::unsetenv("DZ_PROCESS_KEPT");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"a b;c|/nonexistent-home|" + dir.path().string() + "|unset|inherited"}));
}

TEST(ProcessTest, SpawnRefusalsAreValues) {
  struct Case {
    ProcessOptions options;
    ProcessError::Kind kind;
    int os_error;
    const char* why;
  };
  std::vector<Case> cases;
  cases.push_back({{.program = "dz-no-such-program"}, ProcessError::Kind::Spawn, ENOENT, "unknown program"});
  cases.push_back({{.program = "true", .working_directory = "/nonexistent/dir"},
                   ProcessError::Kind::Spawn,
                   ENOENT,
                   "missing working directory"});
  cases.push_back({{.program = ""}, ProcessError::Kind::InvalidArgument, 0, "empty program"});
  cases.push_back(
      {{.program = "echo", .args = {std::string("a\0b", 3)}}, ProcessError::Kind::InvalidArgument, 0, "NUL"});
  cases.push_back({{.program = "true", .env = {{"A=B", "c"}}}, ProcessError::Kind::InvalidArgument, 0, "bad name"});
  cases.push_back(
      {{.program = "true", .unset_env = {"A=B"}}, ProcessError::Kind::InvalidArgument, 0, "bad name to remove"});
  Runtime rt(1);
  for (Case& c : cases) {
    auto child = ChildProcess::spawn(rt.executor(), c.options);
    ASSERT_FALSE(child.ok()) << c.why;
    EXPECT_EQ(child.error().kind, c.kind) << c.why;
    EXPECT_EQ(child.error().os_error, c.os_error) << c.why;
  }
  auto missing = ChildProcess::spawn(rt.executor(), {.program = "dz-no-such-program"});
  EXPECT_EQ(missing.error().display(), "could not start dz-no-such-program: No such file or directory");
}

TEST(ProcessTest, DroppingKillsTheGroupAndReaps) {
  int child_pid = 0;
  int grandchild_pid = 0;
  run<bool>([&]() -> Task<bool> {
    Executor ex = co_await current_executor();
    auto child = ChildProcess::spawn(ex, piped("sh", {"-c", "sleep 60 & echo $!; wait"}));
    if (!child) co_return false;
    child_pid = child->pid();
    PipeReader out = *child->take_stdout();
    grandchild_pid = std::stoi((co_await out.read_line(100)).text);
    co_return true;  // the handle is dropped here, still running
  });
  ASSERT_GT(child_pid, 0);
  ASSERT_GT(grandchild_pid, 0);
  // Our child disappears entirely (reaped, no zombie); the grandchild is
  // killed with the group (it may linger as a zombie of whoever adopts it).
  EXPECT_TRUE(eventually([&] { return !process_state(child_pid); }));
  EXPECT_TRUE(eventually([&] {
    auto s = process_state(grandchild_pid);
    return !s || *s == 'Z';
  }));
}

TEST(ProcessTest, DetachedChildOutlivesItsHandleAndIsReaped) {
  test::ScopedTempDir dir;
  std::string marker = (dir.path() / "ran").string();
  int pid = run<int>([&]() -> Task<int> {
    ProcessOptions o{.program = "sh", .args = {"-c", "sleep 0.3; touch \"$0\"", marker}};
    Executor ex = co_await current_executor();
    auto child = ChildProcess::spawn(ex, o);
    if (!child) co_return 0;
    child->detach();
    co_return child->pid();
  });
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_TRUE(eventually([&] { return !process_state(pid); }));
}

TEST(ProcessTest, WaitForReportsExitSignalAndTimeout) {
  struct Outcome {
    std::optional<ExitStatus> exited, still_running, killed;
  };
  Outcome o = run<Outcome>([]() -> Task<Outcome> {
    Outcome out;
    Executor ex = co_await current_executor();
    auto quick = ChildProcess::spawn(ex, {.program = "sh", .args = {"-c", "exit 3"}});
    auto slow = ChildProcess::spawn(ex, {.program = "sleep", .args = {"60"}});
    if (!quick || !slow) co_return out;
    out.exited = co_await quick->wait_for(10s);
    out.still_running = co_await slow->wait_for(20ms);
    slow->kill();
    out.killed = co_await slow->wait_for(10s);
    co_return out;
  });
  EXPECT_EQ(o.exited, (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(o.still_running, std::nullopt);
  EXPECT_EQ(o.killed, (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_EQ(o.killed->display(), "signal 9");
}

TEST(ProcessTest, WritingToAnExitedChildIsAnErrorNotASignal) {
  auto result = run<std::string>([]() -> Task<std::string> {
    Executor ex = co_await current_executor();
    auto child = ChildProcess::spawn(ex, piped("true", {}));
    if (!child) co_return "spawn failed";
    PipeWriter in = *child->take_stdin();
    co_await child->wait_for(10s);
    auto w = co_await in.write_line("nobody reads this");
    co_return w.ok() ? "written" : w.error().display();
  });
  EXPECT_EQ(result, "pipe I/O failed: Broken pipe");
}

}  // namespace
}  // namespace dz
