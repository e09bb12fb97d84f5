// Helpers for end-to-end tests that run `diverez serve` inside an
// AgentWorld: a free loopback port, the daemon's environment, and reading
// a member of a JSON answer.
//
// Header-only.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "control/json.h"
#include "test_support/agent_world.h"
#include "test_support/free_port.h"
#include "test_support/subprocess.h"

namespace dz::test {

/// The world's environment for the daemon, with a key store of its own and
/// no executable lease.
inline RunOptions serve_run_options(const AgentWorld& world) {
  RunOptions options;
  for (const auto& [k, v] : world.env()) {
    if (v.empty()) {
      options.unset_env.push_back(k);
    } else {
      options.set_env.push_back(k + "=" + v);
    }
  }
  options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (world.root() / "keystore").string());
  options.unset_env.push_back("TAVRIN_EXECUTABLE_LEASE");
  return options;
}

/// A top-level member of a JSON object: a string's text, anything else as
/// compact JSON; empty when absent.
inline std::string json_text(const std::string& body, const std::string& key) {
  json::Reader r(body);
  auto v = r.read_value();
  if (!v || !v->as_object()) return {};
  auto it = v->as_object()->find(key);
  if (it == v->as_object()->end()) return {};
  if (const std::string* s = it->second.as_string()) return *s;
  std::string out;
  json::Writer(out).value(it->second);
  return out;
}

}  // namespace dz::test
