// Constants of the task-bridge protocol "tavrin-wsl-bridge/1": one compact
// JSON request per line on the bridge's standard input, one reply per line on
// its standard output. Shared by the daemon's client and the bridge program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dz::wsl_bridge {

/// Protocol identifier carried by every request and required in every reply.
inline constexpr std::string_view kBridgeProtocol = "tavrin-wsl-bridge/1";

/// Largest request or reply line, counted without its line feed. Both sides
/// refuse anything longer, so the bridge cuts scrollback and process lists to
/// stay inside it.
inline constexpr std::size_t kBridgeMaxLineBytes = 1'048'576;

/// How long the client waits for a reply after writing its request.
inline constexpr std::int64_t kBridgeRequestTimeoutMs = 8'000;

/// The attachment staging chunk size the bridge announces and the daemon
/// insists on (it reads its file in pieces of exactly this size): a
/// chunk's base64url text (about 683 KiB) stays inside the 1 MiB request
/// line.
inline constexpr std::uint64_t kAttachmentStageChunkBytes = 524'288;

}  // namespace dz::wsl_bridge
