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

#include "small_disk.hpp"

namespace zyl::testsupport {

// act's and look's results: act runs with the file system at `at`, look
// with the copy taken right after act at `seen`. Or why this machine
// cannot do it (no privilege, no loop devices, no mkfs.ext4).
template <class Act, class Look>
std::pair<std::optional<std::pair<std::invoke_result_t<Act>, std::invoke_result_t<Look>>>, std::string>
on_power_cut(const std::filesystem::path& image, const std::filesystem::path& at, const std::filesystem::path& seen,
             Act act, Look look) {
  std::optional<std::pair<std::invoke_result_t<Act>, std::invoke_result_t<Look>>> out;
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  std::filesystem::create_directories(at);
  std::filesystem::create_directories(seen);
  std::string why = in_private_mounts([&]() -> std::string {
    if (!run("truncate -s 32M " + q(image)) ||
        !run("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + q(image)))
      return "mkfs.ext4 failed";
    if (!run("mount -o loop,commit=60 " + q(image) + " " + q(at))) return "mount -o loop failed (no loop device?)";
    auto acted = act();
    const std::filesystem::path copy = image.string() + ".cut";
    std::error_code ec;
    std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing, ec);
    run("umount " + q(at));
    if (ec) return "copying the image: " + ec.message();
    if (!run("mount -o loop " + q(copy) + " " + q(seen))) return "mounting the copy failed";
    auto looked = look();
    run("umount " + q(seen));
    out.emplace(std::move(acted), std::move(looked));
    return {};
  });
  return {std::move(out), std::move(why)};
}

}  // namespace zyl::testsupport
