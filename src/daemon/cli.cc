/*
 * Turns the arguments of `diverez` into a Cli record, or into a ParserExit once a report has been
 * printed. parse_cli describes the grammar to CLI11, runs the arguments through normalize_args,
 * and lets CLI11 store accepted text in local strings. Only after a successful parse is that text
 * converted to addresses, paths and enum values. The validators attached to the options use the
 * same parse functions as the conversion, which is why the later code dereferences those results
 * without testing them. No command runs here; resolve_command picks the one to run, falling back
 * to default_serve.
 */
#include "daemon/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <vector>

#include "control/unicode_text.h"

namespace dz {
namespace {

// Must itself be a parsable socket address: default_serve and ServeOptions::build dereference the
// parse result, and no validator looks at a default. It is shared by `serve --bind` and the API
// self-test's `--address`, so a plain self-test targets a plain serve.
constexpr std::string_view kDefaultBind = "127.0.0.1:8790";
constexpr std::string_view kDefaultStateDir = ".tavrin";
constexpr std::string_view kDefaultBridge = "target/debug/tavrin-wsl-bridge";

// Help shows an option by its first long name only, which keeps second
// names (the old "--relay-secret-dpapi-file") working but unadvertised.
class PrimaryNameFormatter : public CLI::Formatter {
 public:
  // Joins the short names and the first long name: "-V,--version" stays whole, while the two-named
  // secret option shows as "--relay-secret-store-file". Positionals and options without a long
  // name go to the base class, since front() needs a non-empty list.
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional || opt->get_lnames().empty()) {
      return CLI::Formatter::make_option_name(opt, is_positional);
    }
    std::string name;
    for (const std::string& s : opt->get_snames()) name += "-" + s + ",";
    return name + "--" + opt->get_lnames().front();
  }
};

// In CLI11 an empty string from a validator means accepted and other text is the error message.
// The value arrives by mutable reference but is left unchanged, so the later conversion parses
// exactly the text that passed here.
CLI::Validator socket_address_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (SocketAddress::parse(value)) return {};
        return "invalid socket address syntax";
      },
      "", "socket address");
}

// Used for options kept as text. Those kept as filesystem paths go without it, because a POSIX
// file name may hold bytes that are not UTF-8.
CLI::Validator text_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (is_valid_utf8(value)) return {};
        return "invalid UTF-8 was detected in the value";
      },
      "", "text");
}

CLI::Validator codex_permission_mode_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // The parser's own error text becomes the usage message, so the accepted names are not
        // listed a second time here.
        auto mode = parse_codex_permission_mode(value);
        if (mode) return {};
        return mode.error().display();
      },
      "", "Codex permission mode");
}

// The option's value, or absent when it was not given.
std::optional<std::string> given(const CLI::Option* opt, const std::string& value) {
  // Counts occurrences instead of testing for empty text: "--relay-url=" yields a present but
  // empty string, while leaving the option out yields nullopt.
  if (opt->count() == 0) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> given_path(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return std::filesystem::path(value);
}

// Storage that CLI11 writes into during parsing. add_to binds the options to these members by
// reference, so the object must stay in place and outlive the parse; a copy would not receive the
// values. The order is add_to, parse, build.
struct ServeOptions {
  std::string bind{kDefaultBind};
  std::string state_dir{kDefaultStateDir};
  std::string bridge_program, wsl_bridge_linux_path, wsl_distro, relay_url, relay_route_id,
      relay_secret_file, relay_secret_dpapi_file, local_api_token_file;
  // The default is the wire name, parsed below exactly like a given value.
  std::string codex_permission_mode{wire_name(CodexPermissionMode::Inherit)};
  // Unset until add_to fills them; the App owns the options, so build must run while it is alive.
  // Options with a default have no pointer here, because nothing needs to know whether they were
  // given.
  CLI::Option *o_bridge_program, *o_wsl_bridge_linux_path, *o_wsl_distro, *o_relay_url,
      *o_relay_route_id, *o_relay_secret_file, *o_relay_secret_dpapi_file, *o_local_api_token_file;

  void add_to(CLI::App* app) {
    // default_str only sets what help prints. The effective default is the member's initial value,
    // so the two must be kept equal.
    app->add_option("--bind", bind)
        ->type_name("BIND")
        ->default_str(std::string(kDefaultBind))
        ->check(socket_address_check());
    app->add_option("--state-dir", state_dir)
        ->type_name("STATE_DIR")
        ->default_str(std::string(kDefaultStateDir));
    o_bridge_program =
        app->add_option("--bridge-program", bridge_program,
                        "Direct task bridge binary, used by native and development runtimes")
            ->type_name("BRIDGE_PROGRAM");
    o_wsl_bridge_linux_path =
        app->add_option("--wsl-bridge-linux-path", wsl_bridge_linux_path,
                        "Linux path used by Windows diverez through one persistent wsl.exe process")
            ->type_name("WSL_BRIDGE_LINUX_PATH")
            ->check(text_check());
    o_wsl_distro =
        app->add_option("--wsl-distro", wsl_distro)->type_name("WSL_DISTRO")->check(text_check());
    o_relay_url = app->add_option("--relay-url", relay_url,
                                  "Public relay base URL. Use wss:// in production")
                      ->type_name("RELAY_URL")
                      ->check(text_check());
    o_relay_route_id =
        app->add_option("--relay-route-id", relay_route_id, "Opaque route provisioned for this desktop")
            ->type_name("RELAY_ROUTE_ID")
            ->check(text_check());
    o_relay_secret_file =
        app->add_option("--relay-secret-file", relay_secret_file,
                        "File containing the relay secret; the secret never belongs in argv")
            ->type_name("RELAY_SECRET_FILE");
    // One option under two names: giving both is giving it twice.
    o_relay_secret_dpapi_file =
        app->add_option("--relay-secret-store-file,--relay-secret-dpapi-file", relay_secret_dpapi_file,
                        "Current-user protected relay secret file used by installed clients")
            ->type_name("PATH");
    o_local_api_token_file =
        app->add_option(
               "--local-api-token-file", local_api_token_file,
               "File containing the desktop-only loopback API token; the token never belongs in argv")
            ->type_name("LOCAL_API_TOKEN_FILE");
    app->add_option("--codex-permission-mode", codex_permission_mode,
                    "Computer-owned policy for future Codex tasks. Remote peers cannot override it")
        ->type_name("CODEX_PERMISSION_MODE")
        ->default_str(codex_permission_mode)
        ->check(codex_permission_mode_check());
  }

  // Call only after a successful parse. The two dereferenced results, for the address and the
  // permission mode, hold a value because the text is either the default or has passed the
  // matching validator.
  Serve build() const {
    Serve s{};
    s.bind = *SocketAddress::parse(bind);
    s.state_dir = state_dir;
    s.bridge_program = given_path(o_bridge_program, bridge_program);
    s.wsl_bridge_linux_path = given(o_wsl_bridge_linux_path, wsl_bridge_linux_path);
    s.wsl_distro = given(o_wsl_distro, wsl_distro);
    s.relay_url = given(o_relay_url, relay_url);
    s.relay_route_id = given(o_relay_route_id, relay_route_id);
    s.relay_secret_file = given_path(o_relay_secret_file, relay_secret_file);
    s.relay_secret_dpapi_file = given_path(o_relay_secret_dpapi_file, relay_secret_dpapi_file);
    s.local_api_token_file = given_path(o_local_api_token_file, local_api_token_file);
    s.codex_permission_mode = *parse_codex_permission_mode(codex_permission_mode);
    return s;
  }
};

// One row serves three steps: refusing an explicit value, registering the flag, and copying the
// result into the record through the member pointer.
struct ProbeFlag {
  const char* name;
  const char* help;
  bool E2eeApiSelfTest::*field;
};

// The count in the type must match the rows. A larger count would leave rows with a null name,
// which normalize_args turns into a string_view.
constexpr std::array<ProbeFlag, 7> kProbeFlags{{
    {"--history-liveness-probe",
     "Require heartbeat and revocation to remain responsive during delayed Codex history",
     &E2eeApiSelfTest::history_liveness_probe},
    {"--attachment-liveness-probe",
     "Require heartbeat and revocation to remain responsive during delayed attachment commit",
     &E2eeApiSelfTest::attachment_liveness_probe},
    {"--scrollback-liveness-probe",
     "Require heartbeat and terminal ordering to survive delayed scrollback capture",
     &E2eeApiSelfTest::scrollback_liveness_probe},
    {"--launch-liveness-probe",
     "Require heartbeat and revocation to remain responsive during delayed task launch",
     &E2eeApiSelfTest::launch_liveness_probe},
    {"--terminal-input-liveness-probe",
     "Require heartbeat and FIFO acknowledgement during delayed terminal input",
     &E2eeApiSelfTest::terminal_input_liveness_probe},
    {"--prompt-liveness-probe",
     "Require heartbeat and ordered acceptance during delayed prompt submission",
     &E2eeApiSelfTest::prompt_liveness_probe},
    {"--process-tree-liveness-probe",
     "Require heartbeat to remain responsive during delayed managed-process inspection",
     &E2eeApiSelfTest::process_tree_liveness_probe},
}};

// Two CLI11 habits are brought in line with the grammar before parsing:
// a flag may not take an explicit value ("--flag=true", "--flag={}"), and
// "--option=" gives the option an empty value (CLI11 would call the value
// missing, hiding the value parser's own refusal). Arguments after "--" are
// positional, which the parser refuses anyway.
std::vector<std::string> normalize_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  // The spare slot covers one "--option=" argument, which becomes two entries; further ones only
  // make the vector grow.
  out.reserve(args.size() + 1);
  bool options_done = false;
  for (const std::string& arg : args) {
    if (options_done || arg == "--") {
      options_done = true;
      out.push_back(arg);
      continue;
    }
    for (const ProbeFlag& flag : kProbeFlags) {
      std::string_view name = flag.name;
      // The size test keeps the index in range, and the '=' must follow the name directly.
      // "--prompt-liveness-probe=true" is refused with '=' at index 23, while the bare flag passes
      // through.
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        // This is a CLI::ParseError, so parse_cli must call this function inside its try block to
        // report it as a usage error.
        throw CLI::ArgumentMismatch(std::string(name) + ": a flag takes no value");
      }
    }
    // Splits only when the sole '=' is the last character: "--relay-url=" becomes "--relay-url"
    // and "", but "--relay-url=a=" stays whole because its value is "a=". The size test leaves a
    // bare "--=" alone.
    if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1) {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

// Built without the parser, so its values must stay in step with the initial values in
// ServeOptions; otherwise `diverez` and `diverez serve` would differ.
Serve default_serve() {
  Serve s{};
  s.bind = *SocketAddress::parse(kDefaultBind);
  s.state_dir = std::string(kDefaultStateDir);
  s.codex_permission_mode = *parse_codex_permission_mode(wire_name(CodexPermissionMode::Inherit));
  return s;
}

CliCommand resolve_command(const Cli& cli) {
  if (cli.command) return *cli.command;
  return default_serve();
}

std::variant<Cli, ParserExit> parse_cli(std::span<const std::string> args, std::ostream& out,
                                        std::ostream& err) {
  CLI::App app{"Tavrin 1.0 core service: start, watch and steer coding agents from paired phones",
               "diverez"};
  // Set before the subcommands are added, because CLI11 copies the parent's formatter into a
  // subcommand when it is created.
  app.formatter(std::make_shared<PrimaryNameFormatter>());
  app.set_version_flag("-V,--version", std::string(kProgramVersion));
  // Zero allows a bare `diverez`. The maximum of one also keeps the second word of `help serve`
  // from starting serve, leaving it as the topic of help.
  app.require_subcommand(0, 1);
  // Subcommands inherit these: long options only ever given once, no extras.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  CLI::App* serve = app.add_subcommand("serve", "Run the loopback-only development service");
  ServeOptions serve_options;
  serve_options.add_to(serve);

  CLI::App* e2ee = app.add_subcommand(
      "e2ee-self-test", "Verify the Noise handshake, identity pinning, encryption, and replay protection");

  CLI::App* bridge_test = app.add_subcommand(
      "wsl-bridge-self-test", "Verify the persistent task bridge client against a bridge binary");
  std::string bridge{kDefaultBridge};
  bridge_test->add_option("--bridge", bridge)->type_name("BRIDGE")->default_str(bridge);

  CLI::App* api_test = app.add_subcommand(
      "e2ee-api-self-test",
      "Exercise the loopback E2EE WebSocket, pairing approval, and revocation flow");
  std::string address{kDefaultBind};
  std::string terminal_project;
  api_test->add_option("--address", address)
      ->type_name("ADDRESS")
      ->default_str(address)
      ->check(socket_address_check());
  CLI::Option* o_terminal_project =
      api_test
          ->add_option("--terminal-project", terminal_project,
                       "Also exercise encrypted task and terminal streaming against an attached test bridge")
          ->type_name("TERMINAL_PROJECT");
  std::array<bool, kProbeFlags.size()> probes{};
  // Slot i of probes belongs to row i of the table. CLI11 keeps a reference to the slot, so the
  // array must outlive the parse.
  for (std::size_t i = 0; i < kProbeFlags.size(); ++i) {
    api_test->add_flag(kProbeFlags[i].name, probes[i], kProbeFlags[i].help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
  }

  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  std::string help_topic;
  // A name without dashes makes this a positional argument, and the empty type name keeps a type
  // label out of the help text.
  CLI::Option* o_help_topic = help->add_option("SUBCOMMAND", help_topic)->type_name("");

  try {
    std::vector<std::string> normalized = normalize_args(args);
    std::vector<std::string> reversed(normalized.rbegin(), normalized.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // The help and version exceptions also derive from ParseError, so their handlers must come
    // first; otherwise a request for help would end with the usage error status.
    return ParserExit{app.exit(e, out, err)};
  } catch (const CLI::CallForVersion& e) {
    return ParserExit{app.exit(e, out, err)};
  } catch (const CLI::ParseError& e) {
    // Called for its printing only. CLI11's own exit code differs by kind of error and is replaced
    // by the single usage status.
    app.exit(e, out, err);
    return ParserExit{kUsageErrorStatus};
  }

  if (help->parsed()) {
    // The formatter is called directly: App::help() would describe the
    // selected subcommand, which here is `help` itself.
    auto formatter = app.get_formatter();
    if (o_help_topic->count() == 0) {
      out << formatter->make_help(&app, "diverez", CLI::AppFormatMode::Normal);
      return ParserExit{0};
    }
    // `help` is in the list so that `help help` works. A new subcommand must be added here too, or
    // its topic is reported as unrecognized.
    for (CLI::App* sub : {serve, e2ee, bridge_test, api_test, help}) {
      if (sub->get_name() == help_topic) {
        out << formatter->make_help(sub, "diverez " + sub->get_name(), CLI::AppFormatMode::Normal);
        return ParserExit{0};
      }
    }
    err << "unrecognized subcommand: " << help_topic << "\n";
    return ParserExit{kUsageErrorStatus};
  }

  // The command stays empty when no subcommand was named, which resolve_command reads as a request
  // for the default serve.
  Cli cli;
  if (serve->parsed()) {
    cli.command = serve_options.build();
  } else if (e2ee->parsed()) {
    cli.command = E2eeSelfTest{};
  } else if (bridge_test->parsed()) {
    cli.command = WslBridgeSelfTest{std::filesystem::path(bridge)};
  } else if (api_test->parsed()) {
    E2eeApiSelfTest t{};
    t.address = *SocketAddress::parse(address);
    t.terminal_project = given_path(o_terminal_project, terminal_project);
    // Writes each parsed flag to the record member its table row names, using the same index as at
    // registration.
    for (std::size_t i = 0; i < kProbeFlags.size(); ++i) t.*(kProbeFlags[i].field) = probes[i];
    cli.command = t;
  }
  return cli;
}

}  // namespace dz
