// Windows program lookup: the command actually started for a spawn's program text.
#include "zyl/term/winprog.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "zyl/proto/text.hpp"

namespace zyl::term::winprog {

namespace {

// A lookup reads PATH and PATHEXT through the injected environment, splits both into lists and
// hands them to search, which tests candidate files and reports a path with its script kind. That
// kind decides whether the path is started directly or becomes the last argument of an
// interpreter. Splitting and searching keep no state between calls, so a result depends only on
// the program text and what the environment and file test return.
bool is_sep(char c) { return c == '\\' || c == '/'; }

// Joins a PATH folder and a file name with this platform's separator.
constexpr char kJoinSep = '/';

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !is_sep(out.back())) out += kJoinSep;
  out += name;
  return out;
}

using text::ascii_lower;
using text::trim;

// Position of the last separator, or npos.
std::size_t last_sep(std::string_view s) { return s.find_last_of("\\/"); }

std::string_view file_name(std::string_view program) {
  std::size_t p = last_sep(program);
  return p == std::string_view::npos ? program : program.substr(p + 1);
}

}  // namespace

LookupEnv system_env() {
  LookupEnv env;
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.is_file = [](const std::string& path) {
    // With an error code passed in, a missing or unreadable path gives false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  };
  return env;
}

// For example, C:\a;"D:\x;y" gives C:\a and D:\x;y, since the quoted ";" does not split. Empty
// entries are kept: "a;" gives "a" and "", and joining a name to "" leaves the bare name. An
// unclosed quote runs to the end of the text.
std::vector<std::string> path_dirs(const std::optional<std::string>& path) {
  std::vector<std::string> dirs;
  if (!path || path->empty()) return dirs;
  std::string cur;
  bool in_quote = false;
  for (char c : *path) {
    if (c == '"') {
      in_quote = !in_quote;
    } else if (c == ';' && !in_quote) {
      dirs.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  dirs.push_back(std::move(cur));
  return dirs;
}

std::string dot_prefixed(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') return std::string(ext);
  std::string out = ".";
  out += ext;
  return out;
}

// " .EXE ; ;ps1" gives ".EXE" and ".ps1". The default replaces only an unset or invalid value; one
// made up of separators alone yields an empty list, and then no extension is tried.
std::vector<std::string> pathext(const std::optional<std::string>& value) {
  std::string_view text = (value && text::is_utf8(*value)) ? std::string_view(*value) : kDefaultPathext;
  std::vector<std::string> exts;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find(';', pos);
    std::string_view entry =
        trim(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (!entry.empty()) exts.push_back(dot_prefixed(entry));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return exts;
}

// Only the file name counts, so "dir.d/tool" has none, "a.tar.GZ" gives "gz" and ".profile" has
// none because its dot comes first.
std::optional<std::string> extension(std::string_view program) {
  std::string_view name = file_name(program);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

std::string candidate_extension(std::string_view candidate) { return extension(candidate).value_or(""); }

ScriptKind script_kind(std::string_view lower_ext) {
  if (lower_ext == "cmd" || lower_ext == "bat") return ScriptKind::Batch;
  if (lower_ext == "ps1") return ScriptKind::PowerShell;
  return ScriptKind::Native;
}

std::optional<Found> search(std::string_view program, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& exts, const FileTest& is_file) {
  // Any extension ends the lookup here with no file test, so even "tool.1" is returned as given,
  // as Native.
  if (auto ext = extension(program)) return Found{std::string(program), script_kind(*ext)};

  std::string_view stem = file_name(program);
  std::size_t sep = last_sep(program);
  bool has_sep = sep != std::string_view::npos;

  // Tries the extensions in list order and stops at the first file that exists. The kind comes
  // from the lower-cased extension, so a hit on "tool.BAT" is Batch.
  auto try_dir = [&](std::string_view dir) -> std::optional<Found> {
    for (const auto& ext : exts) {
      std::string name(stem);
      name += ext;
      std::string candidate = join(dir, name);
      if (is_file(candidate)) {
        // Worked out before the move on the next line empties candidate.
        ScriptKind kind = script_kind(candidate_extension(candidate));
        return Found{std::move(candidate), kind};
      }
    }
    return std::nullopt;
  };

  // A program with a folder part is looked for only there; PATH is not consulted.
  if (has_sep) {
    // The folder part keeps its separator, so "\tool" stays at the root.
    if (auto f = try_dir(program.substr(0, sep + 1))) return f;
    std::string whole(program);
    if (is_file(whole)) return Found{std::move(whole), ScriptKind::Native};
    return std::nullopt;
  }
  for (const auto& dir : dirs)
    if (auto f = try_dir(dir)) return f;
  // A second pass, so that "tool.EXE" in a later folder wins over a bare "tool" in an earlier one.
  for (const auto& dir : dirs) {
    std::string candidate = join(dir, stem);
    if (is_file(candidate)) return Found{std::move(candidate), ScriptKind::Native};
  }
  return std::nullopt;
}

ResolvedCommand resolve_command(std::string_view program, const LookupEnv& env) {
  std::vector<std::string> dirs = path_dirs(env.getenv("PATH"));
  std::vector<std::string> exts = pathext(env.getenv("PATHEXT"));
  auto found = search(program, dirs, exts, env.is_file);
  if (!found) return ResolvedCommand{std::string(program), {}};
  switch (found->kind) {
    // With "build" found as C:\t/build.cmd, the command is cmd.exe /d /c C:\t/build.cmd, followed
    // by the request's own arguments.
    case ScriptKind::Batch: return ResolvedCommand{"cmd.exe", {"/d", "/c", std::move(found->path)}};
    case ScriptKind::PowerShell:
      return ResolvedCommand{"powershell.exe", {"-NoProfile", "-File", std::move(found->path)}};
    case ScriptKind::Native: break;
  }
  return ResolvedCommand{std::move(found->path), {}};
}

ResolvedCommand resolve_command(std::string_view program) { return resolve_command(program, system_env()); }

}  // namespace zyl::term::winprog
