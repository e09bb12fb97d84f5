#include "e2ee_peer/handshake_gate.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace dz {

namespace {
// The gate's unfinished handshakes all share one list.
constexpr std::string_view kAllConnections = "";
}  // namespace

struct HandshakeGate::Bucket {
  explicit Bucket(const HandshakeGateOptions& o) : per_second(o.per_second), burst(o.burst), tokens(o.burst) {}

  const double per_second;
  const double burst;
  std::mutex mu;
  double tokens;
  Clock::time_point refilled = Clock::now();
};

HandshakeGate::HandshakeGate(HandshakeGateOptions options)
    : places_(options.max_unfinished), bucket_(std::make_unique<Bucket>(options)) {}
HandshakeGate::~HandshakeGate() = default;

EvictingPlace HandshakeGate::enter(std::function<void()> on_evicted) {
  return places_.enter(kAllConnections, std::move(on_evicted));
}

bool HandshakeGate::take_computation() {
  Bucket& b = *bucket_;
  std::lock_guard lock(b.mu);
  const Clock::time_point now = Clock::now();
  b.tokens = std::min(b.burst, b.tokens + std::chrono::duration<double>(now - b.refilled).count() * b.per_second);
  b.refilled = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

std::size_t HandshakeGate::unfinished() const { return places_.held(); }

}  // namespace dz
