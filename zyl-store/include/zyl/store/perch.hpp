// Where the daemon's per-machine files live. Pure path computations: the
// environment is read afresh on every call and nothing touches the disk.
//
//   home/identity/{node.key, machine-id, epoch, roster.json, subnet.json,
//                  peer-addrs.json, attachment.json, trust/access.json, registry/}
//   home/owlery/<perch>/{info.json, .info.lock}
//   home/owlery/<parent>/nested/<perch>/...        (worker and psyche perches)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zyl::store::perch {

enum class PerchKind { Flat, Psyche, Worker };

// ZYL_HOME when set, UTF-8 and not empty; else default_home().
std::filesystem::path home_dir();
// LOCALAPPDATA/zyl-core; else USERPROFILE/AppData/Local/zyl-core; else the
// platform's user data folder joined with "zyl-core"; with none of them the
// fatal error "LOCALAPPDATA or USERPROFILE must be set on Windows".
std::filesystem::path default_home();

std::filesystem::path identity_dir();
std::filesystem::path trust_dir();
std::filesystem::path owlery_dir();
std::filesystem::path node_key_path();
std::filesystem::path epoch_path();
std::filesystem::path roster_path();
std::filesystem::path subnet_path();
std::filesystem::path access_path();

PerchKind perch_kind(std::string_view name);
bool is_worker_name(std::string_view name);
std::optional<std::string> parent_name(std::string_view name, PerchKind kind);

// The perch folder of name under the owlery; an explicit parent is used
// unchanged for nested kinds and ignored for flat names.
std::filesystem::path perch_dir(std::string_view name,
                                std::optional<std::string_view> parent = std::nullopt);
std::filesystem::path perch_dir_in(const std::filesystem::path& owlery, std::string_view name,
                                   std::optional<std::string_view> parent = std::nullopt);

// One normal path component: not empty, not "." or "..", no "/", "\" or NUL.
bool is_normal_component(std::string_view s);

// The perch folder of a session endpoint, or none when the endpoint text
// could name anything but one folder inside the owlery (empty, not a normal
// component, or deriving a parent that is not one). The broker keeps the
// session information of such endpoints untouched.
std::optional<std::filesystem::path> endpoint_perch_dir(std::string_view endpoint);

}  // namespace zyl::store::perch
