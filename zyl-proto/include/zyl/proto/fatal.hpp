// Fatal errors end only the thread or task they happen in. Every thread body
// runs under guard_thread(); a Fatal unwinds its stack, poisons the locks it
// held (see Guarded) and is reported on standard error; the process goes on.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zyl {

class Fatal : public std::exception {
 public:
  explicit Fatal(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void fatal(std::string text);

// Runs body, catching whatever ends it: a Fatal or any other exception is
// written to standard error as "fatal: <text>" and swallowed.
void guard_thread(const std::function<void()>& body) noexcept;

// Starts a detached operating-system thread running body under guard_thread.
// Failing to start a thread is fatal to the caller.
void spawn_detached(std::function<void()> body);

// The same, but a refusal of the system (out of tasks, memory or address
// space) comes back as its text instead, so the caller can refuse just the
// one request that needed the thread. Nothing ran when it failed.
std::expected<void, std::string> try_spawn_detached(std::function<void()> body);
std::expected<std::thread, std::string> try_spawn_thread(std::function<void()> body);

// Tests: with a count, that many more threads start and every later start
// fails as the system would refuse it; none lifts the limit.
void refuse_thread_starts(std::optional<std::size_t> after);

// The same, joinable.
std::thread spawn_thread(std::function<void()> body);

}  // namespace zyl
