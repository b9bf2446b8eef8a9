// A private home (ZYL_HOME) per test, restored afterwards, and small file
// helpers for the transfer tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sockdir.hpp"

namespace zyl::testsupport {

namespace fs = std::filesystem;

// How many times the transfer tests list streams before a stream counts as
// never come: a minute, where the scenarios' own 2 s is short for a loaded
// machine opening a stream.
inline constexpr int kPatientStreamPolls = 12'000;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Byte i is i mod 251: no two chunks of 65,536 bytes are alike.
inline std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir("xfer");
    if (const char* h = std::getenv("ZYL_HOME")) saved_home_ = h;
    home_ = dir_ / "home";
    ::setenv("ZYL_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("ZYL_HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("ZYL_HOME");
  }
  fs::path access_path() const { return home_ / "identity" / "trust" / "access.json"; }
  fs::path node_key_path() const { return home_ / "identity" / "node.key"; }

  fs::path dir_;
  fs::path home_;
  std::optional<std::string> saved_home_;
};

}  // namespace zyl::testsupport
