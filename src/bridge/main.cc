// tavrin-wsl-bridge: the task bridge that the daemon runs inside WSL with
// "serve-stdio". It speaks "tavrin-wsl-bridge/1" on standard input and
// output and drives the agents' tmux sessions; diagnostics go to standard
// error. Agent sessions outlive it: it ends when its standard input closes
// or on SIGTERM, and removes its runtime folder on the way out.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/bridge_engine.h"
#include "bridge/stdio_server.h"
#include "platform/version.h"

namespace {

constexpr const char* kUsage = "usage: tavrin-wsl-bridge serve-stdio\n";

std::string home_directory() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

// The FIFO directory's path ends up inside a shell command that tmux runs,
// so only plain path characters are acceptable.
bool plain_path(std::string_view p) {
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return !p.empty() && p[0] == '/';
}

std::filesystem::path make_runtime_dir() {
  std::string base = "/tmp";
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && plain_path(r) && std::filesystem::is_directory(r)) base = r;
  std::string templ = base + "/tavrin-bridge-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    templ = "/tmp/tavrin-bridge-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return {};
  }
  return templ;
}

std::filesystem::path attachment_dir() {
  std::string data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') data = x;
  else data = home_directory() + "/.local/share";
  return std::filesystem::path(data) / "tavrin" / "attachments";
}

// The write end of the stop pipe. The daemon asks the bridge to end with
// SIGTERM (after closing its input); the handler only writes one byte,
// which wakes the serving loop, so the bridge ends as at the end of its
// input and removes its runtime folder instead of dying with it in place.
int g_stop_write = -1;

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_stop_write, &byte, 1);
  errno = saved;
}

// The stop pipe's read end, or -1 when it could not be made (the bridge
// then ends only at the end of its input, as before).
int install_stop_signal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_stop_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  // Restarted: the worker threads' reads and waits must not see EINTR.
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) return -1;
  return fds[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("tavrin-wsl-bridge %.*s\n", static_cast<int>(dz::kVersion.size()), dz::kVersion.data());
    return 0;
  }
  if (argc != 2 || std::string_view(argv[1]) != "serve-stdio") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A daemon that goes away must not kill us halfway through a reply; the
  // failed write ends the loop instead.
  ::signal(SIGPIPE, SIG_IGN);
  // A file size limit (RLIMIT_FSIZE) must fail an attachment write with
  // EFBIG, reported for that request, rather than end every session's bridge.
  ::signal(SIGXFSZ, SIG_IGN);

  std::filesystem::path runtime = make_runtime_dir();
  if (runtime.empty() || !plain_path(runtime.string())) {
    std::fputs("tavrin-wsl-bridge: could not create a private runtime directory\n", stderr);
    return 1;
  }

  dz::bridge::ServerOptions server_options;
  server_options.stop_fd = install_stop_signal();

  int rc = 0;
  {
    dz::bridge::EngineOptions options;
    options.version = std::string(dz::kVersion);
    options.attachment_dir = attachment_dir();
    options.runtime_dir = runtime;
    dz::bridge::BridgeEngine engine(std::move(options));
    rc = dz::bridge::serve_stdio(engine, 0, 1, server_options);
  }
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
  return rc;
}
