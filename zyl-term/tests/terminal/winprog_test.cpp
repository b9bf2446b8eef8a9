// Windows program lookup: command resolution, PATHEXT, PATH splitting and script kinds.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zyl/term/winprog.hpp"

namespace zyl::term::winprog {
namespace {

using Strings = std::vector<std::string>;

// A fake world: environment variables and the set of existing files; it
// records every file the lookup tested.
struct World {
  // A name absent from this map reads as unset, which the lookup treats differently from a
  // variable set to an empty string.
  std::map<std::string, std::string> vars;
  std::set<std::string> files;
  // Grows in call order, hits and misses alike, so a test can check both the search order and
  // where the search stopped.
  Strings tested;

  // Both functions capture this, so the World must stay alive while the returned LookupEnv is in
  // use.
  LookupEnv env() {
    return LookupEnv{
        [this](std::string_view name) -> std::optional<std::string> {
          auto it = vars.find(std::string(name));
          if (it == vars.end()) return std::nullopt;
          return it->second;
        },
        [this](const std::string& path) {
          tested.push_back(path);
          return files.count(path) > 0;
        },
    };
  }
};

TEST(Winprog, resolve_command_table) {
  struct Case {
    const char* name;
    std::string program;
    std::map<std::string, std::string> vars;
    std::set<std::string> files;
    ResolvedCommand want;
    // Empty braces leave this unset and skip the check, whereas Strings{} demands that no file was
    // tested at all.
    std::optional<Strings> tested;  // the files tested, in order, when it matters
  };
  // With PATHEXT unset the extensions tried are .COM, .EXE, .BAT and .CMD. For "tool" with PATH
  // "A;B", the search goes through all four in A before B, so A/tool.BAT wins on the third test
  // and B/tool.EXE is never looked at. Bare stems come last: only after all eight combinations
  // miss are A/tool and B/tool tried. A name that already has an extension, even the empty one in
  // "tool.", skips the search, and its kind alone decides whether cmd.exe or powershell.exe is put
  // in front.
  const Case cases[] = {
      {"batch by extension runs under cmd without a search", "Deploy.CMD", {{"PATH", "A"}}, {},
       {"cmd.exe", {"/d", "/c", "Deploy.CMD"}}, Strings{}},
      {"bat is batch too", "x.bat", {}, {}, {"cmd.exe", {"/d", "/c", "x.bat"}}, Strings{}},
      {"powershell script", "setup.ps1", {{"PATH", "A"}}, {},
       {"powershell.exe", {"-NoProfile", "-File", "setup.ps1"}}, Strings{}},
      {"native with extension passes unchanged", "notepad.exe", {{"PATH", "A"}}, {"A/notepad.exe"},
       {"notepad.exe", {}}, Strings{}},
      {"trailing dot is an empty extension", "tool.", {{"PATH", "A"}}, {"A/tool..EXE"}, {"tool.", {}}, Strings{}},
      {"a dot in the folder part is no extension", "my.dir/tool", {}, {"my.dir/tool.EXE"},
       {"my.dir/tool.EXE", {}}, {}},
      {"leading dot only is searched as a stem", ".profile", {{"PATH", "A"}}, {"A/.profile.BAT"},
       {"cmd.exe", {"/d", "/c", "A/.profile.BAT"}}, {}},
      {"folders come before extensions", "tool", {{"PATH", "A;B"}}, {"A/tool.BAT", "B/tool.EXE"},
       {"cmd.exe", {"/d", "/c", "A/tool.BAT"}}, Strings{"A/tool.COM", "A/tool.EXE", "A/tool.BAT"}},
      {"candidate kind uses its own extension lower-cased", "tool", {{"PATH", "A"}, {"PATHEXT", ".PS1"}},
       {"A/tool.PS1"}, {"powershell.exe", {"-NoProfile", "-File", "A/tool.PS1"}}, {}},
      {"native candidate is the found path", "tool", {{"PATH", "A;B"}}, {"B/tool.EXE"}, {"B/tool.EXE", {}}, {}},
      {"with a separator only its folder is searched, then the text itself", "bin\\tool",
       {{"PATH", "A"}}, {"bin\\tool", "A/tool.EXE"}, {"bin\\tool", {}},
       Strings{"bin\\tool.COM", "bin\\tool.EXE", "bin\\tool.BAT", "bin\\tool.CMD", "bin\\tool"}},
      {"separator form that finds nothing passes unchanged", "bin/tool", {{"PATH", "A"}}, {"A/tool.EXE"},
       {"bin/tool", {}}, {}},
      {"a root folder keeps its separator", "\\tool", {}, {"\\tool.CMD"}, {"cmd.exe", {"/d", "/c", "\\tool.CMD"}},
       {}},
      {"bare stem in PATH is the last resort", "tool", {{"PATH", "A;B"}}, {"B/tool"}, {"B/tool", {}},
       Strings{"A/tool.COM", "A/tool.EXE", "A/tool.BAT", "A/tool.CMD", "B/tool.COM", "B/tool.EXE", "B/tool.BAT",
               "B/tool.CMD", "A/tool", "B/tool"}},
      {"unset PATH passes a bare name unchanged", "tool", {}, {"tool.EXE", "tool"}, {"tool", {}}, Strings{}},
      {"PATH folder ending in a separator is joined without another", "tool", {{"PATH", "C:\\bin\\"}},
       {"C:\\bin\\tool.EXE"}, {"C:\\bin\\tool.EXE", {}}, {}},
      {"an empty PATH entry joins to the bare name", "tool", {{"PATH", ";A"}}, {"tool.COM"}, {"tool.COM", {}}, {}},
      {"a colon-separated PATH is one folder and finds nothing", "sh", {{"PATH", "/usr/bin:/bin"}},
       {"/bin/sh", "/usr/bin/sh"}, {"sh", {}}, {}},
  };
  for (const auto& c : cases) {
    // A fresh World per case keeps the tested list from carrying over.
    World w;
    w.vars = c.vars;
    w.files = c.files;
    EXPECT_EQ(resolve_command(c.program, w.env()), c.want) << c.name;
    if (c.tested) {
      // Compares order as well as content, so an extra, missing or reordered file test fails the
      // case.
      EXPECT_EQ(w.tested, *c.tested) << c.name;
    }
  }
}

TEST(Winprog, pathext_defaults_trims_drops_empties_and_adds_dots) {
  struct Case {
    std::optional<std::string> value;
    Strings want;
  };
  // Unset and empty differ: unset gives the four defaults, while "" or ";;" gives no extensions.
  // In " exe ;;.Com" the first entry is trimmed and gains a dot, the empty one is dropped, and
  // .Com keeps its letter case. The bytes ff fe are not valid UTF-8, so the whole value is
  // discarded for the defaults, including its well-formed .X part.
  const Case cases[] = {
      {std::nullopt, {".COM", ".EXE", ".BAT", ".CMD"}},
      {" exe ;;.Com", {".exe", ".Com"}},
      {"", {}},
      {";;", {}},
      {".PY;ps1", {".PY", ".ps1"}},
      {std::string("\xff\xfe.X"), {".COM", ".EXE", ".BAT", ".CMD"}},  // not valid text
  };
  for (const auto& c : cases) EXPECT_EQ(pathext(c.value), c.want) << c.value.value_or("<unset>");
}

TEST(Winprog, path_dirs_split_at_semicolons_and_quotes_group) {
  struct Case {
    std::optional<std::string> value;
    Strings want;
  };
  // Unlike PATHEXT, empty entries are kept once there is a semicolon: "a;" gives "a" and "",
  // though a wholly empty value gives no folders. Quotes are removed but protect what they
  // enclose, so som"e;di"r becomes the single name some;dir. A colon never splits, which leaves
  // drive letters intact.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"A;B", {"A", "B"}},
      {"a;;b", {"a", "", "b"}},
      {"a;", {"a", ""}},
      {"c:\\foo;c:\\som\"e;di\"r;c:\\bar", {"c:\\foo", "c:\\some;dir", "c:\\bar"}},
      {"/usr/bin:/bin", {"/usr/bin:/bin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_dirs(c.value), c.want) << c.value.value_or("<unset>");
}

TEST(Winprog, extension_and_script_kind) {
  struct Case {
    std::string program;
    std::optional<std::string> ext;
    ScriptKind kind;  // of the extension, Native when there is none
  };
  // The extension is the lower-cased text after the last dot of the final path component, with
  // both slash kinds ending a folder. A lone leading dot does not count, so "dir.d\\.cmd" has none
  // and is Native, not Batch. "name." has an empty extension, which is distinct from having none.
  const Case cases[] = {
      {"Deploy.CMD", "cmd", ScriptKind::Batch},
      {"a\\b\\RUN.Bat", "bat", ScriptKind::Batch},
      {"setup.PS1", "ps1", ScriptKind::PowerShell},
      {"archive.tar.gz", "gz", ScriptKind::Native},
      {"name.", "", ScriptKind::Native},
      {".profile", std::nullopt, ScriptKind::Native},
      {"dir.d/tool", std::nullopt, ScriptKind::Native},
      {"dir.d\\.cmd", std::nullopt, ScriptKind::Native},
      {"tool", std::nullopt, ScriptKind::Native},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extension(c.program), c.ext) << c.program;
    EXPECT_EQ(script_kind(c.ext.value_or("")), c.kind) << c.program;
    // candidate_extension returns a plain string, so a missing extension and an empty one both
    // come out as "".
    EXPECT_EQ(candidate_extension(c.program), c.ext.value_or("")) << c.program;
  }
  // The comparison is on already lower-cased text.
  EXPECT_EQ(script_kind("CMD"), ScriptKind::Native);
  // A dot is added only when missing, never doubled.
  EXPECT_EQ(dot_prefixed("exe"), ".exe");
  EXPECT_EQ(dot_prefixed(".exe"), ".exe");
}

}  // namespace
}  // namespace zyl::term::winprog
