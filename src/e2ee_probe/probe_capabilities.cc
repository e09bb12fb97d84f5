/*
 * Checks what the daemon tells a phone about one task: its claimed capabilities, its process tree,
 * the older process snapshot and two pages of its conversation. The checks run one after another
 * on the same session, and the first failure ends the run. Replies are matched by request id and
 * task id, so each request carries an id of its own. The newest page yields the cursor that the
 * request for the older page needs, which fixes the order of those two. With the liveness
 * switches, a heartbeat has to be answered while the tree or the newest page is still outstanding.
 */
#include "e2ee_probe/probe_capabilities.h"

#include <chrono>
#include <optional>
#include <variant>

#include "e2ee_probe/probe_checks.h"
#include "e2ee_probe/probe_replies.h"
#include "e2ee_probe/probe_steps.h"

namespace dz::probe {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Void = Result<void, AnyError>;
using Envelope = control::ControlEnvelope;

// The most processes and conversation items the desktop hands a phone at
// once; what a task's capabilities must claim and the tree request asks.
constexpr std::uint16_t kMaxItems = 80;
// Two items a page: with the fixture's four visible items, two full pages.
constexpr std::uint16_t kPageItems = 2;
// The newest page may take this long, counted once its request (and the
// heartbeat after it) has been sent.
constexpr auto kNewestPageDeadline = 4s;

// Used by four checks: the claimed history source, both pages and each conversation item have to
// name this same source.
constexpr std::string_view kAppServerSource = "codex-app-server";
constexpr std::string_view kFixtureThread = "thread-e2ee-history";

// Both item limits must equal 80 exactly: a daemon that claims more fails just like one that
// claims less. A change of the daemon's limit therefore needs the same change in kMaxItems.
bool capabilities_as_claimed(const control::TaskCapabilities& c) {
  const ConversationHistoryCapability& h = c.conversation_history;
  const ProcessSnapshotCapability& p = c.process_snapshot;
  return h.supported && h.structured && h.preferred_source == kAppServerSource && h.fallback_source == "terminal" &&
         h.paginated && h.max_page_items == kMaxItems && p.supported && p.read_only &&
         p.scope == "managed-process-tree" && p.limited && p.max_items == kMaxItems;
}

// The size test comes before items[0] and the presence test before the cursor is read, so keep
// this order. With items of sequence 1 to 4, the newest page holds 3 and 4 and must give 3 as
// next_before, the sequence of its oldest item. A page that carries a message is refused even if
// its items are right.
bool newest_page_valid(const control::ConversationHistoryPage& page) {
  return page.source == kAppServerSource && page.thread_id == kFixtureThread && page.items.size() == kPageItems &&
         !any_conversation_item_invalid(page.items) && page.has_more && page.next_before &&
         *page.next_before == page.items[0].sequence && page.message.empty();
}

// The newest page's cursor (its first, oldest item) and the sequence of
// its second, newest item.
struct Cursor {
  std::uint64_t before = 0;
  std::uint64_t newest = 0;
};

// An older page lies wholly before the newest: its second (newest) item
// comes before the cursor and before the newest page's second item.
bool older_page_exclusive(const control::ConversationHistoryPage& page, const Cursor& cursor) {
  // For the cursor {3, 4}, a page of 1 and 2 passes because 2 is below both. A page of 2 and 3
  // would repeat the cursor's own item and fails at 3 < 3. This page must also be the last: no
  // next_before and has_more false.
  return page.source == kAppServerSource && !page.next_before && page.items.size() == kPageItems && !page.has_more &&
         page.items[1].sequence < cursor.before && page.items[1].sequence < cursor.newest;
}

Task<Void> check_capabilities(ProbeSession& probe, const std::string& task_id) {
  control::GetTaskCapabilities ask{"probe-task-capabilities", task_id};
  control::ControlMessage request = std::move(ask);
  if (auto r = co_await send_message(probe, std::move(request)); !r) co_return std::move(r).failure();
  auto reply = co_await await_reply<control::TaskCapabilities>(probe, "probe-task-capabilities", task_id,
                                                               "encrypted task capabilities failed (");
  if (!reply) co_return std::move(reply).failure();
  if (!capabilities_as_claimed(*reply)) {
    co_return fail(failure("encrypted task capabilities were incomplete or misleading"));
  }
  co_return Void{};
}

// A task id alone would not tell this reply from the legacy one, which has the same message type;
// the request id and the expected source do.
Task<Void> check_process_tree(ProbeSession& probe, const std::string& task_id, bool liveness) {
  control::GetManagedProcessTreeSnapshot ask{"probe-managed-process-tree", task_id, kMaxItems};
  control::ControlMessage request = std::move(ask);
  if (auto r = co_await send_message(probe, std::move(request)); !r) co_return std::move(r).failure();
  // The window opens after the request is sent, so that the heartbeat competes with an inspection
  // already asked for. The tree itself is read afterwards, and must not have arrived before the
  // window closed.
  if (liveness) {
    // Any process snapshot, even one for another request, shows that the
    // inspection was not really held back.
    const Window w{[](const Envelope& e) { return std::holds_alternative<control::ManagedProcessSnapshot>(e.body); },
                   "delayed managed process tree completed before the liveness heartbeat",
                   "process-tree liveness heartbeat failed (",
                   "heartbeat was blocked by delayed managed process inspection", true};
    if (auto r = co_await heartbeat_window(probe, w); !r) co_return r;
  }
  auto tree = co_await await_reply<control::ManagedProcessSnapshot>(probe, "probe-managed-process-tree", task_id,
                                                                    "encrypted managed process tree failed (");
  if (!tree) co_return std::move(tree).failure();
  // The empty list needs its own test, because any_process_item_incomplete answers false when
  // there is nothing to look at. Exactly 80 processes still pass; 81 do not.
  if (tree->source != "managed-process-tree" || tree->processes.empty() || tree->processes.size() > kMaxItems ||
      any_process_item_incomplete(tree->processes)) {
    co_return fail(failure("encrypted managed process tree was incomplete"));
  }
  co_return Void{};
}

Task<Void> check_legacy_snapshot(ProbeSession& probe, const std::string& task_id) {
  control::GetManagedProcessSnapshot ask{"probe-managed-process", task_id, 1};
  control::ControlMessage request = std::move(ask);
  if (auto r = co_await send_message(probe, std::move(request)); !r) co_return std::move(r).failure();
  auto legacy = co_await await_reply<control::ManagedProcessSnapshot>(probe, "probe-managed-process", task_id,
                                                                      "encrypted managed process snapshot failed (");
  if (!legacy) co_return std::move(legacy).failure();
  // One item is requested, yet the right answer is none: this older request must return an empty,
  // limited list and a message saying that no forged PIDs are provided. The text is matched as a
  // substring, so words around it may change.
  if (legacy->source != "managed-task" || !legacy->limited || !legacy->processes.empty() ||
      legacy->message.find("不提供伪造 PID") == std::string::npos) {
    co_return fail(failure("legacy managed process snapshot faked process data or changed wire shape"));
  }
  co_return Void{};
}

// The newest page, read while (with the history switch) a heartbeat sent
// after its request must be answered first; the page's cursor.
Task<Result<Cursor, AnyError>> newest_page(ProbeSession& probe, const std::string& task_id, bool liveness) {
  // No cursor is given, which asks for the newest items.
  control::GetConversationHistory ask{"probe-conversation-newest", task_id, std::nullopt, kPageItems};
  control::ControlMessage request = std::move(ask);
  if (auto r = co_await send_message(probe, std::move(request)); !r) co_return std::move(r).failure();
  std::string heartbeat;
  // Without the switch no heartbeat is sent, so it counts as acknowledged from the start and the
  // judge's order check cannot fail.
  bool acknowledged = !liveness;
  if (liveness) {
    control::ControlMessage beat = control::Heartbeat{};
    auto sent = co_await send_message(probe, std::move(beat));
    if (!sent) co_return std::move(sent).failure();
    // Kept so that the judge can recognise the acknowledgement of this very heartbeat.
    heartbeat = std::move(*sent);
  }
  std::optional<Cursor> cursor;
  const Judge judge = [&](const control::ControlEnvelope& message) -> Result<Step, AnyError> {
    if (liveness && acknowledges(message, heartbeat)) acknowledged = true;
    if (const auto* page = matching<control::ConversationHistoryPage>(message, "probe-conversation-newest", task_id)) {
      // Tested before the page's content, so a page that overtakes the acknowledgement is reported
      // as a blocked heartbeat even if the page is also invalid.
      if (!acknowledged) return fail(failure("task-bound conversation history blocked the E2EE heartbeat"));
      if (!newest_page_valid(*page)) return fail(failure("encrypted structured conversation page was invalid"));
      // newest_page_valid has just proved that next_before is set and that there are two items, so
      // both reads are in range.
      cursor = Cursor{*page->next_before, page->items[1].sequence};
      return Step::Done;
    }
    if (auto f = request_error_failure("encrypted structured conversation failed (", message)) return fail(std::move(*f));
    return Step::More;
  };
  if (auto r = co_await read_within(probe, kNewestPageDeadline, "encrypted structured conversation timed out", judge);
      !r) {
    co_return std::move(r).failure();
  }
  // The judge sets the cursor just before it reports Done, so it has a value after a successful
  // read.
  co_return std::move(*cursor);
}

Task<Void> older_page(ProbeSession& probe, const std::string& task_id, const Cursor& cursor) {
  // The cursor is an exclusive bound: the item with this sequence was on the newest page and must
  // not come again.
  control::GetConversationHistory ask{"probe-conversation-older", task_id, cursor.before, kPageItems};
  control::ControlMessage request = std::move(ask);
  if (auto r = co_await send_message(probe, std::move(request)); !r) co_return std::move(r).failure();
  auto page = co_await await_reply<control::ConversationHistoryPage>(probe, "probe-conversation-older", task_id,
                                                                     "encrypted older conversation failed (");
  if (!page) co_return std::move(page).failure();
  if (!older_page_exclusive(*page, cursor)) {
    co_return fail(failure("encrypted older conversation page broke exclusive pagination"));
  }
  co_return Void{};
}

}  // namespace

// One incomplete process is enough for true. Command and stat must be both present and non-empty,
// and the session must be named. An empty list gives false, so callers test for that themselves.
bool any_process_item_incomplete(std::span<const ManagedProcessSnapshotItem> processes) {
  for (const ManagedProcessSnapshotItem& p : processes) {
    if (!p.pid || !p.command || p.command->empty() || !p.stat || p.stat->empty() || !p.elapsed_seconds ||
        p.session.empty()) {
      return true;
    }
  }
  return false;
}

// True as soon as one item breaks a rule; an empty list gives false. Role and kind are checked
// independently of each other, and meta must be a JSON object. An empty text is accepted, but one
// that contains the fixture's hidden reasoning is not: such text must not reach the phone.
bool any_conversation_item_invalid(std::span<const ConversationHistoryItem> items) {
  for (const ConversationHistoryItem& item : items) {
    const bool role = item.role == "assistant" || item.role == "system" || item.role == "user";
    const bool kind = item.kind == "tool" || item.kind == "event" || item.kind == "message";
    if (item.source != kAppServerSource || item.id.empty() || !role || !kind || item.meta.as_object() == nullptr ||
        item.text.find("fixture hidden reasoning") != std::string::npos) {
      return true;
    }
  }
  return false;
}

Task<Result<void, AnyError>> probe_task_capabilities(ProbeSession& probe, const std::string& task_id,
                                                     bool history_liveness, bool process_tree_liveness) {
  // Each step reads its own reply before the next request goes out, so a failure's text names the
  // request that caused it.
  if (auto r = co_await check_capabilities(probe, task_id); !r) co_return r;
  if (auto r = co_await check_process_tree(probe, task_id, process_tree_liveness); !r) co_return r;
  if (auto r = co_await check_legacy_snapshot(probe, task_id); !r) co_return r;
  auto cursor = co_await newest_page(probe, task_id, history_liveness);
  if (!cursor) co_return std::move(cursor).failure();
  co_return co_await older_page(probe, task_id, *cursor);
}

}  // namespace dz::probe
