// One-time pairing tickets: what admits a phone that has never paired.
//
// The local API issues a ticket for a route and hands it to the phone with
// the pairing offer; the phone's client hello carries it back and the peer
// session redeems it. Tickets live in memory only, are valid once, for one
// route and a short time, and only their BLAKE3 digests are kept. Rotating
// the desktop identity clears them all.
//
// The registry is shared by every peer session, the pairing-offer handler
// and the rotation job. Its mutex is held only for short map work, never
// across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/blake3.h"
#include "platform/result.h"

namespace dz {

inline constexpr std::int64_t kMinTicketLifetimeMs = 10'000;
inline constexpr std::int64_t kMaxTicketLifetimeMs = 600'000;
inline constexpr std::size_t kMaxOutstandingTickets = 128;
inline constexpr std::size_t kMinRouteIdBytes = 8;
inline constexpr std::size_t kMaxRouteIdBytes = 96;

enum class TicketErrc : std::uint8_t {
  InvalidOwner,  // the route identifier fails the owner rule
  RandomSource,  // the random source failed
  Full,          // 128 tickets are outstanding
  Rejected,      // redemption refused
};

/// Callers map every variant to their own message; the texts here are the
/// variant names, for logs.
class TicketError {
 public:
  constexpr TicketError(TicketErrc code) : code_(code) {}
  TicketErrc code() const { return code_; }
  std::string display() const { return debug(); }
  std::string debug() const;
  friend bool operator==(const TicketError&, const TicketError&) = default;

 private:
  TicketErrc code_;
};

struct TicketEntry {
  std::string owner;  // the route identifier the ticket was issued for
  std::int64_t expires_at_ms = 0;
};

struct DigestHash {
  std::size_t operator()(const Blake3Digest& d) const {
    // The digest is uniformly distributed; its first bytes are a hash.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | d[i];
    return h;
  }
};

using TicketMap = std::unordered_map<Blake3Digest, TicketEntry, DigestHash>;

class TicketRegistry {
 public:
  TicketRegistry() = default;
  TicketRegistry(const TicketRegistry&) = delete;
  TicketRegistry& operator=(const TicketRegistry&) = delete;

  /// A copy of the map, for tests and diagnostics.
  TicketMap snapshot() const {
    std::lock_guard lock(mutex_);
    return tickets_;
  }

 private:
  friend Result<std::string, TicketError> issue_pairing_ticket(TicketRegistry&, std::string_view, std::int64_t);
  friend Result<void, TicketError> redeem_pairing_ticket(TicketRegistry&, std::string_view, std::string_view);
  friend std::uint64_t clear_tickets(TicketRegistry&);

  mutable std::mutex mutex_;
  TicketMap tickets_;
};

/// 8 to 96 bytes, each one of A-Z a-z 0-9 "-" "_".
bool is_valid_ticket_owner(std::string_view owner);

/// Issues a ticket for `owner` (a route identifier) valid for `ttl_ms`,
/// clamped to 10,000..600,000 ms. Returns the ticket text: 32 random bytes
/// as base64url, 43 characters. InvalidOwner, or Full when 128 unexpired
/// tickets are outstanding.
Result<std::string, TicketError> issue_pairing_ticket(TicketRegistry& registry, std::string_view owner,
                                                      std::int64_t ttl_ms);

/// Redeems a ticket once: it is removed whatever the outcome, so a ticket
/// shown on the wrong route or too late cannot be retried. InvalidOwner
/// (nothing touched) or Rejected.
Result<void, TicketError> redeem_pairing_ticket(TicketRegistry& registry, std::string_view owner,
                                                std::string_view ticket);

/// Removes every ticket; returns how many there were.
std::uint64_t clear_tickets(TicketRegistry& registry);

/// Keeps exactly the entries with expires_at_ms >= now_ms. The caller holds
/// the registry's lock.
void prune_expired_tickets(TicketMap& tickets, std::int64_t now_ms);

}  // namespace dz
