// A phone of our own sends a file and a prompt that refers to it to a
// Codex agent through the real `diverez serve`, task bridge and tmux; and a
// daemon stopped with a prompt in flight ends cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "attachments/sha256.h"
#include "e2e/phone_messages.h"
#include "e2e/phone_world.h"
#include "secure_channel/base64url.h"
#include "storage/device_store.h"

namespace dz {
namespace {

using test::body_as;
using test::describe;
using test::is;
using test::Offer;
using test::PhoneWorld;
using test::receive_until;
using test::send;
using test::Wanted;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 32'768;

// Any reply but the pushes that may come at any time.
Wanted reply() {
  return [](const control::ControlEnvelope& e) {
    return !std::holds_alternative<control::TaskSnapshot>(e.body) &&
           !std::holds_alternative<control::TerminalEvent>(e.body) &&
           !std::holds_alternative<control::TerminalEventChunk>(e.body);
  };
}

std::string text_of(std::size_t size) {
  std::string s(size, 'a');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  for (std::size_t i = 99; i < size; i += 100) s[i] = '\n';
  return s;
}

std::string digest_of(const std::string& content) {
  return attachments::sha256_hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

// A paired phone approved on the desktop, connected again with its
// credential.
std::optional<probe::ProbeSession> approved_phone(PhoneWorld& world, const StaticKeypair& key) {
  const Offer offer = world.offer();
  const PairingClientHello hello = probe::client_hello_with_ticket("Pixel 8", offer.ticket);
  std::string device_id;
  std::string credential;
  auto pairing = [&]() -> Task<void> {
    auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, hello, key);
    EXPECT_TRUE(session.ok()) << session.error().display();
    if (!session) co_return;
    auto grant = co_await probe::receive_probe_message(*session);
    auto request = co_await probe::receive_probe_message(*session);
    const auto* granted = body_as<control::ResumeCredentialGranted>(grant);
    const auto* approval = body_as<control::DeviceApprovalRequest>(request);
    EXPECT_TRUE(granted && approval) << describe(grant) << describe(request);
    if (!granted || !approval) co_return;
    device_id = approval->id;
    credential = granted->grant.credential;
  };
  world.phone(pairing());
  if (device_id.empty()) return std::nullopt;
  // Through the daemon, its device store's only writer.
  EXPECT_TRUE(test::desktop_device_command(world, DeviceCommand{DeviceCommand::Approve{device_id, true}}));

  const PairingClientHello resume = probe::probe_resume_client_hello(credential);
  std::optional<probe::ProbeSession> phone;
  auto resumed = [&]() -> Task<void> {
    auto session = co_await probe::connect_probe_session(offer.url, offer.route_id, offer.desktop_key, resume, key);
    EXPECT_TRUE(session.ok()) << session.error().display();
    if (!session) co_return;
    auto allowed = co_await probe::expect_device_allowed(*session);
    EXPECT_TRUE(allowed.ok()) << allowed.error().display();
    if (allowed) phone.emplace(std::move(*session));
  };
  world.phone(resumed());
  return phone;
}

// Starts a Codex task in `project`; its id once it runs (or, on a test
// bridge, once it was accepted).
Task<std::string> start_codex(probe::ProbeSession& phone, std::string session_name, std::string project) {
  TaskSpec spec{session_name, AgentProvider::Codex, session_name, project, std::nullopt, CodexPermissionMode::Inherit};
  control::ControlMessage start = control::StartTask{spec};
  auto sent = co_await send(phone, std::move(start));
  EXPECT_TRUE(sent.ok());
  std::string task_id;
  const Wanted shows_task = [&](const control::ControlEnvelope& e) {
    const auto* snapshot = std::get_if<control::TaskSnapshot>(&e.body);
    if (snapshot == nullptr) return false;
    for (const ManagedTask& t : snapshot->tasks) {
      if (t.spec.session == session_name && t.status == TaskStatus::Running) task_id = t.id;
    }
    return !task_id.empty();
  };
  auto running = co_await receive_until(phone, shows_task);
  EXPECT_TRUE(running.ok()) << describe(running);
  co_return task_id;
}

// Announces, sends in chunks (progress after every eighth and the last) and
// commits `content`; the attachment_ready.
Task<std::optional<control::AttachmentReady>> send_file(probe::ProbeSession& phone, const std::string& task_id,
                                                        const std::string& name, const std::string& content) {
  const Wanted a_reply = reply();
  control::ControlMessage begin = control::BeginAttachment{task_id, name, content.size(), digest_of(content)};
  (void)co_await send(phone, std::move(begin));
  auto ready = co_await receive_until(phone, a_reply);
  const auto* upload = body_as<control::AttachmentUploadReady>(ready);
  EXPECT_NE(upload, nullptr) << describe(ready);
  if (!upload) co_return std::nullopt;
  const std::string upload_id = upload->upload_id;
  std::uint16_t index = 0;
  for (std::size_t at = 0; at < content.size(); at += kChunk, ++index) {
    const std::size_t n = std::min(kChunk, content.size() - at);
    control::ControlMessage chunk = control::AttachmentChunk{
        upload_id, index, base64url_encode({reinterpret_cast<const std::uint8_t*>(content.data()) + at, n})};
    (void)co_await send(phone, std::move(chunk));
    if ((index + 1) % 8 == 0 || at + n == content.size()) {
      auto got = co_await receive_until(phone, a_reply);
      const auto* progress = body_as<control::AttachmentProgress>(got);
      EXPECT_TRUE(progress && progress->next_chunk_index == index + 1 && progress->received_bytes == at + n)
          << describe(got);
    }
  }
  control::ControlMessage commit = control::CommitAttachment{upload_id};
  (void)co_await send(phone, std::move(commit));
  auto committed = co_await receive_until(phone, a_reply);
  const auto* attachment = body_as<control::AttachmentReady>(committed);
  EXPECT_NE(attachment, nullptr) << describe(committed);
  if (!attachment) co_return std::nullopt;
  co_return *attachment;
}

// The fake Codex: for every line naming a file after the full-width colon,
// compares the file at that path with the digest it was given and prints a
// short verdict on a line of its own (a digest would wrap on the screen).
std::string checking_codex(const std::string& digest) {
  return "#!/bin/bash\n"
         "echo \"codex ready\"\n"
         "while IFS= read -r line; do\n"
         "  path=\"${line##*：}\"\n"
         "  if [[ \"$line\" == '- '* && -f \"$path\" ]]; then\n"
         "    if [[ \"$(sha256sum < \"$path\" | cut -c1-64)\" == " + digest + " ]]; then\n"
         "      echo; echo STAGED-FILE-VERIFIED\n"
         "    else\n"
         "      echo; echo STAGED-FILE-DIFFERS\n"
         "    fi\n"
         "  fi\n"
         "done\n";
}

TEST(PhoneAttachmentE2e, AFileReachesTheAgentWithItsPrompt) {
  PhoneWorld world;
  ASSERT_TRUE(world.ready());
  auto key = generate_static_keypair();
  ASSERT_TRUE(key.ok());
  std::optional<probe::ProbeSession> phone = approved_phone(world, *key);
  ASSERT_TRUE(phone.has_value());
  const std::string project = world.agents().project("files").string();
  const std::string content = text_of(720'000);
  const std::string digest = digest_of(content);
  test::write_file(world.agents().home() / ".local/bin/codex", checking_codex(digest), 0755);

  auto scenario = [&]() -> Task<void> {
    const std::string task_id = co_await start_codex(*phone, "codex-files", project);
    if (task_id.empty()) co_return;
    control::ControlMessage subscribe = control::SubscribeTerminal{task_id, std::nullopt};
    (void)co_await send(*phone, std::move(subscribe));
    const Wanted acknowledged = is<control::Acknowledge>();
    auto ack = co_await receive_until(*phone, acknowledged);
    EXPECT_TRUE(ack.ok()) << describe(ack);

    std::optional<control::AttachmentReady> file = co_await send_file(*phone, task_id, "report.txt", content);
    if (!file) co_return;
    EXPECT_EQ(file->kind, "document");
    EXPECT_EQ(file->size_bytes, content.size());

    const Wanted a_reply = reply();
    control::ControlMessage prompt = control::SubmitPrompt{task_id, "summarise the report", {file->attachment_id}};
    (void)co_await send(*phone, std::move(prompt));
    auto accepted = co_await receive_until(*phone, a_reply);
    const auto* command = body_as<control::CommandAccepted>(accepted);
    EXPECT_TRUE(command && command->operation == "prompt") << describe(accepted);

    // The agent found the staged file with the uploaded bytes.
    const Wanted confirms = [&](const control::ControlEnvelope& e) {
      const auto* event = std::get_if<control::TerminalEvent>(&e.body);
      if (event == nullptr) return false;
      std::string data;
      json::Writer(data).value(event->data);
      return data.find("STAGED-FILE-VERIFIED") != std::string::npos;
    };
    auto confirmed = co_await receive_until(*phone, confirms);
    EXPECT_TRUE(confirmed.ok()) << "the agent did not confirm the staged file: " << describe(confirmed) << "\n"
                                << world.agents().tmux({"list-sessions"}).value_or("no sessions") << "\n"
                                << world.agents().tmux({"capture-pane", "-p", "-t", "codex-files"}).value_or("");

    control::ControlMessage again = control::SubmitPrompt{task_id, "once more", {file->attachment_id}};
    (void)co_await send(*phone, std::move(again));
    auto refused = co_await receive_until(*phone, a_reply);
    const auto* error = body_as<control::Error>(refused);
    EXPECT_TRUE(error && error->code == "attachment_not_found") << describe(refused);
  };
  world.phone(scenario());
  phone.reset();
  // No session ended in error; the pairing connection, dropped without a
  // close, may be logged as a transport failure.
  (void)world.daemon().wait_for_output("<the output so far>", 300ms);
  std::string log = world.daemon().out();
  for (std::size_t at; (at = log.find("E2EE session closed code=peer_transport_failed")) != std::string::npos;) {
    log.erase(at, 20);
  }
  EXPECT_EQ(log.find("E2EE session closed"), std::string::npos) << world.daemon().out();
}

// Stopped while a prompt waits on the bridge (being prepared, or prepared
// and being delivered): the daemon ends cleanly, its sanitizers silent.
TEST(PhoneAttachmentE2e, ShutdownWithAPromptInFlightEndsCleanly) {
  for (const char* held : {"prepare_prompt", "commit_prompt"}) {
    SCOPED_TRACE(held);
    test::ScopedTempDir bridge_dir;
    std::optional<PhoneWorld> world;
    world.emplace(test::bin_dir() / "peer_holding_bridge",
                  std::vector<std::string>{std::string("HOLD_COMMANDS=") + held,
                                           "HOLD_RELEASE=" + (bridge_dir.path() / "never").string(),
                                           "SCRIPT_LOG=" + (bridge_dir.path() / "log").string()});
    ASSERT_TRUE(world->ready());
    auto key = generate_static_keypair();
    ASSERT_TRUE(key.ok());
    std::optional<probe::ProbeSession> phone = approved_phone(*world, *key);
    ASSERT_TRUE(phone.has_value());
    auto scenario = [&]() -> Task<void> {
      const std::string task_id = co_await start_codex(*phone, "codex-held", "/tmp");
      if (task_id.empty()) co_return;
      control::ControlMessage prompt = control::SubmitPrompt{task_id, "hello", {}};
      (void)co_await send(*phone, std::move(prompt));
    };
    world->phone(scenario());
    const std::string line = std::string(held) + "\n";
    for (int i = 0; i < 500 && test::read_file(bridge_dir.path() / "log").find(line) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(test::read_file(bridge_dir.path() / "log").find(line), std::string::npos);
    // ~PhoneWorld interrupts the daemon and expects exit status 0, which a
    // sanitizer report would change.
    phone.reset();
    world.reset();
  }
}

}  // namespace
}  // namespace dz
