// Owner-only files: the file operations under the key store and the
// desktop identity, where a crash at any moment must leave either the old
// or the new file, and where nobody but the current user may read, write or
// swap what is read.
//
// Everything here blocks (open, read, fsync, rename): call it at start-up
// or on the blocking pool. The functions keep no state and may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace dz {

enum class FileErrc : std::uint8_t {
  NotFound,             // nothing at the path
  Exists,               // something already at the path (exclusive create, rename without replace)
  Io,                   // any other system failure
  SymbolicLink,         // the path itself is a symbolic link (not followed)
  Directory,            // the path is a directory
  NotRegular,           // a FIFO, socket or device
  WrongOwner,           // not owned by the effective user
  InsecurePermissions,  // group or others may read, write or execute it
  TooLarge,             // larger than the caller's limit
};

struct FileError {
  FileErrc code;
  int sys_errno = 0;       // the system's error number, when one caused it
  std::string operation;   // what was attempted, for logs
  std::filesystem::path path;  // the file concerned, when the caller may not know it
  // The file's owner and permission bits, for WrongOwner and
  // InsecurePermissions.
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;

  std::string display() const;
  /// "Io(\"open\", 13)" style: the variant, the operation and errno.
  std::string debug() const;
};

/// What a read demands of the file beyond being a regular file.
struct FileReadRules {
  std::size_t max_size = 16 * 1024;
  /// Refuse a file not owned by the effective user, or one whose mode
  /// grants anything to group or others.
  bool owner_only = true;
};

/// Reads a whole regular file. A final symbolic link is never followed
/// (SymbolicLink); the checks run on the opened file itself, so the file
/// cannot be swapped between check and read. Type first, then owner, then
/// permissions, then size; a larger file is refused without being read.
Result<std::vector<std::uint8_t>, FileError> read_checked_file(const std::filesystem::path& path,
                                                               const FileReadRules& rules);

/// The same checks as read_checked_file on the path's own metadata (lstat),
/// without opening it.
Result<void, FileError> check_file_metadata(const std::filesystem::path& path, const FileReadRules& rules);

/// True when anything is at the path, a dangling symbolic link included;
/// Io for any failure other than "not found".
Result<bool, FileError> path_exists(const std::filesystem::path& path);

/// Creates the directory and its missing ancestors, each new one with mode
/// 0700. Existing directories are left as they are.
Result<void, FileError> create_private_directories(const std::filesystem::path& dir);

/// Makes `dir` a private tree: creates it and its missing ancestors (0700),
/// then takes group and others' access away from it and from every file
/// and directory beneath it (a tree made by an earlier build, or under a
/// looser umask). Refused, with `path` naming the culprit: `dir` not a
/// directory (Io, ENOTDIR), or it or anything beneath it owned by another
/// user (WrongOwner), since only its owner could make that private.
/// Symbolic links beneath it are neither followed nor changed, nor are
/// FIFOs, sockets and devices.
Result<void, FileError> make_private_tree(const std::filesystem::path& dir);

/// Creates `path` (mode 0600) only if nothing is there (Exists otherwise,
/// a symbolic link included), writes `parts` one after the other, flushes
/// the data to disk and closes it. When writing or flushing fails the file
/// is deleted again and Io returned.
Result<void, FileError> create_new_file(const std::filesystem::path& path,
                                        std::initializer_list<std::span<const std::uint8_t>> parts);

/// Renames `from` to `to` only if nothing is at `to` (Exists otherwise). On
/// file systems without RENAME_NOREPLACE it links and then unlinks, which
/// is just as exclusive.
Result<void, FileError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// Renames `from` onto `to`, atomically replacing whatever is there.
Result<void, FileError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// A second name for an existing file (a hard link); Exists when `name` is taken.
Result<void, FileError> link_file(const std::filesystem::path& existing, const std::filesystem::path& name);

/// Deletes a file (not a directory); NotFound when nothing is there.
Result<void, FileError> remove_file(const std::filesystem::path& path);

/// Flushes an existing file's data to disk, then its directory, so that a
/// rename that put it there survives a power loss too.
Result<void, FileError> flush_file_to_disk(const std::filesystem::path& path);

/// Flushes a directory's entries to disk.
Result<void, FileError> sync_directory(const std::filesystem::path& dir);

}  // namespace dz
