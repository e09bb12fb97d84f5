// The live mirror under an agent's screen output: a run of captured screens
// (the input split at NUL bytes; a screen starting with 0x01 is captured
// from a session that has stopped) fed to a fresh hub, as the pump feeds
// it, with one viewer subscribed from the start. The viewer keeps its own
// copy of the screen in UTF-16 units, as a browser or phone does: it takes
// the snapshot and then applies every patch. After each screen its copy
// must equal the hub's screen exactly, every patch's range must lie inside
// the viewer's copy, its insert must be valid UTF-8 of whole characters,
// its screen length the new screen's, and its revisions must follow one
// another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "control/json.h"
#include "control/unicode_text.h"
#include "live/live_hub.h"
#include "live/screen_patch.h"

namespace {

using dz::json::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

const Value& field(const Value& data, const char* key) {
  const Value::Object* o = data.as_object();
  check(o != nullptr);
  auto it = o->find(key);
  check(it != o->end());
  return it->second;
}

std::uint64_t number(const Value& data, const char* key) {
  const Value::Number* n = field(data, key).as_number();
  check(n != nullptr);
  return std::strtoull(n->text.c_str(), nullptr, 10);
}

const std::string& text(const Value& data, const char* key) {
  const std::string* s = field(data, key).as_string();
  check(s != nullptr);
  return *s;
}

// What the viewer holds: the screen in UTF-16 units and its revision.
struct Viewer {
  std::optional<std::u16string> screen;
  std::uint64_t revision = 0;

  void apply(const dz::live::LiveEvent& e) {
    // A snapshot replaces what the viewer holds (the one it joined with
    // shows the screen before the first capture).
    if (e.type == dz::live::kScreenSnapshot) {
      screen = dz::live::utf8_to_utf16(text(e.data, "screen"));
      revision = number(e.data, "revision");
      return;
    }
    if (e.type != dz::live::kScreenPatch) return;
    check(screen.has_value());
    check(number(e.data, "baseRevision") == revision);
    revision = number(e.data, "revision");
    check(revision == number(e.data, "baseRevision") + 1);
    const std::uint64_t start = number(e.data, "start");
    const std::uint64_t deleted = number(e.data, "deleteCount");
    const std::string& insert = text(e.data, "insert");
    check(start <= screen->size() && deleted <= screen->size() - start);
    // Whole characters only: the insert reads back to the same units.
    check(dz::is_valid_utf8(insert));
    const std::u16string units = dz::live::utf8_to_utf16(insert);
    check(dz::live::utf16_to_utf8(units) == insert);
    screen->replace(start, deleted, units);
    check(screen->size() == number(e.data, "screenLength"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  dz::live::LiveHub hub;
  auto sub = hub.subscribe_live("fuzz", std::nullopt);
  check(sub.ok());
  Viewer viewer;
  std::size_t at = 0;
  while (at <= input.size()) {
    std::size_t end = input.find('\0', at);
    if (end == std::string_view::npos) end = input.size();
    std::string_view screen = input.substr(at, end - at);
    at = end + 1;
    bool running = true;
    if (!screen.empty() && screen.front() == '\x01') {
      running = false;
      screen.remove_prefix(1);
    }
    check(hub.update_live_screen("fuzz", std::string(screen), running).ok());
    while (auto got = dz::live::try_next_live_event(*sub)) {
      // The viewer reads after every screen, so it never falls behind.
      check(got->kind == dz::live::LiveRecv::Kind::Event);
      viewer.apply(*got->event);
    }
    check(viewer.screen.has_value() && *viewer.screen == dz::live::utf8_to_utf16(screen));
  }
  return 0;
}
