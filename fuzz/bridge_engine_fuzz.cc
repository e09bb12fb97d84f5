// The bridge program's readers of what the agents control: tmux's output
// (session listings, screens, scrollback, pane pids, sizes, clients and
// the errors tmux prints) and /proc (an agent's process name and command
// line), with attachment staging and prompt delivery, all through the
// engine as the bridge's server runs it: each request line read as the
// server reads it, handled by the engine, and the reply written as the
// server writes it, which the daemon's reply reader must read back to the
// same reply. tmux is fuzz/fake_tmux.cc answering from the input; the
// agent is a child of this process whose name and command line the input
// sets. The input is NUL-separated sections:
//   0   request lines, as the daemon writes them;
//   1   the agent's process name (the kernel keeps 15 bytes of it);
//   2   the agent's command line (0x01 stands for the NUL between
//       arguments);
//   3.. tmux's answers, one per call in order (see fake_tmux.cc); "@AGENT@"
//       stands for the agent's pid (a pane's process).
// Every input gets a fresh engine (stagings, prompts, caches) over emptied
// folders and a fresh script, and its agent is reaped before the next, so
// nothing carries over and the leak check stays on. What stays is the
// folder and the environment naming it for the fake tmux.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/bridge_engine.h"
#include "bridge/request_reader.h"
#include "control/unicode_text.h"
#include "fuzz_world.h"
#include "wsl_bridge/bridge_protocol.h"
#include "wsl_bridge/bridge_reply.h"

namespace {

using namespace dz;
using namespace dz::bridge;

void check(bool ok) {
  if (!ok) std::abort();
}

// Where this process's command line lives in its memory (/proc/self/stat
// fields 48 and 49): a forked child that writes there changes what
// /proc/<pid>/cmdline reads.
struct ArgArea {
  char* start = nullptr;
  std::size_t size = 0;
};

ArgArea own_arg_area() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  std::size_t at = stat.rfind(')') + 2;
  while (at < stat.size()) {
    std::size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  // fields[0] is field 3.
  check(fields.size() > 46);
  const auto start = std::strtoull(fields[45].c_str(), nullptr, 10);
  const auto end = std::strtoull(fields[46].c_str(), nullptr, 10);
  check(end > start);
  return {reinterpret_cast<char*>(start), static_cast<std::size_t>(end - start)};
}

struct World {
  World() : folder("dz-bridge-engine-fuzz"), arg_area(own_arg_area()) {
    tmux_dir = folder.dir / "tmux";
    std::filesystem::create_directories(tmux_dir);
    ::setenv("DZ_FAKE_TMUX_DIR", tmux_dir.c_str(), 1);
  }
  dz::fuzz::FuzzWorld folder;
  ArgArea arg_area;
  std::filesystem::path tmux_dir;
};

World& world() {
  static World w;
  return w;
}

// The agent: a child that takes the input's name and command line, says so
// on a pipe, and waits to be killed.
class Agent {
 public:
  Agent(const ArgArea& area, std::string_view name, std::string_view args) {
    int ready[2];
    check(::pipe(ready) == 0);
    // Both made before the fork: the child only copies and makes system
    // calls.
    std::string comm(name.substr(0, 15));
    std::string line(args.substr(0, area.size - 1));
    for (char& c : line) {
      if (c == '\x01') c = '\0';
    }
    pid_ = ::fork();
    check(pid_ >= 0);
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, comm.c_str());
      std::memset(area.start, 0, area.size);
      std::memcpy(area.start, line.data(), line.size());
      char one = 1;
      (void)!::write(ready[1], &one, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // libFuzzer's timer signal may cut the waits short.
    char got = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &got, 1)) < 0 && errno == EINTR) {
    }
    check(n == 1);
    ::close(ready[0]);
  }
  ~Agent() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string_view> sections(std::string_view input) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = input.find('\0', at);
    if (end == std::string_view::npos) {
      out.push_back(input.substr(at));
      return out;
    }
    out.push_back(input.substr(at, end - at));
    at = end + 1;
  }
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The reply as the bridge's server writes it, read back as the daemon
// reads it.
void answer(const std::string& id, Result<wsl_bridge::BridgePayload, BridgeFault> result) {
  wsl_bridge::BridgeResponse r{std::string(wsl_bridge::kBridgeProtocol), id, result.ok(), std::nullopt, std::nullopt};
  if (result) {
    r.payload = std::move(*result);
  } else {
    r.error = result.error().to_failure();
  }
  std::string line;
  wsl_bridge::write_bridge_response_json(r, line);
  // DZ_FUZZ_TRACE set: every reply, to see how far an input reached.
  if (std::getenv("DZ_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "fuzz: %.300s\n", line.c_str());
  check(is_valid_utf8(line));
  auto read = wsl_bridge::read_bridge_response(line);
  check(read.ok() && *read == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  const std::vector<std::string_view> parts = sections(std::string_view(reinterpret_cast<const char*>(data), size));
  std::error_code ignored;
  const auto attachments = w.folder.dir / "attachments";
  const auto runtime = w.folder.dir / "runtime";
  std::filesystem::remove_all(attachments, ignored);
  std::filesystem::remove_all(runtime, ignored);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

  std::string answers;
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if (i > 3) answers += '\0';
    answers += parts[i];
  }
  std::optional<Agent> agent;
  constexpr std::string_view kAgentPid = "@AGENT@";
  if (answers.find(kAgentPid) != std::string::npos) {
    agent.emplace(w.arg_area, parts.size() > 1 ? parts[1] : "", parts.size() > 2 ? parts[2] : "");
    const std::string pid = std::to_string(agent->pid());
    for (std::size_t at; (at = answers.find(kAgentPid)) != std::string::npos;) {
      answers.replace(at, kAgentPid.size(), pid);
    }
  }
  write_file(w.tmux_dir / "answers", answers);
  write_file(w.tmux_dir / "calls", "0");

  EngineOptions options;
  options.version = "fuzz";
  options.tmux.program = DZ_FUZZ_FAKE_TMUX;
  options.attachment_dir = attachments;
  options.runtime_dir = runtime;
  // No waits: what the input reaches must not depend on time.
  options.max_wait = std::chrono::milliseconds(0);
  options.typing_budget = std::chrono::milliseconds(0);
  options.submit_pause = std::chrono::milliseconds(0);
  BridgeEngine engine(std::move(options));
  RequestLines lines(
      [&](std::string_view line) {
        ReadRequest read = read_request_line(line);
        if (auto* run = std::get_if<RunRequest>(&read)) {
          answer(run->request.id, engine.handle(run->request.command));
        } else if (auto* refused = std::get_if<RefuseRequest>(&read)) {
          answer(refused->id, fail(refused->fault));
        }
      },
      [] {});
  lines.feed(parts[0]);
  lines.feed("\n");
  engine.shutdown();
  return 0;
}
