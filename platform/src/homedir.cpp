// The per-user application data folder on Linux ($XDG_DATA_HOME, else ~/.local/share).
#include "zyl/platform/homedir.hpp"

#include <cstdlib>
#include <string_view>

namespace zyl::platform {

std::optional<std::filesystem::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    std::filesystem::path p(xdg);
    if (p.is_absolute()) return p;
  }
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace zyl::platform
