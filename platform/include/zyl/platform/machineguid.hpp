// The operating system's installation identifier, standing in for the
// Windows MachineGuid registry value: the systemd/D-Bus machine id file.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace zyl::platform {

// The trimmed content of /etc/machine-id, else of /var/lib/dbus/machine-id;
// none when neither holds anything but white space (or cannot be read).
std::optional<std::string> machine_guid();

// The same over the given files, tried in order.
std::optional<std::string> machine_guid_from(std::span<const std::filesystem::path> candidates);

}  // namespace zyl::platform
