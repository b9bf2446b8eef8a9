// Test helpers: a private local-socket folder per test process and fresh temporary folders.
#include "support/sockdir.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "zyl/platform/localsock.hpp"

namespace zyl::testsupport {
namespace {

struct Cleanup {
  std::mutex mu;
  std::vector<std::filesystem::path> dirs;
  ~Cleanup() {
    // Only the process that made them; a forked child leaves them alone.
    if (::getpid() != owner) return;
    std::error_code ec;
    for (auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
  pid_t owner = ::getpid();
};
Cleanup g_cleanup;

std::filesystem::path make_dir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  std::lock_guard lk(g_cleanup.mu);
  g_cleanup.dirs.emplace_back(tmpl);
  return tmpl;
}

}  // namespace

std::string socket_name(std::string_view prefix) {
  static std::once_flag once;
  std::call_once(once, [] { platform::localsock::set_runtime_dir(make_dir("zyl-sock")); });
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(counter.fetch_add(1));
}

std::filesystem::path temp_dir(std::string_view prefix) {
  return make_dir(prefix);
}

}  // namespace zyl::testsupport
