#include "zyl/platform/tempdir.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

namespace zyl::platform {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, fresh_private_folder_removed_with_its_content_but_not_through_links) {
  auto outside = TempDir::create("zyl-tempdir-outside-");
  ASSERT_TRUE(outside.has_value()) << outside.error().message;
  std::ofstream(outside->path() / "keep.txt") << "keep";

  fs::path where;
  {
    auto t = TempDir::create("zyl-tempdir-test-");
    ASSERT_TRUE(t.has_value()) << t.error().message;
    where = t->path();
    EXPECT_EQ(where.filename().string().rfind("zyl-tempdir-test-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(where / "a" / "b");
    std::ofstream(where / "a" / "b" / "f") << "x";
    fs::create_directory_symlink(outside->path(), where / "link");

    TempDir moved = std::move(*t);
    EXPECT_EQ(moved.path(), where);
    EXPECT_TRUE(t->path().empty());
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(fs::exists(outside->path() / "keep.txt"));
}

TEST(TempDir, two_folders_never_share_a_name) {
  auto a = TempDir::create("zyl-tempdir-same-");
  auto b = TempDir::create("zyl-tempdir-same-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
}

}  // namespace
}  // namespace zyl::platform
