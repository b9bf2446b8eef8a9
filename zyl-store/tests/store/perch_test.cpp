// Home resolution and the perch naming rules.
#include "zyl/store/perch.hpp"

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::store {
namespace {

using testing::EnvGuard;
namespace fs = std::filesystem;
using perch::PerchKind;

// One row of the home lookup table. An empty optional removes the variable, while "" sets it to
// the empty string, and the rows expect different results: an empty profile still wins and gives a
// relative path, whereas an unset one is passed over.
struct EnvCase {
  const char* what;
  std::optional<std::string> zyl_home, local, profile, xdg, home;
  std::optional<std::string> want;  // none: the fatal error
};

// The rows fix the order ZYL_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME, HOME. ZYL_HOME is
// taken as it stands; the others get a folder ending in zyl-core, so "/l" gives "/l/zyl-core".
TEST(HomeResolution, variables_are_taken_in_order_with_platform_folder_before_fatal) {
  const std::string bad_utf8 = "\xff\xfe";
  const EnvCase cases[] = {
      {"zyl home used unchanged", "/h/zyl", "/l", "/u", "/x", "/home/u", "/h/zyl"},
      {"empty zyl home is unset", "", "/l", {}, {}, {}, "/l/zyl-core"},
      {"zyl home not utf8 is unset", bad_utf8, "/l", {}, {}, {}, "/l/zyl-core"},
      {"local app data",
       {},
       "/c/Users/u/AppData/Local",
       {},
       {},
       {},
       "/c/Users/u/AppData/Local/zyl-core"},
      {"user profile", {}, {}, "/c/Users/u", {}, {}, "/c/Users/u/AppData/Local/zyl-core"},
      {"empty local app data falls to profile",
       {},
       "",
       "/c/Users/u",
       {},
       {},
       "/c/Users/u/AppData/Local/zyl-core"},
      {"empty profile is relative", {}, {}, "", "/x", {}, "AppData/Local/zyl-core"},
      {"xdg data home", {}, {}, {}, "/x/data", "/home/u", "/x/data/zyl-core"},
      {"relative xdg is ignored",
       {},
       {},
       {},
       "rel/data",
       "/home/u",
       "/home/u/.local/share/zyl-core"},
      {"home", {}, {}, {}, {}, "/home/u", "/home/u/.local/share/zyl-core"},
      {"nothing set", {}, {}, {}, {}, {}, std::nullopt},
      {"only empty values", "", "", {}, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built before the first set() of the row, so it saves the values from outside the test and
    // puts them back when the row ends.
    EnvGuard guard;
    EnvGuard::set("ZYL_HOME", c.zyl_home);
    EnvGuard::set("LOCALAPPDATA", c.local);
    EnvGuard::set("USERPROFILE", c.profile);
    EnvGuard::set("XDG_DATA_HOME", c.xdg);
    EnvGuard::set("HOME", c.home);
    if (c.want) {
      // Compares path components only, so none of the folders in the table has to exist.
      EXPECT_EQ(perch::home_dir(), fs::path(*c.want));
    } else {
      try {
        perch::home_dir();
        // Without this, a home_dir() that returned normally would let the row pass unnoticed.
        ADD_FAILURE() << "no fatal error";
      } catch (const Fatal& f) {
        EXPECT_EQ(f.text(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
      }
    }
  }
}

TEST(HomeResolution, layout_paths_follow_the_home_of_each_call) {
  EnvGuard guard;
  EnvGuard::set("ZYL_HOME", "/a");
  EXPECT_EQ(perch::node_key_path(), fs::path("/a/identity/node.key"));
  EXPECT_EQ(perch::access_path(), fs::path("/a/identity/trust/access.json"));
  EXPECT_EQ(perch::owlery_dir(), fs::path("/a/owlery"));
  // The home changes between calls in one process, so a path that remembered the first home would
  // still start with /a below.
  EnvGuard::set("ZYL_HOME", "/b");
  EXPECT_EQ(perch::roster_path(), fs::path("/b/identity/roster.json"));
  EXPECT_EQ(perch::subnet_path(), fs::path("/b/identity/subnet.json"));
  EXPECT_EQ(perch::epoch_path(), fs::path("/b/identity/epoch"));
  EXPECT_EQ(perch::trust_dir(), fs::path("/b/identity/trust"));
}

struct NameCase {
  std::string name;
  PerchKind kind;
  std::string folder;
};

// The last suffix alone decides the kind, and all before it is the parent: "a-w3-psyche" is a
// psyche under "a-w3". A suffix with nothing before it, a "-w" without digits, a capital W or a
// non-ASCII digit leaves the name flat.
TEST(PerchNames, kinds_and_folders_follow_the_name_rules) {
  const NameCase cases[] = {
      {"shell", PerchKind::Flat, "shell"},
      {"shell-psyche", PerchKind::Psyche, "shell/nested/shell-psyche"},
      {"shell-w12", PerchKind::Worker, "shell/nested/shell-w12"},
      {"a-wb-w3", PerchKind::Worker, "a-wb/nested/a-wb-w3"},
      {"a-w3-psyche", PerchKind::Psyche, "a-w3/nested/a-w3-psyche"},
      {"a-psyche-w2", PerchKind::Worker, "a-psyche/nested/a-psyche-w2"},
      {"-psyche", PerchKind::Flat, "-psyche"},
      {"-w3", PerchKind::Flat, "-w3"},
      {"shell-w", PerchKind::Flat, "shell-w"},
      {"shell-w1x", PerchKind::Flat, "shell-w1x"},
      {"shell-W3", PerchKind::Flat, "shell-W3"},
      {"shell-w\xef\xbc\x91", PerchKind::Flat, "shell-w\xef\xbc\x91"},  // full-width 1
      {"", PerchKind::Flat, ""},
  };
  const fs::path owlery("/o");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(perch::perch_kind(c.name), c.kind);
    EXPECT_EQ(perch::is_worker_name(c.name), c.kind == PerchKind::Worker);
    // For the empty name the right side is "/o/", which as a path differs from "/o", so the
    // trailing separator is part of what is expected.
    EXPECT_EQ(perch::perch_dir_in(owlery, c.name), owlery / c.folder);
  }
  EXPECT_EQ(perch::parent_name("shell-w12", PerchKind::Worker), "shell");
  // The caller's kind selects the suffix to strip. A name that lacks that suffix has no parent,
  // and neither has a name passed as Flat, even if it ends in "-psyche".
  EXPECT_EQ(perch::parent_name("shell", PerchKind::Worker), std::nullopt);
  EXPECT_EQ(perch::parent_name("shell-psyche", PerchKind::Flat), std::nullopt);
}

// By its own name "x-w1" would go under "x"; the given "p" replaces that parent. The flat "x"
// stays directly in the owlery.
TEST(PerchNames, explicit_parent_applies_to_nested_names_only) {
  const fs::path owlery("/o");
  EXPECT_EQ(perch::perch_dir_in(owlery, "x-w1", "p"), fs::path("/o/p/nested/x-w1"));
  EXPECT_EQ(perch::perch_dir_in(owlery, "x", "p"), fs::path("/o/x"));
}

TEST(EndpointPerch, only_one_normal_component_gets_a_perch) {
  EnvGuard guard;
  EnvGuard::set("ZYL_HOME", "/h");
  struct Case {
    std::string endpoint;
    std::optional<std::string> want;
  };
  // Names that would leave the owlery or span several folders get no perch. The NUL case passes
  // its length, since a plain literal would end at "a". Three dots are an ordinary name.
  const Case cases[] = {
      {"shell", "/h/owlery/shell"},
      {"shell-w12", "/h/owlery/shell/nested/shell-w12"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/b", std::nullopt},
      {"/etc", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"..-w3", std::nullopt},      // its parent would be ".."
      {"..-psyche", std::nullopt},  // likewise
      {"...", "/h/owlery/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = perch::endpoint_perch_dir(c.endpoint);
    if (c.want) {
      // Stops the test on an empty result, because the next line dereferences it.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, fs::path(*c.want));
    } else {
      EXPECT_FALSE(got);
    }
  }
}

}  // namespace
}  // namespace zyl::store
