// The platform's own folder for per-user application data, used for the
// daemon's home when none of the daemon's own variables chooses one.
#pragma once

#include <filesystem>
#include <optional>

namespace zyl::platform {

// XDG_DATA_HOME when it is an absolute path (the XDG rules ignore relative
// ones), else HOME/.local/share when HOME is set and not empty; none
// otherwise. The caller appends its own folder name.
std::optional<std::filesystem::path> user_data_dir();

}  // namespace zyl::platform
