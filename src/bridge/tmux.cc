#include "bridge/tmux.h"

#include "bridge/text.h"

namespace dz::bridge {

Result<ProcessOutput, BridgeFault> Tmux::run(const std::vector<std::string>& args,
                                             std::optional<std::string_view> input) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(options_.program);
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions po;
  po.timeout = options_.timeout;
  if (input) {
    po.input = *input;
    po.has_input = true;
  }
  auto out = run_process(argv, po);
  if (!out) return fail(fault(Errc::TmuxFailed, out.error().display()));
  return std::move(*out);
}

namespace {

// What a tmux client prints when its server ended before answering:
// "server exited unexpectedly", or "server exited" when it was told to go.
constexpr std::string_view kServerExited = "server exited";

}  // namespace

bool Tmux::server_lost(const ProcessOutput& out) {
  return out.exit_code != 0 && out.err.find(kServerExited) != std::string::npos;
}

bool Tmux::missing_target(const ProcessOutput& out) {
  if (out.exit_code == 0) return false;
  // A lost server is a missing one: on a busy machine a listing often
  // reaches the server in the moment it ends with a task's last session,
  // and reading that as a tmux failure turned "no sessions" into an
  // unavailable bridge.
  if (server_lost(out)) return true;
  // A server that is ending has no sessions left: a target looked up there
  // is "no current target" rather than "can't find session".
  for (std::string_view needle : {"can't find session", "can't find window", "can't find pane",
                                  "no server running", "error connecting to", "no current session",
                                  "no current target"}) {
    if (out.err.find(needle) != std::string::npos) return true;
  }
  return false;
}

Result<std::string, BridgeFault> Tmux::version() const {
  auto out = run({"-V"});
  if (!out) return std::move(out).failure();
  if (out->exit_code != 0) return fail(fault(Errc::TmuxFailed, repair_utf8(out->err)));
  std::string v = repair_utf8(out->out);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return v;
}

}  // namespace dz::bridge
