// The installation id on Linux: the systemd/D-Bus machine-id file.
#include "zyl/platform/machineguid.hpp"

#include <array>
#include <string_view>

#include "zyl/platform/files.hpp"

namespace zyl::platform {

// Returns the first candidate file's text with whitespace trimmed from both ends, passing over a
// file that cannot be read or holds nothing but whitespace. The order of candidates therefore sets
// their rank: machine_guid prefers /etc/machine-id to the D-Bus copy. The text's form is not
// checked, and nullopt means no candidate gave any.
std::optional<std::string> machine_guid_from(std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    auto text = files::read_all(path);
    if (!text) continue;
    std::string_view v = *text;
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    auto first = v.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    auto last = v.find_last_not_of(kSpace);
    return std::string(v.substr(first, last - first + 1));
  }
  return std::nullopt;
}

std::optional<std::string> machine_guid() {
  const std::array<std::filesystem::path, 2> files = {
      std::filesystem::path("/etc/machine-id"), std::filesystem::path("/var/lib/dbus/machine-id")};
  return machine_guid_from(files);
}

}  // namespace zyl::platform
