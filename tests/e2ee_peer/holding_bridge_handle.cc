/*
 * Points a bridge program at files in one temporary directory through environment variables, and
 * from then on deals with it through those files alone. Creating the release file is the signal
 * toward the bridge. The log and request files are read afresh on every query, so an answer covers
 * what had been written by then.
 */
#include "e2ee_peer/holding_bridge.h"

#include "wsl_bridge/bridge_protocol.h"

namespace dz::test {

HoldingBridge::HoldingBridge(std::vector<std::string> held, std::string scrollback_text) {
  std::string list;
  // Each name ends in a comma, the last too: "a" and "b" give "a,b,".
  for (const std::string& h : held) list += h + ",";
  spec_ = wsl_bridge::direct_bridge_command((bin_dir() / "peer_holding_bridge").string());
  spec_.args.clear();
  spec_.envs = {{"HOLD_COMMANDS", list},
                {"HOLD_RELEASE", (dir_.path() / "release").string()},
                {"SCRIPT_LOG", (dir_.path() / "log").string()},
                {"REQUEST_LOG", (dir_.path() / "requests").string()},
                {"SCROLLBACK_TEXT", scrollback_text}};
}

HoldingBridge& HoldingBridge::with_env(std::string name, std::string value) {
  spec_.envs.emplace_back(std::move(name), std::move(value));
  return *this;
}

void HoldingBridge::release() const { write_file(dir_.path() / "release", ""); }

std::size_t HoldingBridge::seen(std::string_view command) const {
  std::string log = read_file(dir_.path() / "log");
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find(std::string(command) + "\n", at)) != std::string::npos; ++at) {
    // Counts whole lines: for "list", the log "xlist\nlist\n" gives 1.
    if (at == 0 || log[at - 1] == '\n') ++n;
  }
  return n;
}

std::vector<wsl_bridge::BridgeCommand> HoldingBridge::requests() const {
  std::vector<wsl_bridge::BridgeCommand> out;
  const std::string all = read_file(dir_.path() / "requests");
  // A last line without its newline is left out, as it may still be being written.
  for (std::size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto request = wsl_bridge::read_bridge_request(std::string_view(all).substr(pos, nl - pos));
    if (request) out.push_back(std::move(request->command));
  }
  return out;
}

}  // namespace dz::test
