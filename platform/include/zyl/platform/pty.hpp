// Pseudo-terminals: open one of a given size, run a program on its child side,
// and read, write, resize, wait for and kill that program.
//
// Contract the terminal host relies on:
// - Every descriptor made here is close-on-exec; the program gets the child
//   side as its standard input, output and error and controlling terminal, and
//   no other descriptor of this process.
// - The child side is closed in this process as soon as the program runs, so
//   the reader sees the end of output (0) once the program and everything it
//   left holding the terminal are gone.
// - A program killed by signal n reports exit code 128 + n.
// - Kill never signals a process id this layer has already reaped: the id
//   could belong to an unrelated process by then.
// - The controlling side never blocks this process in a write: a program
//   that stops reading its input must not hold a thread for good. Writes
//   take what fits; waiting for room is a separate call that closing the
//   input ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zyl/proto/error.hpp"

namespace zyl::platform {

// Terminal size in character cells; the pixel sizes are passed on as given.
struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
  bool operator==(const PtySize&) const = default;
};

// How a program ended. `code` is its exit code, or 128 + the signal number
// when a signal ended it (then `signal` holds that number, else 0).
struct ExitStatus {
  std::uint32_t code = 0;
  int signal = 0;
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

namespace detail {
// An owned descriptor; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};
struct ChildState;
struct InputGate;
}  // namespace detail

struct PtyPair;
class PtyChild;
class PtySlave;
class PtyCommand;
IoResult<PtyPair> open_pty(PtySize size);
IoResult<PtyChild> spawn_on(PtySlave slave, const PtyCommand& cmd);

// A program to run: the program text, its arguments, an optional working
// folder and an environment that starts as a copy of this process's own.
class PtyCommand {
 public:
  explicit PtyCommand(std::string program);

  void arg(std::string value);
  void cwd(std::string dir);
  // Replaces the variable when present, else adds it. A name that is empty
  // or holds "=" makes the spawn fail.
  void env(std::string_view name, std::string_view value);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::optional<std::string>& cwd() const { return cwd_; }
  std::optional<std::string_view> get_env(std::string_view name) const;
  // "NAME=value" entries in the order the program will see them.
  const std::vector<std::string>& env_entries() const { return env_; }
  bool has_bad_env_name() const { return bad_env_name_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::vector<std::string> env_;
  bool bad_env_name_ = false;
};

// Output of the terminal, as written by the program.
class PtyReader {
 public:
  // Blocks for output. 0 is the end of output: the child side has been closed
  // by every holder. An interrupted read fails with kind Interrupted. With
  // `or_writable`, a wait also ends, with kind WouldBlock, once the
  // terminal's input has room (for a writer with bytes left to write). With
  // `drained` (the caller's last read took all there was), it waits before it
  // reads, sparing a read that could only find the terminal empty.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf, bool or_writable = false, bool drained = false);
  // What is there already, without waiting; 0 when nothing is (or on any
  // error, which the next read() reports).
  std::size_t read_ready(std::span<std::uint8_t> buf);

 private:
  friend class PtyMaster;
  explicit PtyReader(detail::Fd fd) : fd_(std::move(fd)) {}
  detail::Fd fd_;
};

// Ends the waits of one terminal's writer, from any thread.
class PtyInputCloser {
 public:
  // Every wait_writable() returns, now and later, with kind BrokenPipe.
  void close() const;

 private:
  friend class PtyWriter;
  explicit PtyInputCloser(std::shared_ptr<detail::InputGate> g) : gate_(std::move(g)) {}
  std::shared_ptr<detail::InputGate> gate_;
};

// Input of the terminal, as the program will read it.
class PtyWriter {
 public:
  // Writes what the terminal's input buffer takes now, without waiting; 0
  // when it is full. Fails with BrokenPipe once the input is closed.
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes);
  // Waits until the input buffer has room, or fails: BrokenPipe once the
  // input is closed, the terminal's error when it hung up. Only reads this
  // writer's descriptor, so it may run beside write_some on another thread.
  IoStatus wait_writable() const;
  // write_some and wait_writable until every byte is written.
  IoStatus write_all(std::span<const std::uint8_t> bytes);
  // Nothing is buffered in this process; kept for the writer's contract.
  IoStatus flush();
  PtyInputCloser closer() const { return PtyInputCloser(gate_); }

 private:
  friend class PtyMaster;
  explicit PtyWriter(detail::Fd fd);
  detail::Fd fd_;
  std::shared_ptr<detail::InputGate> gate_;
};

// The controlling side of a pseudo-terminal.
class PtyMaster {
 public:
  IoStatus resize(PtySize size);
  IoResult<PtySize> size() const;
  // A reader of its own (a separate descriptor); may be called many times.
  IoResult<PtyReader> try_clone_reader() const;
  // The writer; only once.
  IoResult<PtyWriter> take_writer();

 private:
  friend IoResult<PtyPair> open_pty(PtySize size);
  explicit PtyMaster(detail::Fd fd) : fd_(std::move(fd)) {}
  detail::Fd fd_;
  bool writer_taken_ = false;
};

// The child side; consumed by spawn_on.
class PtySlave {
 private:
  friend IoResult<PtyPair> open_pty(PtySize size);
  friend IoResult<PtyChild> spawn_on(PtySlave slave, const PtyCommand& cmd);
  explicit PtySlave(detail::Fd fd) : fd_(std::move(fd)) {}
  detail::Fd fd_;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// A second handle on a child that can only kill it.
class ChildKiller {
 public:
  // SIGKILL, unless the child has already been reaped (then nothing is sent
  // and the result is success).
  IoStatus kill();
  // True once the child has ended, reaped or not. Never blocks.
  bool has_exited() const;

 private:
  friend class PtyChild;
  explicit ChildKiller(std::shared_ptr<detail::ChildState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChildState> state_;
};

// A program running on the child side of a pseudo-terminal.
class PtyChild {
 public:
  std::optional<std::uint32_t> process_id() const;
  // Blocks until the child ends and reaps it; later calls give the same
  // status. Does not keep kill() waiting.
  IoResult<ExitStatus> wait();
  ChildKiller clone_killer() const { return ChildKiller(state_); }

 private:
  friend IoResult<PtyChild> spawn_on(PtySlave slave, const PtyCommand& cmd);
  explicit PtyChild(std::shared_ptr<detail::ChildState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChildState> state_;
};

// Opens a pseudo-terminal of the given size.
IoResult<PtyPair> open_pty(PtySize size);

// Starts cmd in a new session with the child side as its controlling
// terminal and standard streams, default signal dispositions and an empty
// signal mask. A program text without "/" is looked up in the PATH of the
// command's environment. The child side is closed here whatever the outcome.
IoResult<PtyChild> spawn_on(PtySlave slave, const PtyCommand& cmd);

}  // namespace zyl::platform
