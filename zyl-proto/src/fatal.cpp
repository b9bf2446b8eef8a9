// Fatal errors that end only their own thread: the guard, the report and poisoned locks.
#include "zyl/proto/fatal.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace zyl {

// Makes a fatal error end one thread and not the process. fatal throws, and guard_thread, the
// outermost call of a thread started here, catches what escapes the body and writes it to stderr.
// The spawn functions go through try_spawn_thread, which adds that guard; the try_ forms return a
// failed start as text, the others raise it as a Fatal in the calling thread. A shared counter can
// make starts fail on purpose.
void fatal(std::string text) { throw Fatal(std::move(text)); }

void guard_thread(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    std::string line = "fatal: ";
    line += e.what();
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    static constexpr char kLine[] = "fatal: unknown exception\n";
    // The 1 taken off keeps the terminating NUL out of the output.
    std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
  }
}

namespace {

// Starts still allowed under a test's limit; negative for no limit.
std::atomic<std::int64_t> g_allowed{-1};

// Takes one start from the limit. A failed exchange reloads n, so two threads cannot both take the
// last one: a limit of 2 goes to 1, then 0, and the third call is refused.
bool refused() {
  std::int64_t n = g_allowed.load(std::memory_order_relaxed);
  while (n >= 0) {
    if (n == 0) return true;
    if (g_allowed.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return false;
  }
  return false;
}

}  // namespace

std::expected<std::thread, std::string> try_spawn_thread(std::function<void()> body) {
  if (refused()) return std::unexpected(std::string("failed to spawn thread: Resource temporarily unavailable"));
  try {
    // An exception leaving a thread's function would call std::terminate, hence the guard around
    // the body.
    return std::thread([b = std::move(body)] { guard_thread(b); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("failed to spawn thread: ") + e.what());
  }
}

std::thread spawn_thread(std::function<void()> body) {
  auto t = try_spawn_thread(std::move(body));
  if (!t) fatal(std::move(t.error()));
  return std::move(*t);
}

void spawn_detached(std::function<void()> body) { spawn_thread(std::move(body)).detach(); }

std::expected<void, std::string> try_spawn_detached(std::function<void()> body) {
  auto t = try_spawn_thread(std::move(body));
  if (!t) return std::unexpected(std::move(t.error()));
  t->detach();
  return {};
}

void refuse_thread_starts(std::optional<std::size_t> after) {
  g_allowed.store(after ? static_cast<std::int64_t>(*after) : -1, std::memory_order_relaxed);
}

}  // namespace zyl
