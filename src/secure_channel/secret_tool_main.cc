// diverez-secret-tool: writes a protected secret file for the current user.
//
// The daemon reads such files (--relay-secret-store-file) but never writes
// them, and secrets never travel on a command line, so the secret is read
// from standard input:
//
//   diverez-secret-tool --out ~/.config/diverez/relay-secret.dpapi < secret.txt
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "secure_channel/protected_secret.h"

int main(int argc, char** argv) {
  CLI::App app{"Seal a secret from standard input into a protected secret file for the current user"};
  std::string out;
  std::string kind_name;
  app.add_option("--out", out, "File to write (replaced if it exists)")->required();
  app.add_option("--kind", kind_name,
                 "relay-route-secret, self-hosted-relay-secret or relay-device-token; by default chosen from the "
                 "file name as the daemon does")
      ->check(CLI::IsMember({"relay-route-secret", "self-hosted-relay-secret", "relay-device-token"}));
  CLI11_PARSE(app, argc, argv);

  static const std::map<std::string, dz::ProtectedSecretKind> kKinds = {
      {"relay-route-secret", dz::ProtectedSecretKind::RelayRouteSecret},
      {"self-hosted-relay-secret", dz::ProtectedSecretKind::SelfHostedRelaySecret},
      {"relay-device-token", dz::ProtectedSecretKind::RelayDeviceToken},
  };
  dz::ProtectedSecretKind kind = kind_name.empty() ? dz::relay_secret_kind_for(out) : kKinds.at(kind_name);

  dz::SecretBytes secret;
  secret.reserve(dz::kMaxProtectedSecretBytes + 2);
  char buf[512];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      dz::secure_wipe(buf, sizeof buf);
      std::perror("diverez-secret-tool: reading standard input");
      return 1;
    }
    if (n == 0) break;
    // Stop growing past the limit so the buffer never reallocates (and
    // leaves a copy behind); the length check below refuses it anyway.
    std::size_t room = secret.capacity() - secret.size();
    secret.insert(secret.end(), buf, buf + std::min(static_cast<std::size_t>(n), room));
    if (secret.size() == secret.capacity()) break;
  }
  dz::secure_wipe(buf, sizeof buf);
  // The line end that `echo` or a terminal adds is not part of the secret.
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();

  auto written = dz::write_protected_secret(out, kind, secret);
  dz::drop_secret_bytes(secret);
  if (!written) {
    std::cerr << "diverez-secret-tool: " << written.error().display() << "\n";
    return 1;
  }
  return 0;
}
