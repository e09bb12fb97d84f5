// A stand-in for `codex app-server`, driven by fixture files, for tests of
// the app-server client against a real child process.
//
// Installed by the tests as $HOME/.local/bin/codex. Everything lives in
// $HOME/fake:
//   runs              how many times the program has started (it counts itself)
//   received-<n>.log  every line run n read, one per line
//   pid-<n>           the process id of run n
//   <n>/<method>      what run n answers to a request for <method> ("/" in
//   <method>          the name becomes "_"); without a run-specific file the
//                     shared one, and without either a plain success
//   <method>.hold-ms  when present, how many milliseconds to wait before
//                     answering <method>: "MS", or "MS NEEDLE" to wait only
//                     for requests whose line contains NEEDLE; each such
//                     wait is appended to $HOME/fake/holds.log once it is
//                     over, so a test can prove that the delay really
//                     happened
// A fixture file holds the lines to print, "@ID@" standing for the request
// id and "@NOW@" for the current Unix time in seconds (a thread made "now"
// lies inside the window in which a new task claims its thread). A line
// "@EXIT@" ends the program there; an empty file stays silent.
// A notification (no id) is answered only when a fixture names its method:
// "initialized" with "@EXIT@" ends the program right after the handshake.
// A line "@HOLD@" waits until $HOME/fake/release exists before going on.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "control/json.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void emit(const std::string& line) {
  std::string out = line + "\n";
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n <= 0) std::exit(0);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "app-server") return 2;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return 3;
  const fs::path dir = fs::path(home) / "fake";
  int run = std::atoi(read_all(dir / "runs").c_str()) + 1;
  std::ofstream(dir / "runs", std::ios::trunc) << run;
  std::ofstream(dir / ("pid-" + std::to_string(run))) << ::getpid();
  std::ofstream log(dir / ("received-" + std::to_string(run) + ".log"), std::ios::binary);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.size() > 65536) {
      log << "<" << line.size() << " bytes>\n" << std::flush;
    } else {
      log << line << "\n" << std::flush;
    }
    dz::json::Reader reader(line);
    auto message = reader.read_value();
    if (!message || !message->as_object()) continue;
    const auto& object = *message->as_object();
    auto id = object.find("id");
    auto method = object.find("method");
    if (method == object.end() || !method->second.as_string()) continue;
    const bool notification = id == object.end() || !id->second.as_number();
    const std::string id_text = notification ? "" : id->second.as_number()->text;
    std::string name = *method->second.as_string();
    for (char& c : name) c = c == '/' ? '_' : c;

    std::string script = notification ? "" : "{\"id\":@ID@,\"result\":{}}";
    for (const fs::path& p : {dir / std::to_string(run) / name, dir / name}) {
      if (fs::exists(p)) {
        script = read_all(p);
        break;
      }
    }
    if (std::string hold = read_all(dir / (name + ".hold-ms")); !hold.empty()) {
      while (!hold.empty() && (hold.back() == '\n' || hold.back() == '\r')) hold.pop_back();
      const int ms = std::atoi(hold.c_str());
      const std::size_t space = hold.find(' ');
      const std::string needle = space == std::string::npos ? std::string() : hold.substr(space + 1);
      if (needle.empty() || line.find(needle) != std::string::npos) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        std::ofstream(dir / "holds.log", std::ios::app)
            << "held " << *method->second.as_string() << " " << ms << "ms\n";
      }
    }
    std::istringstream lines(script);
    std::string out;
    while (std::getline(lines, out)) {
      if (out == "@EXIT@") return 0;
      if (out == "@HOLD@") {
        while (!fs::exists(dir / "release")) ::usleep(10'000);
        continue;
      }
      for (std::size_t at; (at = out.find("@ID@")) != std::string::npos;) out.replace(at, 4, id_text);
      const std::string now = std::to_string(std::time(nullptr));
      for (std::size_t at; (at = out.find("@NOW@")) != std::string::npos;) out.replace(at, 5, now);
      emit(out);
    }
  }
  return 0;
}
