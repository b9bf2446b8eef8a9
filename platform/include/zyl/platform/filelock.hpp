// Exclusive advisory locks that exclude other processes and other threads of
// this process alike: flock(2) locks belong to an open file description, so
// every acquisition opens the file afresh. (fcntl record locks would not
// exclude threads of one process.) The lock is released when the FileLock
// goes away.
#pragma once

#include <filesystem>

#include "zyl/proto/error.hpp"

namespace zyl::platform {

class FileLock {
 public:
  // Opens the lock file for writing, creating it (0644) when missing and never
  // truncating it, and waits for an exclusive lock on it. The open itself
  // never waits: a FIFO at the path with no reader gives ENXIO's error.
  static IoResult<FileLock> exclusive(const std::filesystem::path& lock_file);
  // Waits for an exclusive lock on an existing folder (no file is created).
  static IoResult<FileLock> exclusive_folder(const std::filesystem::path& folder);

  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Releases the lock early.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zyl::platform
