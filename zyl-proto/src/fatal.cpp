#include "zyl/proto/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <system_error>

namespace zyl {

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
    std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
  }
}

namespace {

std::atomic<bool> g_refuse{false};

std::expected<std::thread, std::string> start(std::function<void()> body) {
  if (g_refuse.load(std::memory_order_relaxed))
    return std::unexpected(std::string("failed to spawn thread: Resource temporarily unavailable"));
  try {
    return std::thread([b = std::move(body)] { guard_thread(b); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace

std::thread spawn_thread(std::function<void()> body) {
  auto t = start(std::move(body));
  if (!t) fatal(std::move(t.error()));
  return std::move(*t);
}

void spawn_detached(std::function<void()> body) { spawn_thread(std::move(body)).detach(); }

std::expected<void, std::string> try_spawn_detached(std::function<void()> body) {
  auto t = start(std::move(body));
  if (!t) return std::unexpected(std::move(t.error()));
  t->detach();
  return {};
}

void refuse_thread_starts(bool refuse) { g_refuse.store(refuse, std::memory_order_relaxed); }

}  // namespace zyl
