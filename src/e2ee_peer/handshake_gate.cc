#include "e2ee_peer/handshake_gate.h"

#include <mutex>
#include <utility>

#include "platform/token_bucket.h"

namespace dz {

namespace {
// The gate's unfinished handshakes all share one list.
constexpr std::string_view kAllConnections = "";
}  // namespace

struct HandshakeGate::Bucket {
  explicit Bucket(const HandshakeGateOptions& o)
      : max_wait(std::chrono::duration_cast<Clock::duration>(o.max_wait)),
        tokens(o.per_second, o.burst, Clock::now()) {}

  const Clock::duration max_wait;
  std::mutex mu;
  TokenBucket tokens;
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
  return b.tokens.take_within(Clock::now(), b.max_wait);
}

void HandshakeGate::give_back_computation() {
  Bucket& b = *bucket_;
  std::lock_guard lock(b.mu);
  b.tokens.give_back();
}

std::size_t HandshakeGate::unfinished() const { return places_.held(); }

}  // namespace dz
