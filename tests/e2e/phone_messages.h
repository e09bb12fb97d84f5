// A phone's conversations in the end-to-end tests beyond sending and
// receiving (phone_world.h): pairing, snapshots, and the desktop's device
// commands. Compiled in phone_messages.cc (dz_phone_test_world).
#pragma once

#include <optional>
#include <string>

#include "control/control_envelope.h"
#include "e2e/phone_world.h"
#include "e2ee_probe/probe_session.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"
#include "secure_channel/static_keypair.h"
#include "storage/device_store.h"

namespace dz::test {

// A snapshot holding the task of `session_name` with `status`; its id goes
// to `task_id`.
Wanted snapshot_showing(std::string session_name, TaskStatus status, std::string* task_id);

struct Paired {
  std::string device_id;
  std::string credential;
  /// The connection it paired on, still open.
  std::optional<probe::ProbeSession> session;
};

// Pairs a new phone by ticket: the grant, then the approval request.
Task<Paired> pair_session(const Offer& offer, const StaticKeypair& key, std::string name);

// Applies a device command the way the desktop does: through the local API
// when this build has the device routes (true: the daemon published the
// change), else straight to the store (false: only later reads see it).
bool desktop_device_command(PhoneWorld& world, DeviceCommand command);

}  // namespace dz::test
