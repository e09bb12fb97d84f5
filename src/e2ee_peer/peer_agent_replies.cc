#include "e2ee_peer/peer_agent_replies.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "control/json.h"
#include "control/reply.h"
#include "secure_channel/e2ee_session.h"

namespace dz {

using control::ControlEnvelope;

namespace {

// The compact JSON of each element, measured once. Within the envelope the
// list is these texts joined by commas, so a candidate reply's length is
// its shell's length (the envelope with an empty list) plus the kept
// elements and their commas; re-encoding every element for every cut would
// cost a page of 80 large records tens of times its size.
template <class Item, class Write>
std::vector<std::size_t> element_sizes(const std::vector<Item>& items, Write write) {
  std::vector<std::size_t> sizes;
  sizes.reserve(items.size());
  std::string scratch;
  for (const Item& item : items) {
    scratch.clear();
    json::Writer w(scratch);
    write(item, w);
    sizes.push_back(scratch.size());
  }
  return sizes;
}

std::size_t kept_bytes(const std::vector<std::size_t>& sizes, std::size_t begin, std::size_t end) {
  std::size_t total = 0;
  for (std::size_t i = begin; i < end; ++i) total += sizes[i];
  return end > begin ? total + (end - begin - 1) : total;
}

Result<std::size_t, control::EnvelopeWriteError> envelope_length(const ControlEnvelope& envelope) {
  std::string out;
  auto written = control::write_control_envelope_json(envelope, out);
  if (!written) return std::move(written).failure();
  return out.size();
}

AgentOperationResult unencodable(control::EnvelopeWriteError error) {
  return AgentOperationResult{AgentOperationResult::Unencodable{error}};
}

// Tries cuts 0, 1, 2, ... of the message's list (`list`) until the reply
// fits: a cut drops that many elements from the front (`from_front`) or
// the end, and `mark(shell, cut, items)` sets the flags of the message for
// that cut. Each candidate is a new envelope, measured as its shell (the
// message with an empty list) plus the kept elements; the one chosen is
// measured whole before it is returned. None when `floor` elements are
// left (the fewest a reply may carry) and it is still over.
template <class Message, class Item, class Write, class Mark>
std::optional<AgentOperationResult> fit_list(Message message, std::vector<Item> Message::*list, Write write,
                                             bool from_front, std::size_t floor, Mark mark) {
  std::vector<Item> items = std::move(message.*list);
  (message.*list).clear();
  const std::vector<std::size_t> sizes = element_sizes(items, write);
  const std::size_t n = items.size();
  for (std::size_t cut = 0; cut <= n; ++cut) {
    const std::size_t begin = from_front ? cut : 0;
    const std::size_t end = from_front ? n : n - cut;
    Message shell = message;
    mark(shell, cut, items);
    ControlEnvelope candidate = control::new_control_envelope(shell);
    auto length = envelope_length(candidate);
    if (!length) return unencodable(length.error());
    if (*length + kept_bytes(sizes, begin, end) <= MAX_E2EE_PLAINTEXT_BYTES) {
      (shell.*list).assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(begin)),
                           std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
      ControlEnvelope envelope = control::new_control_envelope(std::move(shell));
      auto exact = envelope_length(envelope);
      if (!exact) return unencodable(exact.error());
      if (*exact <= MAX_E2EE_PLAINTEXT_BYTES) return AgentOperationResult::reply(std::move(envelope));
      // A clock that gained a digit between the two envelopes: give the
      // items back and cut once more.
      auto& back = std::get<Message>(envelope.body).*list;
      for (std::size_t i = begin; i < end; ++i) items[i] = std::move(back[i - begin]);
    }
    if (end - begin <= floor) break;
  }
  return std::nullopt;
}

}  // namespace

AgentOperationResult fit_agent_history_snapshot(control::AgentHistorySnapshot snapshot) {
  auto fitted = fit_list(std::move(snapshot), &control::AgentHistorySnapshot::items, write_agent_history_item_json,
                         false, 0, [](control::AgentHistorySnapshot& shell, std::size_t cut, const auto&) {
                           if (cut > 0) shell.has_more = true;
                         });
  if (fitted) return std::move(*fitted);
  return AgentOperationResult::reply(control::control_error_message(control::PeerErrorCode::AgentHistoryTooLarge));
}

AgentOperationResult fit_conversation_page(control::ConversationHistoryPage page) {
  const std::string request_id = page.request_id;
  const std::string task_id = page.task_id;
  auto fitted = fit_list(std::move(page), &control::ConversationHistoryPage::items,
                         write_conversation_history_item_json, true, 1,
                         [](control::ConversationHistoryPage& shell, std::size_t cut, const auto& items) {
                           if (cut == 0 || cut >= items.size()) return;
                           shell.has_more = true;
                           shell.next_before = items[cut].sequence;
                         });
  if (fitted) return std::move(*fitted);
  return AgentOperationResult::reply(
      task_request_error_reply(request_id, task_id, control::PeerErrorCode::ConversationHistoryTooLarge));
}

AgentOperationResult fit_process_snapshot(control::ManagedProcessSnapshot snapshot) {
  const std::string request_id = snapshot.request_id;
  const std::string task_id = snapshot.task_id;
  auto fitted = fit_list(std::move(snapshot), &control::ManagedProcessSnapshot::processes,
                         write_managed_process_snapshot_item_json, false, 0,
                         [](control::ManagedProcessSnapshot& shell, std::size_t cut, const auto&) {
                           if (cut == 0) return;
                           shell.limited = true;
                           shell.message = std::string(kProcessTreeLimitedMessage);
                         });
  if (fitted) return std::move(*fitted);
  return AgentOperationResult::reply(
      task_request_error_reply(request_id, task_id, control::PeerErrorCode::ProcessTreeTooLarge));
}

std::vector<ManagedProcessSnapshotItem> process_snapshot_items(
    const ManagedTask& task, std::vector<wsl_bridge::BridgeManagedProcess> processes) {
  std::vector<ManagedProcessSnapshotItem> items;
  items.reserve(processes.size());
  for (wsl_bridge::BridgeManagedProcess& p : processes) {
    ManagedProcessSnapshotItem item;
    item.id = task.id + ":" + std::to_string(p.pid);
    item.session = task.spec.session;
    item.provider = task.spec.provider;
    item.project_name = task.spec.project_name;
    item.working_directory = std::move(p.working_directory);
    item.status = task.status;
    item.pid = p.pid;
    item.parent_pid = p.parent_pid;
    item.command = std::move(p.command);
    item.args = std::move(p.args);
    item.stat = std::move(p.stat);
    item.elapsed_seconds = p.elapsed_seconds;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace dz
