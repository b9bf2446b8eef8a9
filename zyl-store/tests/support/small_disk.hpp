// A full disk (or a read-only one) without touching the machine's: a thread
// of its own unshares its mount namespace and mounts a tiny tmpfs over a
// folder, so that only that thread sees it and the mount goes when the
// thread ends. Writes past the size fail with ENOSPC, as on a real disk.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <sched.h>
#include <sys/mount.h>

namespace zyl::testsupport {

// Runs fn on a thread of its own whose mount namespace is private, so that
// nothing it mounts shows outside it and its mounts go when it ends. fn
// gives why it failed, empty when it did not; so does this, with why the
// namespace could not be had (no privilege, no namespaces).
template <class F>
std::string in_private_mounts(F fn) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("mount private: ") + std::strerror(errno);
      return;
    }
    why = fn();
  });
  t.join();
  return why;
}

// fn's result, run on a thread that sees a fresh tmpfs mounted at `at` with
// flags and options; or why mounting is not possible here.
template <class F>
std::pair<std::optional<std::invoke_result_t<F>>, std::string> on_tmpfs(
    const std::filesystem::path& at, unsigned long flags, const std::string& options, F fn) {
  std::optional<std::invoke_result_t<F>> out;
  std::string why = in_private_mounts([&]() -> std::string {
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) != 0)
      return std::string("mount tmpfs: ") + std::strerror(errno);
    out.emplace(fn());
    return {};
  });
  return {std::move(out), std::move(why)};
}

// fn's result on a thread that sees a tmpfs of `bytes` at `at`.
template <class F>
auto on_small_disk(const std::filesystem::path& at, std::size_t bytes, F fn) {
  return on_tmpfs(at, 0, "size=" + std::to_string(bytes), std::move(fn));
}

// fn's result on a thread that sees an empty read-only folder (0700) at `at`.
template <class F>
auto on_read_only_folder(const std::filesystem::path& at, F fn) {
  return on_tmpfs(at, MS_RDONLY, "mode=0700", std::move(fn));
}

}  // namespace zyl::testsupport
