// Any byte string given to the envelope reader must end in an envelope or a
// read error, never a crash; an envelope that was read must write back and
// read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/control_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto envelope = dz::control::parse_control_envelope(input);
  if (!envelope) return 0;
  std::string once;
  if (!dz::control::write_control_envelope_json(*envelope, once)) std::abort();
  auto again = dz::control::parse_control_envelope(once);
  if (!again) std::abort();
  std::string twice;
  if (!dz::control::write_control_envelope_json(*again, twice) || once != twice) std::abort();
  return 0;
}
