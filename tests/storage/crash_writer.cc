// Helper of crash_test: commits tasks through the task store in a loop and
// prints each task's number on standard output once its create_task has
// returned. The test kills it with SIGKILL at a random moment.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/runtime.h"
#include "storage/task_store.h"

namespace {

dz::Task<int> write_forever(dz::SqliteTaskStore store) {
  for (long i = 0;; ++i) {
    dz::ManagedTask t;
    t.id = "task-" + std::to_string(i);
    t.spec.session = "session-" + std::to_string(i);
    t.spec.project_name = "crash";
    t.spec.working_directory = "/crash";
    t.detail = std::string(static_cast<std::size_t>(i % 300), 'd');  // rows of varied size
    t.created_at_ms = i;
    t.updated_at_ms = i;
    auto created = co_await store.create_task(std::move(t));
    if (!created) {
      std::fprintf(stderr, "create_task failed: %s\n", created.error().display().c_str());
      co_return 2;
    }
    std::string line = std::to_string(i) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) co_return 3;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 64;
  }
  auto store = dz::SqliteTaskStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().display().c_str());
    return 1;
  }
  int status = 0;
  dz::Runtime rt(1);
  rt.block_on([&]() -> dz::Task<void> { status = co_await write_forever(std::move(*store)); }());
  return status;
}
