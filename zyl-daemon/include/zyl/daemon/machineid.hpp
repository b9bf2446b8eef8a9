// The machine id: names the physical machine rather than its node key, so
// the rekey repair can recognise a machine that comes back with a new key.
// It is SHA-256("zyl-machine-id:" + raw) as hex, the raw value being the
// system's machine id file, else a random value kept in identity/machine-id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zyl::daemon::machineid {

// derive() of the system's value, else of the fallback file's; none when
// neither gives one.
std::optional<std::string> machine_id();
// The same with the system's value given (none: use the fallback file).
std::optional<std::string> machine_id_from(std::optional<std::string> system_value);

// The trimmed system machine id, or none.
std::optional<std::string> registry_machine_guid();

// The raw value in identity/machine-id, created when missing, blank or not
// UTF-8 (creators in several threads or processes end with one value); none
// when it had to be created and could not be written, and none when it could
// not be read (it is then left as it is, since it may hold the machine's id).
std::optional<std::string> load_or_create();
std::optional<std::string> load_or_create_at(const std::filesystem::path& file);

std::string derive(std::string_view raw);
std::string derive_owned(std::string raw);

}  // namespace zyl::daemon::machineid
