// E2eeContext: the pairing state every phone-facing part of the daemon
// shares: the desktop identity, its store, the pairing tickets, the local
// route and session URL, and the relay settings when a relay is configured.
//
// A cheap-to-copy handle: copies share one identity slot, store, rotation
// lock, admission gate and ticket registry. The identity slot is a
// read-write lock around a shared key pair handle: a handshake takes the
// read lock just long enough to copy the handle, so a session keeps the key
// it started with while a rotation swaps in the new one for every later
// handshake.
//
// The admission gate keeps a phone's admission and an identity rotation
// apart. A rotation revokes every device, deletes every resume credential,
// then replaces the key and clears the tickets; an admission that redeemed a
// ticket in between would leave a pending device and a credential that
// survive the rotation. So an admission holds an AdmissionPass (shared) for
// its store work and the rotation holds the gate exclusively from its first
// device read to the cleared tickets: each admission then lands wholly
// before the rotation (whose sweep covers it) or wholly after (and finds its
// ticket or credential gone).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/async_mutex.h"
#include "platform/result.h"
#include "platform/task.h"
#include "secure_channel/identity_store.h"
#include "secure_channel/pairing_tickets.h"
#include "secure_channel/relay_config.h"
#include "secure_channel/static_keypair.h"

namespace dz {

/// The shared identity slot.
class IdentitySlot {
 public:
  explicit IdentitySlot(std::shared_ptr<const StaticKeypair> keypair) : keypair_(std::move(keypair)) {}

  std::shared_ptr<const StaticKeypair> get() const {
    std::shared_lock lock(mutex_);
    return keypair_;
  }
  void replace(std::shared_ptr<const StaticKeypair> keypair) {
    std::unique_lock lock(mutex_);
    keypair_.swap(keypair);
    // The old handle is released here, outside the lock, when `keypair` goes.
    lock.unlock();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const StaticKeypair> keypair_;
};

/// A phone admission's shared hold on the admission gate. Hold it from the
/// ticket redemption (or the resume credential's admission) through the
/// device registration and the resume credential grant, and drop it before
/// anything waits on the phone or on the desktop owner: a rotation waits for
/// every pass to go.
class [[nodiscard]] AdmissionPass {
 public:
  /// The identity in force; no rotation can replace it while the pass is held.
  const std::shared_ptr<const StaticKeypair>& identity() const { return identity_; }
  /// False when `used`, the key the handshake answered with, has been
  /// rotated away since: the phone pinned a key that is no longer ours.
  bool is_current(const StaticKeypair& used) const;

 private:
  friend class E2eeContext;
  AdmissionPass(AsyncRwGuard guard, std::shared_ptr<const StaticKeypair> identity)
      : guard_(std::move(guard)), identity_(std::move(identity)) {}

  AsyncRwGuard guard_;
  std::shared_ptr<const StaticKeypair> identity_;
};

class E2eeContext {
 public:
  struct Parts {
    StaticKeypair identity;
    std::shared_ptr<IdentityStore> store;
    /// "local_" + a UUID version 4 (new_local_route_id).
    std::string local_route_id;
    /// "ws://" + bind address + "/v1/e2ee/session" (local_session_url_for).
    std::string local_session_url;
    /// Null when no relay is configured.
    std::shared_ptr<relay::RelaySettings> relay;
  };

  /// A context with an empty ticket registry and an unlocked rotation lock;
  /// the persistence name is the store's.
  explicit E2eeContext(Parts parts);

  /// The current identity (read lock held only for the copy).
  std::shared_ptr<const StaticKeypair> identity() const { return identity_->get(); }
  IdentitySlot& identity_slot() const { return *identity_; }
  IdentityStore& store() const { return *store_; }
  std::mutex& rotation_lock() const { return *rotation_lock_; }
  TicketRegistry& tickets() const { return *tickets_; }
  const std::string& local_route_id() const { return local_route_id_; }
  const std::string& local_session_url() const { return local_session_url_; }
  const std::string& identity_persistence() const { return identity_persistence_; }
  const std::shared_ptr<relay::RelaySettings>& relay() const { return relay_; }

  /// Waits while a rotation runs, then admits one phone (see AdmissionPass).
  Task<AdmissionPass> begin_admission() const;
  /// Waits for every admission in progress, then keeps new ones out until
  /// the guard goes. Held by the rotation endpoint around its whole sweep.
  Task<AsyncRwGuard> begin_rotation() const;
  /// Admissions parked behind a rotation right now (diagnostics, tests).
  std::size_t admissions_waiting() const { return admissions_waiting_->load(); }

 private:
  std::shared_ptr<IdentitySlot> identity_;
  std::shared_ptr<IdentityStore> store_;
  std::shared_ptr<std::mutex> rotation_lock_;
  std::shared_ptr<AsyncRwLock> admission_gate_;
  std::shared_ptr<std::atomic<std::size_t>> admissions_waiting_;
  std::shared_ptr<TicketRegistry> tickets_;
  std::string local_route_id_;
  std::string local_session_url_;
  std::string identity_persistence_;
  std::shared_ptr<relay::RelaySettings> relay_;
};

/// The route every pairing ticket is bound to: the relay's route id when a
/// relay is configured, otherwise the local route id. Offers issue tickets
/// under it and peer sessions redeem them under it, over either transport.
const std::string& pairing_route_id(const E2eeContext& context);

/// "local_" followed by a random UUID version 4 in lower-case hyphenated form.
std::string new_local_route_id();

/// "ws://" + the bind address in its display form + "/v1/e2ee/session".
std::string local_session_url_for(std::string_view bind_display);

struct IdentityRotation {
  std::string fingerprint;          // device fingerprint of the new public key
  std::uint64_t tickets_invalidated = 0;
};

/// Replaces the desktop identity: a new key on disk, then in the identity
/// slot, then every outstanding pairing ticket cleared. Blocking (file
/// system): run it on the blocking pool. On failure nothing in memory has
/// changed and the stored identity is the old one. Rotations of one context
/// run one at a time. Deleting resume credentials is the caller's next step.
Result<IdentityRotation, KeystoreError> rotate_identity_blocking(const E2eeContext& context);

}  // namespace dz
