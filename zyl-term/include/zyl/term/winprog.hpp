// Windows program lookup: turns the program text of a spawn request into the
// command actually started. Scripts run through their interpreter ("cmd.exe"
// for .cmd and .bat, "powershell.exe" for .ps1); a name without an extension
// is searched along PATH with each PATHEXT extension. The lookup never fails:
// whatever it cannot resolve is passed on unchanged for the operating
// system's own search when the child starts.
//
// Pure logic: the environment and the file test are injectable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::term::winprog {

enum class ScriptKind { Native = 0, Batch = 1, PowerShell = 2 };

struct ResolvedCommand {
  std::string program;
  std::vector<std::string> prefix_args;  // placed before the request's own arguments
  bool operator==(const ResolvedCommand&) const = default;
};

struct Found {
  std::string path;
  ScriptKind kind = ScriptKind::Native;
  bool operator==(const Found&) const = default;
};

// True when the path names an existing regular file (not a folder).
using FileTest = std::function<bool(const std::string& path)>;

// What the lookup reads of the world.
struct LookupEnv {
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  FileTest is_file;
};

// This process's environment and file system.
LookupEnv system_env();

inline constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

ResolvedCommand resolve_command(std::string_view program);
ResolvedCommand resolve_command(std::string_view program, const LookupEnv& env);

std::optional<Found> search(std::string_view program, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& exts, const FileTest& is_file);

// PATH split as Windows splits a path list: ";" separates entries, double
// quotes group and are dropped. Unset gives no entries.
std::vector<std::string> path_dirs(const std::optional<std::string>& path);

// PATHEXT (the default when unset or not valid UTF-8) split at ";", entries
// trimmed, empty ones dropped, each given a leading ".".
std::vector<std::string> pathext(const std::optional<std::string>& value);

// The lower-cased extension of the program's file-name part; none when that
// part has no "." past its first character. May be empty ("name.").
std::optional<std::string> extension(std::string_view program);

// The lower-cased extension of a candidate path, empty when it has none.
std::string candidate_extension(std::string_view candidate);

std::string dot_prefixed(std::string_view ext);

// "cmd"/"bat" → Batch, "ps1" → PowerShell, else Native; exact on lower case.
ScriptKind script_kind(std::string_view lower_ext);

}  // namespace zyl::term::winprog
