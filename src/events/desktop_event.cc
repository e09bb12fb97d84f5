/*
 * Turns a desktop event into compact JSON text. The string form wraps a writer around a local
 * string and calls the writer form, which emits the envelope, asks the kind for its wire name and
 * then lets a visitor add the payload. Nothing is kept between calls, so the output depends on the
 * event alone.
 */
#include "events/desktop_event.h"

namespace dz {

namespace {

// Must run while the caller's "kind" object is open: it adds at most one member, "data", beside
// "type" and leaves closing that object to the caller.
void write_kind_data(const EventKind::Variant& kind, json::Writer& w) {
  std::visit(
      [&w](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, EventKind::DevicePending> || std::is_same_v<K, EventKind::DeviceChanged>) {
          w.key("data");
          write_device_record_json(k.device, w);
        } else if constexpr (std::is_same_v<K, EventKind::DeviceDeleted>) {
          w.key("data");
          w.begin_object();
          w.key("id");
          w.string(k.id);
          w.end_object();
        } else if constexpr (std::is_same_v<K, EventKind::TaskChanged>) {
          w.key("data");
          write_managed_task_json(k.task, w);
        } else if constexpr (std::is_same_v<K, EventKind::CommandFailed>) {
          // snake_case inside "data", as in the other message unions
          w.key("data");
          w.begin_object();
          w.key("command_id");
          w.string(k.command_id);
          w.key("operation");
          w.string(k.operation);
          w.key("message");
          w.string(k.message);
          w.end_object();
        } else {
          // A new alternative of the variant stops the build here until it gets a branch of its
          // own, so it cannot silently go out without data.
          static_assert(std::is_same_v<K, EventKind::ServiceReady>);
        }
      },
      kind);
}

}  // namespace

std::string_view EventKind::wire_name() const {
  // Indexed by the variant's position, so the names must stand in the order of the alternatives:
  // TaskChanged is index 3 and gives "task_changed". The assertion below compares only the counts
  // and would not notice two swapped names.
  static constexpr std::string_view kNames[] = {"device_pending", "device_changed", "device_deleted",
                                                "task_changed",   "command_failed", "service_ready"};
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[value.index()];
}

void write_desktop_event_json(const DesktopEvent& event, json::Writer& w) {
  w.begin_object();
  w.key("sequence");
  w.u64(event.sequence);
  w.key("emittedAtMs");
  w.i64(event.emitted_at_ms);
  w.key("kind");
  w.begin_object();
  w.key("type");
  w.string(event.kind.wire_name());
  write_kind_data(event.kind.value, w);
  w.end_object();
  w.end_object();
}

std::string desktop_event_to_json(const DesktopEvent& event) {
  std::string out;
  json::Writer w(out);
  write_desktop_event_json(event, w);
  return out;
}

}  // namespace dz
