// The holding test bridge (holding_bridge.cc) from the test's side: a
// launch spec for it in a directory of its own, its release, and what
// reached it. Compiled once in holding_bridge_handle.cc
// (dz_test_holding_bridge) for the peer and the local API tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/test_support.h"
#include "wsl_bridge/bridge_command.h"
#include "wsl_bridge/bridge_launch.h"

namespace dz::test {

/// Replies to `held` commands wait until release().
class HoldingBridge {
 public:
  explicit HoldingBridge(std::vector<std::string> held = {}, std::string scrollback_text = "");
  const wsl_bridge::BridgeLaunchSpec& spec() const { return spec_; }
  /// Sets one more variable of the bridge's environment (see
  /// holding_bridge.cc); before the bridge is attached.
  HoldingBridge& with_env(std::string name, std::string value);
  void release() const;
  /// How many requests of `command` reached the bridge.
  std::size_t seen(std::string_view command) const;
  /// Every request that reached the bridge, in order.
  std::vector<wsl_bridge::BridgeCommand> requests() const;

 private:
  ScopedTempDir dir_;
  wsl_bridge::BridgeLaunchSpec spec_;
};

}  // namespace dz::test
