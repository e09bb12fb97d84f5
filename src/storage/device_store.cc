#include "storage/device_store.h"

#include <exception>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/clock.h"
#include "storage/schema.h"

namespace dz {

namespace {

using sql::Connection;
using sql::Statement;
template <class T>
using DeviceResult = Result<T, DeviceRegistryError>;

constexpr std::string_view kSelectAll =
    "SELECT id, name, fingerprint, public_key_base64, status, created_at_ms, updated_at_ms\n"
    "FROM devices ORDER BY updated_at_ms DESC, id ASC";
constexpr std::string_view kSelectByFingerprint =
    "SELECT id, name, fingerprint, public_key_base64, status, created_at_ms, updated_at_ms\n"
    "FROM devices WHERE fingerprint = ?1";
constexpr std::string_view kSelectById =
    "SELECT id, name, fingerprint, public_key_base64, status, created_at_ms, updated_at_ms\n"
    "FROM devices WHERE id = ?1";

DeviceResult<DeviceRecord> map_device_row(const Statement& row) {
  auto status_text = row.text(4);
  if (!status_text) return std::move(status_text).failure();
  std::optional<DeviceStatus> status = device_status_from_wire(*status_text);
  if (!status) return fail(row.invalid_column_type(4, "Text"));

  DeviceRecord d;
  d.status = *status;
  auto id = row.text(0);
  if (!id) return std::move(id).failure();
  d.id = std::move(*id);
  auto name = row.text(1);
  if (!name) return std::move(name).failure();
  d.name = std::move(*name);
  auto fingerprint = row.text(2);
  if (!fingerprint) return std::move(fingerprint).failure();
  d.fingerprint = std::move(*fingerprint);
  auto key = row.optional_text(3);
  if (!key) return std::move(key).failure();
  d.public_key_base64 = std::move(*key);
  auto created = row.integer(5);
  if (!created) return std::move(created).failure();
  d.created_at_ms = *created;
  auto updated = row.integer(6);
  if (!updated) return std::move(updated).failure();
  d.updated_at_ms = *updated;
  return d;
}

DeviceResult<std::vector<DeviceRecord>> query_all(Connection& db) {
  auto stmt = db.prepare(kSelectAll);
  if (!stmt) return std::move(stmt).failure();
  if (auto b = stmt->bind({}); !b) return std::move(b).failure();
  std::vector<DeviceRecord> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).failure();
    if (!*row) return out;
    auto d = map_device_row(*stmt);
    if (!d) return std::move(d).failure();
    out.push_back(std::move(*d));
  }
}

DeviceResult<std::optional<DeviceRecord>> query_one(Connection& db, std::string_view sql, const std::string& key) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::move(stmt).failure();
  if (auto b = stmt->bind({key}); !b) return std::move(b).failure();
  auto row = stmt->step();
  if (!row) return std::move(row).failure();
  if (!*row) return std::optional<DeviceRecord>();
  auto d = map_device_row(*stmt);
  if (!d) return std::move(d).failure();
  return std::optional<DeviceRecord>(std::move(*d));
}

DeviceResult<void> register_device(Connection& db, DeviceRecord record, DeviceCommandOutcome& out) {
  auto existing = query_one(db, kSelectByFingerprint, record.fingerprint);
  if (!existing) return std::move(existing).failure();
  if (*existing) {
    // A repeated registration of the same phone confirms the stored record
    // as it is; the same fingerprint with another key (or a key on one side
    // only) is someone else.
    if ((*existing)->public_key_base64 != record.public_key_base64) {
      return fail(DeviceRegistryError::duplicate_fingerprint());
    }
    out.record = std::move(**existing);
    return {};
  }
  record.status = DeviceStatus::Pending;
  record.updated_at_ms = now_unix_ms();
  auto stmt = db.prepare(
      "INSERT INTO devices\n"
      "(id, name, fingerprint, public_key_base64, status, created_at_ms, updated_at_ms)\n"
      "VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6)");
  if (!stmt) return std::move(stmt).failure();
  auto bound = stmt->bind({record.id, record.name, record.fingerprint, record.public_key_base64, record.created_at_ms,
                           record.updated_at_ms});
  if (!bound) return std::move(bound).failure();
  if (auto r = stmt->run(); !r) return std::move(r).failure();
  out.record = std::move(record);
  return {};
}

DeviceResult<void> set_device_status(Connection& db, const std::string& id, DeviceStatus status,
                                     DeviceCommandOutcome& out) {
  auto stmt = db.prepare("UPDATE devices SET status = ?1, updated_at_ms = ?2 WHERE id = ?3");
  if (!stmt) return std::move(stmt).failure();
  auto bound = stmt->bind({wire_name(status), now_unix_ms(), id});
  if (!bound) return std::move(bound).failure();
  if (auto r = stmt->run(); !r) return std::move(r).failure();
  if (db.changes() == 0) return fail(DeviceRegistryError::not_found());
  auto row = query_one(db, kSelectById, id);
  if (!row) return std::move(row).failure();
  if (!*row) return fail(DeviceRegistryError::not_found());
  out.record = std::move(**row);
  return {};
}

DeviceResult<void> delete_device(Connection& db, const std::string& id, DeviceCommandOutcome& out) {
  auto row = query_one(db, kSelectById, id);
  if (!row) return std::move(row).failure();
  if (!*row) return fail(DeviceRegistryError::not_found());
  if ((*row)->status != DeviceStatus::Revoked) return fail(DeviceRegistryError::device_not_revoked());
  auto stmt = db.prepare("DELETE FROM devices WHERE id = ?1");
  if (!stmt) return std::move(stmt).failure();
  if (auto b = stmt->bind({id}); !b) return std::move(b).failure();
  if (auto r = stmt->run(); !r) return std::move(r).failure();
  out.deleted_id = id;
  return {};
}

DeviceResult<void> apply(Connection& db, DeviceCommand command, DeviceCommandOutcome& out) {
  return std::visit(
      [&](auto& c) -> DeviceResult<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, DeviceCommand::Register>) {
          return register_device(db, std::move(c.record), out);
        } else if constexpr (std::is_same_v<C, DeviceCommand::Approve>) {
          return set_device_status(db, c.id, c.approve ? DeviceStatus::Allowed : DeviceStatus::Revoked, out);
        } else if constexpr (std::is_same_v<C, DeviceCommand::Revoke>) {
          return set_device_status(db, c.id, c.revoked ? DeviceStatus::Revoked : DeviceStatus::Allowed, out);
        } else {
          return delete_device(db, c.id, out);
        }
      },
      command.value);
}

}  // namespace

Task<Result<std::optional<DeviceRecord>, DeviceRegistryError>> DeviceStore::find_device_by_fingerprint(
    std::string fingerprint) {
  auto devices = co_await list_devices();
  if (!devices) co_return std::move(devices).failure();
  for (DeviceRecord& record : *devices) {
    if (record.fingerprint == fingerprint) co_return std::optional<DeviceRecord>(std::move(record));
  }
  co_return std::optional<DeviceRecord>();
}

struct SqliteDeviceStore::Snapshot {
  std::vector<DeviceRecord> devices;  // in list order
  std::unordered_map<std::string, std::size_t> by_fingerprint;

  explicit Snapshot(std::vector<DeviceRecord> records) : devices(std::move(records)) {
    by_fingerprint.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) by_fingerprint.emplace(devices[i].fingerprint, i);
  }
};

// Held only to read or replace `held`, never across a wait.
struct SqliteDeviceStore::Cache {
  std::mutex mu;
  std::shared_ptr<const Snapshot> held;  // none until read, and after a failed write

  std::shared_ptr<const Snapshot> get() {
    std::lock_guard lock(mu);
    return held;
  }
  void set(std::shared_ptr<const Snapshot> s) {
    std::lock_guard lock(mu);
    held = std::move(s);
  }
};

namespace {

// A command that throws poisons the connection (store_job.h): the table is
// then in a state nobody read, so the copy goes too and reads fail as the
// connection does.
struct DropCopyOnThrow {
  SqliteDeviceStore::Cache& cache;
  int exceptions = std::uncaught_exceptions();
  ~DropCopyOnThrow() {
    if (std::uncaught_exceptions() > exceptions) cache.set(nullptr);
  }
};

}  // namespace

SqliteDeviceStore::SqliteDeviceStore(StoreHandle connection, std::shared_ptr<const std::filesystem::path> path)
    : connection_(std::move(connection)), cache_(std::make_shared<Cache>()), path_(std::move(path)) {}

Result<SqliteDeviceStore, DeviceRegistryError> SqliteDeviceStore::open(const std::filesystem::path& path) {
  auto db = open_store_database(path, StoreSchema::Device);
  if (!db) return std::move(db).failure();
  return SqliteDeviceStore(std::make_shared<StoreConnection>(std::move(*db)),
                           std::make_shared<const std::filesystem::path>(path));
}

Task<Result<std::shared_ptr<const SqliteDeviceStore::Snapshot>, DeviceRegistryError>> SqliteDeviceStore::snapshot() {
  if (std::shared_ptr<const Snapshot> held = cache_->get()) co_return held;
  // Installed under the connection's lock, which every command holds while
  // it changes the table and installs the table it read: what is installed
  // here is never older than a command that has returned.
  auto body = [cache = cache_](Connection& db) -> DeviceResult<std::shared_ptr<const Snapshot>> {
    auto devices = query_all(db);
    if (!devices) return std::move(devices).failure();
    auto read = std::make_shared<const Snapshot>(std::move(*devices));
    cache->set(read);
    return read;
  };
  co_return co_await run_store_job(connection_, std::move(body));
}

Task<Result<std::vector<DeviceRecord>, DeviceRegistryError>> SqliteDeviceStore::list_devices() {
  auto read = co_await snapshot();
  if (!read) co_return std::move(read).failure();
  co_return (*read)->devices;
}

Task<Result<std::optional<DeviceRecord>, DeviceRegistryError>> SqliteDeviceStore::find_device_by_fingerprint(
    std::string fingerprint) {
  auto read = co_await snapshot();
  if (!read) co_return std::move(read).failure();
  const Snapshot& s = **read;
  auto it = s.by_fingerprint.find(fingerprint);
  if (it == s.by_fingerprint.end()) co_return std::optional<DeviceRecord>();
  co_return std::optional<DeviceRecord>(s.devices[it->second]);
}

Task<Result<DeviceCommandOutcome, DeviceRegistryError>> SqliteDeviceStore::apply_device_command(DeviceCommand command) {
  auto body = [command = std::move(command), cache = cache_](Connection& db) mutable -> DeviceResult<DeviceCommandOutcome> {
    // The copy stays while the command writes: until the commit it is the
    // table, and every phone's message is authorised against it, so no
    // phone waits for another's write (dropping it first made a heartbeat
    // queue behind a pairing's write and fsync for up to half a second).
    // Replaced by the table the command read inside its transaction before
    // the job returns, under the connection's lock: a revoked phone is
    // refused by the first authorisation after this returns.
    DropCopyOnThrow guard{*cache};
    auto outcome = in_write_transaction(db, [&]() -> DeviceResult<DeviceCommandOutcome> {
      DeviceCommandOutcome out;
      if (auto applied = apply(db, std::move(command), out); !applied) return std::move(applied).failure();
      auto devices = query_all(db);
      if (!devices) return std::move(devices).failure();
      out.devices = std::move(*devices);
      return out;
    });
    // A refused command changed nothing; a failed write may have left the
    // table in a state nobody read, so the next read takes it afresh.
    if (outcome) {
      cache->set(std::make_shared<const Snapshot>(outcome->devices));
    } else if (outcome.error().kind == DeviceRegistryError::Kind::Persistence) {
      cache->set(nullptr);
    }
    return outcome;
  };
  co_return co_await run_store_job(connection_, std::move(body));
}

}  // namespace dz
