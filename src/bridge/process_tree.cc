/*
 * Scans /proc once into two maps, pid to parsed stat and parent to children, then walks those maps
 * from the given roots to build the list. Texts that are costlier to get, the command line and
 * working directory, are read only for processes the walk reaches. Every text field goes through
 * cut() before its size is charged to the byte budget. The walk stops at the first process that
 * would exceed the count or the budget, so the result is a prefix of the full walk.
 */
#include "bridge/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "bridge/text.h"

namespace dz::bridge {
namespace {

// Per-process text fields are cut here; a command line can be megabytes.
constexpr std::size_t kMaxFieldBytes = 4096;

// Reads until end of file or the limit instead of asking for a size first, since /proc files
// report a size of zero. A file that can't be opened gives an empty string, and a read error keeps
// what had already arrived.
std::string read_small_file(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Cuts at a byte limit without splitting a UTF-8 sequence (the result is
// repaired afterwards anyway).
std::string cut(std::string s) {
  if (s.size() > kMaxFieldBytes) s.resize(kMaxFieldBytes);
  return repair_utf8(s);
}

struct Stat {
  std::uint32_t ppid = 0;
  std::string comm;
  std::string state;
  std::uint64_t start_ticks = 0;
};

// /proc/PID/stat: "pid (comm) S ppid ..."; comm may hold spaces and
// parentheses, so it runs to the last ")".
std::optional<Stat> read_stat(std::uint32_t pid) {
  std::string s = read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  // With "7 (a b) c) S 1 ..." the first "(" and the last ")" give the name "a b) c", and splitting
  // on spaces begins only after that, so rest[0] is "S" and rest[1] is "1".
  std::size_t open = s.find('(');
  std::size_t close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat st;
  st.comm = s.substr(open + 1, close - open - 1);
  std::vector<std::string> rest;
  std::size_t i = close + 1;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\n') ++i;
    if (i > start) rest.push_back(s.substr(start, i - start));
    if (i < s.size() && s[i] == '\n') break;
  }
  // rest[0] is field 3 (state); field 4 ppid; field 22 starttime.
  if (rest.size() < 20) return std::nullopt;
  st.state = rest[0];
  st.ppid = static_cast<std::uint32_t>(std::strtoul(rest[1].c_str(), nullptr, 10));
  st.start_ticks = std::strtoull(rest[19].c_str(), nullptr, 10);
  return st;
}

double uptime_seconds() {
  std::string s = read_small_file("/proc/uptime", 128);
  return std::strtod(s.c_str(), nullptr);
}

// The arguments are separated by NUL bytes. Trailing ones go first so they don't turn into spaces:
// "ls\0-l\0" becomes "ls -l".
std::string read_args(std::uint32_t pid) {
  std::string s = read_small_file("/proc/" + std::to_string(pid) + "/cmdline", kMaxFieldBytes + 1);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  std::replace(s.begin(), s.end(), '\0', ' ');
  return cut(std::move(s));
}

std::string read_cwd(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  char buf[4097];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return cut(std::string(buf, static_cast<std::size_t>(n)));
}

std::size_t json_size(const wsl_bridge::BridgeManagedProcess& p) {
  return 120 + json_string_size(p.command) + json_string_size(p.args) + json_string_size(p.stat) +
         json_string_size(p.working_directory);
}

}  // namespace

ProcessTree read_process_tree(const std::vector<std::uint32_t>& roots, std::size_t limit, std::size_t budget_bytes) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::map<std::uint32_t, Stat> stats;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      unsigned long pid = std::strtoul(e->d_name, &end, 10);
      // Keeps only names that are entirely a nonzero decimal number fitting 32 bits, which passes
      // over entries such as "self" and "meminfo".
      if (end == e->d_name || *end != '\0' || pid == 0 || pid > 0xFFFFFFFFul) continue;
      auto st = read_stat(static_cast<std::uint32_t>(pid));
      if (!st) continue;
      children[st->ppid].push_back(static_cast<std::uint32_t>(pid));
      stats.emplace(static_cast<std::uint32_t>(pid), std::move(*st));
    }
    ::closedir(d);
  }
  for (auto& [_, list] : children) std::sort(list.begin(), list.end());

  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  double now = uptime_seconds();

  ProcessTree tree;
  std::size_t used = 0;
  std::set<std::uint32_t> seen;
  // Depth-first, parents before children, without recursion: a fork bomb
  // under a pane must not exhaust our stack.
  std::vector<std::uint32_t> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    std::uint32_t pid = stack.back();
    stack.pop_back();
    // A pid listed twice, or a root that also descends from another root, is reported once, at the
    // place where the walk first meets it.
    if (!seen.insert(pid).second) continue;
    auto it = stats.find(pid);
    if (it == stats.end()) continue;
    // Tested only after a live, unseen process has been found, so a tree of exactly `limit`
    // processes doesn't set `limited`.
    if (tree.processes.size() >= limit) {
      tree.limited = true;
      break;
    }
    const Stat& st = it->second;
    wsl_bridge::BridgeManagedProcess p;
    p.pid = pid;
    if (st.ppid != 0) p.parent_pid = st.ppid;
    p.command = cut(st.comm);
    p.args = read_args(pid);
    // Kernel threads and zombies have an empty command line; the name stands in for it.
    if (p.args.empty()) p.args = p.command;
    p.stat = cut(st.state);
    // Start time is counted in clock ticks since boot: 4500 ticks at 100 per second is 45 s, and
    // with an uptime of 60.5 s the process has run for 15 s. An unreadable uptime parses as 0 and
    // gives 0 elapsed.
    double started = static_cast<double>(st.start_ticks) / static_cast<double>(ticks);
    p.elapsed_seconds = now > started ? static_cast<std::uint64_t>(now - started) : 0;
    p.working_directory = read_cwd(pid);
    std::size_t size = json_size(p);
    if (used + size > budget_bytes) {
      tree.limited = true;
      break;
    }
    used += size;
    tree.processes.push_back(std::move(p));
    auto kids = children.find(pid);
    // Pushed in reverse because the stack pops from its end: children 12 and 30 go in as 30, 12,
    // so 12 and its whole subtree come out before 30.
    if (kids != children.end()) stack.insert(stack.end(), kids->second.rbegin(), kids->second.rend());
  }
  return tree;
}

}  // namespace dz::bridge
