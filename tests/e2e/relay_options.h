// serve's options for reaching a test relay: its URL, route id and secret,
// the secret written to an owner-only file in `dir` as serve requires.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "remote_relay/test_relay.h"
#include "test_support/test_support.h"

namespace dz::test {

inline std::vector<std::string> relay_options(const TestRelay& relay, const ScopedTempDir& dir) {
  const std::filesystem::path secret = dir.path() / "relay-secret";
  write_file(secret, relay.options().secret + "\n", 0600);
  return {"--relay-url", relay.url(), "--relay-route-id", relay.options().route_id, "--relay-secret-file",
          secret.string()};
}

}  // namespace dz::test
