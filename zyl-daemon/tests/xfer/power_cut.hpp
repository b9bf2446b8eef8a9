// A power cut without cutting the power: an ext4 file system in an image
// file, mounted on a loop device with a 60-second journal commit in a mount
// namespace of one thread. Right after an operation the image is copied and
// the copy mounted: it holds what a cut at that moment would leave, that is
// what was forced to disk (a file's fsync commits the journal so far, a
// folder's fsync its renames) and nothing that waited for the commit timer.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <sched.h>
#include <sys/mount.h>

namespace zyl::testsupport {

// act's and look's results: act runs with the file system at `at`, look
// with the copy taken right after act at `seen`. Or why this machine
// cannot do it (no privilege, no loop devices, no mkfs.ext4).
template <class Act, class Look>
std::pair<std::optional<std::pair<std::invoke_result_t<Act>, std::invoke_result_t<Look>>>, std::string>
on_power_cut(const std::filesystem::path& image, const std::filesystem::path& at, const std::filesystem::path& seen,
             Act act, Look look) {
  std::optional<std::pair<std::invoke_result_t<Act>, std::invoke_result_t<Look>>> out;
  std::string why;
  std::thread t([&] {
    auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
    std::filesystem::create_directories(at);
    std::filesystem::create_directories(seen);
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("mount private: ") + std::strerror(errno);
      return;
    }
    if (!run("truncate -s 32M " + q(image)) ||
        !run("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + q(image))) {
      why = "mkfs.ext4 failed";
      return;
    }
    if (!run("mount -o loop,commit=60 " + q(image) + " " + q(at))) {
      why = "mount -o loop failed (no loop device?)";
      return;
    }
    auto acted = act();
    const std::filesystem::path copy = image.string() + ".cut";
    std::error_code ec;
    std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing, ec);
    const bool copied = !ec;
    run("umount " + q(at));
    if (!copied) {
      why = "copying the image: " + ec.message();
      return;
    }
    if (!run("mount -o loop " + q(copy) + " " + q(seen))) {
      why = "mounting the copy failed";
      return;
    }
    auto looked = look();
    run("umount " + q(seen));
    out.emplace(std::move(acted), std::move(looked));
  });
  t.join();
  return {std::move(out), std::move(why)};
}

}  // namespace zyl::testsupport
