// What the daemon reads of the Codex app-server's answers: a "thread/read"
// result (as the reply line's reader keeps it: syntax-checked text) read
// into one conversation page without building the skipped items, and a
// "thread/list" result read into the phone's history list. The first byte
// picks the page's size, the second the "before" sequence (0: none); the
// rest is the result's JSON. Any input must end in a page or none, never a
// crash; the page read from the text must be the page built from the
// thread's tree whenever the text reads as one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "control/json.h"
#include "history/agent_history.h"
#include "history/conversation_history.h"

namespace {

using namespace dz;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = 1 + data[0] % 64;
  const std::optional<std::uint64_t> before =
      data[1] == 0 ? std::nullopt : std::optional<std::uint64_t>(data[1]);
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  // The reply line's reader keeps a result only after checking its syntax.
  {
    json::Reader syntax(text);
    if (!syntax.skip_value() || !syntax.finish()) return 0;
  }
  std::optional<history::ThreadReadPage> page = history::conversation_page_from_read_result(text, before, limit);

  json::Reader r(text);
  auto tree = r.read_value();
  if (!tree || !r.finish()) return 0;
  (void)history::agent_history_from_thread_list(*tree);
  const json::Value* thread = history::member(*tree, "thread");
  if (!thread) {
    check(!page);
    return 0;
  }
  std::optional<history::CodexHistoryPage> built = history::conversation_page_from_thread(*thread, before, limit);
  check(page.has_value() == built.has_value());
  if (!page) return 0;
  check(page->page.thread_id == built->thread_id && page->page.items == built->items &&
        page->page.has_more == built->has_more && page->page.next_before == built->next_before);
  return 0;
}
