// Test helpers: a private local-socket folder per test process and fresh
// temporary folders, all removed at exit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zyl::testsupport {

// Points the local-socket layer at a fresh 0700 folder of this process (once)
// and gives a name not used before in it.
std::string socket_name(std::string_view prefix);
// A fresh empty folder.
std::filesystem::path temp_dir(std::string_view prefix);

}  // namespace zyl::testsupport
