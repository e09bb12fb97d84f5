// The `e2ee-self-test` subcommand's work: both ends of the pairing
// handshake and one sealed control message, in memory, with checks that the
// secrets stayed encrypted. No network, no files, no state directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/any_error.h"
#include "platform/result.h"

namespace dz {

/// Runs the self-test. Returns the success line (without its line feed)
/// for the caller to print, or the first failure: a handshake or channel
/// error as itself, or the message "E2EE self-test client hello lost its
/// ticket" / "E2EE self-test failed".
Result<std::string, AnyError> run_e2ee_self_test(std::string_view program_version);

/// True when some run of consecutive bytes of `haystack` equals `needle`
/// (which must not be empty).
bool contains_bytes(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle);

}  // namespace dz
