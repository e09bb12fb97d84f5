#include "e2ee_probe/probe_checks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "secure_channel/pairing_messages.h"

namespace dz::probe {

namespace asio = boost::asio;

Task<Result<control::ControlEnvelope, AnyError>> receive_within(ProbeSession& probe, std::chrono::milliseconds limit,
                                                                std::string blocked_text) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (receive_probe_message(probe) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return fail(AnyError::message(std::move(blocked_text)));
  co_return std::move(std::get<0>(first));
}

Task<Result<void, AnyError>> expect_admission_rejected(const PairingOffer& offer,
                                                       std::span<const std::uint8_t> pinned_key,
                                                       const PairingClientHello& hello,
                                                       const StaticKeypair& phone_key, std::string failure_text) {
  auto session = co_await connect_probe_session(offer.relay_url, offer.route_id, pinned_key, hello, phone_key);
  // A desktop that will not even finish the handshake has refused too.
  if (!session) co_return Result<void, AnyError>{};
  auto first = co_await receive_probe_message(*session);
  if (!first) co_return std::move(first).failure();
  const auto* error = std::get_if<control::Error>(&first->body);
  if (error == nullptr || error->code != "session_admission_rejected") {
    co_return fail(AnyError::message(std::move(failure_text)));
  }
  co_return co_await expect_connection_closed(*session, std::move(failure_text));
}

Task<Result<void, AnyError>> expect_ticket_replay_rejected(std::string_view relay_url, std::string_view route_id,
                                                           std::span<const std::uint8_t> pinned_key,
                                                           const PairingClientHello& hello,
                                                           const StaticKeypair& phone_key) {
  auto session = co_await connect_probe_session(relay_url, route_id, pinned_key, hello, phone_key);
  if (!session) co_return std::move(session).failure();
  co_return co_await expect_connection_closed(*session, "one-time pairing ticket was accepted more than once");
}

Task<Result<void, AnyError>> expect_stale_offer_rejected(const PairingOffer& offer) {
  auto pinned = pinned_desktop_key(offer.desktop_static_key);
  if (!pinned) co_return std::move(pinned).failure();
  PairingClientHello hello = client_hello_with_ticket("Tavrin invalidated ticket probe", offer.one_time_ticket);
  auto key = generate_static_keypair();
  if (!key) {
    drop_pairing_client_hello(hello);
    co_return fail(AnyError::from(key.error()));
  }
  auto session = co_await connect_probe_session(offer.relay_url, offer.route_id, *pinned, hello, *key);
  drop_pairing_client_hello(hello);
  // Against a rotated desktop the handshake itself fails: the desktop
  // presents another key than the offer pinned.
  if (!session) co_return Result<void, AnyError>{};
  co_return co_await expect_connection_closed(*session, "a pairing offer issued before identity rotation was accepted");
}

}  // namespace dz::probe
