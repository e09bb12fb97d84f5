#include "e2ee_peer/evicting_places.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <utility>

namespace dz {

using NodeList = std::list<std::shared_ptr<EvictingPlace::Node>>;

namespace {
// One key's holders, each kind oldest first.
struct Holders {
  NodeList on_client;
  NodeList on_us;
  std::size_t size() const { return on_client.size() + on_us.size(); }
};
}  // namespace

struct EvictingPlace::Node {
  std::function<void()> on_evicted;
  // Guarded by the owner's mutex; `key` names the holders while listed,
  // `waiting_on_us` which of their lists.
  bool listed = false;
  bool waiting_on_us = false;
  std::map<std::string, Holders, std::less<>>::iterator key;
  NodeList::iterator at;

  NodeList& list() { return waiting_on_us ? key->second.on_us : key->second.on_client; }
};

struct EvictingPlaces::State {
  explicit State(std::size_t cap) : per_key(std::max<std::size_t>(cap, 1)) {}

  const std::size_t per_key;
  mutable std::mutex mu;
  // Each key's holders; a key without holders is erased.
  std::map<std::string, Holders, std::less<>> lists;
  std::size_t total = 0;
};

EvictingPlace::~EvictingPlace() { leave(); }

EvictingPlace::EvictingPlace(EvictingPlace&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), node_(std::move(other.node_)) {}

EvictingPlace& EvictingPlace::operator=(EvictingPlace&& other) noexcept {
  if (this != &other) {
    leave();
    owner_ = std::exchange(other.owner_, nullptr);
    node_ = std::move(other.node_);
  }
  return *this;
}

void EvictingPlace::leave() {
  if (owner_ && node_) owner_->leave(*node_);
  owner_ = nullptr;
  node_.reset();
}

void EvictingPlace::set_waiting_on_us(bool waiting) {
  if (owner_ && node_) owner_->set_waiting_on_us(*node_, waiting);
}

EvictingPlaces::EvictingPlaces(std::size_t per_key) : state_(std::make_unique<State>(per_key)) {}
EvictingPlaces::~EvictingPlaces() = default;

EvictingPlace EvictingPlaces::enter(std::string_view key, std::function<void()> on_evicted) {
  auto node = std::make_shared<EvictingPlace::Node>();
  node->on_evicted = std::move(on_evicted);
  std::shared_ptr<EvictingPlace::Node> evicted;
  {
    std::lock_guard lock(state_->mu);
    auto list = state_->lists.find(key);
    if (list == state_->lists.end()) list = state_->lists.emplace(std::string(key), Holders{}).first;
    Holders& holders = list->second;
    if (holders.size() >= state_->per_key) {
      NodeList& first = holders.on_client.empty() ? holders.on_us : holders.on_client;
      evicted = std::move(first.front());
      first.pop_front();
      evicted->listed = false;
      --state_->total;
    }
    holders.on_client.push_back(node);
    node->listed = true;
    node->key = list;
    node->at = std::prev(holders.on_client.end());
    ++state_->total;
  }
  if (evicted && evicted->on_evicted) evicted->on_evicted();
  return EvictingPlace(this, std::move(node));
}

void EvictingPlaces::leave(EvictingPlace::Node& node) {
  std::lock_guard lock(state_->mu);
  if (!node.listed) return;
  node.list().erase(node.at);
  if (node.key->second.size() == 0) state_->lists.erase(node.key);
  node.listed = false;
  --state_->total;
}

void EvictingPlaces::set_waiting_on_us(EvictingPlace::Node& node, bool waiting) {
  std::lock_guard lock(state_->mu);
  if (!node.listed || node.waiting_on_us == waiting) return;
  NodeList& from = node.list();
  node.waiting_on_us = waiting;
  NodeList& to = node.list();
  to.splice(to.end(), from, node.at);
}

std::size_t EvictingPlaces::held(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  auto list = state_->lists.find(key);
  return list == state_->lists.end() ? 0 : list->second.size();
}

std::size_t EvictingPlaces::held() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

}  // namespace dz
