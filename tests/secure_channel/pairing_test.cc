/*
 * Runs the phone and desktop sides of the pairing handshake against each other in memory, and
 * checks the pieces it relies on: hello validation and JSON, the comparison code and base64url.
 * The phone writes message 1, the desktop answers with message 2, the phone completes and yields
 * message 3 with its hello inside, and the desktop completes by reading that. Completing takes the
 * handshake state by move and yields a session for control envelopes. Tests of well-behaved peers
 * use the pairing functions on both sides, while those that need a misbehaving peer build its
 * messages with the lower-level handshake functions.
 */
#include "secure_channel/pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/control_envelope.h"
#include "control/fingerprint.h"
#include "platform/blake3.h"
#include "secure_channel/base64url.h"
#include "secure_channel/verification_code.h"

namespace dz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Aborts on failure because the fatal gtest assertions work only in functions returning void.
StaticKeypair static_keypair() {
  auto k = generate_static_keypair();
  if (!k) std::abort();
  return *k;
}

// A hello that passes validation, with the ticket as its single secret. Tests start from it and
// change one thing, so a refusal can be put down to that change.
PairingClientHello ticket_hello(std::string name = "Pixel 9") {
  PairingClientHello h;
  h.protocol = "tavrin-e2ee/1";
  h.device_name = std::move(name);
  h.one_time_ticket = "Q2hhbmdlIG1lIHRvIGEgcmVhbCB0aWNrZXQgcGxlYXNl";
  return h;
}

// Drives both sides through the public functions, handing each message to
// `edit` (by index) before the other side sees it.
struct PairingRun {
  // A run that stops early sets one of the two errors. `desktop` is set only when all steps
  // succeeded, but `phone` is also set when the desktop refuses message 3, because the phone has
  // finished by then.
  std::optional<HandshakeError> phone_error, desktop_error;
  std::optional<PhoneHandshake> phone;
  std::optional<DesktopHandshake> desktop;
  bool message_3_sent = false;
};

// `edit` is called with index 0, 1 or 2 and may change the message in place; it is not called for
// messages that a failed run never reaches. Key or state creation failing aborts, since that is
// not what the tests examine.
template <class Edit>
PairingRun run_pairing(const StaticKeypair& phone_key, const StaticKeypair& desktop_key,
                std::span<const std::uint8_t> pin, const PairingClientHello& hello, Edit edit) {
  PairingRun run;
  auto initiator = new_pairing_initiator(phone_key, pin);
  auto responder = new_pairing_responder(desktop_key);
  if (!initiator || !responder) std::abort();
  auto m1 = write_phone_prologue(*initiator);
  // The comma stores the error first and then returns the run. The explicit move is needed because
  // a comma expression, unlike a plain local name, is not moved implicitly on return.
  if (!m1) return run.phone_error = m1.error(), std::move(run);
  edit(0, *m1);
  auto m2 = answer_phone_prologue(*responder, *m1);
  if (!m2) return run.desktop_error = m2.error(), std::move(run);
  edit(1, *m2);
  auto phone = complete_phone_handshake(std::move(*initiator), *m2, hello);
  if (!phone) return run.phone_error = phone.error(), std::move(run);
  edit(2, phone->message_3);
  // Reached only if the phone accepted message 2, which lets a test tell a phone that refused from
  // one that had already released its hello.
  run.message_3_sent = true;
  auto desktop = complete_desktop_handshake(std::move(*responder), phone->message_3);
  // This must follow the desktop's step: moving `*phone` earlier would leave `phone->message_3` in
  // a moved-from state before the desktop reads it.
  run.phone = std::move(*phone);
  if (!desktop) return run.desktop_error = desktop.error(), std::move(run);
  run.desktop = std::move(*desktop);
  return run;
}

// The undisturbed case: the phone is pinned to the desktop's real key and no message is changed.
PairingRun run_pairing(const StaticKeypair& phone_key, const StaticKeypair& desktop_key,
                const PairingClientHello& hello) {
  Bytes pin(desktop_key.public_key().begin(), desktop_key.public_key().end());
  return run_pairing(phone_key, desktop_key, pin, hello, [](int, Bytes&) {});
}

TEST(PairingTest, PhoneAndDesktopPairAndExchangeEnvelopes) {
  StaticKeypair phone_key = static_keypair(), desktop_key = static_keypair();
  // The space and the line feed at the ends are white space that validation tolerates, so the
  // hello is accepted, and the checks below can show that the name is passed on unchanged.
  PairingClientHello hello = ticket_hello(" Pixel 9\n");
  PairingRun run = run_pairing(phone_key, desktop_key, hello);
  ASSERT_FALSE(run.phone_error) << run.phone_error->debug();
  ASSERT_FALSE(run.desktop_error) << run.desktop_error->debug();

  // The desktop received the hello as sent, name untrimmed.
  EXPECT_EQ(run.desktop->hello, hello);
  EXPECT_EQ(run.desktop->phone.name, " Pixel 9\n");
  EXPECT_EQ(run.phone->desktop.name, "Desktop");

  // Each side describes the other; the comparison codes agree.
  EXPECT_EQ(run.phone->desktop.fingerprint, control::device_fingerprint(desktop_key.public_key()));
  EXPECT_EQ(run.desktop->phone.fingerprint, control::device_fingerprint(phone_key.public_key()));
  EXPECT_EQ(run.desktop->phone.public_key_base64, base64url_encode(phone_key.public_key()));
  // 32 key bytes are 256 bits; at six bits a character that takes 43 characters, with no padding.
  EXPECT_EQ(run.desktop->phone.public_key_base64.size(), 43u);
  EXPECT_EQ(run.phone->desktop.verification_code, run.desktop->phone.verification_code);
  EXPECT_EQ(run.phone->desktop.verification_code.size(), 6u);

  E2eeSession& phone = run.phone->session;
  E2eeSession& desktop = run.desktop->session;
  // Several round trips over the same two sessions, so that both directions are tested beyond
  // their first message. The acknowledgement carries the id of the envelope just received, which
  // ties each answer to its round.
  for (int i = 0; i < 4; ++i) {
    control::ControlEnvelope ping = control::new_control_envelope(control::Heartbeat{});
    auto up = seal_control_envelope(phone, ping);
    ASSERT_TRUE(up.ok());
    auto got = open_control_envelope(desktop, *up);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->message_id, ping.message_id);
    auto down = seal_control_envelope(desktop, control::new_control_envelope(control::Acknowledge{ping.message_id}));
    ASSERT_TRUE(down.ok());
    auto ack = open_control_envelope(phone, *down);
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(ack->body, control::ControlMessage(control::Acknowledge{ping.message_id}));
  }
}

TEST(PairingTest, TamperingWithAnyHandshakeByteFailsCleanly) {
  StaticKeypair phone_key = static_keypair(), desktop_key = static_keypair();
  Bytes pin(desktop_key.public_key().begin(), desktop_key.public_key().end());
  PairingClientHello hello = ticket_hello();
  std::size_t sizes[3] = {};
  // An undisturbed run records the length of each message, and these lengths bound the loops
  // below. Keys and hello stay the same in later runs, so the offsets remain valid.
  run_pairing(phone_key, desktop_key, pin, hello, [&](int i, Bytes& m) { sizes[i] = m.size(); });

  for (int which = 0; which < 3; ++which) {
    for (std::size_t at = 0; at < sizes[which]; ++at) {
      PairingRun run = run_pairing(phone_key, desktop_key, pin, hello, [&](int i, Bytes& m) {
        // Flips a single bit of a single byte. In a JSON letter that changes the case, for example
        // 'p' (0x70) to 'P' (0x50), so the text may stay valid JSON with a different key or value.
        if (i == which) m[at] ^= 0x20;
      });
      SCOPED_TRACE("message " + std::to_string(which + 1) + " byte " + std::to_string(at));
      // Message 1 travels in clear, so a change to it is caught one step
      // later, when the handshake hashes no longer agree; message 1's
      // payload may also be caught as unreadable JSON or a protocol change.
      ASSERT_TRUE(run.phone_error || run.desktop_error);
      // Only the desktop is required to have no result. A change to message 3 happens after the
      // phone has completed, so `run.phone` may well be set.
      ASSERT_FALSE(run.desktop.has_value());
      // Only message 3 is held to one exact error, because the desktop has to decrypt it before it
      // can look at the hello inside.
      if (run.desktop_error && which == 2) {
        EXPECT_EQ(*run.desktop_error, HandshakeError(E2eeError(E2eeErrc::Noise)));
      }
    }
  }
}

TEST(PairingTest, PinnedToAnotherDesktopNeverSendsMessage3) {
  // The desktop proves its own key correctly here; the phone merely expects a different one. That
  // separates the identity check from a failed decryption.
  StaticKeypair phone_key = static_keypair(), desktop_key = static_keypair(), other = static_keypair();
  Bytes pin(other.public_key().begin(), other.public_key().end());
  PairingRun run = run_pairing(phone_key, desktop_key, pin, ticket_hello(), [](int, Bytes&) {});
  ASSERT_TRUE(run.phone_error);
  EXPECT_EQ(*run.phone_error, HandshakeError(E2eeError(E2eeErrc::RemoteIdentityMismatch)));
  EXPECT_EQ(run.phone_error->debug(), "Crypto(RemoteIdentityMismatch)");
  // The hello with its ticket travels in message 3, so stopping before it means that the wrong
  // desktop never receives the ticket.
  EXPECT_FALSE(run.message_3_sent);
}

TEST(PairingTest, EmptyPinIsRefused) {
  // The refusal comes when the initiator is created, before any message exists.
  auto r = new_pairing_initiator(static_keypair(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), HandshakeError(HandshakeErrc::InvalidPinnedIdentity));
}

TEST(PairingTest, CallsOutOfOrderAreInvalidState) {
  StaticKeypair phone_key = static_keypair(), desktop_key = static_keypair();
  Bytes pin(desktop_key.public_key().begin(), desktop_key.public_key().end());

  auto a = new_pairing_initiator(phone_key, pin);
  // The zero bytes are no valid message 2, yet the expected error is the one for state: having
  // written message 1 is a precondition, whatever the input holds.
  auto early = complete_phone_handshake(std::move(*a), Bytes(100, 0), ticket_hello());
  EXPECT_EQ(early.error(), HandshakeError(HandshakeErrc::InvalidHandshakeState));

  auto b = new_pairing_initiator(phone_key, pin);
  ASSERT_TRUE(write_phone_prologue(*b).ok());
  // Message 1 can be written only once per initiator; a new attempt needs a new one.
  EXPECT_EQ(write_phone_prologue(*b).error(), HandshakeError(HandshakeErrc::InvalidHandshakeState));

  auto r = new_pairing_responder(desktop_key);
  // The responder has read nothing yet, so it cannot accept a message 3.
  auto done = complete_desktop_handshake(std::move(*r), Bytes(100, 0));
  EXPECT_EQ(done.error(), HandshakeError(HandshakeErrc::InvalidHandshakeState));

  // Answering message 1 twice.
  auto c = new_pairing_initiator(phone_key, pin);
  auto m1 = write_phone_prologue(*c);
  auto r2 = new_pairing_responder(desktop_key);
  ASSERT_TRUE(answer_phone_prologue(*r2, *m1).ok());
  EXPECT_EQ(answer_phone_prologue(*r2, *m1).error(), HandshakeError(HandshakeErrc::InvalidHandshakeState));

  // Its two halves: message 2 only after message 1 was read, each once;
  // split or whole, the phone finishes the same handshake.
  auto d = new_pairing_initiator(phone_key, pin);
  auto d1 = write_phone_prologue(*d);
  auto r3 = new_pairing_responder(desktop_key);
  EXPECT_EQ(write_desktop_prologue(*r3).error(), HandshakeError(HandshakeErrc::InvalidHandshakeState));
  ASSERT_TRUE(read_phone_prologue(*r3, *d1).ok());
  EXPECT_EQ(read_phone_prologue(*r3, *d1).error(), HandshakeError(HandshakeErrc::InvalidHandshakeState));
  auto d2 = write_desktop_prologue(*r3);
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(write_desktop_prologue(*r3).error(), HandshakeError(HandshakeErrc::InvalidHandshakeState));
  // The same responder goes on after three refused calls. Finishing the handshake shows that a
  // call out of order leaves its state as it was.
  auto finished = complete_phone_handshake(std::move(*d), *d2, ticket_hello());
  ASSERT_TRUE(finished.ok());
  EXPECT_TRUE(complete_desktop_handshake(std::move(*r3), finished->message_3).ok());
}

// Message 1 built by hand around an arbitrary prologue payload.
Bytes message_1_with(std::string_view payload) {
  // The lower-level initiator accepts any payload, whereas `write_phone_prologue` takes none from
  // its caller. No pin is given, since only the first message is needed.
  auto phone = new_initiator_handshake(static_keypair(), std::nullopt);
  auto m = write_handshake_message(*phone, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  return *m;
}

TEST(PairingTest, DesktopChecksThePhonePrologue) {
  // `want` separates two kinds of refusal. A prologue with the right keys but a wrong role or
  // version is a `ProtocolMismatch`; text that does not have the exact shape, including extra,
  // repeated or missing keys, is a `Serialization` error.
  struct Case {
    const char* what;
    std::string_view payload;
    HandshakeError want;
  } cases[] = {
      {"role desktop", R"({"protocol":"tavrin-e2ee/1","role":"desktop"})", HandshakeErrc::ProtocolMismatch},
      {"another version", R"({"protocol":"tavrin-e2ee/2","role":"phone"})", HandshakeErrc::ProtocolMismatch},
      {"an extra key", R"({"protocol":"tavrin-e2ee/1","role":"phone","x":1})", HandshakeErrc::Serialization},
      {"a repeated key", R"({"protocol":"tavrin-e2ee/1","role":"phone","role":"phone"})",
       HandshakeErrc::Serialization},
      {"a missing key", R"({"protocol":"tavrin-e2ee/1"})", HandshakeErrc::Serialization},
      {"trailing bytes", R"({"protocol":"tavrin-e2ee/1","role":"phone"}x)", HandshakeErrc::Serialization},
      {"not JSON", "phone", HandshakeErrc::Serialization},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own responder, because one that has read message 1 will not read
    // another.
    auto r = new_pairing_responder(static_keypair());
    auto m2 = answer_phone_prologue(*r, message_1_with(c.payload));
    ASSERT_FALSE(m2.ok());
    EXPECT_EQ(m2.error(), c.want);
  }
  // Keys in another order and the array form are read alike.
  for (std::string_view ok : {R"({"role":"phone","protocol":"tavrin-e2ee/1"})",
                              R"(["tavrin-e2ee/1","phone"])"}) {
    auto r = new_pairing_responder(static_keypair());
    EXPECT_TRUE(answer_phone_prologue(*r, message_1_with(ok)).ok()) << ok;
  }
}

TEST(PairingTest, OversizedMessage1IsRefusedAndTheResponderStaysUsable) {
  StaticKeypair phone_key = static_keypair(), desktop_key = static_keypair();
  Bytes pin(desktop_key.public_key().begin(), desktop_key.public_key().end());
  auto r = new_pairing_responder(desktop_key);
  // One byte over the limit. The size is refused without using up the responder's single read of
  // message 1, so the same `r` completes a normal pairing below.
  auto big = answer_phone_prologue(*r, Bytes(MAX_E2EE_MESSAGE_BYTES + 1, 0));
  EXPECT_EQ(big.error(), HandshakeError(E2eeError(E2eeErrc::MessageTooLarge)));
  auto i = new_pairing_initiator(phone_key, pin);
  auto m1 = write_phone_prologue(*i);
  auto m2 = answer_phone_prologue(*r, *m1);
  ASSERT_TRUE(m2.ok());
  auto phone = complete_phone_handshake(std::move(*i), *m2, ticket_hello());
  ASSERT_TRUE(phone.ok());
  EXPECT_TRUE(complete_desktop_handshake(std::move(*r), phone->message_3).ok());
}

// An ephemeral key of small order makes the desktop's Diffie-Hellman result
// zero: the answer is refused, not computed from a key anyone knows, and
// the next phone on the same thread is answered as usual.
TEST(PairingTest, AnEphemeralKeyOfSmallOrderIsNotAnswered) {
  StaticKeypair phone_key = static_keypair(), desktop_key = static_keypair();
  Bytes pin(desktop_key.public_key().begin(), desktop_key.public_key().end());
  const struct {
    const char* name;
    Bytes key;
  } cases[] = {
      {"zero", Bytes(32, 0)},
      {"one (order 4)", [] { Bytes k(32, 0); k[0] = 1; return k; }()},
      {"order 8", {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
                   0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingRun run = run_pairing(phone_key, desktop_key, pin, ticket_hello(), [&](int i, Bytes& m) {
      // A Noise message that carries an ephemeral key starts with it, so this replaces the 32 key
      // bytes and leaves the prologue after them untouched.
      if (i == 0) std::copy(c.key.begin(), c.key.end(), m.begin());
    });
    ASSERT_TRUE(run.desktop_error.has_value());
    EXPECT_EQ(*run.desktop_error, HandshakeError(E2eeError(E2eeErrc::Noise)));
    EXPECT_FALSE(run.desktop.has_value());
    PairingRun next = run_pairing(phone_key, desktop_key, ticket_hello());
    EXPECT_TRUE(next.desktop.has_value());
  }
}

TEST(PairingTest, MessageTwoFromAnotherProtocolIsRefusedByThePhone) {
  StaticKeypair phone_key = static_keypair(), desktop_key = static_keypair();
  Bytes pin(desktop_key.public_key().begin(), desktop_key.public_key().end());
  auto i = new_pairing_initiator(phone_key, pin);
  auto m1 = write_phone_prologue(*i);
  // A responder that answers with role "phone".
  auto d = new_responder_handshake(desktop_key);
  ASSERT_TRUE(read_handshake_message(*d, *m1).ok());
  std::string_view wrong = R"({"protocol":"tavrin-e2ee/1","role":"phone"})";
  auto m2 = write_handshake_message(*d, {reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size()});
  auto r = complete_phone_handshake(std::move(*i), *m2, ticket_hello());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), HandshakeError(HandshakeErrc::ProtocolMismatch));
}

TEST(PairingTest, DesktopRefusesABadHelloInMessage3) {
  // A phone that skips its own hello check: message 3 built by hand.
  struct Case {
    const char* what;
    std::string_view hello;
    HandshakeError want;
  } cases[] = {
      {"both secrets",
       R"({"protocol":"tavrin-e2ee/1","deviceName":"P","oneTimeTicket":"AAAAAAAAAAAAAAAA","resumeCredential":"AAAAAAAAAAAAAAAA"})",
       HandshakeErrc::InvalidClientHello},
      {"an unknown key", R"({"protocol":"tavrin-e2ee/1","deviceName":"P","oneTimeTicket":"AAAAAAAAAAAAAAAA","x":0})",
       HandshakeErrc::Serialization},
      {"not JSON", "hello", HandshakeErrc::Serialization},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StaticKeypair phone_key = static_keypair(), desktop_key = static_keypair();
    auto p = new_initiator_handshake(phone_key, std::nullopt);
    auto r = new_pairing_responder(desktop_key);
    // A correct prologue, so that the desktop answers and the handshake gets as far as message 3.
    std::string_view prologue = R"({"protocol":"tavrin-e2ee/1","role":"phone"})";
    auto m1 = write_handshake_message(*p, {reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size()});
    auto m2 = answer_phone_prologue(*r, *m1);
    // The phone side must read message 2 before it can write message 3. The payload returned is
    // ignored, as this phone makes no checks of its own.
    ASSERT_TRUE(read_handshake_message(*p, *m2).ok());
    auto m3 = write_handshake_message(*p, {reinterpret_cast<const std::uint8_t*>(c.hello.data()), c.hello.size()});
    auto done = complete_desktop_handshake(std::move(*r), *m3);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.want);
  }
}

TEST(ClientHelloTest, Validation) {
  // The shortest and the longest secret accepted; the cases of 15 and 257 characters lie just
  // outside.
  std::string s16(16, 'A'), s256(256, 'b');
  struct Case {
    const char* what;
    PairingClientHello hello;
    bool ok;
  };
  // Applies one change to a valid hello and returns the result, so each case differs from an
  // accepted hello in a known way.
  auto with = [](auto change) {
    PairingClientHello h = ticket_hello();
    change(h);
    return h;
  };
  // Exactly one secret must be present, with 16 to 256 base64url characters. The name is trimmed
  // of Unicode white space and must then have 1 to 80 characters, counted as code points, and no
  // control characters. A space, 80 letters and U+3000 make 82 characters but trim to 80, so they
  // pass. The literal "\x7f" "9" is split because the hex escape would otherwise take in the 9.
  std::vector<Case> cases = {
      {"a ticket", ticket_hello(), true},
      {"a resume credential",
       with([](PairingClientHello& h) { h.one_time_ticket.reset(), h.resume_credential = std::string(43, '_'); }), true},
      {"both secrets", with([](PairingClientHello& h) { h.resume_credential = std::string(43, 'a'); }), false},
      {"neither secret", with([](PairingClientHello& h) { h.one_time_ticket.reset(); }), false},
      {"another protocol", with([](PairingClientHello& h) { h.protocol = "tavrin-e2ee/2"; }), false},
      {"80 characters", with([](PairingClientHello& h) { h.device_name = std::string(80, 'n'); }), true},
      {"81 characters", with([](PairingClientHello& h) { h.device_name = std::string(81, 'n'); }), false},
      // 80 three-byte characters: 240 bytes, still 80 characters.
      {"80 non-ASCII characters",
       with([](PairingClientHello& h) { h.device_name.clear(); for (int i = 0; i < 80; ++i) h.device_name += "手"; }),
       true},
      {"spaces around 80 characters",
       with([](PairingClientHello& h) { h.device_name = " " + std::string(80, 'n') + "\u3000"; }), true},
      {"only white space", with([](PairingClientHello& h) { h.device_name = " \t\u00a0"; }), false},
      {"empty name", with([](PairingClientHello& h) { h.device_name.clear(); }), false},
      {"a tab inside", with([](PairingClientHello& h) { h.device_name = "Pixel\t9"; }), false},
      {"a trailing line feed", with([](PairingClientHello& h) { h.device_name = "Pixel 9\n"; }), true},
      {"NEL inside", with([](PairingClientHello& h) { h.device_name = "Pixel\u00859"; }), false},
      // U+0085 is also white space, so at an end it is trimmed away.
      {"NEL at the end", with([](PairingClientHello& h) { h.device_name = "Pixel 9\u0085"; }), true},
      {"DEL inside", with([](PairingClientHello& h) { h.device_name = "Pixel\x7f" "9"; }), false},
      {"U+009F inside", with([](PairingClientHello& h) { h.device_name = "Pixel\u009f9"; }), false},
      {"malformed UTF-8", with([](PairingClientHello& h) { h.device_name = "Pixel \xff"; }), false},
      {"secret of 15", with([](PairingClientHello& h) { h.one_time_ticket = std::string(15, 'A'); }), false},
      {"secret of 16", with([&](PairingClientHello& h) { h.one_time_ticket = s16; }), true},
      {"secret of 256", with([&](PairingClientHello& h) { h.one_time_ticket = s256; }), true},
      {"secret of 257", with([](PairingClientHello& h) { h.one_time_ticket = std::string(257, 'A'); }), false},
      {"secret with =", with([](PairingClientHello& h) { h.one_time_ticket = std::string(20, 'A') + "="; }), false},
      {"secret with +", with([](PairingClientHello& h) { h.one_time_ticket = std::string(20, 'A') + "+"; }), false},
  };
  for (const Case& c : cases) {
    auto r = validate_pairing_client_hello(c.hello);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (!r.ok()) {
      // Validation reports the same error whichever rule was broken, so callers cannot tell the
      // rules apart by it.
      EXPECT_EQ(r.error(), HandshakeError(HandshakeErrc::InvalidClientHello)) << c.what;
    }
  }
}

TEST(ClientHelloTest, JsonForms) {
  PairingClientHello h = ticket_hello();
  // The keys come out in a fixed order, and the unset resume credential is left out instead of
  // being written as null.
  SecretBytes json = write_pairing_client_hello_json(h);
  EXPECT_EQ(std::string(json.begin(), json.end()),
            R"({"protocol":"tavrin-e2ee/1","deviceName":"Pixel 9","oneTimeTicket":"Q2hhbmdlIG1lIHRvIGEgcmVhbCB0aWNrZXQgcGxlYXNl"})");

  // Parsing judges the shape only: the array without secrets is accepted here although validation
  // would refuse it. A null secret counts as absent, but the name may be neither null nor missing.
  // The array form goes by position, and five elements are too many.
  struct Case {
    const char* what;
    std::string_view json;
    bool ok;
  } cases[] = {
      {"null ticket beside a credential",
       R"({"resumeCredential":"AAAAAAAAAAAAAAAA","oneTimeTicket":null,"deviceName":"P","protocol":"tavrin-e2ee/1"})", true},
      {"array form without secrets", R"(["tavrin-e2ee/1","P"])", true},
      {"array form with a ticket", R"(["tavrin-e2ee/1","P","AAAAAAAAAAAAAAAA"])", true},
      {"array form too long", R"(["tavrin-e2ee/1","P",null,null,null])", false},
      {"missing deviceName", R"({"protocol":"tavrin-e2ee/1"})", false},
      {"null deviceName", R"({"protocol":"tavrin-e2ee/1","deviceName":null})", false},
      {"repeated key", R"({"protocol":"tavrin-e2ee/1","deviceName":"P","deviceName":"P"})", false},
      {"unknown key", R"({"protocol":"tavrin-e2ee/1","deviceName":"P","extra":null})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pairing_client_hello(c.json).ok(), c.ok) << c.what;

  // Reading back what was written must give an equal hello, so the writer and the parser have to
  // be changed together.
  auto back = parse_pairing_client_hello(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
}

TEST(ClientHelloTest, DropWipesTheSecrets) {
  PairingClientHello h = ticket_hello();
  // Both secrets are set, which validation would refuse, so that one call has to clear both. The
  // name is not a secret and stays.
  h.resume_credential = std::string(40, 'c');
  drop_pairing_client_hello(h);
  EXPECT_FALSE(h.one_time_ticket.has_value());
  EXPECT_FALSE(h.resume_credential.has_value());
  EXPECT_EQ(h.device_name, "Pixel 9");
}

TEST(VerificationCodeTest, OrderIndependentAndZeroPadded) {
  Bytes a(32, 1), b(32, 2);
  std::string code = pairing_verification_code(a, b);
  EXPECT_EQ(code, pairing_verification_code(b, a));
  EXPECT_EQ(code.size(), 6u);
  // A prefix sorts first: {1} before {1, 0}.
  EXPECT_EQ(pairing_verification_code(Bytes{1}, Bytes{1, 0}), pairing_verification_code(Bytes{1, 0}, Bytes{1}));

  // The definition, computed independently for one pair.
  Bytes lo(32, 0x00), hi(32, 0xff);
  Blake3Digest d = Blake3Hasher().update(std::string_view("tavrin-e2ee-sas-v1")).update(lo).update(hi).finalize();
  // The first four digest bytes are read as a big-endian number. `d[0]` is widened to unsigned
  // first, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
  std::uint32_t n = (std::uint32_t{d[0]} << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
  char want[8];
  // The remainder keeps the last six decimal digits and the format restores leading zeros: 1000042
  // leaves 42, shown as "000042". Six digits and the terminator fit in the eight bytes.
  std::snprintf(want, sizeof want, "%06u", n % 1000000);
  // The arguments go in with the larger key first, while the digest above took the smaller first,
  // so this also checks the sorting.
  EXPECT_EQ(pairing_verification_code(hi, lo), want);
}

TEST(Base64UrlTest, EncodeDecodeStrict) {
  EXPECT_EQ(base64url_encode(Bytes{}), "");
  // 0xfb is 11111011: the first six bits are 62, '-', and the remaining 11 is filled with zeros to
  // 110000, which is 48, 'w'.
  EXPECT_EQ(base64url_encode(Bytes{0xfb}), "-w");
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64url_encode(Bytes{'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(base64url_decode("-_8"), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(base64url_decode("Zm9vYg"), (Bytes{'f', 'o', 'o', 'b'}));
  EXPECT_FALSE(base64url_decode("Zm9vYg=="));  // padding
  // The last byte 'b' leaves the bits 10, filled to 100000, which is 'g'. An 'h' is 100001 and
  // would decode to the same byte, so refusing it keeps one spelling for each value.
  EXPECT_FALSE(base64url_decode("Zm9vYh"));    // stray low bits
  EXPECT_FALSE(base64url_decode("Zm9+"));      // standard alphabet
  // One character holds six bits, too few for a byte.
  EXPECT_FALSE(base64url_decode("Z"));         // impossible length
  EXPECT_FALSE(base64url_decode("-_9"));       // stray low bits after two bytes
  EXPECT_FALSE(base64url_decode("Zm9vZm9\n"));  // a byte outside the alphabet
  // Every length round-trips, whole groups and tails alike.
  Bytes all;
  // `all` has exactly `n` bytes when it is checked, so lengths 0 to 259 are covered. As 37 is odd,
  // its first 256 multiples differ modulo 256, and every byte value occurs by the end.
  for (int n = 0; n < 260; ++n) {
    EXPECT_EQ(base64url_decode(base64url_encode(all)), all) << n;
    all.push_back(static_cast<std::uint8_t>(n * 37));
  }
  // An empty text contains no byte outside the alphabet, so this check alone does not rule it out;
  // a caller that needs content must test the length too.
  EXPECT_FALSE(has_non_base64url_byte(""));
  EXPECT_FALSE(has_non_base64url_byte("Az09-_"));
  EXPECT_TRUE(has_non_base64url_byte("a.b"));
  EXPECT_TRUE(has_non_base64url_byte("a/b"));
}

}  // namespace
}  // namespace dz
