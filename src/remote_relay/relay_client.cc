#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "e2ee_peer/peer_session.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/use_tuple.h"
#include "remote_relay/relay_backoff.h"
#include "remote_relay/relay_endpoint.h"
#include "remote_relay/relay_link.h"
#include "remote_relay/remote_relay.h"

namespace dz::remote_relay {

namespace asio = boost::asio;

namespace {

// One connection attempt with the settings as they are now, and the link
// until it ends.
Task<LinkEnd> connect_and_run(relay::RelaySettings& settings, Executor peer_executor,
                              const PeerSessionRunner& run_session, const RelayTimers& timers,
                              const RelayLimits& limits) {
  auto endpoint = parse_relay_endpoint(settings.desktop_endpoint());
  if (!endpoint) co_return endpoint.error();
  auto authorization = relay_authorization(settings.secret());
  if (!authorization) co_return authorization.error();
  LinkRequest request{settings, *endpoint, std::move(*authorization), std::move(peer_executor), run_session, timers,
                      limits};
  if (endpoint->tls) co_return co_await run_wss_link(std::move(request));
  co_return co_await run_ws_link(std::move(request));
}

Task<void> client_loop(std::shared_ptr<relay::RelaySettings> settings, Executor peer_executor,
                       PeerSessionRunner run_session, RelayTimers timers, RelayLimits limits) {
  RelayBackoff backoff;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    LinkEnd end = co_await connect_and_run(*settings, peer_executor, run_session, timers, limits);
    if (settings->connected()) backoff.reset();
    if (end) {
      log::warn(log::kRemoteRelay, "remote relay connection failed",
                {log::field("code", relay_connection_error_code(*end))});
    } else {
      log::warn(log::kRemoteRelay, "remote relay connection closed");
    }
    settings->set_connected(false);
    pause.expires_after(backoff.next());
    auto [ec] = co_await pause.async_wait(use_tuple);
    if (ec) co_return;
  }
}

}  // namespace

Task<void> run_relay_client(std::shared_ptr<relay::RelaySettings> settings, PeerSessionRunner run_session,
                            RelayTimers timers, RelayLimits limits) {
  // The link runs on a strand of the runtime's link loop (a thread of its
  // own, where there is one); peers get their own strands of the caller's
  // executor (on a loop per worker, the first loop), so no phone's session
  // is serialised behind another's or the link's. The link's reader hands
  // each frame on without waiting, but on the loop of the sessions it
  // starts it took one frame a turn of that loop, behind every session
  // step queued meanwhile: under 2,048 phones sending message 1 through a
  // relay, serve read an admitted phone's heartbeat up to 136 ms after the
  // relay had written it, and under 20,000 Opens at once the first
  // heartbeat waited up to 249 ms behind the reader's tail of Opens. On a
  // loop of its own the reader kept up (the heartbeat read within 45 ms
  // of the relay's write, and the slowest 18-58 ms under the Opens); the
  // sessions still share one loop, so a relay holds at most that loop
  // and the link's thread.
  Executor ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(link_loop(ex)),
                          client_loop(std::move(settings), ex, std::move(run_session), timers, limits),
                          asio::use_awaitable);
}

namespace {
// One relay peer's session, whose frame holds the state it lends.
Task<Result<void, PeerSessionError>> run_relay_peer_session(SharedAppState state, PeerTransport& transport) {
  co_return co_await run_e2ee_peer_session(*state, transport);
}
}  // namespace

Task<void> run_remote_relay(SharedAppState state, std::shared_ptr<relay::RelaySettings> settings) {
  PeerSessionRunner run_session = [state = std::move(state)](PeerTransport& transport) {
    return run_relay_peer_session(state, transport);
  };
  co_await run_relay_client(std::move(settings), std::move(run_session));
}

}  // namespace dz::remote_relay
