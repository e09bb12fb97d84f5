/*
 * Checks the log from the text of one line up to bytes on a real descriptor. The format tests pass
 * a fixed time and compare whole lines; the filter tests parse a directive list and ask which
 * level and target get through. The output tests install a filter together with a descriptor, send
 * events and read back what arrived. That setting holds for the process, so they install before
 * they log, and those that replace a standard stream do it in a forked child, which reports back
 * through its exit status.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace dz::log {
namespace {

// The two texts differ so that a test can tell which one a field used: field() takes display(),
// debug_field() takes debug().
struct SampleError {
  std::string display() const { return "task not found"; }
  std::string debug() const { return "NotFound"; }
};

// The time is in microseconds since the epoch: 1'700'000'000 whole seconds give 22:13:20, and the
// remaining 123'456 become the fraction.
TEST(LogFormatTest, LineLayout) {
  std::string addr = "127.0.0.1:8790";
  EXPECT_EQ(format_line(1'700'000'000'123'456, Level::Info, "diverez service ready",
                        {field("address", addr), debug_field("version", "1.0.52")}),
            "2023-11-14T22:13:20.123456Z  INFO diverez service ready address=127.0.0.1:8790 "
            "version=\"1.0.52\"");
  // Six fractional digits even when they are zeros; no message, no fields.
  EXPECT_EQ(format_line(0, Level::Error, "", {}), "1970-01-01T00:00:00.000000Z ERROR");
}

// Four-letter names get a leading blank, so with the separator two blanks stand before INFO and
// the messages line up.
TEST(LogFormatTest, LevelsAreRightAlignedInFiveColumns) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
      {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(format_line(0, level, "m", {}), std::string("1970-01-01T00:00:00.000000Z ") + text + " m");
  }
}

// field() writes text as it is, while debug_field() puts it in quotes and escapes the quotes
// inside. Numbers look the same in both forms.
TEST(LogFormatTest, FieldForms) {
  std::string text = "say \"hi\"";
  SampleError err;
  std::int64_t ms = 2000;
  std::uint16_t port = 8790;
  EXPECT_EQ(format_line(0, Level::Warn, "m",
                        {field("a", text), debug_field("b", text), field("error", err),
                         debug_field("e", err), field("timeout_ms", ms), debug_field("port", port),
                         field("ok", true), field("skipped", -3), field("ratio", 0.5)}),
            "1970-01-01T00:00:00.000000Z  WARN m a=say \"hi\" b=\"say \\\"hi\\\"\" "
            "error=task not found e=NotFound timeout_ms=2000 port=8790 ok=true skipped=-3 ratio=0.5");
}

// A filter is a comma-separated list of target=level items. An event passes when its level is at
// least as severe as that of the longest target its own target starts with; without such a target
// it is dropped.
TEST(LogFilterTest, Grammar) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      // The default: the daemon's modules from INFO up, nothing else.
      {"diverez=info", Level::Info, "diverez", true},
      {"diverez=info", Level::Debug, "diverez", false},
      {"diverez=info", Level::Warn, "diverez::e2ee_api", true},
      {"diverez=info", Level::Warn, "tavrin_wsl_bridge_client", false},
      // WARN only: INFO is hidden, the default is not added back.
      {"diverez=warn", Level::Info, "diverez", false},
      {"diverez=warn", Level::Warn, "diverez", true},
      {"diverez=warn", Level::Error, "diverez::remote_relay", true},
      // Prefix match on the text, and the longest matching target wins.
      {"diverez::e2ee=debug", Level::Debug, "diverez::e2ee_api", true},
      {"diverez::e2ee=debug", Level::Error, "diverez", false},
      {"diverez=warn,diverez::event_api=trace", Level::Trace, "diverez::event_api", true},
      {"diverez=warn,diverez::event_api=trace", Level::Info, "diverez::e2ee_api", false},
      {"diverez::event_api=trace,diverez=warn", Level::Trace, "diverez::event_api", true},
      // Levels in any case, "off", and a later directive for the same target.
      {"diverez=WARN", Level::Warn, "diverez", true},
      {"diverez=off", Level::Error, "diverez", false},
      {"diverez=off,diverez::e2ee_api=info", Level::Info, "diverez::e2ee_api", true},
      {"diverez=error,diverez=trace", Level::Trace, "diverez", true},
      // Empty items are skipped; an empty filter lets nothing through.
      {",diverez=info,", Level::Info, "diverez", true},
      {"", Level::Error, "diverez", false},
      {"tavrin_wsl_bridge_client=warn", Level::Warn, "tavrin_wsl_bridge_client", true},
  };
  for (const Case& c : cases) {
    auto f = parse_filter(c.filter);
    ASSERT_TRUE(f.ok()) << c.filter;
    // For "diverez=warn,diverez::event_api=trace" both targets are prefixes of diverez::event_api.
    // The longer one decides, so TRACE passes there, while diverez::e2ee_api matches only the
    // first and loses INFO.
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << c.filter << " / " << c.target << " / " << static_cast<int>(c.level);
  }
}

// parse_filter reports the error, and filter_from_env_value turns that error, or an unset
// variable, into the single directive diverez=info.
TEST(LogFilterTest, InvalidFiltersFallBackToTheDefaultAsAWhole) {
  const char* invalid[] = {
      "diverez",                    // no level
      "info",                       // a bare level is not a directive
      "diverez=loud",               // unknown level
      "diverez=",                   // empty level
      "=info",                      // empty target
      "diverez=info,nonsense",      // one bad item spoils the whole filter
      "diverez = info",             // blanks are not part of the grammar
      "diverez[span]=info",         // span filters are not supported
      "div\xc3\xa9rez=info",        // non-ASCII target
      "diverez=info\xff",           // not UTF-8
  };
  for (const char* text : invalid) {
    EXPECT_FALSE(parse_filter(text).ok()) << text;
    Filter f = filter_from_env_value(std::string_view(text));
    // Must stop the test on failure, since the next lines index the first directive.
    ASSERT_EQ(f.directives().size(), 1u) << text;
    EXPECT_EQ(f.directives()[0].target, "diverez");
    EXPECT_EQ(f.directives()[0].level, Level::Info);
  }
  EXPECT_EQ(filter_from_env_value(std::nullopt).directives()[0].target, "diverez");
  // A valid value replaces the default entirely.
  Filter warn_only = filter_from_env_value(std::string_view("diverez=warn"));
  EXPECT_FALSE(warn_only.enabled(Level::Info, "diverez"));
  EXPECT_EQ(parse_filter("x=loud").error().debug(), "InvalidDirective(\"x=loud\")");
}

// Reads everything currently buffered in a non-blocking pipe.
std::string drain(int fd) {
  // Relies on O_NONBLOCK: on an empty pipe read then fails and ends the loop, where a blocking one
  // would wait for as long as the write end is open.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(LogOutputTest, WritesOnlyEventsThatPassTheFilter) {
  int fds[2];
  // This process both writes and reads the pipe, so neither side may block.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  install(*parse_filter("diverez=info"), fds[1]);

  std::string addr = "127.0.0.1:8790";
  info(kDaemon, "diverez service ready", {field("address", addr), debug_field("version", "1.0.52")});
  // WARN passes the level, yet the expected text has no line for this event: its target is not
  // covered by the filter.
  warn(kBridgeClient, "task bridge emitted non-protocol output on stdout");
  debug(kDaemon, "not shown");
  warn(kE2eeApi, "E2EE session closed", {field("code", "peer_busy")});
  std::string text = drain(fds[0]);

  // regex_match has to cover the whole text, so an extra, missing or reordered line fails. Only
  // the time is left open, and the line breaks in the raw string are part of the pattern.
  std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO diverez service ready address=127\.0\.0\.1:8790 version="1\.0\.52"
\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  WARN E2EE session closed code=peer_busy
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  // A second install replaces the first filter, for enabled() as well as for the events.
  install(*parse_filter("diverez=warn"), fds[1]);
  info(kDaemon, "hidden");
  EXPECT_FALSE(enabled(Level::Info, kDaemon));
  EXPECT_EQ(drain(fds[0]), "");
  close(fds[0]);
  close(fds[1]);
}

// Runs `child` in a forked process and returns its exit status.
template <class F>
int in_child(F child) {
  // Failed expectations in the child would not reach the parent's results, so the child reports
  // through its exit status, and _exit keeps it from running the rest of the test program.
  pid_t pid = fork();
  if (pid == 0) {
    child();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal stays apart from the small exit codes used here: SIGPIPE, 13, gives 141.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LogOutputTest, NoEscapeSequencesOnATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a buffer that a later call may overwrite, hence the copy.
  std::string slave_name = ptsname(master);

  int status = in_child([&] {
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0 || dup2(slave, 1) < 0) _exit(10);
    if (!isatty(1)) _exit(11);
    // The environment asks for colour as strongly as it can, so plain output is not just the
    // result of a cautious setting.
    unsetenv("NO_COLOR");
    setenv("TERM", "xterm-256color", 1);
    setenv("CLICOLOR_FORCE", "1", 1);
    install(*parse_filter("diverez=trace"), 1);
    for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      event(l, kDaemon, "coloured?", {field("error", "x")});
    }
  });
  EXPECT_EQ(status, 0);

  std::string text;
  // The child has already exited; its few short lines waited in the terminal's buffer. The timeout
  // ends the loop if no hang-up is reported.
  pollfd p{master, POLLIN, 0};
  char buf[4096];
  while (poll(&p, 1, 2000) > 0) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child's side is closed
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  // Shows that the output arrived at all; on an empty text the check for escapes would pass
  // without proving anything.
  EXPECT_NE(text.find("ERROR coloured? error=x"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(LogOutputTest, AFailedWriteIsReportedAndIgnored) {
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  int status = in_child([&] {
    // With the default action the first write would kill the child, and the status would be 141
    // instead of 0.
    signal(SIGPIPE, SIG_IGN);
    dup2(err_pipe[1], 2);
    int out[2];
    if (pipe(out) != 0) _exit(10);
    close(out[0]);  // nobody will ever read: every write fails with EPIPE
    install(*parse_filter("diverez=info"), out[1]);
    info(kDaemon, "first");
    info(kDaemon, "second");
  });
  // Without this the parent would hold a write end itself, and the loop below would never see end
  // of file.
  close(err_pipe[1]);
  std::string err;
  char buf[1024];
  ssize_t n;
  while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  close(err_pipe[0]);
  EXPECT_EQ(status, 0);
  // One report per event: the first failure neither stops the second attempt nor silences its
  // message.
  EXPECT_EQ(err,
            "failed to write a log event to standard output: Broken pipe\n"
            "failed to write a log event to standard output: Broken pipe\n");
}

}  // namespace
}  // namespace dz::log
