// A task bridge for the self-test's environment that holds chosen replies.
//
//   hold-bridge --log FILE [--hold TYPE[:NEEDLE]=MS]...
//               -- BRIDGE [ARGS...]
//
// It starts the real bridge as its child and passes the daemon's requests
// and the bridge's replies through line by line, unchanged. The reply to a
// request whose command type is TYPE (and whose request line contains
// NEEDLE, when one is given) is held back for MS milliseconds before it goes
// to the daemon; other replies pass meanwhile, as the daemon correlates
// replies by id. Each hold is appended to the log once it is over, as
// "held TYPE[:NEEDLE] MS ms", so that a test can prove every hold happened.
//
// The daemon passes no options to a bridge program beyond "serve-stdio", so
// tests start this through a small wrapper script holding the options.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/json.h"

namespace {

struct Rule {
  std::string type;
  std::string needle;
  int ms = 0;
  std::string label() const { return needle.empty() ? type : type + ":" + needle; }
};

std::mutex g_out_mutex;   // the daemon-facing stdout
std::mutex g_held_mutex;  // held ids, and the log
std::map<std::string, const Rule*> g_held;
int g_holding = 0;  // held replies not yet passed on
std::condition_variable g_released;
std::string g_log;

bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void to_daemon(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  if (!write_all(1, line + "\n")) std::_Exit(0);
}

// Reads lines from fd; calls f for each line without its line feed.
template <class F>
void for_each_line(int fd, F f) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      f(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
}

// The "id" and command "type" of a request or reply line; empty on failure.
std::pair<std::string, std::string> id_and_type(const std::string& line) {
  dz::json::Reader reader(line);
  auto v = reader.read_value();
  if (!v || !v->as_object()) return {};
  const auto& o = *v->as_object();
  std::string id, type;
  if (auto it = o.find("id"); it != o.end() && it->second.as_string()) id = *it->second.as_string();
  if (auto it = o.find("command"); it != o.end() && it->second.as_object()) {
    const auto& c = *it->second.as_object();
    if (auto t = c.find("type"); t != c.end() && t->second.as_string()) type = *t->second.as_string();
  }
  return {id, type};
}

int usage() {
  std::fprintf(stderr,
               "usage: hold-bridge --log FILE [--hold TYPE[:NEEDLE]=MS]... -- BRIDGE "
               "[ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Rule> rules;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--log") {
      g_log = v;
    } else if (a == "--hold") {
      const auto eq = v.rfind('=');
      if (eq == std::string::npos) return usage();
      Rule r;
      const std::string what = v.substr(0, eq);
      const auto colon = what.find(':');
      r.type = what.substr(0, colon);
      if (colon != std::string::npos) r.needle = what.substr(colon + 1);
      r.ms = std::atoi(v.c_str() + eq + 1);
      if (r.type.empty() || r.ms <= 0) return usage();
      rules.push_back(std::move(r));
    } else {
      return usage();
    }
  }
  if (i >= argc || g_log.empty()) return usage();

  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execv(argv[i], argv + i);
    std::_Exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  ::signal(SIGPIPE, SIG_IGN);

  std::thread replies([&] {
    for_each_line(from_child[0], [](const std::string& line) {
      const std::string id = id_and_type(line).first;
      const Rule* rule = nullptr;
      {
        std::lock_guard lock(g_held_mutex);
        if (auto it = g_held.find(id); it != g_held.end()) {
          rule = it->second;
          g_held.erase(it);
          ++g_holding;
        }
      }
      if (rule == nullptr) return to_daemon(line);
      std::thread([rule, line] {
        std::this_thread::sleep_for(std::chrono::milliseconds(rule->ms));
        to_daemon(line);
        std::lock_guard lock(g_held_mutex);
        std::ofstream(g_log, std::ios::app) << "held " << rule->label() << " " << rule->ms << " ms\n";
        --g_holding;
        g_released.notify_all();
      }).detach();
    });
    // The bridge has gone: so does the proxy, as the bridge itself would,
    // once the replies it holds are passed on.
    std::unique_lock lock(g_held_mutex);
    g_released.wait(lock, [] { return g_holding == 0; });
    std::_Exit(0);
  });

  for_each_line(0, [&](const std::string& line) {
    const auto [id, type] = id_and_type(line);
    for (const Rule& r : rules) {
      if (r.type == type && (r.needle.empty() || line.find(r.needle) != std::string::npos)) {
        std::lock_guard lock(g_held_mutex);
        g_held[id] = &r;
        break;
      }
    }
    if (!write_all(to_child[1], line + "\n")) std::_Exit(0);
  });
  // The daemon closed our input: close the bridge's and wait for it.
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  replies.join();
  return 0;
}
