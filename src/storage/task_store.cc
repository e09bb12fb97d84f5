/*
 * Runs SQL against the managed_tasks table and converts between its rows and ManagedTask records.
 * Each operation packs its arguments and SQL work into a closure and hands it to run_store_job
 * with the shared connection, so the coroutine itself does no database work. Reads share one
 * column list and one row mapper; inserts and updates share one binder, so the column order must
 * agree in all of them. The write closures are also wrapped to raise a shared counter when they
 * end, which write_generation exposes to readers that hold an earlier list.
 */
#include "storage/task_store.h"

#include <utility>

#include "storage/schema.h"

namespace dz {

namespace {

using sql::Connection;
using sql::Param;
using sql::Statement;
template <class T>
using TaskResult = Result<T, TaskError>;

// The three reading statements share these columns; the row mapper relies
// on their positions.
constexpr std::string_view kSelectColumns =
    "SELECT id, session, provider, project_name, working_directory,\n"
    "resume_command, codex_permission_mode, status, detail,\n"
    "created_at_ms, updated_at_ms\n";

// Converts the row on which the statement currently stands and stops at the first column that
// fails, so a half-filled task never gets out. Adding a column means changing kSelectColumns,
// these indexes, bind_task and both write statements together.
TaskResult<ManagedTask> map_task_row(const Statement& row) {
  // The three enum columns are read as text before anything else but decoded further down. The
  // order decides which error is reported: a failed read of column 7 wins over a failed read of
  // column 0, while an unknown status word is reported only after the id has been read.
  auto provider_text = row.text(2);
  if (!provider_text) return std::move(provider_text).failure();
  auto mode_text = row.text(6);
  if (!mode_text) return std::move(mode_text).failure();
  auto status_text = row.text(7);
  if (!status_text) return std::move(status_text).failure();

  ManagedTask t;
  auto id = row.text(0);
  if (!id) return std::move(id).failure();
  t.id = std::move(*id);
  auto session = row.text(1);
  if (!session) return std::move(session).failure();
  t.spec.session = std::move(*session);

  // A word with no matching enumerator fails the whole row as a type error on its column, instead
  // of falling back to some default provider. The mode and status words below are treated in the
  // same way.
  std::optional<AgentProvider> provider = agent_provider_from_wire(*provider_text);
  if (!provider) return fail(row.invalid_column_type(2, "Text"));
  t.spec.provider = *provider;

  auto project = row.text(3);
  if (!project) return std::move(project).failure();
  t.spec.project_name = std::move(*project);
  auto directory = row.text(4);
  if (!directory) return std::move(directory).failure();
  t.spec.working_directory = std::move(*directory);
  // The one column read as optional, because a task need not have a resume command.
  auto resume = row.optional_text(5);
  if (!resume) return std::move(resume).failure();
  t.spec.resume_command = std::move(*resume);

  std::optional<CodexPermissionMode> mode = codex_permission_mode_from_wire(*mode_text);
  if (!mode) return fail(row.invalid_column_type(6, "Text"));
  t.spec.codex_permission_mode = *mode;
  std::optional<TaskStatus> status = task_status_from_wire(*status_text);
  if (!status) return fail(row.invalid_column_type(7, "Text"));
  t.status = *status;

  auto detail = row.text(8);
  if (!detail) return std::move(detail).failure();
  t.detail = std::move(*detail);
  auto created = row.integer(9);
  if (!created) return std::move(created).failure();
  t.created_at_ms = *created;
  auto updated = row.integer(10);
  if (!updated) return std::move(updated).failure();
  t.updated_at_ms = *updated;
  return t;
}

// Runs a parameterless SELECT made of the shared columns and `rest`, which must start at FROM; the
// column text already ends in a newline, so no separator is added. As `rest` goes into the SQL
// verbatim, values belong in bound parameters, as get_task does it.
TaskResult<std::vector<ManagedTask>> query_tasks(Connection& db, std::string_view rest) {
  std::string text(kSelectColumns);
  text += rest;
  auto stmt = db.prepare_cached(text);
  if (!stmt) return std::move(stmt).failure();
  if (auto b = stmt->bind({}); !b) return std::move(b).failure();
  std::vector<ManagedTask> out;
  // A step that yields false marks the end of the rows, so an empty table gives an empty vector.
  // An error in the middle drops the rows gathered so far: callers get the full list or a failure.
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).failure();
    if (!*row) return out;
    auto t = map_task_row(*stmt);
    if (!t) return std::move(t).failure();
    out.push_back(std::move(*t));
  }
}

/// Binds ?1..?11 with the task in column order, then `extra` as ?12...
sql::SqlResult<void> bind_task(Statement& stmt, const ManagedTask& t, std::initializer_list<Param> extra = {}) {
  // Position in this list is the parameter number: the id is ?1 and updated_at_ms is ?11. Swapping
  // two entries of the same type would still bind and would store values in the wrong columns.
  std::vector<Param> params{t.id,
                            t.spec.session,
                            wire_name(t.spec.provider),
                            t.spec.project_name,
                            t.spec.working_directory,
                            t.spec.resume_command,
                            wire_name(t.spec.codex_permission_mode),
                            wire_name(t.status),
                            t.detail,
                            t.created_at_ms,
                            t.updated_at_ms};
  // With eleven task values in front, two extras become ?12 and ?13, the numbers
  // update_task_if_unchanged uses in its added conditions.
  params.insert(params.end(), extra.begin(), extra.end());
  return stmt.bind(params);
}

// The WHERE clause comes last, so a caller can append further AND conditions. The id is only
// matched, not set, while created_at_ms is overwritten like the other columns; the caller must
// pass the stored creation time to keep it.
constexpr std::string_view kUpdateTask =
    "UPDATE managed_tasks SET\n"
    "session = ?2,\n"
    "provider = ?3,\n"
    "project_name = ?4,\n"
    "working_directory = ?5,\n"
    "resume_command = ?6,\n"
    "codex_permission_mode = ?7,\n"
    "status = ?8,\n"
    "detail = ?9,\n"
    "created_at_ms = ?10,\n"
    "updated_at_ms = ?11\n"
    "WHERE id = ?1";

/// Runs one UPDATE of a whole task row; returns the number of rows changed.
TaskResult<std::int64_t> run_update(Connection& db, std::string_view text, const ManagedTask& task,
                                    std::initializer_list<Param> extra) {
  auto stmt = db.prepare_cached(text);
  if (!stmt) return std::move(stmt).failure();
  if (auto b = bind_task(*stmt, task, extra); !b) return std::move(b).failure();
  if (auto r = stmt->run(); !r) return std::move(r).failure();
  // SQLite counts the rows the UPDATE matched, even if the new values equal the old ones, so 0
  // means that no row met the WHERE clause. Read it before another write runs on this connection.
  return db.changes();
}

// Wraps a write's body so that it raises the store's write generation once
// it has ended (on the pool thread, before the caller resumes).
template <class F>
auto raising(std::shared_ptr<std::atomic<std::uint64_t>> generation, F body) {
  return [generation = std::move(generation), body = std::move(body)](Connection& db) mutable {
    auto result = body(db);
    // Raised after the body and for failed results too. Raising it before the body would let a
    // reader take the new count, read the old rows and then regard that list as current.
    generation->fetch_add(1, std::memory_order_release);
    return result;
  };
}

}  // namespace

// The path is copied into shared storage after the database has opened; on failure no store object
// is made.
Result<SqliteTaskStore, TaskError> SqliteTaskStore::open(const std::filesystem::path& path) {
  auto db = open_store_database(path, StoreSchema::Task);
  if (!db) return std::move(db).failure();
  return SqliteTaskStore(std::make_shared<StoreConnection>(std::move(*db)),
                         std::make_shared<const std::filesystem::path>(path));
}

Task<Result<std::vector<ManagedTask>, TaskError>> SqliteTaskStore::list_tasks() {
  auto body = [](Connection& db) { return query_tasks(db, "FROM managed_tasks ORDER BY updated_at_ms DESC, id ASC"); };
  co_return co_await run_store_job(connection_, std::move(body));
}

Task<Result<std::vector<ManagedTask>, TaskError>> SqliteTaskStore::list_active_tasks() {
  auto body = [](Connection& db) {
    // These status words are spelled out in SQL, separately from the enum's wire names. A new
    // unfinished status has to be added here, whereas the check in create_task, which excludes the
    // finished ones, would cover it without a change.
    return query_tasks(db,
                       "FROM managed_tasks\n"
                       "WHERE status IN ('starting', 'running', 'stopping')\n"
                       "ORDER BY updated_at_ms DESC, id ASC");
  };
  co_return co_await run_store_job(connection_, std::move(body));
}

Task<Result<std::optional<ManagedTask>, TaskError>> SqliteTaskStore::get_task(std::string id) {
  auto body = [id = std::move(id)](Connection& db) -> TaskResult<std::optional<ManagedTask>> {
    std::string text(kSelectColumns);
    text += "FROM managed_tasks WHERE id = ?1";
    auto stmt = db.prepare_cached(text);
    if (!stmt) return std::move(stmt).failure();
    if (auto b = stmt->bind({id}); !b) return std::move(b).failure();
    auto row = stmt->step();
    if (!row) return std::move(row).failure();
    // No row is a successful, empty result, so callers can tell an unknown id from a database
    // failure.
    if (!*row) return std::optional<ManagedTask>();
    auto t = map_task_row(*stmt);
    if (!t) return std::move(t).failure();
    return std::optional<ManagedTask>(std::move(*t));
  };
  co_return co_await run_store_job(connection_, std::move(body));
}

Task<Result<void, TaskError>> SqliteTaskStore::create_task(ManagedTask task) {
  auto body = [task = std::move(task)](Connection& db) -> TaskResult<void> {
    // The check and the insert share one write transaction on the one
    // connection that writes tasks, so no second live task with the same
    // session can slip in between them.
    return in_write_transaction(db, [&]() -> TaskResult<void> {
      // Any status other than stopped or failed holds the session. With a running task on
      // "codex-app" a second one is refused; once the first is stopped, the name can be used
      // again.
      auto exists = db.prepare_cached(
          "SELECT EXISTS(\n"
          "SELECT 1 FROM managed_tasks\n"
          "WHERE session = ?1 AND status NOT IN ('stopped', 'failed')\n"
          ")");
      if (!exists) return std::move(exists).failure();
      if (auto b = exists->bind({task.spec.session}); !b) return std::move(b).failure();
      auto row = exists->step();
      if (!row) return std::move(row).failure();
      // SELECT EXISTS yields one row holding 0 or 1, so a missing row is an error and not a "no".
      if (!*row) return fail(sql::SqlError{"Query returned no rows"});
      auto held = exists->integer(0);
      if (!held) return std::move(held).failure();
      if (*held != 0) return fail(TaskError::duplicate_session());

      auto insert = db.prepare_cached(
          "INSERT INTO managed_tasks (\n"
          "id, session, provider, project_name, working_directory,\n"
          "resume_command, codex_permission_mode, status, detail,\n"
          "created_at_ms, updated_at_ms\n"
          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
      if (!insert) return std::move(insert).failure();
      if (auto b = bind_task(*insert, task); !b) return std::move(b).failure();
      if (auto r = insert->run(); !r) return std::move(r).failure();
      return {};
    });
  };
  auto job = raising(generation_, std::move(body));
  co_return co_await run_store_job(connection_, std::move(job));
}

Task<Result<void, TaskError>> SqliteTaskStore::update_task(ManagedTask task) {
  // No transaction is opened here, because a single UPDATE is atomic in SQLite.
  auto body = [task = std::move(task)](Connection& db) -> TaskResult<void> {
    auto changed = run_update(db, kUpdateTask, task, {});
    if (!changed) return std::move(changed).failure();
    if (*changed == 0) return fail(TaskError::not_found());
    return {};
  };
  auto job = raising(generation_, std::move(body));
  co_return co_await run_store_job(connection_, std::move(job));
}

Task<Result<bool, TaskError>> SqliteTaskStore::update_task_if_unchanged(ManagedTask task, TaskStatus expected_status,
                                                                        std::int64_t expected_updated_at_ms) {
  auto body = [task = std::move(task), expected_status, expected_updated_at_ms](Connection& db) -> TaskResult<bool> {
    std::string text(kUpdateTask);
    // Comparing and writing in one statement leaves no gap for another write. If the caller read
    // status running at time 1000 and the row is now at 1005, nothing matches, the stored row
    // stays and the result is false.
    text += " AND status = ?12 AND updated_at_ms = ?13";
    auto changed = run_update(db, text, task, {wire_name(expected_status), expected_updated_at_ms});
    if (!changed) return std::move(changed).failure();
    return *changed > 0;
  };
  auto job = raising(generation_, std::move(body));
  co_return co_await run_store_job(connection_, std::move(job));
}

Task<Result<std::uint64_t, TaskError>> SqliteTaskStore::prune_finished_tasks(std::int64_t cutoff_ms) {
  auto body = [cutoff_ms](Connection& db) -> TaskResult<std::uint64_t> {
    return in_write_transaction(db, [&]() -> TaskResult<std::uint64_t> {
      // Ranks run over finished tasks only, so unfinished ones neither use up the limits nor get
      // deleted. With limits 500 and 100, rank 501 goes whatever its age, rank 101 goes only if
      // updated before the cutoff, and rank 100 stays. A task updated exactly at the cutoff counts
      // as recent enough.
      auto stmt = db.prepare_cached(
          "WITH ranked_finished AS (\n"
          "SELECT id, updated_at_ms,\n"
          "ROW_NUMBER() OVER (\n"
          "ORDER BY updated_at_ms DESC, id ASC\n"
          ") AS retention_rank\n"
          "FROM managed_tasks\n"
          "WHERE status IN ('stopped', 'failed')\n"
          ")\n"
          "DELETE FROM managed_tasks\n"
          "WHERE status IN ('stopped', 'failed')\n"
          "AND id IN (\n"
          "SELECT id FROM ranked_finished\n"
          "WHERE retention_rank > ?1\n"
          "OR (retention_rank > ?2 AND updated_at_ms < ?3)\n"
          ")");
      if (!stmt) return std::move(stmt).failure();
      auto bound = stmt->bind({kTaskRetentionLimit, kTaskRetentionRecentLimit, cutoff_ms});
      if (!bound) return std::move(bound).failure();
      if (auto r = stmt->run(); !r) return std::move(r).failure();
      return static_cast<std::uint64_t>(db.changes());
    });
  };
  auto job = raising(generation_, std::move(body));
  co_return co_await run_store_job(connection_, std::move(job));
}

std::optional<std::uint64_t> SqliteTaskStore::write_generation() const {
  // The acquire load pairs with the release increment in raising: a caller that sees a count also
  // sees what the write did before raising it. Take the count before starting the list read, or a
  // write in between goes unnoticed.
  return generation_->load(std::memory_order_acquire);
}

}  // namespace dz
