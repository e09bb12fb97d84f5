#include "daemon/async_main.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <iostream>

#include "daemon/cli.h"
#include "daemon/run_command.h"
#include "platform/log.h"

namespace dz {
namespace {

// The relay's TLS client needs the library's algorithms and error strings
// loaded before any task may race to do it. Failing here means no TLS at
// all, which is reported before anything else runs.
Result<void, AnyError> init_tls_library() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    return fail(AnyError("TLS cryptography provider could not be initialized", "TlsCryptoProvider"));
  }
  return {};
}

}  // namespace

Task<ProcessOutcome> async_main(std::vector<std::string> args) {
  ProcessOutcome outcome;
  if (auto tls = init_tls_library(); !tls) {
    outcome.result = std::move(tls);
    co_return outcome;
  }
  // Logging comes before parsing so that everything after it can log.
  log::install_from_env();

  auto parsed = parse_cli(args, std::cout, std::cerr);
  if (auto* exit = std::get_if<ParserExit>(&parsed)) {
    std::cout.flush();
    outcome.parser_status = exit->status;
    co_return outcome;
  }
  outcome.result = co_await run_command(resolve_command(std::get<Cli>(parsed)));
  co_return outcome;
}

int finish_process(const ProcessOutcome& outcome, int err_fd) {
  if (outcome.parser_status) return *outcome.parser_status;
  if (outcome.result) return 0;
  std::string line = "Error: " + outcome.result.error().debug() + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(err_fd, p, left);
    if (n <= 0) break;  // nowhere left to report to; the status still says it
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 1;
}

}  // namespace dz
