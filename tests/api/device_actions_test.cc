// The device actions over loopback: approve, revoke, delete and the pending
// registration, each answered with the fresh device list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_test_world.h"
#include "api/device_api.h"

namespace dz::api {
namespace {

// Tests add a few milliseconds to this value, so a time that moved, or one that should have
// stayed, shows in the expected text.
constexpr std::int64_t kActionsNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// The status check does not stop the test, so the body is returned even when the status is wrong
// and the caller's comparison still runs. Callers that expect a refusal pass its status.
std::string post(test::ApiWorld& world, const std::string& path, const std::string& body, unsigned status = 200) {
  auto r = world.client()->request("POST", path, test::json_headers(), body);
  EXPECT_EQ(r.status, status) << path << " " << body << " -> " << r.body;
  return r.body;
}

// The id the view gives the only device of a list.
std::string only_id(const std::string& list) {
  // The searched text is 6 characters long, so the id starts at `at + 6`, and 36 characters are
  // taken. This fits the ids the daemon assigns here; a shorter one such as "keyed" would drag the
  // following JSON along. A list without devices gives an empty string.
  auto at = list.find(R"("id":")");
  return at == std::string::npos ? std::string() : list.substr(at + 6, 36);
}

// Builds a device as the list shows it, deriving four fields from one status. For "allowed",
// trusted is true, approvedAt holds the time and revokedAt is null; for "revoked" the two times
// swap roles; for "pending" both are null. The same `at` fills updatedAtMs, so this fits only
// devices last updated by their latest status change.
std::string device_json(const std::string& id, const std::string& name, const std::string& fingerprint,
                        std::string_view status, std::int64_t at) {
  const bool allowed = status == "allowed";
  const bool pending = status == "pending";
  std::string time = "\"" + format_rfc3339_utc(at) + "\"";
  return R"({"id":")" + id + R"(","name":")" + name + R"(","fingerprint":")" + fingerprint + R"(","trusted":)" +
         (allowed ? "true" : "false") + R"(,"pending":)" + (pending ? "true" : "false") +
         R"(,"approvedAt":)" + (allowed ? time : "null") + R"(,"revokedAt":)" +
         (status == "revoked" ? time : "null") + R"(,"updatedAtMs":)" + std::to_string(at) + "}";
}

// The total comes from the number of devices, but the other counts are the caller's and are not
// checked against the entries. `now` is the time of the answer, which may be later than the times
// in the devices.
std::string list_json(const std::vector<std::string>& devices, int allowed, int pending, int revoked,
                      std::int64_t now) {
  std::string out = R"({"ok":true,"policy":{"enforcePublicDevices":true},"devices":[)";
  for (std::size_t i = 0; i < devices.size(); ++i) out += (i ? "," : "") + devices[i];
  out += R"(],"counts":{"total":)" + std::to_string(devices.size()) + R"(,"allowed":)" + std::to_string(allowed) +
         R"(,"pending":)" + std::to_string(pending) + R"(,"revoked":)" + std::to_string(revoked) +
         R"(},"serverTimeMs":)" + std::to_string(now) + "}";
  return out;
}

// The bus's events since `after`, in the wire form.
std::vector<std::string> events_after(test::ApiWorld& world, std::uint64_t after) {
  // The comparison is strict, so the event numbered `after` is left out. Numbering starts at 1, so
  // passing 0 returns all of the events looked at.
  std::vector<std::string> out;
  for (const EventPtr& e : world.state.events->recent_events(512)) {
    if (e->sequence > after) out.push_back(desktop_event_to_json(*e));
  }
  return out;
}

// Read this before an action and pass it to events_after to get only what the action published. An
// empty bus gives 0, which fits the numbering from 1.
std::uint64_t last_sequence(test::ApiWorld& world) {
  auto recent = world.state.events->recent_events(1);
  return recent.empty() ? 0 : recent.back()->sequence;
}

// Builds a device as events carry it, which differs from the list form: the status is a word and
// both times are numbers. The public key is written as null, so this does not fit a device that
// has one.
std::string record_json(const std::string& id, const std::string& name, const std::string& fingerprint,
                        std::string_view status, std::int64_t created, std::int64_t updated) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","fingerprint":")" + fingerprint +
         R"(","publicKeyBase64":null,"status":")" + std::string(status) + R"(","createdAtMs":)" +
         std::to_string(created) + R"(,"updatedAtMs":)" + std::to_string(updated) + "}";
}

TEST(DeviceActions, PendingRegistrationKeepsTheFirstNameAndAnnouncesEachTime) {
  test::FixedClock clock(kActionsNow);
  test::ApiWorld world;
  // The daemon chooses the id, so it has to be read back from the first answer before any expected
  // text can be built.
  std::string first = post(world, "/v1/devices/pending", R"({"name":"Pixel","fingerprint":"AAAA-BBBB"})");
  const std::string id = only_id(first);
  EXPECT_EQ(first, list_json({device_json(id, "Pixel", "AAAA-BBBB", "pending", kActionsNow)}, 0, 1, 0, kActionsNow));

  // The 5 ms step separates the time of the answer from the times of the record: serverTimeMs must
  // move, while updatedAtMs must stay at the first registration.
  clock.set(kActionsNow + 5);
  // The fingerprint decides which record is meant, so the new name is ignored. The unknown key `x`
  // is accepted here, unlike in the policy request.
  std::string second = post(world, "/v1/devices/pending", R"({"name":"Other","fingerprint":"AAAA-BBBB","x":[1]})");
  EXPECT_EQ(second, list_json({device_json(id, "Pixel", "AAAA-BBBB", "pending", kActionsNow)}, 0, 1, 0, kActionsNow + 5));
  const std::string pending = record_json(id, "Pixel", "AAAA-BBBB", "pending", kActionsNow, kActionsNow);
  // Both events hold the same unchanged record; only the sequence and the emission time differ,
  // ending in 000 and then 005.
  EXPECT_EQ(events_after(world, 0),
            (std::vector<std::string>{R"({"sequence":1,"emittedAtMs":1700000000000,"kind":{"type":"device_pending",)"
                                      R"("data":)" + pending + "}}",
                                      R"({"sequence":2,"emittedAtMs":1700000000005,"kind":{"type":"device_pending",)"
                                      R"("data":)" + pending + "}}"}));

  // Texts are stored exactly as sent, the empty ones included.
  std::string empty = post(world, "/v1/devices/pending", R"({"name":"","fingerprint":""})");
  // Only a fragment is searched, because the empty fingerprint makes a second device with an id
  // the test does not know.
  EXPECT_NE(empty.find(R"("name":"","fingerprint":"","trusted":false,"pending":true)"), std::string::npos) << empty;
}

TEST(DeviceActions, ApproveRevokeAndDelete) {
  test::FixedClock clock(kActionsNow);
  test::ApiWorld world;
  const std::string id = only_id(post(world, "/v1/devices/pending", R"({"name":"Pixel","fingerprint":"FP"})"));
  struct Step {
    std::string path;
    std::string body;
    std::string_view status;  // the device's status afterwards
    std::string_view event;
  };
  // Each step starts from the state the previous one left, so the order of rows matters. A missing
  // flag means yes: approve allows and revoke revokes. A false flag does the opposite, so
  // `approved` false revokes and `revoked` false allows. The approve flag may be spelled `approve`
  // or `approved`, and the last row must leave the device allowed for the refused deletion below.
  const Step steps[] = {
      {"/api/devices/approve", R"({"id":")" + id + R"("})", "allowed", "device_changed"},
      // Approving again still answers, moves the time and announces.
      {"/api/devices/approve", R"({"approve":true,"id":")" + id + R"("})", "allowed", "device_changed"},
      {"/api/devices/approve", R"({"id":")" + id + R"(","approved":false})", "revoked", "device_changed"},
      {"/api/devices/revoke", R"({"id":")" + id + R"(","revoked":false})", "allowed", "device_changed"},
      {"/api/devices/revoke", R"({"id":")" + id + R"("})", "revoked", "device_changed"},
      {"/api/devices/approve", R"([")" + id + R"(",true])", "allowed", "device_changed"},  // array form
  };
  std::int64_t now = kActionsNow;
  for (const Step& step : steps) {
    // Every step gets its own millisecond, so an action that failed to update the record's time
    // would be caught even when the status stays the same.
    clock.set(++now);
    // Has to be read before the post, or the step's own event would be left out.
    const std::uint64_t before = last_sequence(world);
    std::string body = post(world, step.path, step.body);
    // The world has a single device that is no longer pending after the first step, so the counts
    // follow from one flag: allowed gives 1 and 0, revoked gives 0 and 1.
    const int allowed = step.status == "allowed";
    EXPECT_EQ(body, list_json({device_json(id, "Pixel", "FP", step.status, now)}, allowed, 0, 1 - allowed, now))
        << step.body;
    // Comparing the whole vector demands exactly one event per step. The registration took
    // sequence 1, so the first step must publish number 2. The record keeps its creation time
    // while its update time is `now`.
    EXPECT_EQ(events_after(world, before),
              (std::vector<std::string>{R"({"sequence":)" + std::to_string(before + 1) + R"(,"emittedAtMs":)" +
                                        std::to_string(now) + R"(,"kind":{"type":"device_changed","data":)" +
                                        record_json(id, "Pixel", "FP", step.status, kActionsNow, now) + "}}"}))
        << step.body;
  }

  // Only a revoked record can go.
  std::string refused = post(world, "/api/devices/delete", R"({"id":")" + id + R"("})", 409);
  // The loop left the device allowed, which is why the deletion is refused.
  EXPECT_EQ(refused,
            R"({"error":"device_not_revoked","message":"only a revoked device record can be deleted","ok":false})");
  post(world, "/api/devices/revoke", R"({"id":")" + id + R"("})");
  // Taken after the revocation, so that its device_changed event does not count as part of the
  // deletion.
  const std::uint64_t before = last_sequence(world);
  // The answer is again the full list, now empty, with `now` still at the value of the last step
  // because the clock was not moved.
  EXPECT_EQ(post(world, "/api/devices/delete", R"({"id":")" + id + R"("})"), list_json({}, 0, 0, 0, now));
  // The deletion event carries only the id, not the record that is gone.
  EXPECT_EQ(events_after(world, before),
            (std::vector<std::string>{R"({"sequence":)" + std::to_string(before + 1) + R"(,"emittedAtMs":)" +
                                      std::to_string(now) + R"(,"kind":{"type":"device_deleted","data":{"id":")" +
                                      id + R"("}}})"}));
  // Deleting is not repeatable: the second request finds no record and gets 404 instead of the
  // empty list.
  EXPECT_EQ(post(world, "/api/devices/delete", R"({"id":")" + id + R"("})", 404),
            R"({"error":"device_not_found","message":"device not found","ok":false})");
}

TEST(DeviceActions, RefusalsChangeNothingAndAnnounceNothing) {
  test::FixedClock clock(kActionsNow);
  test::ApiWorld world;
  const std::string id = only_id(post(world, "/v1/devices/pending", R"({"name":"Pixel","fingerprint":"FP"})"));
  // A phone that paired through the encrypted channel has a public key.
  world.device(DeviceCommand::Register{DeviceRecord{"keyed", "Phone", "KEYED-FP", "cGhvbmUta2V5", DeviceStatus::Pending,
                                                    kActionsNow, kActionsNow}});
  const std::string not_found = R"({"error":"device_not_found","message":"device not found","ok":false})";
  struct Row {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string answer;  // exact, or a prefix for the plain-text refusals
  };
  const auto json = test::json_headers();
  // Every row is refused, so rows do not depend on each other's order. A pending registration
  // normally returns the record already holding the fingerprint, but here that record has a public
  // key, so the answer is a conflict. `approve` and `approved` count as one field, which is why
  // sending both is reported as a duplicate of `approve`.
  const Row rows[] = {
      {"/api/devices/approve", json, R"({"id":"nobody"})", 404, not_found},
      {"/api/devices/revoke", json, R"({"id":"nobody"})", 404, not_found},
      {"/api/devices/delete", json, R"({"id":"nobody"})", 404, not_found},
      {"/v1/devices/pending", json, R"({"name":"Copy","fingerprint":"KEYED-FP"})", 409,
       R"({"error":"duplicate_fingerprint","message":"device fingerprint already belongs to another device",)"
       R"("ok":false})"},
      // Allowed devices are not deleted.
      {"/api/devices/delete", json, R"({"id":"keyed"})", 409,
       R"({"error":"device_not_revoked","message":"only a revoked device record can be deleted","ok":false})"},
      // The reader's refusals, in plain text, before any command.
      {"/api/devices/approve", {}, R"({"id":"keyed"})", 415, "Expected request with `Content-Type: application/json`"},
      {"/api/devices/approve", json, R"({"id":)", 400, "Failed to parse the request body as JSON: "},
      {"/api/devices/approve", json, R"({"approve":true})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `id`"},
      {"/api/devices/approve", json, R"({"id":"keyed","approve":"yes"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string"},
      {"/api/devices/approve", json, R"({"id":"keyed","approve":true,"approved":true})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `approve`"},
      {"/api/devices/revoke", json, R"("keyed")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string, expected struct "
       "RevokeRequest"},
      {"/v1/devices/pending", json, R"({"name":"N"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `fingerprint`"},
  };
  // Both marks are taken after the two registrations and before the first refused request, so they
  // describe the state that has to survive the whole loop.
  const std::string before_list = world.client()->request("GET", "/api/devices").body;
  const std::uint64_t before = last_sequence(world);
  for (const Row& row : rows) {
    auto r = world.client()->request("POST", row.path, row.headers, row.body);
    EXPECT_EQ(r.status, row.status) << row.path << " " << row.body << " -> " << r.body;
    // These three statuses come from reading the body and answer in plain text, compared by
    // prefix; the 404 and 409 rows come from the command and must match their JSON exactly.
    if (row.status == 400 || row.status == 415 || row.status == 422) {
      EXPECT_EQ(r.body.rfind(row.answer, 0), 0u) << r.body;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.body, row.answer);
    }
  }
  // The body includes serverTimeMs, so this whole-text comparison works only because the clock is
  // never moved in this test.
  EXPECT_EQ(world.client()->request("GET", "/api/devices").body, before_list);
  // A published event would raise the last sequence, so an equal number means that no row
  // announced anything.
  EXPECT_EQ(last_sequence(world), before);
  // Makes sure the setup registration really produced a device, so the unchanged list was not
  // compared without it.
  EXPECT_FALSE(id.empty());
}

}  // namespace
}  // namespace dz::api
