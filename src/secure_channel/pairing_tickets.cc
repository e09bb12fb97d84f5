/*
 * Issues, redeems and clears one-time tickets in a map shared under the registry's mutex. Issuing
 * hands out random text and stores only its digest with the owner and expiry; redeeming hashes the
 * presented text and removes the matching entry before judging it. Expired entries are dropped
 * when the next ticket is issued, not by a timer.
 */
#include "secure_channel/pairing_tickets.h"

#include <limits>

#include "platform/clock.h"
#include "platform/random.h"
#include "secure_channel/base64url.h"
#include "secure_channel/secret_bytes.h"

namespace dz {

std::string TicketError::debug() const {
  switch (code_) {
    case TicketErrc::InvalidOwner: return "InvalidOwner";
    case TicketErrc::RandomSource: return "RandomSource";
    case TicketErrc::Full: return "Full";
    case TicketErrc::Rejected: return "Rejected";
  }
  return "Unknown";
}

bool is_valid_ticket_owner(std::string_view owner) {
  return owner.size() >= kMinRouteIdBytes && owner.size() <= kMaxRouteIdBytes && !has_non_base64url_byte(owner);
}

void prune_expired_tickets(TicketMap& tickets, std::int64_t now_ms) {
  // An entry expiring exactly at `now_ms` stays, which matches the comparison in
  // redeem_pairing_ticket.
  std::erase_if(tickets, [now_ms](const auto& item) { return item.second.expires_at_ms < now_ms; });
}

Result<std::string, TicketError> issue_pairing_ticket(TicketRegistry& registry, std::string_view owner,
                                                      std::int64_t ttl_ms) {
  if (!is_valid_ticket_owner(owner)) return fail(TicketError(TicketErrc::InvalidOwner));

  // fill_random aborts the process rather than return predictable bytes, so
  // RandomSource is never produced on this platform.
  SecretBytes raw(32);
  fill_random(raw);
  std::string ticket = base64url_encode(raw);
  drop_secret_bytes(raw);

  std::int64_t now = now_unix_ms();
  std::lock_guard lock(registry.mutex_);
  // Pruning comes before the count so that expired tickets take no places: with 128 entries of
  // which 3 are expired, 125 remain and the issue succeeds.
  prune_expired_tickets(registry.tickets_, now);
  if (registry.tickets_.size() >= kMaxOutstandingTickets) {
    wipe_string(ticket);
    return fail(TicketError(TicketErrc::Full));
  }
  // The hash covers the encoded text, not the raw bytes, because that text is what redemption
  // receives.
  Blake3Digest digest = blake3_hash(ticket);
  // A zero or negative `ttl_ms` becomes 10,000, and 900,000 becomes 600,000.
  std::int64_t lifetime = ttl_ms <= kMinTicketLifetimeMs ? kMinTicketLifetimeMs : ttl_ms;
  if (lifetime > kMaxTicketLifetimeMs) lifetime = kMaxTicketLifetimeMs;
  // Compares by subtraction because `now + lifetime` could overflow, which is undefined for signed
  // integers; a sum that would not fit becomes the maximum.
  std::int64_t expires = now > std::numeric_limits<std::int64_t>::max() - lifetime
                             ? std::numeric_limits<std::int64_t>::max()
                             : now + lifetime;
  registry.tickets_[digest] = TicketEntry{std::string(owner), expires};
  return ticket;
}

Result<void, TicketError> redeem_pairing_ticket(TicketRegistry& registry, std::string_view owner,
                                                std::string_view ticket) {
  if (!is_valid_ticket_owner(owner)) return fail(TicketError(TicketErrc::InvalidOwner));
  Blake3Digest digest = blake3_hash(ticket);
  TicketEntry entry;
  {
    std::lock_guard lock(registry.mutex_);
    auto it = registry.tickets_.find(digest);
    if (it == registry.tickets_.end()) return fail(TicketError(TicketErrc::Rejected));
    entry = std::move(it->second);
    // Lookup and removal share one lock, so of two sessions presenting the same ticket only one
    // finds it.
    registry.tickets_.erase(it);
  }
  // An unknown, misdirected or expired ticket gives the same Rejected, so the caller cannot tell
  // which it was.
  if (entry.owner != owner || entry.expires_at_ms < now_unix_ms()) return fail(TicketError(TicketErrc::Rejected));
  return {};
}

std::uint64_t clear_tickets(TicketRegistry& registry) {
  std::lock_guard lock(registry.mutex_);
  std::uint64_t n = registry.tickets_.size();
  registry.tickets_.clear();
  return n;
}

}  // namespace dz
