/*
 * Checks the path from a control message to a sealed frame on a transport. The desktop half of a
 * session pair seals, an in-memory transport keeps the frames, and the phone half opens them. One
 * test reads the frames back in order; the other makes first sealing and then sending fail, and
 * checks the session error code each gives.
 */
#include "e2ee_peer/peer_send.h"

#include <gtest/gtest.h>

#include <string>

#include "e2ee_peer/memory_transport.h"
#include "e2ee_peer/phone_identity.h"
#include "test_support/run_task.h"

namespace dz {
namespace {

using test::make_session_pair;
using test::MemoryTransport;
using test::phone_open;

TEST(PeerSend, FramesArriveInSealingOrderAndOpenOnThePhone) {
  auto& ioc = test::shared_io_context();
  test::SessionPair pair = make_session_pair();
  MemoryTransport transport;
  // The coroutine reads its captures through a temporary closure, which works because run_task
  // finishes before this full expression ends.
  test::run_task(ioc, [&]() -> Task<void> {
    EXPECT_TRUE((co_await send_acknowledge(transport, pair.desktop, "m-1")).ok());
    EXPECT_TRUE((co_await send_peer_error(transport, pair.desktop, "peer_busy", "电脑正在处理上一项操作，请稍候再试。")).ok());
    EXPECT_TRUE((co_await send_control_error(transport, pair.desktop, control::ControlErrorCode::DeviceRevoked)).ok());
  }());
  // Stops the test when a frame is missing, since take_sent is dereferenced below without a check.
  ASSERT_EQ(transport.sent().size(), 3u);
  control::ControlEnvelope ack = phone_open(pair.phone, *transport.take_sent());
  EXPECT_EQ(ack.protocol, "tavrin-e2ee/1");
  ASSERT_TRUE(std::holds_alternative<control::Acknowledge>(ack.body));
  EXPECT_EQ(std::get<control::Acknowledge>(ack.body).message_id, "m-1");
  control::ControlEnvelope busy = phone_open(pair.phone, *transport.take_sent());
  ASSERT_TRUE(std::holds_alternative<control::Error>(busy.body));
  EXPECT_EQ(std::get<control::Error>(busy.body).code, "peer_busy");
  EXPECT_EQ(std::get<control::Error>(busy.body).message, "电脑正在处理上一项操作，请稍候再试。");
  control::ControlEnvelope revoked = phone_open(pair.phone, *transport.take_sent());
  ASSERT_TRUE(std::holds_alternative<control::Error>(revoked.body));
  EXPECT_EQ(std::get<control::Error>(revoked.body).code, "device_revoked");
  EXPECT_EQ(std::get<control::Error>(revoked.body).message,
            control::control_error_code_message(control::ControlErrorCode::DeviceRevoked));
}

TEST(PeerSend, SealAndSendFailuresAreSessionErrors) {
  auto& ioc = test::shared_io_context();
  test::SessionPair pair = make_session_pair();
  MemoryTransport transport;
  // A plaintext over the sealed limit is refused before anything is sent.
  control::ControlEnvelope huge =
      control::new_control_envelope(control::Error{"x", std::string(MAX_E2EE_PLAINTEXT_BYTES, 'a')});
  // The message text alone fills the plaintext limit, so the envelope fields around it push the
  // whole over.
  auto too_big = test::run_task(ioc, send_control_message(transport, pair.desktop, std::move(huge)));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(peer_session_error_code(too_big.error()), "secure_session_failed");
  EXPECT_TRUE(transport.sent().empty());

  // Set only now, so the refusal above is known to come from sealing and not from the transport.
  transport.fail_sends(PeerTransportError::Failed);
  auto failed = test::run_task(ioc, send_acknowledge(transport, pair.desktop, "m"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(peer_session_error_code(failed.error()), "peer_transport_failed");
}

}  // namespace
}  // namespace dz
