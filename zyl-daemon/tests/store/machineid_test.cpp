#include "zyl/daemon/machineid.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zyl/daemon/release.hpp"

namespace zyl::daemon {
namespace {

namespace fs = std::filesystem;

class MachineId : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zyl-machineid-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    home_ = tmpl;
    const char* old = std::getenv("ZYL_HOME");
    old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("ZYL_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_)
      ::setenv("ZYL_HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("ZYL_HOME");
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path file() const { return home_ / "identity" / "machine-id"; }
  static std::string get(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  fs::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(MachineId, system_value_is_used_without_touching_the_file) {
  auto id = machineid::machine_id_from(" abc \n");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, release::sha256_hex(std::string("zyl-machine-id:abc")));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(home_ / "identity"));
}

TEST_F(MachineId, fallback_file_is_created_once_and_reused) {
  auto first = machineid::machine_id_from(std::nullopt);
  ASSERT_TRUE(first);
  const std::string raw = get(file());
  EXPECT_EQ(raw.size(), 64u);
  EXPECT_EQ(raw.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*first, machineid::derive(raw));
  const auto written = fs::last_write_time(file());
  fs::last_write_time(file(), written - std::chrono::hours(1));
  EXPECT_EQ(machineid::machine_id_from(std::nullopt), first);
  EXPECT_EQ(fs::last_write_time(file()), written - std::chrono::hours(1));
  EXPECT_EQ(machineid::machine_id_from("   "), first) << "a blank system value is none";
}

TEST_F(MachineId, fallback_file_is_trimmed_and_replaced_when_unusable) {
  const std::string raw(64, 'a');
  put(file(), raw + "\n");
  EXPECT_EQ(machineid::load_or_create(), raw);
  EXPECT_EQ(machineid::machine_id_from(std::nullopt), machineid::derive(raw));
  for (const std::string& bad : {std::string("\xff\xfe"), std::string(" \n")}) {
    put(file(), bad);
    auto fresh = machineid::load_or_create();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 64u);
    EXPECT_EQ(get(file()), *fresh);
  }
}

TEST_F(MachineId, unwritable_identity_folder_gives_none) {
  put(home_ / "identity", "a file where the folder should be");
  EXPECT_EQ(machineid::machine_id_from(std::nullopt), std::nullopt);
}

TEST(MachineIdDerive, trims_and_hashes_with_the_prefix) {
  EXPECT_EQ(machineid::derive("  x\n"), machineid::derive("x"));
  EXPECT_EQ(machineid::derive_owned("x"), machineid::derive("x"));
  EXPECT_EQ(machineid::derive("x").size(), 64u);
}

TEST(Release, hex_and_sha256_of_known_inputs) {
  EXPECT_EQ(release::hex(std::string_view()), "");
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(release::hex(bytes), "00abff");
  EXPECT_EQ(release::sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(release::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zyl::daemon
