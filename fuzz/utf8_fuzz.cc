// The UTF-8 check must judge any byte string as ICU's decoder does, one
// character at a time, from every one of the first alignments (long texts
// are checked 32 bytes a step).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/unicode_text.h"

namespace {

bool valid_stepwise(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const dz::Utf8Step step = dz::next_utf8(text, i);
    if (step.cp < 0) return false;
    i += step.len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t skip = 0; skip < 4 && skip <= input.size(); ++skip) {
    const std::string_view text = input.substr(skip);
    if (dz::is_valid_utf8(text) != valid_stepwise(text)) std::abort();
  }
  return 0;
}
