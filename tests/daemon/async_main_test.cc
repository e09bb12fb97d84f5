#include "daemon/async_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace dz {
namespace {

// Runs finish_process with its report going into a pipe.
std::pair<int, std::string> finish(const ProcessOutcome& outcome) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int status = finish_process(outcome, fds[1]);
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return {status, text};
}

TEST(ExitPathTest, SuccessIsStatusZeroAndSilent) {
  EXPECT_EQ(finish(ProcessOutcome{}), (std::pair<int, std::string>{0, ""}));
}

TEST(ExitPathTest, ErrorsPrintTheirDebugForm) {
  struct Case {
    AnyError error;
    const char* line;
  };
  const Case cases[] = {
      // A plain failure text is quoted.
      {AnyError::message("E2EE self-test failed"), "Error: \"E2EE self-test failed\"\n"},
      // Quotes and control characters inside it are escaped, keeping one line.
      {AnyError::message("bad \"x\"\nnext"), "Error: \"bad \\\"x\\\"\\nnext\"\n"},
      // A component error prints its own debug form, not its display text.
      {AnyError("TLS cryptography provider could not be initialized", "TlsCryptoProvider"),
       "Error: TlsCryptoProvider\n"},
  };
  for (const Case& c : cases) {
    ProcessOutcome o;
    o.result = fail(c.error);
    EXPECT_EQ(finish(o), (std::pair<int, std::string>{1, c.line}));
  }
}

TEST(ExitPathTest, ParserStatusWinsAndPrintsNothingMore) {
  ProcessOutcome o;
  o.parser_status = 2;
  EXPECT_EQ(finish(o), (std::pair<int, std::string>{2, ""}));
  o.parser_status = 0;
  EXPECT_EQ(finish(o), (std::pair<int, std::string>{0, ""}));
}

}  // namespace
}  // namespace dz
