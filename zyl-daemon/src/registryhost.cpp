#include "zyl/daemon/registryhost.hpp"

namespace zyl::daemon::registryhost {

std::vector<RekeyRecord> repair_rekeyed_machine(store::RosterStore&, std::string_view,
                                                std::string_view, const JoinerIntro&,
                                                const std::filesystem::path&) {
  return {};
}

std::vector<std::string> find_rekeyed_members(const net::registry::SubnetRegistry&,
                                              const JoinerIntro&, std::string_view) {
  return {};
}

std::filesystem::path registry_path(const std::filesystem::path& registry_dir,
                                    std::string_view subnet) {
  return registry_dir / (std::string(subnet) + ".json");
}

std::filesystem::path evict_meta_path(const std::filesystem::path& registry_dir) {
  return registry_dir / "repair-evict.meta";
}

std::chrono::milliseconds rename_backoff(std::uint32_t failed_attempt) {
  return std::chrono::milliseconds(20u << failed_attempt);
}

std::filesystem::path json_temp_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

IoStatus write_json_atomic(const std::filesystem::path&, std::string_view,
                           const store::atomic::Sleeper&) {
  return io_error(ErrorKind::Unsupported, "not yet");
}

}  // namespace zyl::daemon::registryhost
