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
  explicit Bucket(const HandshakeGateOptions& o)
      : per_second(o.per_second), burst(o.burst), max_wait(o.max_wait), tokens(o.burst) {}

  const double per_second;
  const double burst;
  const std::chrono::duration<double> max_wait;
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

std::optional<HandshakeGate::Clock::duration> HandshakeGate::take_computation() {
  Bucket& b = *bucket_;
  std::lock_guard lock(b.mu);
  const Clock::time_point now = Clock::now();
  b.tokens = std::min(b.burst, b.tokens + std::chrono::duration<double>(now - b.refilled).count() * b.per_second);
  b.refilled = now;
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return Clock::duration::zero();
  }
  // The tokens go below zero by the turns already handed out: this one
  // comes once the refill has covered them and it.
  const std::chrono::duration<double> wait((1.0 - b.tokens) / b.per_second);
  if (wait > b.max_wait) return std::nullopt;
  b.tokens -= 1.0;
  return std::chrono::duration_cast<Clock::duration>(wait);
}

void HandshakeGate::give_back_computation() {
  Bucket& b = *bucket_;
  std::lock_guard lock(b.mu);
  b.tokens = std::min(b.burst, b.tokens + 1.0);
}

std::size_t HandshakeGate::unfinished() const { return places_.held(); }

}  // namespace dz
