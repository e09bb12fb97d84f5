/*
 * Holds the XX, NN and NK handshakes as constant token tables and maps them to and from full
 * protocol names. The spans point into arrays of static storage, so a returned pattern stays valid
 * for the whole program. A handshake walks the message lists in order, the initiator sending the
 * first.
 */
#include "secure_channel/noise_pattern.h"

namespace dz::noise {
namespace {

using enum Token;

// XX:
//   -> e
//   <- e, ee, s, es
//   -> s, se
constexpr Token kXx1[] = {E};
constexpr Token kXx2[] = {E, EE, S, ES};
constexpr Token kXx3[] = {S, SE};
constexpr std::span<const Token> kXx[] = {kXx1, kXx2, kXx3};

// NN:
//   -> e
//   <- e, ee
constexpr Token kNn1[] = {E};
constexpr Token kNn2[] = {E, EE};
constexpr std::span<const Token> kNn[] = {kNn1, kNn2};

// NK:
//   <- s
//   ...
//   -> e, es
//   <- e, ee
constexpr Token kNkPre[] = {S};
constexpr Token kNk1[] = {E, ES};
constexpr Token kNk2[] = {E, EE};
constexpr std::span<const Token> kNk[] = {kNk1, kNk2};

constexpr std::span<const Token> kEmpty{};

constexpr HandshakePattern kPatternXx{"XX", kEmpty, kEmpty, kXx};
constexpr HandshakePattern kPatternNn{"NN", kEmpty, kEmpty, kNn};
// The responder's static key is a pre-message here, so the initiator must hold rs and the
// responder s before the first message.
constexpr HandshakePattern kPatternNk{"NK", kEmpty, kNkPre, kNk};

}  // namespace

const HandshakePattern& pattern_xx() { return kPatternXx; }
const HandshakePattern& pattern_nn() { return kPatternNn; }
const HandshakePattern& pattern_nk() { return kPatternNk; }

std::string protocol_name(const HandshakePattern& pattern) {
  std::string s = "Noise_";
  s += pattern.name;
  s += '_';
  s += kCipherSuite;
  return s;
}

const HandshakePattern* find_protocol(std::string_view name) {
  for (const HandshakePattern* p : {&kPatternXx, &kPatternNn, &kPatternNk}) {
    if (name == protocol_name(*p)) return p;
  }
  return nullptr;
}

}  // namespace dz::noise
