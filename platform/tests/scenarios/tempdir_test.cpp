// Temporary folders: private, removed without following links, unique, and clear failures.
#include "zyl/platform/tempdir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zyl::platform {
namespace {

namespace fs = std::filesystem;

// Follows temporary folders from creation to removal, and checks the errors when creation fails. A
// folder lives as long as the TempDir that owns it, so the first test uses an inner scope to
// trigger removal and looks at the disk afterwards. The last test changes TMPDIR for the whole
// process and puts it back at its end, so nothing else in the process should depend on that
// variable meanwhile.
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
    // Removal must delete this link itself; following it would take keep.txt, which is checked
    // after the scope ends.
    fs::create_directory_symlink(outside->path(), where / "link");

    // Ownership moves along with the path. The emptied t must not remove anything when it is
    // destroyed after moved.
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

// The failure names the folder it tried and where that folder came from.
TEST(TempDir, a_failure_names_the_folder_and_what_TMPDIR_said) {
  auto scratch = TempDir::create("zyl-tempdir-env-");
  ASSERT_TRUE(scratch.has_value()) << scratch.error().message;
  const fs::path t = scratch->path();
  std::ofstream(t / "plain-file") << "x";
  const char* saved = std::getenv("TMPDIR");
  // Copied before the loop, since setenv may invalidate the pointer from getenv. Later, saved only
  // tells whether the variable was set.
  const std::string saved_value = saved ? saved : "";
  const std::string gone = "zyl-tempdir-gone-" + std::to_string(::getpid());
  struct Case {
    std::optional<std::string> tmpdir;
    std::string prefix;
    std::string want;
  };
  // The slash in each prefix points into a folder that does not exist, so creation fails with
  // NotFound. A usable TMPDIR, an unset one and one naming a plain file each get their own
  // explanation, and the last two fall back to /tmp.
  const Case cases[] = {
      {t.string(), "gone/p-",
       "create temporary folder in " + (t / "gone").string() + " (from TMPDIR=" + t.string() + "): "},
      {std::nullopt, gone + "/p-", "create temporary folder in /tmp/" + gone + " (TMPDIR is unset): "},
      {(t / "plain-file").string(), gone + "/p-",
       "create temporary folder in /tmp/" + gone + " (TMPDIR=" + (t / "plain-file").string() +
           " is not a folder, so /tmp was used): "},
  };
  for (const auto& c : cases) {
    if (c.tmpdir)
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    auto r = TempDir::create(c.prefix);
    ASSERT_FALSE(r.has_value()) << c.prefix;
    // Only the start is compared; the text after the colon is left open.
    EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound) << r.error().message;
  }
  if (saved)
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace zyl::platform
