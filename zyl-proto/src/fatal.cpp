#include "zyl/proto/fatal.hpp"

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

std::thread spawn_thread(std::function<void()> body) {
  try {
    return std::thread([b = std::move(body)] { guard_thread(b); });
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

void spawn_detached(std::function<void()> body) { spawn_thread(std::move(body)).detach(); }

}  // namespace zyl
