// The rules by which the self-test judges the processes and conversation
// items a daemon reports for a task.
#include "e2ee_probe/probe_capabilities.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace dz::probe {
namespace {

// A process that counts as complete. Its elapsed time of 0 is on purpose: zero is a value, and
// only an absent time makes the item incomplete.
ManagedProcessSnapshotItem process() {
  ManagedProcessSnapshotItem p;
  p.session = "codex-project";
  p.pid = 4242;
  p.command = "bash";
  p.stat = "S";
  p.elapsed_seconds = 0;
  return p;
}

// An item that passes every rule, so that each case below can break a single one. An empty object
// is enough for meta.
ConversationHistoryItem item() {
  ConversationHistoryItem i;
  i.id = "a1";
  i.sequence = 3;
  i.role = "assistant";
  i.kind = "message";
  i.text = "fixture answer";
  i.source = "codex-app-server";
  i.meta = json::Value::object({});
  return i;
}

// Optional fields that must hold text are tried both absent and empty, as either leaves a phone
// with nothing to show.
TEST(ProbeCapabilities, AProcessIsIncompleteWithoutWhatAPhoneShows) {
  struct Case {
    const char* what;
    std::function<void(ManagedProcessSnapshotItem&)> change;
    bool incomplete;
  };
  const std::vector<Case> cases = {
      {"complete, without parent or arguments", [](auto&) {}, false},
      {"no pid", [](auto& p) { p.pid.reset(); }, true},
      {"no command", [](auto& p) { p.command.reset(); }, true},
      {"empty command", [](auto& p) { p.command = ""; }, true},
      {"no state", [](auto& p) { p.stat.reset(); }, true},
      {"empty state", [](auto& p) { p.stat = ""; }, true},
      {"no elapsed time", [](auto& p) { p.elapsed_seconds.reset(); }, true},
      {"no session", [](auto& p) { p.session.clear(); }, true},
  };
  for (const Case& c : cases) {
    // Only the second item is changed, so a check that stopped at the first would miss it.
    std::vector<ManagedProcessSnapshotItem> tree{process(), process()};
    c.change(tree[1]);
    EXPECT_EQ(any_process_item_incomplete(tree), c.incomplete) << c.what;
  }
  // An empty list has no incomplete item, so it is not reported as a fault.
  EXPECT_FALSE(any_process_item_incomplete({}));
}

// Role and kind have separate sets of allowed values: "tool" is accepted as a kind but refused as
// a role. The text is checked too, so an otherwise valid item is refused when it carries the
// fixture's hidden reasoning.
TEST(ProbeCapabilities, AConversationItemIsInvalidUnlessAPlainAppServerEntry) {
  struct Case {
    const char* what;
    std::function<void(ConversationHistoryItem&)> change;
    bool invalid;
  };
  const std::vector<Case> cases = {
      {"a plain answer", [](auto&) {}, false},
      {"a user message", [](auto& i) { i.role = "user"; }, false},
      {"a system event", [](auto& i) { i.role = "system", i.kind = "event"; }, false},
      {"a tool run", [](auto& i) { i.kind = "tool"; }, false},
      {"sequence, title and status not looked at",
       [](auto& i) { i.sequence = 0, i.title = "x", i.status = "?"; }, false},
      {"terminal source", [](auto& i) { i.source = "terminal"; }, true},
      {"empty id", [](auto& i) { i.id.clear(); }, true},
      {"role tool", [](auto& i) { i.role = "tool"; }, true},
      {"kind reasoning", [](auto& i) { i.kind = "reasoning"; }, true},
      {"meta null", [](auto& i) { i.meta = json::Value(); }, true},
      {"meta an array", [](auto& i) { i.meta = json::Value::array({}); }, true},
      {"hidden reasoning leaked", [](auto& i) { i.text = "a fixture hidden reasoning step"; }, true},
  };
  for (const Case& c : cases) {
    // As above, the fault sits behind a valid item.
    std::vector<ConversationHistoryItem> page{item(), item()};
    c.change(page[1]);
    EXPECT_EQ(any_conversation_item_invalid(page), c.invalid) << c.what;
  }
  // A page without items is not invalid.
  EXPECT_FALSE(any_conversation_item_invalid({}));
}

}  // namespace
}  // namespace dz::probe
