// The machine id: the hashed system id, or a fallback file created once in the identity folder.
#include "zyl/daemon/machineid.hpp"

#include "zyl/daemon/release.hpp"
#include "zyl/platform/filelock.hpp"
#include "zyl/platform/machineguid.hpp"
#include "zyl/proto/identity.hpp"
#include "zyl/store/atomic.hpp"
#include "zyl/store/document.hpp"
#include "zyl/store/perch.hpp"
#include "zyl/store/text.hpp"

namespace zyl::daemon::machineid {
namespace {

// What the fallback file holds. Only a file that is absent, or was read
// whole and holds no value (blank, not UTF-8, no regular file), may be
// replaced: a read that failed (no descriptor left, no permission, an I/O
// error) says nothing of the id that the file keeps.
struct Found {
  std::optional<std::string> raw;
  bool replaceable = false;
};

Found read_raw(const std::filesystem::path& file) {
  store::document::ReadText read = store::document::read_text(file);
  switch (read.state) {
    case store::DocState::Usable: {
      std::string_view t = store::text::trim(read.text);
      if (t.empty()) return {std::nullopt, true};
      return {std::string(t), false};
    }
    case store::DocState::Absent:
    case store::DocState::Unusable:
      return {std::nullopt, true};
    case store::DocState::Unreadable:
      break;
  }
  return {};
}

}  // namespace

std::string derive(std::string_view raw) {
  std::string joined = "zyl-machine-id:";
  joined += store::text::trim(raw);
  return release::sha256_hex(joined);
}

std::string derive_owned(std::string raw) {
  return derive(raw);
}

std::optional<std::string> registry_machine_guid() {
  auto v = platform::machine_guid();
  if (!v) return std::nullopt;
  std::string_view t = store::text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> load_or_create_at(const std::filesystem::path& file) {
  if (Found found = read_raw(file); !found.replaceable) return found.raw;
  std::filesystem::path folder = file.parent_path();
  (void)store::document::create_folders(folder);
  // Serialise creators and look again, so that concurrent first calls agree;
  // without the lock two creators could each write their own value.
  auto lock = platform::FileLock::exclusive_folder(folder);
  if (!lock) return std::nullopt;
  if (Found found = read_raw(file); !found.replaceable) return found.raw;
  // An Ed25519 public key serves as 32 random bytes.
  std::string fresh =
      proto::identity::public_key_hex(proto::identity::generate_key().verifying_key());
  if (!store::atomic::write_atomic(file, fresh, store::atomic::kDurable)) return std::nullopt;
  return fresh;
}

std::optional<std::string> load_or_create() {
  return load_or_create_at(store::perch::identity_dir() / "machine-id");
}

std::optional<std::string> machine_id_from(std::optional<std::string> system_value) {
  std::optional<std::string> raw = std::move(system_value);
  if (raw && store::text::trim(*raw).empty()) raw.reset();
  if (!raw) raw = load_or_create();
  if (!raw) return std::nullopt;
  return derive(*raw);
}

std::optional<std::string> machine_id() {
  return machine_id_from(registry_machine_guid());
}

}  // namespace zyl::daemon::machineid
