/*
 * Drives both ends of a Noise XX handshake in one process and checks the sessions, sealed control
 * envelopes and error values that come out of it. Two static keys feed an initiator (phone) and a
 * responder (desktop), which take turns over three messages; finish_handshake then consumes each
 * state and yields a session. A session counts sent and received messages separately, so a peer
 * must decrypt in the order of encryption. Many tests read those counters to show that a refused
 * call used up nothing. The last two tests need no session and pin UUID parsing and error texts.
 */
#include "secure_channel/e2ee_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control_envelope.h"
#include "platform/byte_view.h"
#include "secure_channel/e2ee_handshake.h"
#include "secure_channel/static_keypair.h"

namespace dz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Aborts instead of asserting because gtest's ASSERT macros work only in functions returning void,
// and without a key no test here can go on.
StaticKeypair keypair() {
  auto k = generate_static_keypair();
  if (!k) std::abort();
  return *k;
}

// Both ends of a finished XX handshake with empty payloads.
struct Ends {
  // Members are initialised in the order they are declared, so the keys must stay above the
  // handshakes built from them.
  StaticKeypair phone_key = keypair();
  StaticKeypair desktop_key = keypair();
  E2eeHandshake phone = *new_initiator_handshake(phone_key, std::nullopt);
  E2eeHandshake desktop = *new_responder_handshake(desktop_key);

  // Even steps are sent by the phone and odd ones by the desktop, so count 3 gives phone, desktop,
  // phone, which is a full XX exchange. A failed ASSERT returns from this helper only; the calling
  // test carries on and fails at its next check.
  void run_messages(int count) {
    for (int i = 0; i < count; ++i) {
      E2eeHandshake& sender = i % 2 == 0 ? phone : desktop;
      E2eeHandshake& receiver = i % 2 == 0 ? desktop : phone;
      auto m = write_handshake_message(sender, {});
      ASSERT_TRUE(m.ok());
      ASSERT_TRUE(read_handshake_message(receiver, *m).ok());
    }
  }
};

struct Sessions {
  E2eeSession phone;
  E2eeSession desktop;
};

// The handshake states are moved into finish_handshake, and only the two sessions outlive this
// function. Both start with their counters at 0, which the nonce checks below rely on.
Sessions connected() {
  Ends ends;
  ends.run_messages(3);
  auto p = finish_handshake(std::move(ends.phone));
  auto d = finish_handshake(std::move(ends.desktop));
  if (!p || !d) std::abort();
  return {std::move(*p), std::move(*d)};
}

control::ControlEnvelope heartbeat() { return control::new_control_envelope(control::Heartbeat{}); }

TEST(StaticKeypairTest, DeriveReturnsTheGeneratedPublicKey) {
  StaticKeypair k = keypair();
  auto derived = derive_static_keypair(k.private_key());
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(derived->public_key(), k.public_key());
  // A second generated key has to differ, which a generator returning a constant would fail.
  EXPECT_NE(keypair().public_key(), k.public_key());
}

TEST(StaticKeypairTest, DeriveRefusesWrongLengths) {
  // 31 and 33 lie one byte either side of the 32-byte key length, and 0 covers an empty secret.
  for (std::size_t n : {0u, 31u, 33u}) {
    auto r = derive_static_keypair(SecretBytes(n, 7));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().code(), E2eeErrc::InvalidProtocol) << n;
  }
}

TEST(E2eeHandshakeTest, ReadLimitIsCheckedBeforeTheState) {
  Ends ends;
  // Written before the oversized read, so that the same genuine message can be delivered after the
  // refusal.
  auto m1 = write_handshake_message(ends.phone, {});
  ASSERT_TRUE(m1.ok());

  Bytes huge(MAX_E2EE_MESSAGE_BYTES + 1, 0);
  auto r = read_handshake_message(ends.desktop, huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), E2eeErrc::MessageTooLarge);

  // The refused message left nothing behind: the real one still reads and
  // the handshake completes.
  ASSERT_TRUE(read_handshake_message(ends.desktop, *m1).ok());
  auto m2 = write_handshake_message(ends.desktop, {});
  ASSERT_TRUE(m2.ok());
  ASSERT_TRUE(read_handshake_message(ends.phone, *m2).ok());
  auto m3 = write_handshake_message(ends.phone, {});
  ASSERT_TRUE(m3.ok());
  ASSERT_TRUE(read_handshake_message(ends.desktop, *m3).ok());
  EXPECT_TRUE(finish_handshake(std::move(ends.phone)).ok());
  EXPECT_TRUE(finish_handshake(std::move(ends.desktop)).ok());
}

TEST(E2eeHandshakeTest, MessageOfExactlyTheLimitIsRead) {
  // Message 1 of XX is an ephemeral key and a clear payload, so any 62,464
  // bytes form a readable message 1.
  Ends ends;
  Bytes m1(MAX_E2EE_MESSAGE_BYTES, 'x');
  auto key = write_handshake_message(ends.phone, {});
  // With an empty payload, message 1 is just the 32-byte ephemeral key. Copying it over the start
  // leaves the remaining 'x' bytes to be read as payload.
  std::copy(key->begin(), key->end(), m1.begin());
  auto payload = read_handshake_message(ends.desktop, m1);
  ASSERT_TRUE(payload.ok());
  // No key has been agreed at message 1, so its payload carries no authentication tag and only the
  // ephemeral key comes off: 62,464 - 32 = 62,432 bytes.
  EXPECT_EQ(payload->size(), MAX_E2EE_MESSAGE_BYTES - 32);
}

TEST(E2eeHandshakeTest, PayloadLimit) {
  Ends ends;
  Bytes too_big(MAX_E2EE_PLAINTEXT_BYTES + 1, 1);
  auto r = write_handshake_message(ends.phone, too_big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), E2eeErrc::MessageTooLarge);
  Bytes just_fits(MAX_E2EE_PLAINTEXT_BYTES, 1);
  // The same phone state writes again after the refusal, so an oversized payload must not use up
  // its turn. The result also has to stay within the read limit with the 32-byte key added, or the
  // desktop could not read it.
  auto m = write_handshake_message(ends.phone, just_fits);
  ASSERT_TRUE(m.ok());
  auto payload = read_handshake_message(ends.desktop, *m);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), just_fits);
}

TEST(E2eeHandshakeTest, FinishBeforeTheLastMessageIsIncomplete) {
  Ends ends;
  // Two messages leave the third one unwritten by the phone and unread by the desktop, so neither
  // end may finish.
  ends.run_messages(2);
  auto r = finish_handshake(std::move(ends.phone));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), E2eeErrc::HandshakeIncomplete);
  auto d = finish_handshake(std::move(ends.desktop));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code(), E2eeErrc::HandshakeIncomplete);
}

TEST(E2eeHandshakeTest, OutOfTurnCallsFail) {
  Ends ends;
  // The initiator has to write first and the responder has to read first; both calls here are the
  // wrong way round.
  EXPECT_EQ(read_handshake_message(ends.phone, Bytes(48, 0)).error().code(), E2eeErrc::Noise);
  EXPECT_EQ(write_handshake_message(ends.desktop, {}).error().code(), E2eeErrc::Noise);
}

TEST(E2eeHandshakeTest, PinnedKeyMustMatch) {
  StaticKeypair desktop_key = keypair();
  Bytes right(desktop_key.public_key().begin(), desktop_key.public_key().end());
  // A strict prefix of the right key: a comparison that stopped at the shorter length would accept
  // it.
  Bytes short_pin(right.begin(), right.end() - 1);
  Bytes one_byte_off = right;
  // Flipping a bit always changes the byte, whatever random key was generated, and index 17 lies
  // well inside the key, away from both ends.
  one_byte_off[17] ^= 0x40;

  struct Case {
    const char* what;
    std::optional<Bytes> pin;
    bool accepted;
  } cases[] = {
      {"no pin", std::nullopt, true},
      {"the desktop's key", right, true},
      {"a 31-byte pin", short_pin, false},
      {"a key one byte off", one_byte_off, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ends ends;
    ends.desktop_key = desktop_key;
    // Ends has already built its desktop from another random key. Replacing desktop_key alone
    // would not change that handshake, so it is rebuilt from the key that the pins refer to.
    ends.desktop = *new_responder_handshake(desktop_key);
    std::optional<std::span<const std::uint8_t>> pin;
    // The span only views the bytes held in c.pin, which live as long as the cases array.
    if (c.pin) pin = *c.pin;
    ends.phone = *new_initiator_handshake(ends.phone_key, pin);
    // All three messages go through even with a wrong or short pin. The pin is judged at
    // finish_handshake, so a caller learns of a mismatch only there and must not act on the peer's
    // identity earlier.
    ends.run_messages(3);
    auto phone = finish_handshake(std::move(ends.phone));
    EXPECT_EQ(phone.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(phone.error().code(), E2eeErrc::RemoteIdentityMismatch);
    }
    // The responder never pins.
    EXPECT_TRUE(finish_handshake(std::move(ends.desktop)).ok());
  }
}

TEST(E2eeSessionTest, BothEndsAgreeAndExchangeBothWays) {
  Ends ends;
  ends.run_messages(3);
  auto phone = finish_handshake(std::move(ends.phone));
  auto desktop = finish_handshake(std::move(ends.desktop));
  ASSERT_TRUE(phone.ok() && desktop.ok());
  // Neither end was told the other's static key beforehand; each learned it from the handshake
  // messages.
  EXPECT_EQ(phone->remote_static_key(), ends.desktop_key.public_key());
  EXPECT_EQ(desktop->remote_static_key(), ends.phone_key.public_key());
  // The hash covers the handshake transcript, so equal values mean that both ends saw the same
  // exchange.
  EXPECT_EQ(phone->handshake_hash(), desktop->handshake_hash());

  for (int i = 0; i < 3; ++i) {
    auto up = encrypt_message(*phone, bytes_of("ping"));
    ASSERT_TRUE(up.ok());
    auto got = decrypt_message(*desktop, *up);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
    auto down = encrypt_message(*desktop, bytes_of("pong"));
    ASSERT_TRUE(down.ok());
    auto back = decrypt_message(*phone, *down);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::string(back->begin(), back->end()), "pong");
  }
  // These two counters describe the same direction: three pings sent, three read. The pongs run on
  // the other pair and do not add to them.
  EXPECT_EQ(phone->send_nonce(), 3u);
  EXPECT_EQ(desktop->recv_nonce(), 3u);
}

TEST(E2eeSessionTest, LimitsAreCheckedBeforeTheCipher) {
  Sessions s = connected();
  // Over the read limit: refused before decryption, nothing consumed.
  auto r = decrypt_message(s.desktop, Bytes(MAX_E2EE_MESSAGE_BYTES + 1, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), E2eeErrc::MessageTooLarge);
  // At the limit the message is processed (and fails authentication).
  r = decrypt_message(s.desktop, Bytes(MAX_E2EE_MESSAGE_BYTES, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), E2eeErrc::Noise);
  // Covers both refusals above. Had the failed authentication moved the counter to 1, the phone's
  // first message, sealed with nonce 0, would no longer decrypt below.
  EXPECT_EQ(s.desktop.recv_nonce(), 0u);

  // Over the plaintext limit: refused without using a nonce.
  auto w = encrypt_message(s.phone, Bytes(MAX_E2EE_PLAINTEXT_BYTES + 1, 0));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code(), E2eeErrc::MessageTooLarge);
  EXPECT_EQ(s.phone.send_nonce(), 0u);

  Bytes largest(MAX_E2EE_PLAINTEXT_BYTES, 0x5a);
  auto m = encrypt_message(s.phone, largest);
  ASSERT_TRUE(m.ok());
  // The 16 extra bytes are the authentication tag, so the largest plaintext still gives a message
  // that the peer's read limit lets through.
  EXPECT_EQ(m->size(), MAX_E2EE_PLAINTEXT_BYTES + 16);
  auto p = decrypt_message(s.desktop, *m);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(Bytes(p->begin(), p->end()), largest);
}

TEST(E2eeSessionTest, TamperedMessagesFailAndLeaveTheSessionUsable) {
  Sessions s = connected();
  auto m = encrypt_message(s.phone, bytes_of("terminal input"));
  ASSERT_TRUE(m.ok());
  // The 14 bytes of text plus the 16-byte tag make 30 rounds, so a flipped bit is tried in every
  // ciphertext byte and every tag byte.
  for (std::size_t i = 0; i < m->size(); ++i) {
    Bytes bad = *m;
    bad[i] ^= 0x01;
    auto r = decrypt_message(s.desktop, bad);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error().code(), E2eeErrc::Noise);
  }
  // A message cut by one byte and one too short to hold a tag must both come back as errors, not
  // be read past their end.
  EXPECT_EQ(decrypt_message(s.desktop, Bytes(m->begin(), m->end() - 1)).error().code(), E2eeErrc::Noise);
  EXPECT_EQ(decrypt_message(s.desktop, Bytes()).error().code(), E2eeErrc::Noise);
  // A replay of a message already read fails: the nonce has moved on.
  ASSERT_TRUE(decrypt_message(s.desktop, *m).ok());
  // The successful read moved the desktop from nonce 0 to 1, so the same bytes are now checked
  // against the wrong nonce.
  EXPECT_EQ(decrypt_message(s.desktop, *m).error().code(), E2eeErrc::Noise);
}

TEST(E2eeSessionTest, ExhaustedNonceRefusesToEncrypt) {
  Sessions s = connected();
  // 2^64 - 1 is the value that Noise reserves and never uses for a message. No test could reach it
  // by sending, hence the setter.
  s.phone.set_send_nonce_for_test(~std::uint64_t{0});
  auto r = encrypt_message(s.phone, bytes_of("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), E2eeErrc::Noise);
}

TEST(ControlEnvelopeSealTest, RoundTripsBothWays) {
  Sessions s = connected();
  control::ControlEnvelope up = heartbeat();
  auto sealed = seal_control_envelope(s.phone, up);
  ASSERT_TRUE(sealed.ok());
  auto opened = open_control_envelope(s.desktop, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->message_id, up.message_id);
  EXPECT_EQ(opened->sent_at_ms, up.sent_at_ms);
  EXPECT_EQ(opened->body, up.body);

  // The reply travels on the desktop's own sending counter, so it is that direction's first
  // message even though the phone has already sent one.
  control::ControlEnvelope down = control::new_control_envelope(control::Acknowledge{up.message_id});
  auto reply = seal_control_envelope(s.desktop, down);
  ASSERT_TRUE(reply.ok());
  auto got = open_control_envelope(s.phone, *reply);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->body, down.body);
}

TEST(ControlEnvelopeSealTest, OpenValidatesProtocolAndMessageId) {
  // An empty message_id is not tested as such: it means that the generated id stays in place.
  struct Case {
    const char* what;
    std::string protocol;
    std::string message_id;
    bool accepted;
  } cases[] = {
      {"as built", "tavrin-e2ee/1", "", true},
      {"protocol with another last character", "tavrin-e2ee/2", "", false},
      {"message id that is a word", "tavrin-e2ee/1", "heartbeat", false},
      {"message id in braces", "tavrin-e2ee/1", "{0E9A3C5B-7D1F-4A2B-9C3D-4E5F60718293}", true},
      {"message id in upper case", "tavrin-e2ee/1", "0E9A3C5B-7D1F-4A2B-9C3D-4E5F60718293", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New sessions for each case keep a refused open from influencing the next one.
    Sessions s = connected();
    control::ControlEnvelope e = heartbeat();
    e.protocol = c.protocol;
    if (!c.message_id.empty()) e.message_id = c.message_id;
    // encrypt_envelope seals without validating, as a misbehaving phone would.
    auto sealed = encrypt_envelope(s.phone, e);
    ASSERT_TRUE(sealed.ok());
    auto opened = open_control_envelope(s.desktop, *sealed);
    EXPECT_EQ(opened.ok(), c.accepted);
    if (!c.accepted) {
      // The message decrypts and parses here, so the refusal is the envelope layer's own error and
      // not one wrapped from the cipher layer.
      EXPECT_EQ(opened.error(), HandshakeError(HandshakeErrc::InvalidEnvelope));
    }
  }
}

TEST(ControlEnvelopeSealTest, RefusedSealUsesNoNonce) {
  Sessions s = connected();
  control::ControlEnvelope bad = heartbeat();
  bad.protocol = "tavrin-e2ee/0";
  auto r = seal_control_envelope(s.phone, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), HandshakeError(HandshakeErrc::InvalidEnvelope));
  // Validation has to come before encryption. A nonce spent on a refused envelope would leave the
  // phone one ahead of the desktop, and the good envelope below could not be opened.
  EXPECT_EQ(s.phone.send_nonce(), 0u);

  auto good = seal_control_envelope(s.phone, heartbeat());
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(open_control_envelope(s.desktop, *good).ok());
}

TEST(ControlEnvelopeSealTest, EnvelopeSizeLimit) {
  // An acknowledge whose message_id pads the compact JSON to an exact size.
  auto envelope_of_size = [](std::size_t size) {
    // Measures the JSON with an empty id, then fills the gap. If that JSON took 200 bytes, a size
    // of 1,000 would add 800 letters; 'a' needs no escaping, so each adds exactly one byte. The
    // size must not be below the empty form's, or the unsigned subtraction wraps.
    control::ControlEnvelope e = control::new_control_envelope(control::Acknowledge{""});
    std::string json;
    EXPECT_TRUE(control::write_control_envelope_json(e, json).ok());
    e.body = control::Acknowledge{std::string(size - json.size(), 'a')};
    return e;
  };
  Sessions s = connected();
  auto fits = seal_control_envelope(s.phone, envelope_of_size(MAX_E2EE_PLAINTEXT_BYTES));
  ASSERT_TRUE(fits.ok());
  EXPECT_TRUE(open_control_envelope(s.desktop, *fits).ok());
  auto over = seal_control_envelope(s.phone, envelope_of_size(MAX_E2EE_PLAINTEXT_BYTES + 1));
  ASSERT_FALSE(over.ok());
  // The size error arrives wrapped as a crypto error, unlike the plain HandshakeErrc given for a
  // failed validation.
  EXPECT_EQ(over.error(), HandshakeError(E2eeError(E2eeErrc::MessageTooLarge)));
  // Only the envelope that fitted was encrypted.
  EXPECT_EQ(s.phone.send_nonce(), 1u);
}

TEST(ControlEnvelopeSealTest, UnreadablePlaintextIsInvalidEnvelope) {
  Sessions s = connected();
  // These texts are properly encrypted, so decryption succeeds and both counters advance together;
  // that is why one session pair serves the whole loop.
  for (std::string_view text : {"", "not json", "{\"protocol\":\"tavrin-e2ee/1\"}", "[1,2,3]"}) {
    auto m = encrypt_message(s.phone, bytes_of(text));
    ASSERT_TRUE(m.ok());
    auto r = open_control_envelope(s.desktop, *m);
    ASSERT_FALSE(r.ok()) << text;
    // Plaintext that does not parse gives the wrapped E2eeErrc::InvalidEnvelope. Callers can tell
    // it from HandshakeErrc::InvalidEnvelope, which is for an envelope that parses but breaks the
    // rules.
    EXPECT_EQ(r.error(), HandshakeError(E2eeError(E2eeErrc::InvalidEnvelope))) << text;
  }
}

TEST(UuidTextTest, StandardForms) {
  // The accepted forms are 32, 36, 38 and 45 characters long. The row with misplaced hyphens also
  // has 36, and the one with the wrong brace 38, so a length check alone would let them pass.
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"0e9a3c5b7d1f4a2b9c3d4e5f60718293", true},              // simple
      {"0e9a3c5b-7d1f-4a2b-9c3d-4e5f60718293", true},          // hyphenated
      {"{0e9a3c5b-7d1f-4a2b-9c3d-4e5f60718293}", true},        // braced
      {"urn:uuid:0e9a3c5b-7d1f-4a2b-9c3d-4e5f60718293", true}, // URN
      {"0E9A3C5B-7D1F-0A2B-0C3D-4E5F60718293", true},          // version/variant ignored
      {"0e9a3c5b-7d1f-4a2b-9c3d-4e5f6071829", false},          // 35 characters
      {"0e9a3c5b-7d1f-4a2b-9c3d-4e5f6071829g", false},         // non-hex digit
      {"0e9a3c5b7d1f-4a2b-9c3d-4e5f60718293-", false},         // hyphens misplaced
      {"{0e9a3c5b-7d1f-4a2b-9c3d-4e5f60718293)", false},       // wrong closing brace
      {"URN:UUID:0e9a3c5b-7d1f-4a2b-9c3d-4e5f60718293", false},// prefix is lower case
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid_text_any_form(c.text), c.ok) << c.text;
}

TEST(E2eeErrorTest, EveryVariantHasItsTexts) {
  struct Row {
    E2eeErrc code;
    std::string_view debug, display;
  } rows[] = {
      {E2eeErrc::InvalidProtocol, "InvalidProtocol", "invalid Noise protocol configuration"},
      {E2eeErrc::Noise, "Noise", "cryptographic operation failed"},
      {E2eeErrc::Random, "Random", "operating-system random source failed"},
      {E2eeErrc::HandshakeIncomplete, "HandshakeIncomplete", "handshake is not complete"},
      {E2eeErrc::RemoteIdentityMismatch, "RemoteIdentityMismatch",
       "the remote identity does not match the key pinned by the pairing offer"},
      {E2eeErrc::MessageTooLarge, "MessageTooLarge", "encrypted message is too large"},
      {E2eeErrc::InvalidEnvelope, "InvalidEnvelope", "encrypted message contains an invalid Tavrin envelope"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(E2eeError(r.code).debug(), r.debug);
    EXPECT_EQ(E2eeError(r.code).display(), r.display);
  }

  // A wrapped E2eeError shows its layer in the debug text, as Crypto(...), but passes the inner
  // display text through unchanged. The two InvalidEnvelope errors therefore read differently to a
  // user.
  struct HRow {
    HandshakeError error;
    std::string_view debug, display;
  } hrows[] = {
      {E2eeError(E2eeErrc::MessageTooLarge), "Crypto(MessageTooLarge)", "encrypted message is too large"},
      {HandshakeErrc::InvalidHandshakeState, "InvalidHandshakeState", "invalid E2EE handshake state"},
      {HandshakeErrc::InvalidPinnedIdentity, "InvalidPinnedIdentity", "the pinned desktop identity is invalid"},
      {HandshakeErrc::ProtocolMismatch, "ProtocolMismatch", "the peer selected a different Tavrin protocol"},
      {HandshakeErrc::InvalidClientHello, "InvalidClientHello", "the encrypted pairing client hello is invalid"},
      {HandshakeErrc::InvalidEnvelope, "InvalidEnvelope", "the encrypted Tavrin control envelope is invalid"},
      {HandshakeErrc::Serialization, "Serialization", "could not encode or decode the E2EE handshake"},
  };
  for (const HRow& r : hrows) {
    EXPECT_EQ(r.error.debug(), r.debug);
    EXPECT_EQ(r.error.display(), r.display);
  }
}

}  // namespace
}  // namespace dz
