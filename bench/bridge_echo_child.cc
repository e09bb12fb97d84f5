// The floor the bridge round trip is measured against: a child that reads
// one request line on its standard input and writes one reply line on its
// standard output, with plain blocking reads and writes and no JSON: the
// reply is a fixed pong (or, for the client's connection check, a fixed
// capabilities record) around the request's "id" text. bridge_client_bench
// spawns it the way the daemon spawns the task bridge, and also connects the
// bridge client to it.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace {

bool write_all(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(1, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string_view id_of(std::string_view line) {
  constexpr std::string_view kKey = "\"id\":\"";
  std::size_t at = line.find(kKey);
  if (at == std::string_view::npos) return {};
  line.remove_prefix(at + kKey.size());
  return line.substr(0, line.find('"'));
}

}  // namespace

int main() {
  std::string pending;
  std::string reply;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    reply.clear();
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line = std::string_view(pending).substr(start, nl - start);
      reply += R"({"protocol":"tavrin-wsl-bridge/1","id":")";
      reply += id_of(line);
      if (line.find(R"("type":"capabilities")") != std::string_view::npos) {
        reply += R"(","ok":true,"payload":{"type":"capabilities","data":{"tmux_version":"none",)"
                 R"("providers":["codex"],"max_input_bytes":262144}}})";
      } else {
        reply += R"(","ok":true,"payload":{"type":"pong","data":{"version":"0"}}})";
      }
      reply += '\n';
    }
    pending.erase(0, start);
    if (!write_all(reply)) return 0;
  }
}
