/*
 * Drives the app-server client against a fake `codex` child process, found through a temporary
 * HOME. A test writes the replies of the fake into files, then connects with ensure() and calls
 * with request(); afterwards it reads back how many children ran, their process ids and the lines
 * they received. The connection, distribution and thread cache live in a CodexHistoryState that
 * each test owns, and all coroutines run on the fixture's io_context. Together the tests settle
 * when a call is retried on a new child, when it is not, and when a child is killed.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "history/app_server_connection.h"
#include "history/codex_history_service.h"
#include "history/history_fixture.h"
#include "test_support/run_task.h"
#include "test_support/test_support.h"

namespace dz::history {

// Lets GoogleTest print an error readably when a comparison fails. It must stay in the namespace
// of AppServerError and outside the unnamed one, or argument-dependent lookup would not find it.
void PrintTo(const AppServerError& e, std::ostream* os) { *os << e.debug(); }

namespace {

namespace fs = std::filesystem;
using Kind = AppServerError::Kind;
using testing::parse_json;
using testing::to_json;

// A home directory whose login shell finds the fake `codex` first on PATH.
class AppServerTest : public ::testing::Test {
 protected:
  // HOME is copied before it is overwritten, because setenv may invalidate the pointer that getenv
  // returned.
  void SetUp() override {
    fs::create_directories(home_.path() / ".local/bin");
    // A relative link target would be resolved from the link's own directory, so the path is made
    // absolute first.
    fs::create_symlink(fs::absolute(dz::test::bin_dir() / "fake_codex"), home_.path() / ".local/bin/codex");
    fs::create_directories(fake_dir());
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // An unset HOME is not the same as an empty one, so it is removed again rather than set to "".
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  fs::path fake_dir() const { return home_.path() / "fake"; }

  /// What run `run` (0: every run) prints for `method`.
  void script(int run, const std::string& method, const std::string& lines) {
    // Replies for one run go into a subdirectory named after its number, and those for every run
    // directly into fake_dir(). Where both exist, the one for the run is used: the retry test
    // relies on that to make only its first child fail.
    fs::path dir = run == 0 ? fake_dir() : fake_dir() / std::to_string(run);
    fs::create_directories(dir);
    std::string name = method;
    // A slash would name a subdirectory, so "thread/list" becomes the file thread_list.
    for (char& c : name) c = c == '/' ? '_' : c;
    dz::test::write_file(dir / name, lines);
  }
  // Counts the children started since the last reset; text without a number reads as 0.
  int runs() const { return std::atoi(dz::test::read_file(fake_dir() / "runs").c_str()); }
  int pid_of_run(int run) const {
    return std::atoi(dz::test::read_file(fake_dir() / ("pid-" + std::to_string(run))).c_str());
  }
  // The lines that child number `run` read from the client, in order of arrival.
  std::vector<std::string> received(int run) const {
    std::vector<std::string> lines;
    std::istringstream in(dz::test::read_file(fake_dir() / ("received-" + std::to_string(run) + ".log")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  /// Starts afresh: no runs, no fixtures.
  void reset_fake() {
    fs::remove_all(fake_dir());
    fs::create_directories(fake_dir());
  }

  template <class T>
  T run(Task<T> task) {
    // Runs one task to its result on the shared io_context, with a limit of 60 seconds. Call
    // timeouts that a test expects to expire must be well below that.
    return dz::test::run_task(ioc_, std::move(task), std::chrono::seconds(60));
  }
  Result<void, AppServerError> ensure(CodexHistoryState& state, std::string distribution = "") {
    return run(ensure_app_server(state, std::move(distribution)));
  }
  Result<json::Value, AppServerError> request(CodexHistoryState& state, std::string method,
                                              json::Value params = json::Value::object({})) {
    // Always names the distribution already stored in the state, so a request made this way does
    // not ask for a switch.
    return run(app_server_request(state, state.distribution, std::move(method), std::move(params)));
  }
  /// Whether process `pid` has exited (a zombie counts), waiting a while.
  bool exited(int pid) {
    return run(dz::test::eventually([pid] {
      const std::string stat = dz::test::read_file("/proc/" + std::to_string(pid) + "/stat");
      // The stat line reads "pid (name) state ...". The name may itself contain brackets, so the
      // state is looked for after the last one. No bracket at all means that there was no stat
      // line to read.
      const std::size_t paren = stat.rfind(')');
      return paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0;
    }));
  }
  /// Whether process `pid` is gone (killed and reaped), waiting a while.
  bool gone(int pid) {
    // Signal 0 only tests whether the process exists. A zombie still exists, so ESRCH comes only
    // after the child has been reaped; another error, such as missing permission, does not count
    // as gone.
    return run(dz::test::eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  }

  dz::test::ScopedTempDir home_;
  // Empty when HOME was not set before the test.
  std::optional<std::string> old_home_;
  // Declared last and so destroyed first, while the temporary home still exists. The states are
  // locals of the test bodies and are gone before it.
  boost::asio::io_context ioc_;
};

TEST(AppServerCommand, DistributionsAndTheLoginScript) {
  const std::string script = R"(export PATH="$HOME/.local/bin:$PATH"; exec codex app-server)";
  // A check on the expected text itself, which is passed to bash as one argument. Its exec
  // replaces the shell with codex, so no shell stays in between.
  EXPECT_EQ(script.size(), 59u);
  EXPECT_EQ(*app_server_command(""), (AppServerCommand{"wsl.exe", {"--exec", "bash", "-lc", script}}));
  EXPECT_EQ(*app_server_command("Ubuntu-22.04"),
            (AppServerCommand{"wsl.exe", {"-d", "Ubuntu-22.04", "--exec", "bash", "-lc", script}}));
  for (std::string ok : {std::string("a"), std::string("Debian_1.2-x"), std::string(80, 'd')}) {
    EXPECT_TRUE(validate_wsl_distribution(ok)) << ok;
  }
  // The limit is 80 bytes. A name with a leading '-' would look like another option in the
  // argument list.
  for (std::string bad : {std::string(81, 'd'), std::string("-d"), std::string(".x"), std::string("a b"),
                          std::string("a/b"), std::string("发行版")}) {
    auto r = app_server_command(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::InvalidDistribution);
  }
}

TEST(AppServerMessages, ParamsInByteOrder) {
  // Members are written in byte order of their names, so "sortDirection" precedes "sortKey" and
  // "sortKey" precedes "sourceKinds", whatever order the code adds them in.
  EXPECT_EQ(
      to_json(initialize_params()),
      R"({"capabilities":{"experimentalApi":false},"clientInfo":{"name":"tavrin_client","title":"Tavrin","version":"1.0.52"}})");
  EXPECT_EQ(to_json(thread_list_params(30)),
            R"({"archived":false,"limit":30,"sortDirection":"desc","sortKey":"updated_at"})");
  EXPECT_EQ(
      to_json(task_thread_list_params("/home/u/p")),
      R"({"archived":false,"cwd":"/home/u/p","limit":16,"sortDirection":"desc","sortKey":"updated_at","sourceKinds":["cli","appServer"]})");
  EXPECT_EQ(to_json(thread_read_params("t-1", true)), R"({"includeTurns":true,"threadId":"t-1"})");
}

TEST_F(AppServerTest, InitializesThenAnswersRequestsInOrder) {
  // The fake puts the id of the request it is answering in place of @ID@; a reply with a fixed id
  // would reach its caller only by luck.
  script(0, "thread/list", R"({"id":@ID@,"result":{"data":[],"nextCursor":null}})");
  CodexHistoryState state;
  ASSERT_TRUE(ensure(state));
  auto listed = request(state, "thread/list", thread_list_params(30));
  ASSERT_TRUE(listed) << listed.error().debug();
  EXPECT_EQ(to_json(*listed), R"({"data":[],"nextCursor":null})");
  // The handshake uses id 1, "initialized" is a notification without an id, and the first real
  // request therefore gets id 2.
  EXPECT_EQ(
      received(1),
      (std::vector<std::string>{
          R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":false},"clientInfo":{"name":"tavrin_client","title":"Tavrin","version":"1.0.52"}}})",
          R"({"method":"initialized","params":{}})",
          R"({"id":2,"method":"thread/list","params":{"archived":false,"limit":30,"sortDirection":"desc","sortKey":"updated_at"}})",
      }));
  // The same distribution again: no I/O, no new child.
  ASSERT_TRUE(ensure(state));
  EXPECT_EQ(runs(), 1);
  // The pid has to be read now, since the next line drops the connection.
  const int pid = app_server_pid(*state.connection);
  state = CodexHistoryState{};  // the last handle goes: the child is killed
  EXPECT_TRUE(gone(pid));
}

TEST_F(AppServerTest, RejectionsAreReducedAndNeverRetried) {
  struct Row {
    std::string reply;
    std::string text;
  } rows[] = {
      {R"({"id":@ID@,"error":{"code":-1,"message":"  not\t\t logged   in \n"}})", "not logged in"},
      {R"({"id":@ID@,"error":null,"result":{}})", "Codex app-server 拒绝了历史请求。"},
      {R"({"id":@ID@,"error":{"message":" \t "}})", "Codex app-server 拒绝了历史请求。"},
      {R"({"id":@ID@,"error":"plain"})", "Codex app-server 拒绝了历史请求。"},
      {R"({"id":@ID@,"error":{"message":")" + std::string(600, 'm') + R"("}})", std::string(500, 'm')},
  };
  CodexHistoryState state;
  ASSERT_TRUE(ensure(state));
  for (const Row& r : rows) {
    // The reply file is replaced while the child keeps running. All five rows are served by the
    // first child, which looks the file up again for each request.
    script(0, "thread/read", r.reply);
    auto got = request(state, "thread/read");
    ASSERT_FALSE(got) << r.reply;
    // Blanks in the message are collapsed and the text is cut at 500 characters. A message that is
    // blank or missing gives the fixed sentence, and so does an error member that is null, even
    // with a result beside it.
    EXPECT_EQ(got.error(), AppServerError::rejected(r.text));
  }
  // A rejection is an answer, so the connection counts as sound and the child is kept.
  EXPECT_EQ(runs(), 1);
}

// Each way a call can fail on a sound-looking connection, with the first
// child only: the request is sent again once on a fresh child.
TEST_F(AppServerTest, ReconnectsOnceAndRetries) {
  struct Row {
    std::string first_answer;
    std::string_view why;
  } rows[] = {
      {R"({"id":@ID@})", "neither error nor result"},
      {"not json", "a line that is not JSON ends the reader"},
      {"", "silence until the call deadline"},
      {"@EXIT@", "the child exits"},
      {"\n", "a blank line"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.why));
    reset_fake();
    // Only the first child gives the bad answer; the reply for every run below serves the second.
    script(1, "thread/list", r.first_answer);
    script(0, "thread/list", R"({"id":@ID@,"result":"second"})");
    CodexHistoryState state;
    // Short enough for the silent row to reach its deadline quickly, and far below the limit of
    // run().
    state.options.call_timeout = std::chrono::seconds(3);
    ASSERT_TRUE(ensure(state));
    auto got = request(state, "thread/list");
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(to_json(*got), R"("second")");
    EXPECT_EQ(runs(), 2);
    ASSERT_FALSE(received(2).empty());
    EXPECT_EQ(received(2)[0].substr(0, 9), R"({"id":1,")");  // ids start again at 1
    // The last line the second child saw is the repeated request, numbered 2 after its own
    // handshake.
    EXPECT_EQ(received(2).back().substr(0, 9), R"({"id":2,")");
  }
}

TEST_F(AppServerTest, NoSecondRetry) {
  // Set for every run, so the child started for the retry exits as well, and that second failure
  // is what the caller gets.
  script(0, "thread/list", "@EXIT@");
  CodexHistoryState state;
  ASSERT_TRUE(ensure(state));
  auto got = request(state, "thread/list");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Closed);
  EXPECT_EQ(runs(), 2);

  CodexHistoryState none;
  auto without = request(none, "thread/list");  // no connection: no connect attempt either
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().kind, Kind::Closed);
  EXPECT_EQ(runs(), 2);
}

TEST_F(AppServerTest, IgnoresLinesThatAnswerNoWaitingCall) {
  // The string "@ID@" carries the right number in the wrong type and must not match. All these
  // lines are valid JSON, so unlike "not json" they are skipped and the reader goes on until the
  // real answer arrives.
  script(
      0, "thread/read",
      "{\"id\":999,\"result\":1}\n{\"id\":-1,\"result\":2}\n{\"id\":1.5,\"result\":3}\n{\"id\":\"@ID@\",\"result\":4}\n"
      "{\"method\":\"thread/started\",\"params\":{}}\n[1,2]\n7\n{\"id\":@ID@,\"result\":\"mine\"}\n");
  CodexHistoryState state;
  ASSERT_TRUE(ensure(state));
  auto got = request(state, "thread/read");
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(to_json(*got), R"("mine")");
  EXPECT_EQ(runs(), 1);
}

TEST_F(AppServerTest, FailedInitializeClosesTheChild) {
  script(1, "initialize", "");  // never answers
  script(2, "initialize", R"({"id":@ID@,"error":{"message":"unsupported client"}})");
  CodexHistoryState state;
  state.options.call_timeout = std::chrono::seconds(2);
  // A leftover entry, to show that moving to another distribution empties the cache even when the
  // connection then fails.
  state.thread_cache["old"] = AgentHistoryItem{.id = "old"};
  auto silent = ensure(state, "Debian");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, Kind::Timeout);
  EXPECT_FALSE(state.connection);
  EXPECT_EQ(state.distribution, "Debian");  // set even though connecting failed
  EXPECT_TRUE(state.thread_cache.empty());
  // Guards the next line: kill with pid 0 addresses the caller's own process group and succeeds,
  // so gone(0) could never become true.
  ASSERT_GT(pid_of_run(1), 0);
  EXPECT_TRUE(gone(pid_of_run(1)));  // killed, not left waiting

  auto refused = ensure(state, "Debian");  // no connection: connects again
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppServerError::rejected("unsupported client"));
  EXPECT_EQ(runs(), 2);

  // Removes only the link, not the fake program. The shell still starts but has nothing to run,
  // and its exit is seen as Closed.
  fs::remove(home_.path() / ".local/bin/codex");  // the login shell finds no codex
  auto missing = ensure(state, "Debian");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Closed);
}

TEST_F(AppServerTest, SwitchingDistributionReplacesTheChild) {
  CodexHistoryState state;
  ASSERT_TRUE(ensure(state));
  const int first_pid = app_server_pid(*state.connection);
  state.thread_cache["t"] = AgentHistoryItem{.id = "t"};

  // The name is checked before anything is touched, so the old child, its distribution and the
  // cache all survive a refused switch.
  auto refused = ensure(state, "-bad");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::InvalidDistribution);
  EXPECT_EQ(state.distribution, "");  // nothing changed
  EXPECT_EQ(state.thread_cache.size(), 1u);
  ASSERT_TRUE(state.connection);
  EXPECT_EQ(app_server_pid(*state.connection), first_pid);

  // A valid new name drops the cache and kills the old child, as the checks below show.
  ASSERT_TRUE(ensure(state, "Ubuntu"));
  EXPECT_EQ(runs(), 2);
  EXPECT_TRUE(state.thread_cache.empty());
  EXPECT_EQ(state.distribution, "Ubuntu");
  EXPECT_TRUE(gone(first_pid));
}

TEST_F(AppServerTest, AStoredConnectionIsTrustedUntilACallFails) {
  // Exits once the handshake is complete, after reading "initialized": exiting
  // right after answering "initialize" would race the client's write of it.
  script(1, "initialized", "@EXIT@");
  CodexHistoryState state;
  ASSERT_TRUE(ensure(state));
  // Uses exited() and not gone(), because the state still holds the connection and the dead child
  // may not have been reaped yet.
  ASSERT_TRUE(exited(app_server_pid(*state.connection)));
  ASSERT_TRUE(ensure(state));  // the reader has ended; still no new child
  EXPECT_EQ(runs(), 1);
  // This call finds the dead connection, fails on it and succeeds on a second child.
  auto got = request(state, "thread/list");
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(runs(), 2);
}

TEST_F(AppServerTest, ACallAfterTheReaderStoppedFailsAtOnce) {
  // Every child answers thread/read with a line that is not JSON, which ends
  // its reader while the child runs on; the second child is the one stored
  // after the failed retry. The next call on it must fail at once and be
  // retried on a third child, not wait its whole deadline (ten minutes here,
  // past run()'s limit) for a reply that nobody reads.
  script(0, "thread/read", "not json");
  script(0, "thread/list", R"({"id":@ID@,"result":"listed"})");
  CodexHistoryState state;
  state.options.call_timeout = std::chrono::minutes(10);
  ASSERT_TRUE(ensure(state));
  // The first child's reader stops, the request is repeated on a second child, and the same reply
  // stops that reader too: two runs and Closed.
  auto read = request(state, "thread/read");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Kind::Closed);
  EXPECT_EQ(runs(), 2);
  auto listed = request(state, "thread/list");
  ASSERT_TRUE(listed) << listed.error().debug();
  EXPECT_EQ(to_json(*listed), R"("listed")");
  EXPECT_EQ(runs(), 3);
}

TEST_F(AppServerTest, OutgoingLinesUpToTheLimit) {
  script(0, "big", R"({"id":@ID@,"result":"ok"})");
  CodexHistoryState state;
  ASSERT_TRUE(ensure(state));
  // {"id":2,"method":"big","params":{"pad":"..."}} of exactly the limit.
  const std::string empty = R"({"id":2,"method":"big","params":{"pad":""}})";
  auto params = [&](std::size_t extra) {
    return json::Value::object(
        {{"pad", json::Value::string(std::string(kAppServerMaxLineBytes - empty.size() + extra, 'p'))}});
  };
  auto exact = request(state, "big", params(0));
  ASSERT_TRUE(exact) << exact.error().debug();
  // The fake logs a line this long by its size instead of its text, so this shows that it arrived
  // whole.
  EXPECT_EQ(received(1).back(), "<8388608 bytes>");

  // One byte more is never written: Closed, after one fresh child that did
  // not see it either.
  auto over = request(state, "big", params(1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::Closed);
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(received(2).size(), 2u);  // initialize and initialized only
}

TEST_F(AppServerTest, TheServiceLockSerialisesHistoryWork) {
  CodexHistoryService service;
  std::vector<std::string> order;
  // The coroutine reaches the locals through the lambda's captures, so `worker` must outlive both
  // runs of it; the name is passed by value and lives in the coroutine itself.
  auto worker = [&](std::string name) -> Task<void> {
    // Held until the coroutine ends, so both entries in `order` are made under the lock.
    CodexHistoryLock lock = co_await service.lock();
    order.push_back(name + " in");
    // Only the first worker finds no connection; the second reuses what the first left in the
    // shared state.
    if (!lock->connection) {
      auto ensured = co_await ensure_app_server(lock.state(), "");
      EXPECT_TRUE(ensured);
    }
    // A copy, so that moving it into the call leaves the stored distribution intact.
    std::string distribution = lock->distribution;
    std::string method = "thread/list";
    json::Value params = json::Value::object({});
    auto listed =
        co_await app_server_request(lock.state(), std::move(distribution), std::move(method), std::move(params));
    EXPECT_TRUE(listed);
    order.push_back(name + " out");
  };
  run([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Both workers run at once on one io_context. Without the lock, "b in" could come as soon as
    // the first worker waits for its child, and both could start one.
    co_await (worker("a") && worker("b"));
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
  EXPECT_EQ(runs(), 1);  // one child served both
}

}  // namespace
}  // namespace dz::history
