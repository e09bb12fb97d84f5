// The "thread/read" reply line of a long Codex thread, shared by the
// history and agent-operation benchmarks: 1,000 turns of five records (a
// user message, hidden reasoning, an agent message, a command with 1 KiB of
// output, a file change), about 2 MB.
#pragma once

#include <string>
#include <string_view>

namespace dz::bench {

/// The line with `id` as the reply's id text.
inline std::string codex_thread_reply_line(std::string_view id) {
  std::string out =
      R"({"id":)" + std::string(id) + R"(,"result":{"thread":{"id":"019a3c4e-5f60-7a8b-9c0d-1e2f3a4b5c6d","cwd":"/home/dev/project",)"
      R"("createdAt":1700000000,"turns":[)";
  const std::string output(1024, 'o');
  for (int t = 0; t < 1000; ++t) {
    if (t > 0) out += ',';
    const std::string n = std::to_string(t);
    out += R"({"id":"turn-)" + n + R"(","status":"completed","startedAt":)" + std::to_string(1700000000 + t * 60) +
           R"(,"completedAt":)" + std::to_string(1700000030000LL + t * 60000LL) + R"(,"items":[)";
    out += R"({"type":"userMessage","id":"u)" + n + R"(","content":[{"type":"text","text":"请修复第 )" + n +
           R"( 个失败的测试，并说明原因。"}]},)";
    out += R"({"type":"reasoning","id":"r)" + n + R"(","summary":["thinking about the failure"],"content":[]},)";
    out += R"({"type":"agentMessage","id":"a)" + n + R"(","text":")" + std::string(300, 'a') +
           R"(","phase":"final_answer"},)";
    out += R"({"type":"commandExecution","id":"c)" + n +
           R"(","command":"ctest --output-on-failure",)"
           R"("aggregatedOutput":")" +
           output +
           R"(\r\n","status":"completed","cwd":"/home/dev/project",)"
           R"("exitCode":0,"durationMs":1234},)";
    out += R"({"type":"fileChange","id":"f)" + n +
           R"(","status":"completed","changes":[{"path":"src/a.cc",)"
           R"("diff":"@@ -1 +1 @@\n-old\n+new"}]})";
    out += "]}";
  }
  out += "]}}}";
  return out;
}

}  // namespace dz::bench
