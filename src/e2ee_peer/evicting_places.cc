#include "e2ee_peer/evicting_places.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <utility>

namespace dz {

using NodeList = std::list<std::shared_ptr<EvictingPlace::Node>>;

struct EvictingPlace::Node {
  std::function<void()> on_evicted;
  // Guarded by the owner's mutex; `key` names the list while listed.
  bool listed = false;
  std::map<std::string, NodeList, std::less<>>::iterator key;
  NodeList::iterator at;
};

struct EvictingPlaces::State {
  explicit State(std::size_t cap) : per_key(std::max<std::size_t>(cap, 1)) {}

  const std::size_t per_key;
  mutable std::mutex mu;
  // Each key's holders, oldest first; a key without holders is erased.
  std::map<std::string, NodeList, std::less<>> lists;
  std::size_t total = 0;
  std::size_t evicted = 0;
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

EvictingPlaces::EvictingPlaces(std::size_t per_key) : state_(std::make_unique<State>(per_key)) {}
EvictingPlaces::~EvictingPlaces() = default;

EvictingPlace EvictingPlaces::enter(std::string_view key, std::function<void()> on_evicted) {
  auto node = std::make_shared<EvictingPlace::Node>();
  node->on_evicted = std::move(on_evicted);
  std::shared_ptr<EvictingPlace::Node> evicted;
  {
    std::lock_guard lock(state_->mu);
    auto list = state_->lists.find(key);
    if (list == state_->lists.end()) list = state_->lists.emplace(std::string(key), NodeList{}).first;
    if (list->second.size() >= state_->per_key) {
      evicted = std::move(list->second.front());
      list->second.pop_front();
      evicted->listed = false;
      --state_->total;
      ++state_->evicted;
    }
    list->second.push_back(node);
    node->listed = true;
    node->key = list;
    node->at = std::prev(list->second.end());
    ++state_->total;
  }
  if (evicted && evicted->on_evicted) evicted->on_evicted();
  return EvictingPlace(this, std::move(node));
}

void EvictingPlaces::leave(EvictingPlace::Node& node) {
  std::lock_guard lock(state_->mu);
  if (!node.listed) return;
  node.key->second.erase(node.at);
  if (node.key->second.empty()) state_->lists.erase(node.key);
  node.listed = false;
  --state_->total;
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

std::size_t EvictingPlaces::evicted() const {
  std::lock_guard lock(state_->mu);
  return state_->evicted;
}

}  // namespace dz
