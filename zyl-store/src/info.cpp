// The session information file of a perch, updated under its lock file.
#include "zyl/store/info.hpp"

#include "zyl/platform/filelock.hpp"
#include "zyl/store/atomic.hpp"
#include "zyl/store/document.hpp"
#include "zyl/store/text.hpp"

namespace zyl::json {

// The number form is tried first. Text accepted by the second test is kept as text, not converted
// to a number.
ReadResult<store::PidValue> Codec<store::PidValue>::read(const Value& v) {
  if (auto n = Codec<std::uint32_t>::read(v)) return store::PidValue{*n};
  if (v.is_string()) return store::PidValue{v.get<std::string>()};
  return std::unexpected(std::string("data did not match any variant of untagged enum PidValue"));
}

Value Codec<store::PidValue>::write(const store::PidValue& p) {
  // The alternative held decides the JSON type, so a value read as a string goes back out as a
  // string.
  if (const auto* n = std::get_if<std::uint32_t>(&p.value)) return Value(*n);
  return Value(std::get<std::string>(p.value));
}

}  // namespace zyl::json

namespace zyl::store::info {
namespace fs = std::filesystem;

std::optional<InfoJson> read_info(const fs::path& perch_folder) {
  const fs::path file = perch_folder / "info.json";
  // A reader can meet a sharing conflict on some systems; a few immediate
  // attempts ride it out.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto content = text::read_utf8(file);
    // A missing file takes this path too: it is tried five times without a pause before the caller
    // gets none.
    if (!content) continue;
    auto doc = document::parse_as<InfoJson>(*content);
    if (doc) return std::move(*doc);
  }
  return std::nullopt;
}

// Does not take .info.lock. A caller that changes what it read earlier should go through
// update_info, or a change made in between is overwritten.
IoStatus write_info(const fs::path& perch_folder, const InfoJson& info) {
  return atomic::write_atomic(perch_folder / "info.json", json::dump(json::write_record(info)));
}

IoStatus update_info(const fs::path& perch_folder, const Change& change) {
  // Held until the return, so the read, the change and the write form one step among callers of
  // this function. The lock has a file of its own because each write replaces info.json, and a
  // lock on that would stay with the replaced file.
  auto lock = platform::FileLock::exclusive(perch_folder / ".info.lock");
  if (!lock) return std::unexpected(lock.error());
  auto info = read_info(perch_folder);
  // No record is made up here: without a readable one, change is not called and nothing is
  // written.
  if (!info) return io_error(ErrorKind::NotFound, "info.json absent or unreadable");
  change(*info);
  return write_info(perch_folder, *info);
}

IoStatus set_driven_by(const fs::path& perch_folder, std::optional<std::string> who) {
  return update_info(perch_folder, [&](InfoJson& i) { i.driven_by = std::move(who); });
}

IoStatus set_viewer_count(const fs::path& perch_folder, std::uint32_t count) {
  return update_info(perch_folder, [&](InfoJson& i) {
    // Zero is stored as no value: 3 sets the field to 3, 0 clears it.
    i.viewer_count = count == 0 ? std::nullopt : std::optional<std::uint32_t>(count);
  });
}

IoStatus set_input_backpressure(const fs::path& perch_folder, bool on) {
  return update_info(perch_folder, [&](InfoJson& i) {
    // Off is stored as no value, not as false, so readers must treat an absent field as off.
    i.input_backpressure = on ? std::optional<bool>(true) : std::nullopt;
  });
}

}  // namespace zyl::store::info
