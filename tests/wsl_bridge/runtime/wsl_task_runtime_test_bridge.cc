// A task bridge whose answers the test scripts through the environment, for
// the runtime and terminal-control tests:
//   SCRIPT_<command name>=payload:<JSON of a payload>  answer ok with it
//   SCRIPT_<command name>=refuse                       answer ok false
//   (unset)                                            answer ok false
// ping and capabilities always pass the connection check. Every request
// line is appended to $SCRIPT_LOG.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "wsl_bridge/bridge_command.h"

int main() {
  using namespace dz::wsl_bridge;
  const char* log_path = std::getenv("SCRIPT_LOG");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (log_path) {
      if (FILE* f = std::fopen(log_path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
      }
    }
    auto request = read_bridge_request(line);
    if (!request) continue;
    const std::string name(command_name(request->command));
    std::string payload;
    if (name == "ping") {
      payload = R"({"type":"pong","data":{"version":"script"}})";
    } else if (name == "capabilities") {
      payload = R"({"type":"capabilities","data":{"tmux_version":"3.3a","providers":["codex"],"max_input_bytes":32768}})";
    } else if (const char* script = std::getenv(("SCRIPT_" + name).c_str())) {
      std::string s = script;
      if (s.rfind("payload:", 0) == 0) payload = s.substr(8);
    }
    std::string reply = R"({"protocol":"tavrin-wsl-bridge/1","id":")" + request->id + "\",";
    if (payload.empty()) {
      reply += R"("ok":false,"error":{"code":"scripted","message":"refused by the script","retryable":false}})";
    } else {
      reply += R"("ok":true,"payload":)" + payload + "}";
    }
    std::cout << reply << std::endl;
  }
  return 0;
}
