// The Noise layer against the published cacophony vectors (XX, NN, NK with
// 25519/ChaChaPoly/BLAKE2s): every handshake message, the handshake hash and
// the transport messages after Split().
#include "secure_channel/noise_handshake_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/test_support.h"

namespace dz::noise {
namespace {

// Reads two digits at a time, high half first: "4A" gives 4 * 16 + 10 = 74. Setting bit 0x20 folds
// capital letters onto small ones, so both cases are read alike. Digits are not checked, so the
// input must be plain hex, and an odd last digit is dropped.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

struct Message {
  std::vector<std::uint8_t> payload, ciphertext;
};

// A key or prologue that the file does not give stays empty. `messages` holds the handshake
// messages first and the transport messages after them, in one sequence.
struct Vector {
  std::string protocol_name;
  std::vector<std::uint8_t> init_prologue, init_static, init_ephemeral, init_remote_static;
  std::vector<std::uint8_t> resp_prologue, resp_static, resp_ephemeral, handshake_hash;
  std::vector<Message> messages;
};

// The vector file has one `"key": "value"` per line and one object per
// vector, so scanning line by line is enough.
std::vector<Vector> load_vectors() {
  std::string text = test::read_file(test::source_dir() /
                                     "tests/secure_channel/vectors/noise-xx-25519-chachapoly-blake2s.json");
  std::vector<Vector> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    std::size_t k0 = line.find('"');
    std::size_t k1 = line.find('"', k0 + 1);
    std::size_t v0 = line.find('"', k1 + 1);
    std::size_t v1 = line.find('"', v0 + 1);
    if (k0 == std::string::npos || v1 == std::string::npos) continue;
    std::string key = line.substr(k0 + 1, k1 - k0 - 1);
    std::string value = line.substr(v0 + 1, v1 - v0 - 1);
    // This key opens a new vector, so it has to come first in its object; the keys after it fill
    // the vector opened last. Keys seen before the first one are skipped.
    if (key == "protocol_name") {
      out.emplace_back().protocol_name = value;
      continue;
    }
    if (out.empty()) continue;
    Vector& v = out.back();
    if (key == "init_prologue") v.init_prologue = from_hex(value);
    if (key == "init_static") v.init_static = from_hex(value);
    if (key == "init_ephemeral") v.init_ephemeral = from_hex(value);
    if (key == "init_remote_static") v.init_remote_static = from_hex(value);
    if (key == "resp_prologue") v.resp_prologue = from_hex(value);
    if (key == "resp_static") v.resp_static = from_hex(value);
    if (key == "resp_ephemeral") v.resp_ephemeral = from_hex(value);
    if (key == "handshake_hash") v.handshake_hash = from_hex(value);
    // A payload line starts a new message and a ciphertext line completes the latest one. The file
    // must therefore list each payload before its ciphertext, since `back()` needs an existing
    // element.
    if (key == "payload") v.messages.emplace_back().payload = from_hex(value);
    if (key == "ciphertext") v.messages.back().ciphertext = from_hex(value);
  }
  return out;
}

std::optional<X25519KeyPair> key_or_none(const std::vector<std::uint8_t>& raw) {
  if (raw.empty()) return std::nullopt;
  return X25519KeyPair::from_private(raw);
}

TEST(NoiseVectors, ReproducesEveryMessageAndHash) {
  std::vector<Vector> vectors = load_vectors();
  // Without this count an empty list would let the loop below pass with nothing checked.
  ASSERT_EQ(vectors.size(), 3u) << "vector file not found or not parsed";
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.protocol_name);
    const HandshakePattern* pattern = find_protocol(v.protocol_name);
    ASSERT_NE(pattern, nullptr);

    // The ephemeral keys come from the vector instead of being generated, which is what makes the
    // ciphertexts reproducible byte for byte.
    HandshakeConfig ic{pattern, true, v.init_prologue, key_or_none(v.init_static),
                       key_or_none(v.init_ephemeral)};
    // Set only where the vector gives the initiator the responder's static key in advance, as a
    // pattern like NK requires.
    if (!v.init_remote_static.empty()) ic.rs = X25519PublicKey::from_bytes(v.init_remote_static);
    HandshakeConfig rc{pattern, false, v.resp_prologue, key_or_none(v.resp_static),
                       key_or_none(v.resp_ephemeral)};
    auto init = HandshakeState::create(std::move(ic));
    auto resp = HandshakeState::create(std::move(rc));
    ASSERT_TRUE(init.ok());
    ASSERT_TRUE(resp.ok());

    std::size_t i = 0;
    for (; i < pattern->messages.size(); ++i) {
      SCOPED_TRACE("handshake message " + std::to_string(i));
      const Message& m = v.messages.at(i);
      // The initiator writes the messages with even index and the responder the odd ones.
      HandshakeState& sender = i % 2 == 0 ? *init : *resp;
      HandshakeState& receiver = i % 2 == 0 ? *resp : *init;
      std::vector<std::uint8_t> wire(sender.next_message_size(m.payload.size()));
      auto n = sender.write_message(m.payload, wire);
      ASSERT_TRUE(n.ok());
      ASSERT_EQ(*n, wire.size());
      EXPECT_EQ(wire, m.ciphertext);
      // The wire size is an upper bound for the payload; the buffer is cut to the returned length
      // before the comparison.
      std::vector<std::uint8_t> payload(wire.size());
      auto got = receiver.read_message(wire, payload);
      ASSERT_TRUE(got.ok());
      payload.resize(*got);
      EXPECT_EQ(payload, m.payload);
    }
    ASSERT_TRUE(init->is_finished());
    ASSERT_TRUE(resp->is_finished());
    EXPECT_EQ(std::vector<std::uint8_t>(init->handshake_hash().begin(), init->handshake_hash().end()),
              v.handshake_hash);
    EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());

    auto it = init->split();
    auto rt = resp->split();
    ASSERT_TRUE(it.ok());
    ASSERT_TRUE(rt.ok());
    // `i` runs on from the handshake, and so does the turn-taking. After two handshake messages
    // the initiator sends index 2; after the three of XX the responder sends index 3 first.
    for (; i < v.messages.size(); ++i) {
      SCOPED_TRACE("transport message " + std::to_string(i));
      const Message& m = v.messages[i];
      // One side's `send` pairs with the other side's `recv`. The same two objects serve the whole
      // loop, so messages must be encrypted and decrypted in order for their nonces to match.
      CipherState& send = i % 2 == 0 ? it->send : rt->send;
      CipherState& recv = i % 2 == 0 ? rt->recv : it->recv;
      std::vector<std::uint8_t> wire(send.encrypted_size(m.payload.size()));
      ASSERT_TRUE(send.encrypt_with_ad({}, m.payload, wire));
      EXPECT_EQ(wire, m.ciphertext);
      std::vector<std::uint8_t> plain(wire.size() - kTagLen);
      ASSERT_TRUE(recv.decrypt_with_ad({}, wire, plain));
      EXPECT_EQ(plain, m.payload);
    }
  }
}

}  // namespace
}  // namespace dz::noise
