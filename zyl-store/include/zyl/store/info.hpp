// The session information file of a perch: info.json, compact JSON, kept
// current by locked read-change-write updates. The lock is an exclusive
// flock on ".info.lock" beside it, which excludes other threads and other
// processes alike. Nothing here creates info.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "zyl/proto/error.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::store {

// The value of "pid": a number (0 to 2^32-1) or a string, written back as it came.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;
  bool operator==(const PidValue&) const = default;
};

struct PsycheHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;
  bool operator==(const PsycheHostError&) const = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;
  bool operator==(const InfoJson&) const = default;
};

namespace info {

// info.json in the perch folder, or none when it is missing or cannot be
// read or parsed in 5 attempts.
std::optional<InfoJson> read_info(const std::filesystem::path& perch_folder);
// Replaces info.json (compact JSON); does not create the perch folder.
IoStatus write_info(const std::filesystem::path& perch_folder, const InfoJson& info);

using Change = std::function<void(InfoJson&)>;
// Under the exclusive lock: read, change, write. NotFound "info.json absent
// or unreadable" when there is no readable document to change.
IoStatus update_info(const std::filesystem::path& perch_folder, const Change& change);

// none removes driven_by; 0 removes viewer_count; false removes input_backpressure.
IoStatus set_driven_by(const std::filesystem::path& perch_folder, std::optional<std::string> who);
IoStatus set_viewer_count(const std::filesystem::path& perch_folder, std::uint32_t count);
IoStatus set_input_backpressure(const std::filesystem::path& perch_folder, bool on);

}  // namespace info
}  // namespace zyl::store

namespace zyl::json {

template <>
struct Codec<store::PidValue> {
  static ReadResult<store::PidValue> read(const Value& v);
  static Value write(const store::PidValue& p);
};

template <>
struct Record<store::PsycheHostError> {
  static constexpr std::string_view name = "PsycheHostError";
  static constexpr auto fields =
      std::make_tuple(required("reason", &store::PsycheHostError::reason),
                      required("ts", &store::PsycheHostError::ts),
                      required("attempts", &store::PsycheHostError::attempts));
};

template <>
struct Record<store::InfoJson> {
  using I = store::InfoJson;
  static constexpr std::string_view name = "InfoJson";
  static constexpr Absent absent = Absent::Omit;
  static constexpr auto fields = std::make_tuple(
      required("id", &I::id), required("started", &I::started), required("pid", &I::pid),
      required("session_id", &I::session_id), required("state", &I::state),
      optional("parent_pid", &I::parent_pid), optional("cwd", &I::cwd),
      optional("status", &I::status), optional("last_active_ms", &I::last_active_ms),
      optional("driven_by", &I::driven_by), optional("viewer_count", &I::viewer_count),
      optional("rest_state", &I::rest_state), optional("dormant_since_ms", &I::dormant_since_ms),
      optional("auto_suspend_after_ms", &I::auto_suspend_after_ms),
      optional("resources", &I::resources), optional("home_subnet", &I::home_subnet),
      optional("adapter", &I::adapter), optional("psyche_host_error", &I::psyche_host_error),
      optional("controllable", &I::controllable),
      optional("input_backpressure", &I::input_backpressure));
};

}  // namespace zyl::json
