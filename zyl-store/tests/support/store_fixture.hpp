// A private temporary folder per test, the environment variables the store
// reads saved and restored around it, and small file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zyl::store::testing {

namespace fs = std::filesystem;

// Saves the listed variables when built and restores them when destroyed. The environment belongs
// to the whole process, so a change left behind would reach later tests.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // Copies the value, since a later setenv() may invalidate the pointer. Unset and empty are
      // kept apart, so an unset variable is removed again on restore.
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) set(n.c_str(), v);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

 private:
  // A variable that a test changes must be listed here, or its change outlives the guard.
  static constexpr const char* kNames[] = {"ZYL_HOME",      "LOCALAPPDATA", "USERPROFILE",
                                           "XDG_DATA_HOME", "HOME",         "COMPUTERNAME"};
  std::map<std::string, std::optional<std::string>> saved_;
};

inline fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "zyl-store-XXXXXX").string();
  // mkdtemp() writes the final name over the six X characters, so it needs the string's own
  // buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(tmpl);
}

// Each test gets its own folder, which is also its ZYL_HOME.
class StoreTest : public ::testing::Test {
 protected:
  // env_ is built with the fixture, before this runs, so it has already saved the earlier
  // ZYL_HOME.
  void SetUp() override {
    dir_ = make_temp_dir();
    EnvGuard::set("ZYL_HOME", dir_.string());
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path identity() const { return dir_ / "identity"; }

 private:
  EnvGuard env_;
  fs::path dir_;
};

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline unsigned mode_of(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions()) & 0777u;
}

// Every entry of a folder whose name starts with prefix.
inline std::vector<fs::path> entries_starting(const fs::path& folder, const std::string& prefix) {
  // The order of the result is unspecified, as directory_iterator promises none.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

}  // namespace zyl::store::testing
