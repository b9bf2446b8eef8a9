// Child processes with piped standard input and output.
//
// Contract the code above relies on:
// - The program runs with no arguments, in this process's working folder and
//   environment; a program text without "/" is looked up in PATH. It starts
//   with default signal dispositions and an empty signal mask.
// - Its standard input and output are pipes to this process, its standard
//   error is this process's own; it gets no other descriptor of ours (every
//   descriptor made here is close-on-exec, and the child's pipe ends are
//   closed here once it runs).
// - A program that cannot be started is an error of spawn_piped, not a child
//   that exits at once.
// - ChildInput never blocks: write_some takes what fits, and waiting is only
//   done by wait_writable, bounded by a deadline. A write of at most
//   atomic_write_max() bytes goes in whole or not at all.
// - The process ignores SIGPIPE (platform::ignore_sigpipe), so writing to a
//   child that closed its input fails with BrokenPipe.
// - kill never signals a process id that this layer has already reaped.
// - Child, ChildInput and ChildOutput are not synchronised: each is used by
//   one thread at a time (callers hold their own locks).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zyl/platform/pty.hpp"
#include "zyl/proto/error.hpp"

namespace zyl::platform {

using Deadline = std::chrono::steady_clock::time_point;

struct PipedChild;
IoResult<PipedChild> spawn_piped(const std::string& program);

// The writing end of a child's standard input, non-blocking.
class ChildInput {
 public:
  ChildInput(ChildInput&& o) noexcept;
  ChildInput& operator=(ChildInput&& o) noexcept;
  ChildInput(const ChildInput&) = delete;
  ChildInput& operator=(const ChildInput&) = delete;
  ~ChildInput();

  // Writes what fits now; 0 when the pipe is full.
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes);
  // Waits until a write can make progress (or would report the reader gone);
  // false once the deadline has passed without that.
  IoResult<bool> wait_writable(Deadline deadline);
  // Closes the end; the child then reads the end of its input.
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  friend IoResult<PipedChild> spawn_piped(const std::string& program);
  explicit ChildInput(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The largest write that a pipe takes whole or not at all.
std::size_t atomic_write_max();

// The reading end of a child's standard output, blocking.
class ChildOutput {
 public:
  ChildOutput(ChildOutput&& o) noexcept;
  ChildOutput& operator=(ChildOutput&& o) noexcept;
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;
  ~ChildOutput();

  // The next line without its "\n" (any "\r" is kept); a last line without
  // "\n" is given as it is. None at the end of the output. Interrupted reads
  // are retried. A line longer than `max_line` bytes fails with
  // InvalidData and what was read of it is let go: a child that never ends
  // its line must not grow memory. The buffer grows with the line it holds
  // and leaves with it.
  IoResult<std::optional<std::string>> read_line(std::size_t max_line = std::string::npos);

 private:
  friend IoResult<PipedChild> spawn_piped(const std::string& program);
  explicit ChildOutput(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buf_;  // read but not yet handed out
  bool eof_ = false;
};

// A started child. Dropping one that has not been reaped kills and reaps it.
class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  std::uint32_t process_id() const { return static_cast<std::uint32_t>(pid_); }
  // Without waiting: none while it runs, its status once it has ended (it is
  // then reaped; later calls give the same status).
  IoResult<std::optional<ExitStatus>> try_wait();
  // SIGKILL; success without a signal once the child has been reaped.
  IoStatus kill();
  // Blocks until the child ends and reaps it.
  IoResult<ExitStatus> wait();

 private:
  friend IoResult<PipedChild> spawn_piped(const std::string& program);
  explicit Child(int pid) : pid_(pid) {}
  void discard();  // kills and reaps a child that has not been reaped
  int pid_ = -1;
  std::optional<ExitStatus> status_;  // set once reaped
};

struct PipedChild {
  Child child;
  ChildInput input;
  ChildOutput output;
};

// Starts `program` as described above; the error of the start otherwise.
IoResult<PipedChild> spawn_piped(const std::string& program);

}  // namespace zyl::platform
