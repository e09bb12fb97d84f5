/*
 * Runs a handshake by walking the pattern's token lists, one list per message, while both peers
 * build up the same hash and keys. create absorbs the protocol name, prologue and pre-message
 * keys; write_message and read_message then alternate, each checking the turn before its token
 * loop changes anything. index_ counts completed messages and so decides whose turn it is, and a
 * failure inside a token loop sets failed_ for good. Once index_ reaches the end, split yields the
 * two transport ciphers.
 */
#include "secure_channel/noise_handshake_state.h"

#include <cstring>

namespace dz::noise {

Result<HandshakeState, NoiseFailure> HandshakeState::create(HandshakeConfig config) {
  if (config.pattern == nullptr) return fail(NoiseFailure::MissingKey);
  // The name is a temporary string, which works because SymmetricState copies or hashes it in its
  // constructor. The pattern is kept as a pointer, so it must outlive the state.
  HandshakeState st(config.pattern, config.initiator, protocol_name(*config.pattern));
  st.s_ = std::move(config.s);
  st.e_ = std::move(config.e);
  st.rs_ = std::move(config.rs);
  st.re_ = std::move(config.re);
  st.symmetric_.mix_hash(config.prologue);

  // Pre-message keys are hashed initiator's first, each side's own keys
  // being local to one end and remote to the other.
  auto mix_premessage = [&st](std::span<const Token> tokens, bool local) -> bool {
    for (Token t : tokens) {
      const Bytes32* key = nullptr;
      if (t == Token::E) {
        if (local && st.e_) key = &st.e_->public_key();
        if (!local && st.re_) key = &st.re_->bytes();
      } else if (t == Token::S) {
        if (local && st.s_) key = &st.s_->public_key();
        if (!local && st.rs_) key = &st.rs_->bytes();
      }
      if (key == nullptr) return false;
      st.symmetric_.mix_hash(*key);
    }
    return true;
  };
  // In NK the responder's list is S: the initiator passes local as false and hashes rs_, the
  // responder passes true and hashes its own s_, so both absorb the same 32 bytes.
  if (!mix_premessage(st.pattern_->initiator_premessage, st.initiator_) ||
      !mix_premessage(st.pattern_->responder_premessage, !st.initiator_)) {
    return fail(NoiseFailure::MissingKey);
  }

  // A static key this side must send has to be there from the start.
  for (std::size_t i = 0; i < st.pattern_->messages.size(); ++i) {
    // Even indices are the initiator's. In XX, S stands at indices 1 and 2, so both sides need s_;
    // write_tokens relies on this check when it dereferences s_.
    if ((i % 2 == 0) != st.initiator_) continue;
    for (Token t : st.pattern_->messages[i]) {
      if (t == Token::S && !st.s_) return fail(NoiseFailure::MissingKey);
    }
  }
  return st;
}

std::size_t HandshakeState::next_message_size(std::size_t payload_len) const {
  if (is_finished()) return 0;
  bool has_key = symmetric_.overhead() != 0;
  std::size_t n = 0;
  // Follows write_tokens without touching keys: a DH token keys the cipher, so later fields gain a
  // tag. The second XX message with an empty payload takes 32 for e, 48 for s after ee, and 16 for
  // the payload's tag, 96 bytes in all.
  for (Token t : pattern_->messages[index_]) {
    switch (t) {
      case Token::E:
        n += kDhLen;
        break;
      case Token::S:
        n += kDhLen + (has_key ? kTagLen : 0);
        break;
      case Token::EE:
      case Token::ES:
      case Token::SE:
      case Token::SS:
        has_key = true;
        break;
    }
  }
  return n + payload_len + (has_key ? kTagLen : 0);
}

std::optional<NoiseFailure> HandshakeState::mix_dh(const std::optional<X25519KeyPair>& local,
                                                   const std::optional<X25519PublicKey>& remote) {
  if (!local || !remote) return NoiseFailure::MissingKey;
  SecretKey32 shared;
  if (!local->dh(*remote, shared)) return NoiseFailure::Dh;
  symmetric_.mix_key(shared.span());
  return std::nullopt;
}

std::optional<NoiseFailure> HandshakeState::mix_token_dh(Token t) {
  switch (t) {
    case Token::EE:
      return mix_dh(e_, re_);
    case Token::ES:
      // The first letter names the initiator's key and the second the responder's, so each side
      // pairs its own private key with the other's public one and reaches the same secret.
      return initiator_ ? mix_dh(e_, rs_) : mix_dh(s_, re_);
    case Token::SE:
      return initiator_ ? mix_dh(s_, re_) : mix_dh(e_, rs_);
    case Token::SS:
      return mix_dh(s_, rs_);
    case Token::E:
    case Token::S:
      break;
  }
  return std::nullopt;
}

Result<std::size_t, NoiseFailure> HandshakeState::write_message(ConstBytes payload,
                                                                std::span<std::uint8_t> out) {
  if (failed_) return fail(NoiseFailure::Failed);
  if (!is_write_turn()) return fail(NoiseFailure::WrongTurn);
  std::size_t need = next_message_size(payload.size());
  // Checked before any state changes and without setting failed_, so the caller may retry with a
  // larger buffer.
  if (need > kMaxMessageLen || out.size() < need) return fail(NoiseFailure::TooLarge);
  auto r = write_tokens(payload, out.first(need));
  if (!r) failed_ = true;
  return r;
}

Result<std::size_t, NoiseFailure> HandshakeState::write_tokens(ConstBytes payload,
                                                               std::span<std::uint8_t> out) {
  std::size_t pos = 0;
  for (Token t : pattern_->messages[index_]) {
    if (t == Token::E) {
      if (!e_) e_ = X25519KeyPair::generate();
      if (!e_) return fail(NoiseFailure::Dh);
      std::memcpy(out.data() + pos, e_->public_key().data(), kDhLen);
      symmetric_.mix_hash(out.subspan(pos, kDhLen));
      pos += kDhLen;
    } else if (t == Token::S) {
      // Read afresh for each field, since a DH token earlier in the same message may have just
      // keyed the cipher.
      std::size_t n = kDhLen + symmetric_.overhead();
      if (!symmetric_.encrypt_and_hash(s_->public_key(), out.subspan(pos, n))) {
        return fail(NoiseFailure::Crypto);
      }
      pos += n;
    } else if (auto f = mix_token_dh(t)) {
      return fail(*f);
    }
  }
  std::size_t n = payload.size() + symmetric_.overhead();
  if (!symmetric_.encrypt_and_hash(payload, out.subspan(pos, n))) return fail(NoiseFailure::Crypto);
  ++index_;
  return pos + n;
}

Result<std::size_t, NoiseFailure> HandshakeState::read_message(ConstBytes message,
                                                               std::span<std::uint8_t> payload_out) {
  if (failed_) return fail(NoiseFailure::Failed);
  if (is_finished() || is_write_turn()) return fail(NoiseFailure::WrongTurn);
  if (message.size() > kMaxMessageLen) return fail(NoiseFailure::TooLarge);
  auto r = read_tokens(message, payload_out);
  if (!r) failed_ = true;
  return r;
}

Result<std::size_t, NoiseFailure> HandshakeState::read_tokens(ConstBytes message,
                                                              std::span<std::uint8_t> payload_out) {
  std::size_t pos = 0;
  for (Token t : pattern_->messages[index_]) {
    if (t == Token::E) {
      // Each step checks its length before advancing pos, so pos never passes message.size() and
      // this subtraction cannot wrap.
      if (message.size() - pos < kDhLen) return fail(NoiseFailure::Malformed);
      re_ = X25519PublicKey::from_bytes(message.subspan(pos, kDhLen));
      if (!re_) return fail(NoiseFailure::Dh);
      symmetric_.mix_hash(message.subspan(pos, kDhLen));
      pos += kDhLen;
    } else if (t == Token::S) {
      std::size_t n = kDhLen + symmetric_.overhead();
      if (message.size() - pos < n) return fail(NoiseFailure::Malformed);
      Bytes32 key;
      if (!symmetric_.decrypt_and_hash(message.subspan(pos, n), key)) return fail(NoiseFailure::Decrypt);
      rs_ = X25519PublicKey::from_bytes(key);
      if (!rs_) return fail(NoiseFailure::Dh);
      pos += n;
    } else if (auto f = mix_token_dh(t)) {
      return fail(*f);
    }
  }
  ConstBytes rest = message.subspan(pos);
  if (rest.size() < symmetric_.overhead()) return fail(NoiseFailure::Malformed);
  std::size_t n = rest.size() - symmetric_.overhead();
  // Tokens are already mixed in by now, so a payload_out that is too short ends the handshake.
  if (payload_out.size() < n) return fail(NoiseFailure::TooLarge);
  if (!symmetric_.decrypt_and_hash(rest, payload_out.first(n))) return fail(NoiseFailure::Decrypt);
  ++index_;
  return n;
}

Result<TransportState, NoiseFailure> HandshakeState::split() const {
  if (failed_) return fail(NoiseFailure::Failed);
  if (!is_finished()) return fail(NoiseFailure::NotFinished);
  TransportState t;
  CipherState c1, c2;
  symmetric_.split(c1, c2);
  // c1 carries initiator to responder and c2 the reverse, so the responder swaps them and each
  // send matches the peer's recv.
  t.send = std::move(initiator_ ? c1 : c2);
  t.recv = std::move(initiator_ ? c2 : c1);
  t.handshake_hash = symmetric_.handshake_hash();
  return t;
}

}  // namespace dz::noise
