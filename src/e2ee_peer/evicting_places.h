// EvictingPlaces: a capped number of places per key, where a newcomer at
// the cap takes the place of the oldest holder instead of being refused.
//
// Both of the peer sessions' per-holder limits work this way, because in
// both the oldest holder is the one least likely to still be of use: the
// unfinished handshakes (one key; a real phone finishes within round trips,
// so the oldest are the silent ones) and the sessions of one device (keyed
// by device id; a phone that lost its network and reconnects must win over
// the dead session it left behind).
//
// Thread-safe. The evicted holder's callback runs on the newcomer's thread,
// outside the lock; it must only hand the news to the holder's own executor.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dz {

class EvictingPlaces;

/// One holder's place, given back when it goes (or by leave()); a place
/// already taken by a newcomer gives nothing back.
class [[nodiscard]] EvictingPlace {
 public:
  EvictingPlace() = default;
  ~EvictingPlace();
  EvictingPlace(EvictingPlace&& other) noexcept;
  EvictingPlace& operator=(EvictingPlace&& other) noexcept;
  EvictingPlace(const EvictingPlace&) = delete;
  EvictingPlace& operator=(const EvictingPlace&) = delete;

  void leave();

  /// The holder's entry in its key's list (internal to EvictingPlaces).
  struct Node;

 private:
  friend class EvictingPlaces;
  EvictingPlace(EvictingPlaces* owner, std::shared_ptr<Node> node) : owner_(owner), node_(std::move(node)) {}

  EvictingPlaces* owner_ = nullptr;
  std::shared_ptr<Node> node_;
};

class EvictingPlaces {
 public:
  /// `per_key` places for each key (at least one).
  explicit EvictingPlaces(std::size_t per_key);
  ~EvictingPlaces();
  EvictingPlaces(const EvictingPlaces&) = delete;
  EvictingPlaces& operator=(const EvictingPlaces&) = delete;

  /// A place under `key`. With every place of the key held, the oldest is
  /// taken back first and its `on_evicted` called once. The places must not
  /// outlive this object.
  EvictingPlace enter(std::string_view key, std::function<void()> on_evicted);

  /// Places held under `key` now (tests, diagnostics).
  std::size_t held(std::string_view key) const;
  /// Places held under every key.
  std::size_t held() const;
  /// Holders taken back for newcomers so far, under every key (tests,
  /// diagnostics).
  std::size_t evicted() const;

 private:
  friend class EvictingPlace;
  struct State;
  void leave(EvictingPlace::Node& node);

  std::unique_ptr<State> state_;
};

}  // namespace dz
