// Start-up checks of `diverez serve`, run against the built binary: each
// refusal's text and status, in order, and that nothing is created before
// the checks that come first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "api/http_test_client.h"
#include "api/ws_test_client.h"
#include "test_support/free_port.h"
#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

namespace fs = std::filesystem;

// Runs the built daemon as a child process and judges it from outside, by its exit status, its
// output and the files it leaves. Tests of a refusal go through the fixture's `serve()`, which
// returns once the process has ended; tests that need a live daemon start a `ChildProcess`
// themselves, wait for its start-up line, and only then probe, signal and wait for it. Both kinds
// keep state and keystore under the fixture's temporary directory, so whether `state` or its
// database exists shows how far start-up got before it stopped.
class ServeStartup : public ::testing::Test {
 protected:
  // `extra` goes after the default arguments. `options` is the test's own copy, but its timeout is
  // overwritten, so a caller cannot choose another one here. The lease variable is unset for every
  // run, yet LeaseAndLoopbackComeFirst sets it through `set_env` and expects it to be seen: an
  // entry to set has to win over one to unset.
  test::RunResult serve(std::vector<std::string> extra, test::RunOptions options = {}) {
    std::vector<std::string> args = {"serve", "--state-dir", (dir_.path() / "state").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    options.timeout = std::chrono::seconds(30);
    options.unset_env.push_back("TAVRIN_EXECUTABLE_LEASE");
    options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (dir_.path() / "keystore").string());
    return test::run_process(test::bin_dir() / "diverez", args, options);
  }
  // `name` may hold a subfolder, as in "state/attachments". The default mode 0600 matters: a token
  // or secret open to others is refused for its permissions, so a test of its contents would meet
  // the wrong error.
  fs::path write(const std::string& name, const std::string& content, unsigned mode = 0600) {
    fs::path p = dir_.path() / name;
    test::write_file(p, content, mode);
    return p;
  }
  // Tells something only in tests that do not make `state` themselves: there, its presence means
  // that serve went past the early checks.
  bool state_created() const { return fs::exists(dir_.path() / "state"); }

  // GoogleTest builds a new fixture for each test, so every test begins without a state directory
  // or keystore from another.
  test::ScopedTempDir dir_;
};

// The whole of stderr, quotes and newline included. Tests compare it for equality, so one more
// line of output fails them too.
constexpr const char* kNotLoopback =
    "Error: \"Tavrin 1.0 foundation refuses a non-loopback bind until remote E2EE admission is attached\"\n";

// Each run breaks two rules at once, and the one error printed shows which check comes first. Here
// the lease variable is set and the bind is not loopback: the lease is named.
TEST_F(ServeStartup, LeaseAndLoopbackComeFirst) {
  test::RunOptions lease;
  lease.set_env.push_back("TAVRIN_EXECUTABLE_LEASE=");
  auto r = serve({"--bind", "0.0.0.0:8790"}, lease);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"Tavrin executable leases are only supported on Linux\"\n");
  EXPECT_FALSE(state_created());

  for (const char* bind : {"0.0.0.0:8790", "10.0.0.1:8790", "[::ffff:127.0.0.1]:8790", "[::]:8790"}) {
    auto b = serve({"--bind", bind, "--local-api-token-file", "/nonexistent"});
    EXPECT_EQ(b.status, 1) << bind;
    EXPECT_EQ(b.err, kNotLoopback) << bind;
  }
  EXPECT_FALSE(state_created());
}

TEST_F(ServeStartup, TokenFileRules) {
  // Forty characters lie within the accepted length, so a case built from this value fails only
  // for what the case changes.
  const std::string good(40, 'a');
  struct Case {
    const char* comment;
    std::string content;
    const char* error;
  };
  // The file's size is judged before its contents: 40 + 473 = 513 bytes is not a "small" file,
  // while 257 bytes passes as one and is then refused as a token. The plus sign case is again 39 +
  // 1 = 40 characters long, so only the character can be at fault.
  const Case cases[] = {
      {"513 bytes", good + std::string(473, ' '), "local API token file must be a small regular file"},
      {"31 characters", std::string(31, 'a'), "local API token file is invalid"},
      {"257 characters", std::string(257, 'a'), "local API token file is invalid"},
      {"plus sign", std::string(39, 'a') + "+", "local API token file is invalid"},
      {"inner space", std::string(20, 'a') + " " + std::string(20, 'a'), "local API token file is invalid"},
  };
  for (const Case& c : cases) {
    // The address is loopback, so the bind check passes, and the refusal comes before port 1 would
    // have to be opened.
    auto r = serve({"--bind", "127.0.0.1:1", "--local-api-token-file", write("token", c.content).string()});
    EXPECT_EQ(r.status, 1) << c.comment;
    EXPECT_EQ(r.err, "Error: \"" + std::string(c.error) + "\"\n") << c.comment;
  }
  EXPECT_FALSE(state_created());
  // The target is a good token with mode 0600, so it is the link itself that is refused: it is not
  // followed.
  fs::path target = write("real-token", good);
  fs::path link = dir_.path() / "link-token";
  fs::create_symlink(target, link);
  auto l = serve({"--bind", "127.0.0.1:1", "--local-api-token-file", link.string()});
  EXPECT_EQ(l.err, "Error: \"local API token file must be a small regular file\"\n");
  auto d = serve({"--bind", "127.0.0.1:1", "--local-api-token-file", dir_.path().string()});
  EXPECT_EQ(d.err, "Error: \"local API token file must be a small regular file\"\n");
  EXPECT_FALSE(state_created());
}

// As ssh does with a private key: whoever else can read the token can use
// the local API as the owner.
TEST_F(ServeStartup, TokenFileOfAnotherUserOrOpenToOthersIsRefused) {
  const std::string good(40, 'a');
  // Reading by group and others, writing by group alone, writing by others alone: one stray bit is
  // enough for a refusal.
  for (unsigned mode : {0644u, 0620u, 0602u}) {
    // The same file is written again for each mode, so `write_file` has to set the mode of an
    // existing file too, not only of one it creates.
    fs::path token = write("token", good, mode);
    auto r = serve({"--bind", "127.0.0.1:1", "--local-api-token-file", token.string()});
    // "%04o" turns 0644 into "0644", four characters and the terminator, which is how the message
    // prints it.
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: \"permissions " + std::string(octal) + " for local API token file " + token.string() +
                         " are too open: it must not be readable or writable by group or others (chmod 600)\"\n");
  }
  EXPECT_FALSE(state_created());
  // Placed after the mode checks so that these also run without root; the skip leaves the test at
  // this point.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  fs::path theirs = write("theirs", good, 0600);
  // The mode stays 0600, so ownership alone is at fault. The daemon runs as root here and could
  // read the file, but is still to refuse it.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto r = serve({"--bind", "127.0.0.1:1", "--local-api-token-file", theirs.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"local API token file " + theirs.string() +
                       " is owned by another user (uid 65534); it must belong to the user diverez runs as\"\n");
  EXPECT_FALSE(state_created());
}

TEST_F(ServeStartup, StateDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  fs::path state = dir_.path() / "state";
  fs::create_directories(state);
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  auto r = serve({"--bind", "127.0.0.1:0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"state directory " + state.string() +
                       " is owned by another user (uid 65534); diverez keeps its state only in a directory of the "
                       "user it runs as\"\n");
  // The directory was there beforehand, so it proves nothing; the missing database shows that the
  // refusal came before the stores were opened.
  EXPECT_FALSE(fs::exists(state / "tavrin.db"));
}

TEST_F(ServeStartup, BridgeOptionsAreExclusiveAfterTheStoresOpen) {
  auto r = serve({"--bind", "127.0.0.1:0", "--bridge-program", "/bin/false", "--wsl-bridge-linux-path", "/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"choose either --bridge-program or --wsl-bridge-linux-path\"\n");
  // Unlike the refusals above, this one leaves a database behind. A check moved ahead of the
  // stores would fail here.
  EXPECT_TRUE(fs::exists(dir_.path() / "state" / "tavrin.db"));
}

TEST_F(ServeStartup, RelayOptionsAreAllOrNothing) {
  fs::path secret = write("secret", std::string(40, 's') + "\n");
  struct Case {
    std::vector<std::string> args;
    const char* debug;
  };
  const Case cases[] = {
      {{"--relay-url", "wss://relay.example.com"}, "Incomplete"},
      {{"--relay-route-id", "route-1234"}, "Incomplete"},
      {{"--relay-secret-file", secret.string()}, "Incomplete"},
      {{"--relay-url", "ws://10.0.0.1", "--relay-route-id", "short", "--relay-secret-file", secret.string()},
       "InvalidRoute"},
      {{"--relay-url", "ws://10.0.0.1", "--relay-route-id", "route.1234", "--relay-secret-file", secret.string()},
       "InvalidRoute"},
      {{"--relay-url", "ws://10.0.0.1", "--relay-route-id", "route-1234", "--relay-secret-file", secret.string()},
       "InsecureUrl"},
      {{"--relay-url", "wss://relay.example.com", "--relay-route-id", "route-1234", "--relay-secret-file",
        write("big", std::string(1025, 'a')).string()},
       "SecretFile"},
      {{"--relay-url", "wss://relay.example.com", "--relay-route-id", "route-1234", "--relay-secret-file",
        write("bad", "short").string()},
       "InvalidSecret"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--bind", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = serve(args);
    EXPECT_EQ(r.status, 1);
    // These errors are printed as a bare name, without the quotes that the sentences of other
    // refusals have.
    EXPECT_EQ(r.err, std::string("Error: ") + c.debug + "\n") << c.args[0];
  }
}

// The relay secret is refused as the token file is, when anyone else may
// read or write it.
TEST_F(ServeStartup, RelaySecretFileOfAnotherUserOrOpenToOthersIsRefused) {
  const std::string good(40, 's');
  // URL and route id are ones the other checks accept, so only the secret file can cause the
  // refusal.
  auto serve_with = [&](const fs::path& secret) {
    return serve({"--bind", "127.0.0.1:0", "--relay-url", "wss://relay.example.com", "--relay-route-id", "route-1234",
                  "--relay-secret-file", secret.string()});
  };
  for (unsigned mode : {0644u, 0620u, 0602u}) {
    fs::path secret = write("secret", good, mode);
    auto r = serve_with(secret);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: \"permissions " + std::string(octal) + " for relay secret file " + secret.string() +
                         " are too open: it must not be readable or writable by group or others (chmod 600)\"\n");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  fs::path theirs = write("theirs", good, 0600);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto r = serve_with(theirs);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"relay secret file " + theirs.string() +
                       " is owned by another user (uid 65534); it must belong to the user diverez runs as\"\n");
}

TEST_F(ServeStartup, AttachmentsPathThatIsAFile) {
  // The state directory is made first so that a regular file can take the place where serve wants
  // its attachments folder.
  fs::create_directories(dir_.path() / "state");
  write("state/attachments", "not a directory");
  auto r = serve({"--bind", "127.0.0.1:0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: StorageUnavailable\n");
}

TEST_F(ServeStartup, ServesAndStopsCleanlyOnSigterm) {
  std::vector<std::string> args = {"serve", "--bind", "127.0.0.1:0", "--state-dir", (dir_.path() / "state").string()};
  test::RunOptions options;
  options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (dir_.path() / "keystore").string());
  test::ChildProcess p(test::bin_dir() / "diverez", args, options);
  // The line repeats the address as it was asked for, port 0, and not the port the system chose. A
  // test that wants to connect therefore has to pick a port itself.
  ASSERT_TRUE(p.wait_for_output("address=127.0.0.1:0 version=1.0.52", std::chrono::seconds(30))) << p.err();
  p.send_signal(SIGTERM);
  auto r = p.wait(std::chrono::seconds(10));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_.path() / "state" / "tavrin.db"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "state" / "attachments"));
}

// Names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order; sorting lets two listings be compared with ==.
  std::sort(names.begin(), names.end());
  return names;
}

// One serve per state directory: a second is refused before it touches the
// directory, naming it and the first daemon's process id, and the first
// serves on. A first killed outright leaves no lock behind (only its id in
// the lock file), and the next serve starts on the same directory.
TEST_F(ServeStartup, ASecondServeOnOneStateDirectoryIsRefusedUntilTheFirstIsGone) {
  const fs::path state = dir_.path() / "state";
  test::RunOptions options;
  options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (dir_.path() / "keystore").string());
  options.unset_env.push_back("TAVRIN_EXECUTABLE_LEASE");
  // Every daemon started here shares one state directory and keystore; only the port differs.
  auto start = [&](std::uint16_t port) {
    std::vector<std::string> args = {"serve", "--bind", "127.0.0.1:" + std::to_string(port), "--state-dir",
                                     state.string()};
    return std::make_unique<test::ChildProcess>(test::bin_dir() / "diverez", args, options);
  };
  const std::uint16_t first_port = test::free_port();
  auto first = start(first_port);
  ASSERT_TRUE(first->wait_for_output("diverez service ready", std::chrono::seconds(30))) << first->err();
  const std::string first_pid = std::to_string(first->pid());
  // Taken once the first daemon is ready, to be compared after the second has been refused: the
  // second may neither add nor remove a file.
  const std::vector<std::string> names = names_in(state);
  EXPECT_EQ(test::read_file(state / "serve.lock"), first_pid + "\n");

  // Port 0 cannot clash with the first daemon's port, so the state directory is the only thing the
  // two compete for.
  auto second = serve({"--bind", "127.0.0.1:0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: \"state directory " + state.string() + " is already served by diverez (pid " +
                            first_pid + "); stop that daemon first or give this one another --state-dir\"\n");
  EXPECT_EQ(second.out.find("diverez service ready"), std::string::npos) << second.out;
  EXPECT_EQ(names_in(state), names);
  EXPECT_EQ(test::read_file(state / "serve.lock"), first_pid + "\n");
  EXPECT_EQ(test::HttpClient(first_port).request("GET", "/api/health-probe").status, 200u);

  // SIGKILL cannot be caught, so the first daemon gets no chance to tidy up. The status is
  // reported as a shell does it, 128 + 9 = 137.
  first->send_signal(SIGKILL);
  EXPECT_EQ(first->wait(std::chrono::seconds(10)).status, 128 + SIGKILL);
  const std::uint16_t next_port = test::free_port();
  auto next = start(next_port);
  ASSERT_TRUE(next->wait_for_output("diverez service ready", std::chrono::seconds(30))) << next->err();
  EXPECT_EQ(test::HttpClient(next_port).request("GET", "/api/health-probe").status, 200u);
  // The id left by the killed daemon is replaced, not added to: the file holds the new one alone.
  EXPECT_EQ(test::read_file(state / "serve.lock"), std::to_string(next->pid()) + "\n");
  next->send_signal(SIGTERM);
  auto ended = next->wait(std::chrono::seconds(10));
  EXPECT_EQ(ended.status, 0) << ended.err;
}

// Blocked signals of `pid`'s main thread, from /proc (0 when unreadable).
std::uint64_t blocked_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "SigBlk:" is seven characters long; what follows is a tab, which `stoull` skips, and the
    // mask in hexadecimal without a prefix, hence the base 16.
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// A stop signal that comes while serve starts up waits for its handler and
// then stops the service like any later one: status 0, never the default
// action's death, and never lost, even where serve inherited SIGINT ignored
// (as a shell without job control starts a command in the background).
TEST_F(ServeStartup, AStopSignalDuringStartUpStopsTheServiceCleanly) {
  // Signal n is bit n - 1 of the mask in /proc: SIGINT (2) gives 0x2 and SIGTERM (15) gives
  // 0x4000, together 0x4002.
  const std::uint64_t stop_mask = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  for (const int signal : {SIGTERM, SIGINT}) {
    for (const bool inherited_ignored : {false, true}) {
      SCOPED_TRACE(std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                   (inherited_ignored ? ", SIGINT ignored from the start" : ""));
      // A directory for each combination, such as "state-150" and "state-151" for SIGTERM, so that
      // each run starts from nothing.
      const fs::path state = dir_.path() / ("state-" + std::to_string(signal) + std::to_string(inherited_ignored));
      // After the script, `sh -c` takes its next argument as $0, here the daemon's path, and the
      // rest as "$@". `exec` keeps the process id, so `p.pid()` and the signal reach the daemon
      // and not a shell around it. A signal ignored through `trap ''` stays ignored across the
      // exec.
      std::vector<std::string> args = {"-c", std::string(inherited_ignored ? "trap '' INT; " : "") + "exec \"$0\" \"$@\"",
                                       (test::bin_dir() / "diverez").string(), "serve", "--bind", "127.0.0.1:0",
                                       "--state-dir", state.string()};
      test::RunOptions options;
      options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (dir_.path() / "keystore").string());
      options.unset_env.push_back("TAVRIN_EXECUTABLE_LEASE");
      test::ChildProcess p("/bin/sh", args, options);
      // Sent once serve holds the stop signals, which main does before
      // anything else: well before the handler is armed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while ((blocked_signals(p.pid()) & stop_mask) != stop_mask && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // The loop also ends when its time is up; this tells the two apart, so that no signal is
      // sent to a process that does not hold it yet.
      ASSERT_EQ(blocked_signals(p.pid()) & stop_mask, stop_mask);
      p.send_signal(signal);
      auto r = p.wait(std::chrono::seconds(30));
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 0) << r.err;
      // The ready line is expected even though the signal came earlier: the signal does not cut
      // start-up short but takes effect after it.
      EXPECT_NE(r.out.find("diverez service ready"), std::string::npos) << r.out;
    }
  }
}

// The announcement of start-up is the first desktop event, and the recent
// events list it at once. An open event stream does not hold up shutdown.
TEST_F(ServeStartup, RecentEventsStartWithServerStarted) {
  std::uint16_t port = 0;
  {
    // Binding to port 0 lets the system choose a free port. The inner scope closes the acceptor
    // before the daemon starts, since the daemon must bind the same port.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  std::vector<std::string> args = {"serve", "--bind", "127.0.0.1:" + std::to_string(port), "--state-dir",
                                   (dir_.path() / "state").string()};
  test::RunOptions options;
  options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (dir_.path() / "keystore").string());
  options.unset_env.push_back("TAVRIN_EXECUTABLE_LEASE");
  test::ChildProcess p(test::bin_dir() / "diverez", args, options);
  ASSERT_TRUE(p.wait_for_output("version=1.0.52", std::chrono::seconds(30))) << p.err();
  auto r = test::HttpClient(port).request("GET", "/api/events");
  EXPECT_EQ(r.status, 200u);
  // The pattern must match the whole body, so exactly one event is allowed, with the first id and
  // an empty detail. The fraction of a second is optional, up to three digits.
  EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"ok":true,"events":\[\{"id":"dvrz-event-1","type":"server_started",)"
                                                  R"("at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z","detail":\{\}\}\]\})")))
      << r.body;
  // Left open on purpose: the clean exit within ten seconds below has to happen with this client
  // still connected.
  test::WsClient events(port, {});
  ASSERT_FALSE(events.error()) << events.error().message();
  p.send_signal(SIGTERM);
  auto ended = p.wait(std::chrono::seconds(10));
  EXPECT_EQ(ended.status, 0) << ended.err;
  // Read only after the daemon has ended, so nothing more can arrive. The start-up event, older
  // than this connection, was not sent to it.
  EXPECT_FALSE(events.read());
}

// Another local user must not read task directories and resume commands
// from the database, nor anything else kept here. The state directory of an
// earlier build, made under the usual umask 022, is closed too.
TEST_F(ServeStartup, StateDirectoryIsOwnerOnlyWhateverTheUmask) {
  mode_t previous = ::umask(022);  // the daemon inherits it
  fs::path state = dir_.path() / "state";
  fs::create_directories(state / "attachments");
  test::write_file(state / "tavrin.db", "", 0644);  // an empty file is an empty database
  // A file the daemon did not make in this run: closing only what it creates itself would leave
  // this one at 0644.
  test::write_file(state / "attachments" / "earlier.png", "png", 0644);
  std::vector<std::string> args = {"serve", "--bind", "127.0.0.1:0", "--state-dir", state.string()};
  test::RunOptions options;
  options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (dir_.path() / "keystore").string());
  // The child takes its umask at this start, so the test's own can be put back at once, before an
  // assertion could leave the test with it changed.
  test::ChildProcess p(test::bin_dir() / "diverez", args, options);
  ::umask(previous);
  ASSERT_TRUE(p.wait_for_output("address=127.0.0.1:0 version=1.0.52", std::chrono::seconds(30))) << p.err();
  // Checked while serving: SQLite's -wal and -shm exist only while open.
  const std::vector<std::pair<fs::path, unsigned>> expected = {
      {state, 0700},
      {state / "tavrin.db", 0600},
      {state / "tavrin.db-wal", 0600},
      {state / "tavrin.db-shm", 0600},
      {state / "identity.dpapi", 0600},
      {state / "serve.lock", 0600},
      {state / "attachments", 0700},
      {state / "attachments" / "earlier.png", 0600},
  };
  // The list holds both what the test made beforehand with looser modes and what the daemon makes
  // itself, such as serve.lock, so tightening and creation are each covered.
  for (const auto& [path, mode] : expected) {
    EXPECT_EQ(test::mode_of(path), mode) << path;
  }
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(10)).status, 0);
}

}  // namespace
}  // namespace dz
