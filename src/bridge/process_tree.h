// The process tree under a session's panes, read from /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wsl_bridge/bridge_reply.h"

namespace dz::bridge {

struct ProcessTree {
  std::vector<wsl_bridge::BridgeManagedProcess> processes;
  /// Set when processes were left out (limit or byte budget).
  bool limited = false;
};

/// The processes rooted at `roots` (the panes' processes) with all their
/// descendants, each parent before its children, siblings by pid. At most
/// `limit` processes and about `budget_bytes` of JSON. Processes that vanish
/// while being read are skipped; unreadable fields are reported empty. All
/// texts are valid UTF-8.
ProcessTree read_process_tree(const std::vector<std::uint32_t>& roots, std::size_t limit, std::size_t budget_bytes);

}  // namespace dz::bridge
