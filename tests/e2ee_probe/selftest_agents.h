// The agents of the end-to-end self-test's environment, installed into a
// directory on PATH: the fake codex (with the history fixture server behind
// "codex app-server"), and fake claude, kimi and qwen. See fakes/codex.
#pragma once

#include <filesystem>
#include <string>

#include "control/json.h"
#include "test_support/test_support.h"

namespace dz::test {

/// The Codex thread the self-test reads: its cwd is the terminal project
/// byte for byte. Four items, so that the phone reads them in two pages of
/// two: a question, reasoning (whose text "fixture hidden reasoning" the
/// desktop must never show: it stands in a fixed "分析过程" record), a
/// command and the answer.
inline constexpr std::string_view kHistoryFixtureThread = "thread-e2ee-history";

inline std::string json_quoted(std::string_view s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

/// Copies the fakes into `bin` and writes the app-server fixtures into
/// `home`/fake for the thread of `project`.
inline void install_selftest_agents(const std::filesystem::path& bin, const std::filesystem::path& home,
                                    const std::string& project) {
  namespace fs = std::filesystem;
  fs::create_directories(bin);
  const fs::path fakes = source_dir() / "tests/e2ee_probe/fakes";
  write_file(bin / "codex", read_file(fakes / "codex"), 0755);
  for (const char* name : {"claude", "kimi", "qwen"}) write_file(bin / name, read_file(fakes / "claude"), 0755);
  fs::copy_file(bin_dir() / "fake_codex", bin / "fake-codex-app-server", fs::copy_options::overwrite_existing);

  const fs::path fake = home / "fake";
  fs::create_directories(fake);
  const std::string cwd = json_quoted(project);
  const std::string thread_id = json_quoted(kHistoryFixtureThread);
  write_file(fake / "thread_list",
             "{\"id\":@ID@,\"result\":{\"data\":[{\"id\":" + thread_id + ",\"cwd\":" + cwd +
                 ",\"preview\":\"e2ee history fixture\",\"createdAt\":@NOW@,\"updatedAt\":@NOW@}],"
                 "\"nextCursor\":null}}\n");
  write_file(fake / "thread_read",
             "{\"id\":@ID@,\"result\":{\"thread\":{\"id\":" + thread_id + ",\"cwd\":" + cwd +
                 ",\"preview\":\"e2ee history fixture\",\"createdAt\":@NOW@,\"turns\":[{\"id\":\"turn-1\","
                 "\"status\":\"completed\",\"startedAt\":1700000100,\"items\":["
                 "{\"type\":\"userMessage\",\"id\":\"u1\",\"content\":[{\"type\":\"text\",\"text\":\"fixture question\"}]},"
                 "{\"type\":\"reasoning\",\"id\":\"r1\",\"summary\":[\"fixture hidden reasoning\"],"
                 "\"content\":[\"fixture hidden reasoning\"]},"
                 "{\"type\":\"commandExecution\",\"id\":\"c1\",\"command\":\"ls\",\"aggregatedOutput\":\"ok\","
                 "\"status\":\"completed\",\"cwd\":" + cwd + ",\"exitCode\":0,\"durationMs\":5},"
                 "{\"type\":\"agentMessage\",\"id\":\"a2\",\"text\":\"fixture answer\",\"phase\":\"final_answer\"}"
                 "]}]}}}\n");
}

/// Makes the fixture server wait `ms` before answering `method` ("/" as
/// "_"), or only the requests of `method` whose line contains `needle`;
/// each wait is logged in `home`/fake/holds.log as "held METHOD MSms".
inline void hold_app_server_method(const std::filesystem::path& home, const std::string& method, int ms,
                                   const std::string& needle = "") {
  write_file(home / "fake" / (method + ".hold-ms"), std::to_string(ms) + (needle.empty() ? "" : " " + needle));
}

}  // namespace dz::test
