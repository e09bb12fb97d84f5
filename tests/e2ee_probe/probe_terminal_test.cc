// The encrypted terminal sub-probe's own checks against a scripted desktop
// that answers exactly as a test needs: a desktop that answers the
// liveness heartbeat late fails the switched run, and so does output that
// comes out of order around the retained scrollback.
#include "e2ee_probe/probe_terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2ee_probe/one_shot_server.h"
#include "e2ee_probe/scripted_desktop.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
using test::DesktopSide;
using test::ScriptedDesktop;
using Script = ScriptedDesktop::Script;

const std::string kProject = "/srv/project";

ManagedTask running_task() {
  ManagedTask t;
  t.id = "task-1";
  t.spec.session = "codex-project";
  t.spec.provider = AgentProvider::Codex;
  t.spec.working_directory = kProject;
  t.status = TaskStatus::Running;
  return t;
}

// The messageId of the phone's next message, which must be an M.
template <class M>
std::string id_of(DesktopSide& d) {
  auto e = d.receive();
  if (!e) return {};
  EXPECT_TRUE(std::holds_alternative<M>(e->body))
      << "got " << control::message_type_name(control::message_type(e->body));
  return e->message_id;
}

void ack(DesktopSide& d, const std::string& id) { d.send(control::Acknowledge{id}); }

control::ControlMessage output(std::string text) {
  return control::TerminalEvent{"task-1", 1, "patch", json::Value::string(std::move(text))};
}

// The launch, answered: accepted, then the task running.
void launched(DesktopSide& d) {
  EXPECT_FALSE(id_of<control::LaunchTask>(d).empty());
  d.send(control::CommandAccepted{"cmd", "start"});
  d.send(control::TaskSnapshot{{running_task()}, true, std::nullopt});
}

// Runs the sub-probe with `switches` set on the options; its failure text.
std::string run(const Script& script, void (*switches)(probe::SelfTestOptions&), const SocketAddress& address) {
  probe::SelfTestOptions options{address, std::filesystem::path(kProject)};
  switches(options);
  ScriptedDesktop desktop(script);
  std::function<Task<std::string>(probe::ProbeSession&)> body =
      [&options](probe::ProbeSession& s) -> Task<std::string> {
    auto r = co_await probe::probe_encrypted_terminal(s, options);
    co_return r ? "ok " + *r : r.error().display();
  };
  return desktop.phone(body);
}

const SocketAddress kNoHttp = *SocketAddress::parse("127.0.0.1:9");

TEST(TerminalProbeLaunchWindow, AHeartbeatAnsweredLateFailsTheSwitchedRun) {
  const auto launch_switch = [](probe::SelfTestOptions& o) { o.launch_liveness = true; };
  const std::pair<Script, std::string> cases[] = {
      // The daemon answers, but after the window: one that serves a phone
      // one operation at a time, the launch first.
      {[](DesktopSide& d) {
         EXPECT_FALSE(id_of<control::LaunchTask>(d).empty());
         const std::string beat = id_of<control::Heartbeat>(d);
         std::this_thread::sleep_for(1200ms);
         d.send_late(control::Acknowledge{beat});
       },
       "heartbeat was blocked by delayed task launch"},
      {[](DesktopSide& d) {
         EXPECT_FALSE(id_of<control::LaunchTask>(d).empty());
         EXPECT_FALSE(id_of<control::Heartbeat>(d).empty());
         d.send(control::CommandAccepted{"cmd", "start"});
       },
       "delayed task launch completed before the liveness heartbeat"},
      {[](DesktopSide& d) {
         EXPECT_FALSE(id_of<control::LaunchTask>(d).empty());
         EXPECT_FALSE(id_of<control::Heartbeat>(d).empty());
         d.send(control::Error{"task_busy", "busy"});
       },
       "task launch liveness heartbeat failed (task_busy): busy"},
      // Answered in time, other messages dropped on the way: the window
      // passes and the start's own wait reads the error.
      {[](DesktopSide& d) {
         EXPECT_FALSE(id_of<control::LaunchTask>(d).empty());
         const std::string beat = id_of<control::Heartbeat>(d);
         d.send(control::TaskSnapshot{{}, true, std::nullopt});
         d.send(control::Acknowledge{"another-message"});
         ack(d, beat);
         d.send(control::Error{"wsl_bridge_unavailable", "gone"});
       },
       "encrypted task start failed (wsl_bridge_unavailable): gone"},
  };
  for (const auto& [script, expected] : cases) EXPECT_EQ(run(script, launch_switch, kNoHttp), expected);
}

TEST(TerminalProbeScrollbackWindow, OnlyTheHeartbeatMayComeBeforeTheHeldScrollback) {
  const auto scrollback_switch = [](probe::SelfTestOptions& o) { o.scrollback_liveness = true; };
  // Launched and subscribed; `then` answers the heartbeat window.
  const auto subscribed = [](std::function<void(DesktopSide&, const std::string&)> then) -> Script {
    return [then](DesktopSide& d) {
      launched(d);
      EXPECT_FALSE(id_of<control::SubscribeTerminal>(d).empty());
      then(d, id_of<control::Heartbeat>(d));
    };
  };
  const std::pair<Script, std::string> cases[] = {
      {subscribed([](DesktopSide& d, const std::string&) { d.send(output("live")); }),
       "live terminal output overtook delayed scrollback during initial subscription"},
      {subscribed([](DesktopSide& d, const std::string&) {
         d.send(control::TerminalScrollbackChunk{"another-task", 0, 1, "", false});
       }),
       "delayed scrollback initial subscription completed before the liveness heartbeat"},
      {subscribed([](DesktopSide& d, const std::string& beat) {
         std::this_thread::sleep_for(1200ms);
         d.send_late(control::Acknowledge{beat});
       }),
       "heartbeat was blocked by delayed scrollback initial subscription"},
      {subscribed([](DesktopSide& d, const std::string&) { d.send(control::Error{"terminal_unavailable", "gone"}); }),
       "scrollback liveness heartbeat failed during initial subscription (terminal_unavailable): gone"},
      // A snapshot is dropped; the acknowledged window lets the
      // subscription's own wait read the error.
      {subscribed([](DesktopSide& d, const std::string& beat) {
         d.send(control::TaskSnapshot{{running_task()}, true, std::nullopt});
         ack(d, beat);
         d.send(control::Error{"terminal_unavailable", "gone"});
       }),
       "encrypted terminal subscribe failed (terminal_unavailable): gone"},
  };
  for (const auto& [script, expected] : cases) EXPECT_EQ(run(script, scrollback_switch, kNoHttp), expected);
}

TEST(TerminalProbeScrollbackRefresh, LiveOutputAndTheAcknowledgementWaitForTheRetainedOutput) {
  struct Case {
    bool strict;  // the scrollback switch
    std::vector<std::string> order;
    std::string expected;
  };
  const std::string echo = "TAVRIN_FAKE_CODEX_ECHO:tavrin-scrollback-buffer";
  const Case cases[] = {
      {true, {"ack", "scrollback", "echo"}, "scrollback refresh acknowledgement preceded retained output"},
      {true, {"scrollback", "echo", "ack"}, "live terminal output overtook the retained scrollback refresh"},
      {true, {"chunk", "ack", "echo"}, ""},
      {true, {"scrollback", "ack", "echo"}, ""},
      // Without the switch the acknowledgement may come first and no echo
      // is awaited.
      {false, {"ack", "chunk"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order.front() + (c.strict ? " strict" : ""));
    test::OneShotServer input_route("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}");
    const bool passes = c.expected.empty();
    const Script script = [&](DesktopSide& d) {
      launched(d);
      const std::string subscribe = id_of<control::SubscribeTerminal>(d);
      if (c.strict) ack(d, id_of<control::Heartbeat>(d));
      ack(d, subscribe);
      d.send(control::TerminalScrollback{"task-1", "retained", false});
      d.send(output("TAVRIN_FAKE_CODEX_READY"));
      const std::string refresh = id_of<control::GetTerminalScrollback>(d);
      // The typed text went through the local API before this heartbeat.
      if (c.strict) ack(d, id_of<control::Heartbeat>(d));
      for (const std::string& m : c.order) {
        if (m == "ack") ack(d, refresh);
        if (m == "scrollback") d.send(control::TerminalScrollback{"task-1", "retained", false});
        if (m == "chunk") d.send(control::TerminalScrollbackChunk{"task-1", 0, 1, "cmV0YWluZWQ", false});
        if (m == "echo") d.send(output(echo));
      }
      if (!passes) return;
      // The step after the refresh: typed input, refused here.
      EXPECT_FALSE(id_of<control::TerminalInput>(d).empty());
      EXPECT_FALSE(id_of<control::TerminalKeyInput>(d).empty());
      d.send(control::Error{"task_busy", "busy"});
    };
    const auto switches = c.strict ? +[](probe::SelfTestOptions& o) { o.scrollback_liveness = true; }
                                   : +[](probe::SelfTestOptions&) {};
    EXPECT_EQ(run(script, switches, input_route.address()),
              passes ? "encrypted terminal input failed (task_busy): busy" : c.expected);
    if (c.strict) {
      EXPECT_NE(input_route.request().find("\"text\":\"tavrin-scrollback-buffer\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace dz
