/*
 * Runs the command-line parser in process on argument lists without a program name, with string
 * streams standing in for the terminal, so no command is started. parse() flattens both outcomes
 * of parse_cli into one record, and command_of() builds on it to pull out one command type for
 * field checks. Accepted input comes first: defaults, full option sets, the alias and unusual path
 * bytes. Refusals, help and version output follow, checked by exit status and by which stream got
 * the text. The tests share no state, so their order does not matter.
 */
#include "daemon/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace dz {
namespace {

// Either cli is set and status stays -1, or cli is empty and status holds the parser's own. A test
// expecting status 0 therefore also fails when the arguments unexpectedly parse.
struct Parsed {
  std::optional<Cli> cli;
  int status = -1;  // the parser's exit status when it ended the run
  std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto r = parse_cli(args, out, err);
  Parsed p;
  if (auto* cli = std::get_if<Cli>(&r)) {
    p.cli = *cli;
  } else {
    // std::get throws if the variant holds anything but ParserExit, so a new kind of outcome
    // cannot pass as a status.
    p.status = std::get<ParserExit>(r).status;
  }
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Uses EXPECT because ASSERT macros need a function returning void. A wrong command type is
// recorded as a failure and T{} comes back, so callers can read fields without meeting a null
// pointer. T must be default constructible and copyable.
template <class T>
T command_of(std::vector<std::string> args) {
  Parsed p = parse(std::move(args));
  EXPECT_TRUE(p.cli.has_value()) << p.err;
  if (!p.cli || !p.cli->command) return T{};
  const T* t = std::get_if<T>(&*p.cli->command);
  EXPECT_NE(t, nullptr);
  return t ? *t : T{};
}

TEST(CliTest, ServeDefaultsMatchNoArguments) {
  Serve s = command_of<Serve>({"serve"});
  EXPECT_EQ(s.bind.to_string(), "127.0.0.1:8790");
  EXPECT_EQ(s.state_dir, std::filesystem::path(".tavrin"));
  EXPECT_EQ(s.codex_permission_mode, CodexPermissionMode::Inherit);
  EXPECT_FALSE(s.bridge_program || s.wsl_bridge_linux_path || s.wsl_distro || s.relay_url ||
               s.relay_route_id || s.relay_secret_file || s.relay_secret_dpapi_file ||
               s.local_api_token_file);
  // Comparing the whole struct also covers fields that have no check of their own above.
  EXPECT_EQ(s, default_serve());

  // An empty command line leaves the command unset in the parsed Cli; resolve_command is the step
  // that turns it into serve with its defaults.
  Parsed none = parse({});
  ASSERT_TRUE(none.cli.has_value());
  EXPECT_FALSE(none.cli->command.has_value());
  EXPECT_EQ(resolve_command(*none.cli), CliCommand(s));
}

TEST(CliTest, ServeFillsEveryOption) {
  // The values differ from one another, so an option stored in the wrong field shows up. The last
  // option uses the --name=value form and the others take their value from the next argument,
  // which covers both spellings.
  Serve s = command_of<Serve>({"serve", "--bind", "[::1]:9000", "--state-dir", "/var/lib/x",
                               "--bridge-program", "/opt/bridge", "--wsl-bridge-linux-path",
                               "/usr/bin/b", "--wsl-distro", "Debian", "--relay-url", "wss://r.example",
                               "--relay-route-id", "route-123456", "--relay-secret-file", "/s/plain",
                               "--relay-secret-store-file", "/s/store", "--local-api-token-file",
                               "/s/token", "--codex-permission-mode=full-access"});
  EXPECT_EQ(s.bind.to_string(), "[::1]:9000");
  EXPECT_EQ(s.state_dir, std::filesystem::path("/var/lib/x"));
  EXPECT_EQ(s.bridge_program, std::filesystem::path("/opt/bridge"));
  EXPECT_EQ(s.wsl_bridge_linux_path, "/usr/bin/b");
  EXPECT_EQ(s.wsl_distro, "Debian");
  EXPECT_EQ(s.relay_url, "wss://r.example");
  EXPECT_EQ(s.relay_route_id, "route-123456");
  EXPECT_EQ(s.relay_secret_file, std::filesystem::path("/s/plain"));
  // The option says "store" and the field says "dpapi": both spellings of the option fill this one
  // field.
  EXPECT_EQ(s.relay_secret_dpapi_file, std::filesystem::path("/s/store"));
  EXPECT_EQ(s.local_api_token_file, std::filesystem::path("/s/token"));
  EXPECT_EQ(s.codex_permission_mode, CodexPermissionMode::FullAccess);
}

TEST(CliTest, PathsKeepBytesThatAreNotUtf8) {
  // The bytes FF and FE cannot occur in UTF-8. A path option must pass them through unchanged,
  // while a text option such as --wsl-distro is refused for the same kind of input in
  // RefusedArguments.
  Serve s = command_of<Serve>({"serve", "--state-dir", "st\xff\xfe"});
  EXPECT_EQ(s.state_dir.string(), "st\xff\xfe");
}

TEST(CliTest, HiddenAliasFillsTheSameField) {
  Serve by_alias = command_of<Serve>({"serve", "--relay-secret-dpapi-file", "/s/x"});
  Serve by_name = command_of<Serve>({"serve", "--relay-secret-store-file", "/s/x"});
  EXPECT_EQ(by_alias, by_name);
  EXPECT_EQ(by_alias.relay_secret_dpapi_file, std::filesystem::path("/s/x"));
}

TEST(CliTest, ExclusiveOptionsStillParse) {
  // The either/or rule belongs to serve's start-up, not to the parser.
  Serve s = command_of<Serve>({"serve", "--bridge-program", "a", "--wsl-bridge-linux-path", "b"});
  EXPECT_TRUE(s.bridge_program && s.wsl_bridge_linux_path);
}

TEST(CliTest, SelfTestCommands) {
  // This default is a relative path, so what it refers to depends on the working directory.
  EXPECT_EQ(command_of<WslBridgeSelfTest>({"wsl-bridge-self-test"}).bridge,
            std::filesystem::path("target/debug/tavrin-wsl-bridge"));
  EXPECT_EQ(command_of<WslBridgeSelfTest>({"wsl-bridge-self-test", "--bridge", "/b"}).bridge,
            std::filesystem::path("/b"));
  // No field is compared here; the checks inside command_of are the test.
  command_of<E2eeSelfTest>({"e2ee-self-test"});

  E2eeApiSelfTest one = command_of<E2eeApiSelfTest>({"e2ee-api-self-test", "--history-liveness-probe"});
  // Starts from the struct's defaults and sets two fields, so equality shows that one probe flag
  // leaves the other probes and the project path as they were.
  E2eeApiSelfTest expected{};
  expected.address = *SocketAddress::parse("127.0.0.1:8790");
  expected.history_liveness_probe = true;
  EXPECT_EQ(one, expected);

  E2eeApiSelfTest all = command_of<E2eeApiSelfTest>(
      {"e2ee-api-self-test", "--address", "127.0.0.2:1", "--terminal-project", "/p",
       "--history-liveness-probe", "--attachment-liveness-probe", "--scrollback-liveness-probe",
       "--launch-liveness-probe", "--terminal-input-liveness-probe", "--prompt-liveness-probe",
       "--process-tree-liveness-probe"});
  EXPECT_EQ(all.address.to_string(), "127.0.0.2:1");
  EXPECT_EQ(all.terminal_project, std::filesystem::path("/p"));
  EXPECT_TRUE(all.history_liveness_probe && all.attachment_liveness_probe &&
              all.scrollback_liveness_probe && all.launch_liveness_probe &&
              all.terminal_input_liveness_probe && all.prompt_liveness_probe &&
              all.process_tree_liveness_probe);
}

TEST(CliTest, AcceptedSocketAddresses) {
  // Unspecified addresses parse; serve's start-up refuses them later.
  for (const char* a : {"0.0.0.0:80", "[::]:80", "[::ffff:127.0.0.1]:1", "127.0.0.1:0",
                        "127.0.0.1:65535", "127.0.0.1:08790"}) {
    Parsed p = parse({"serve", "--bind", a});
    EXPECT_TRUE(p.cli.has_value()) << a << ": " << p.err;
  }
}

TEST(CliTest, RefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    // Matched as a substring, so the wording around it can change without breaking the row.
    const char* err;  // expected part of the parser's report
  };
  // Where the alias is repeated, the report is still expected to name the main option. The bytes
  // C0 AF are an overlong encoding, so that row needs a strict UTF-8 check, not just a search for
  // impossible bytes. The row with --bind and no subcommand shows that serve's options need the
  // word serve, even though serve is what an empty command line resolves to.
  const Case cases[] = {
      // Host names are never resolved.
      {{"serve", "--bind", "localhost:8790"}, "invalid socket address syntax"},
      {{"e2ee-api-self-test", "--address", "example.com:80"}, "invalid socket address syntax"},
      // Port missing, out of range, or an unbracketed IPv6 address.
      {{"serve", "--bind", "127.0.0.1"}, "invalid socket address syntax"},
      {{"serve", "--bind", "127.0.0.1:65536"}, "invalid socket address syntax"},
      {{"serve", "--bind", "::1:80"}, "invalid socket address syntax"},
      {{"serve", "--bind", "[::1]"}, "invalid socket address syntax"},
      // Octets with leading zeros or in short forms are not dotted decimal.
      {{"serve", "--bind", "127.000.0.1:80"}, "invalid socket address syntax"},
      {{"serve", "--bind", "127.1:80"}, "invalid socket address syntax"},
      {{"serve", "--bind", " 127.0.0.1:80"}, "invalid socket address syntax"},
      // The permission mode is exact: case, separator and emptiness matter.
      {{"serve", "--codex-permission-mode", "Inherit"}, "invalid Codex permission mode"},
      {{"serve", "--codex-permission-mode", "full_access"}, "invalid Codex permission mode"},
      {{"serve", "--codex-permission-mode="}, "invalid Codex permission mode"},
      {{"serve", "--codex-permission-mode", ""}, "invalid Codex permission mode"},
      {{"serve", "--codex-permission-mode", " inherit"}, "invalid Codex permission mode"},
      // Each option at most once, counting the alias as the same option.
      {{"serve", "--bind", "127.0.0.1:1", "--bind", "127.0.0.1:2"}, "--bind"},
      {{"serve", "--relay-secret-store-file", "a", "--relay-secret-dpapi-file", "a"},
       "--relay-secret-store-file"},
      {{"serve", "--relay-secret-dpapi-file", "a", "--relay-secret-dpapi-file", "a"},
       "--relay-secret-store-file"},
      {{"e2ee-api-self-test", "--history-liveness-probe", "--history-liveness-probe"},
       "--history-liveness-probe"},
      // Flags take no value.
      {{"e2ee-api-self-test", "--prompt-liveness-probe=true"}, "a flag takes no value"},
      {{"e2ee-api-self-test", "--prompt-liveness-probe=false"}, "a flag takes no value"},
      // Text options must be valid UTF-8.
      {{"serve", "--wsl-distro", "Deb\xff"}, "invalid UTF-8"},
      {{"serve", "--relay-url", "\xc0\xaf"}, "invalid UTF-8"},
      // Unknown names, a missing value, a stray positional, short forms.
      {{"serve", "--nope"}, "--nope"},
      {{"frobnicate"}, "frobnicate"},
      {{"serve", "--state-dir"}, "--state-dir"},
      {{"serve", "extra"}, "extra"},
      {{"--bind", "127.0.0.1:1"}, "--bind"},
      {{"serve", "-b", "127.0.0.1:1"}, "-b"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    // Joins the arguments into a label, since the rows share the same checks and a failure would
    // not otherwise say which one it was.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_FALSE(p.cli.has_value()) << shown;
    EXPECT_EQ(p.status, kUsageErrorStatus) << shown;
    EXPECT_NE(p.err.find(c.err), std::string::npos) << shown << "\n" << p.err;
    // Refusals go to the error stream alone, so a script capturing standard output gets nothing.
    EXPECT_EQ(p.out, "") << shown;
  }
}

TEST(CliTest, HelpAndVersionEndTheRunWithStatusZero) {
  Parsed v = parse({"--version"});
  EXPECT_EQ(v.status, 0);
  // The full version string is pinned here and has to change together with the program's version.
  EXPECT_EQ(v.out, "1.0.52\n");

  // Four ways to ask for help. Requested help is a success: it goes to standard output with status
  // 0 and leaves the error stream empty.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"help"}, {"serve", "--help"}, {"help", "serve"}}) {
    Parsed h = parse(args);
    EXPECT_EQ(h.status, 0) << args.back();
    EXPECT_NE(h.out.find("Usage:"), std::string::npos) << args.back();
    EXPECT_EQ(h.err, "");
  }
  // Asking for help on an unknown command counts as a usage error, not as help.
  Parsed unknown = parse({"help", "nope"});
  EXPECT_EQ(unknown.status, kUsageErrorStatus);
}

TEST(CliTest, ServeHelpShowsMainNamesAndDefaults) {
  Parsed h = parse({"serve", "--help"});
  // Searches the whole text, so the hidden alias must not show through a placeholder or a
  // description either.
  EXPECT_EQ(h.out.find("dpapi"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("--relay-secret-store-file PATH"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("Run the loopback-only development service"), std::string::npos);
  EXPECT_NE(h.out.find("127.0.0.1:8790"), std::string::npos);
  EXPECT_NE(h.out.find(".tavrin"), std::string::npos);
  // A default is shown as the value's placeholder name, an equals sign and the value.
  EXPECT_NE(h.out.find("CODEX_PERMISSION_MODE=inherit"), std::string::npos);
  EXPECT_NE(h.out.find("Computer-owned policy for future Codex tasks. Remote peers cannot override it"),
            std::string::npos);
  // Long options only: no option of ours has a one-letter form.
  EXPECT_EQ(h.out.find("-b,"), std::string::npos);

  Parsed root = parse({"--help"});
  for (const char* sub : {"serve", "e2ee-self-test", "wsl-bridge-self-test", "e2ee-api-self-test"}) {
    EXPECT_NE(root.out.find(sub), std::string::npos) << sub;
  }
  EXPECT_NE(root.out.find("1.0"), std::string::npos);
}

}  // namespace
}  // namespace dz
