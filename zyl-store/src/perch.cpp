// Where the daemon's per-machine files live: the home and the paths under it, computed afresh each
// call.
#include "zyl/store/perch.hpp"

#include "zyl/platform/homedir.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/store/text.hpp"

namespace zyl::store::perch {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPsyche = "-psyche";

// A variable set to the empty string counts as unset, so the caller moves on to its next choice.
std::optional<std::string> nonempty_env(const char* name) {
  auto v = text::env_utf8(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The position of the last "-w" when the worker rule holds.
std::optional<std::size_t> worker_split(std::string_view name) {
  // The last "-w" counts: "a-w1-w2" splits before "-w2" and leaves "a-w1". A match at 0 is refused
  // because "-w3" would leave an empty parent name.
  auto at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + 2);
  if (rest.empty()) return std::nullopt;
  // Digits must run to the end of the name, so "a-w12" is a worker while "a-w1b" and "a-web" are
  // not.
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  return at;
}

}  // namespace

fs::path default_home() {
  if (auto local = nonempty_env("LOCALAPPDATA")) return fs::path(*local) / "zyl-core";
  if (auto profile = text::env_utf8("USERPROFILE"))
    return fs::path(*profile) / "AppData" / "Local" / "zyl-core";
  if (auto data = platform::user_data_dir()) return *data / "zyl-core";
  fatal("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

fs::path home_dir() {
  // Used as it stands, with no "zyl-core" added, unlike the folders default_home builds.
  if (auto home = nonempty_env("ZYL_HOME")) return fs::path(*home);
  return default_home();
}

fs::path identity_dir() {
  return home_dir() / "identity";
}
fs::path trust_dir() {
  return identity_dir() / "trust";
}
fs::path owlery_dir() {
  return home_dir() / "owlery";
}
fs::path node_key_path() {
  return identity_dir() / "node.key";
}
fs::path epoch_path() {
  return identity_dir() / "epoch";
}
fs::path roster_path() {
  return identity_dir() / "roster.json";
}
fs::path subnet_path() {
  return identity_dir() / "subnet.json";
}
fs::path access_path() {
  return trust_dir() / "access.json";
}

bool is_worker_name(std::string_view name) {
  return worker_split(name).has_value();
}

PerchKind perch_kind(std::string_view name) {
  // Only the ending decides, so the outermost suffix wins: "fox-psyche-w1" is a Worker,
  // "fox-w1-psyche" a Psyche.
  if (is_worker_name(name)) return PerchKind::Worker;
  // Strictly longer, so that a bare "-psyche" is Flat and does not get an empty parent.
  if (name.size() > kPsyche.size() && name.ends_with(kPsyche)) return PerchKind::Psyche;
  return PerchKind::Flat;
}

// Removes one suffix only. The kind should come from perch_kind for the same name; one that does
// not fit the name's ending gives none.
std::optional<std::string> parent_name(std::string_view name, PerchKind kind) {
  switch (kind) {
    case PerchKind::Psyche:
      if (name.ends_with(kPsyche)) return std::string(name.substr(0, name.size() - kPsyche.size()));
      return std::nullopt;
    case PerchKind::Worker:
      if (auto at = worker_split(name)) return std::string(name.substr(0, *at));
      return std::nullopt;
    case PerchKind::Flat:
      return std::nullopt;
  }
  return std::nullopt;
}

// "fox" maps to owlery/fox and "fox-w2" to owlery/fox/nested/fox-w2. Nesting goes one level deep:
// "fox-w1-w2" lands in owlery/fox-w1/nested, not below fox. A given parent replaces the derived
// one, but is ignored for a Flat name. Neither name is checked here.
fs::path perch_dir_in(const fs::path& owlery, std::string_view name,
                      std::optional<std::string_view> parent) {
  PerchKind kind = perch_kind(name);
  if (kind == PerchKind::Flat) return owlery / name;
  std::optional<std::string> p =
      parent ? std::optional<std::string>(std::string(*parent)) : parent_name(name, kind);
  if (!p) return owlery / name;
  return owlery / *p / "nested" / name;
}

fs::path perch_dir(std::string_view name, std::optional<std::string_view> parent) {
  return perch_dir_in(owlery_dir(), name, parent);
}

bool is_normal_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would stop before it.
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<fs::path> endpoint_perch_dir(std::string_view endpoint) {
  if (!is_normal_component(endpoint)) return std::nullopt;
  PerchKind kind = perch_kind(endpoint);
  // The parent becomes a folder of its own, so it needs the same test. "..-w1" passes as a name,
  // but its parent is "..", which would lead out of the owlery.
  if (auto parent = parent_name(endpoint, kind); parent && !is_normal_component(*parent))
    return std::nullopt;
  return perch_dir(endpoint);
}

}  // namespace zyl::store::perch
