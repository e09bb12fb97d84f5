// TaskError: the error of the task manager and the task store.
//
// Kept beside the control records because the store, the task manager, the
// control error codes and the local API all read it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error_category.h"

namespace dz {

struct TaskError {
  enum class Kind { NotFound, DuplicateSession, Runtime, Persistence };

  Kind kind = Kind::NotFound;
  std::string text;  // cause, for Runtime and Persistence

  static TaskError not_found() { return {Kind::NotFound, {}}; }
  static TaskError duplicate_session() { return {Kind::DuplicateSession, {}}; }
  static TaskError runtime(std::string t) { return {Kind::Runtime, std::move(t)}; }
  static TaskError persistence(std::string t) { return {Kind::Persistence, std::move(t)}; }

  std::string display() const {
    switch (kind) {
      case Kind::NotFound: return "task not found";
      case Kind::DuplicateSession: return "a task with this session name already exists";
      case Kind::Runtime: return "task runtime failed: " + text;
      case Kind::Persistence: return "task persistence failed: " + text;
    }
    return {};
  }
  std::string debug() const;

  /// The stable code every door reports: "task_not_found",
  /// "duplicate_session", "task_runtime_failed", "task_persistence_failed".
  std::string_view code() const {
    switch (kind) {
      case Kind::NotFound: return "task_not_found";
      case Kind::DuplicateSession: return "duplicate_session";
      case Kind::Runtime: return "task_runtime_failed";
      case Kind::Persistence: return "task_persistence_failed";
    }
    return "task_persistence_failed";
  }
  /// A taken session name is a refused request, like the control plane's
  /// invalid_task, not a state conflict.
  ErrorCategory category() const {
    switch (kind) {
      case Kind::NotFound: return ErrorCategory::NotFound;
      case Kind::DuplicateSession: return ErrorCategory::Invalid;
      case Kind::Runtime: return ErrorCategory::Unavailable;
      case Kind::Persistence: return ErrorCategory::Internal;
    }
    return ErrorCategory::Internal;
  }

  friend bool operator==(const TaskError&, const TaskError&) = default;
};

}  // namespace dz
