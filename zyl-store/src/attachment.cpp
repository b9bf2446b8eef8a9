// Readers of per-machine state the system never writes: detached subnets, the epoch, the machine
// name.
#include "zyl/store/attachment.hpp"

#include <charconv>
#include <vector>

#include "zyl/store/document.hpp"
#include "zyl/store/perch.hpp"
#include "zyl/store/text.hpp"

namespace zyl::store {
namespace {

// The file's form: an array, read into a set afterwards.
struct AttachmentDoc {
  // May hold the same name twice; the copy into the set in load_from folds repeats into one.
  std::vector<std::string> detached;
};

}  // namespace
}  // namespace zyl::store

namespace zyl::json {
template <>
struct Record<store::AttachmentDoc> {
  static constexpr std::string_view name = "AttachmentStore";
  static constexpr auto fields =
      std::make_tuple(defaulted("detached", &store::AttachmentDoc::detached));
};
}  // namespace zyl::json

namespace zyl::store {

bool AttachmentStore::is_detached(std::string_view subnet) const {
  return detached.find(std::string(subnet)) != detached.end();
}

namespace attachment {

std::filesystem::path path() {
  return perch::identity_dir() / "attachment.json";
}

// Passes on the document and drops the load state, so a caller cannot learn from the result why
// the set is empty.
AttachmentStore load_from(const std::filesystem::path& p) {
  auto doc = document::load<AttachmentDoc>(p).doc;
  AttachmentStore out;
  out.detached.insert(doc.detached.begin(), doc.detached.end());
  return out;
}

AttachmentStore load() {
  return load_from(path());
}

void retain_subnets(const AttachmentStore& attachment, SubnetStore& subnets) {
  std::erase_if(subnets.subnets,
                [&](const SubnetRecord& r) { return attachment.is_detached(r.name); });
}

// keep answers true for the records that stay, the opposite of what erase_if asks, hence the
// negation.
void retain_subnets(SubnetStore& subnets, const std::function<bool(const SubnetRecord&)>& keep) {
  std::erase_if(subnets.subnets, [&](const SubnetRecord& r) { return !keep(r); });
}

}  // namespace attachment

// Failures yield epoch 0 with the path still attached, so the result alone does not tell a missing
// or damaged file from a stored 0.
EpochRecord load_epoch_from(const std::filesystem::path& p) {
  auto content = text::read_utf8(p);
  if (!content) return EpochRecord(p, 0);
  std::string_view digits = text::trim(*content);
  std::uint64_t value = 0;
  // Admits bare digits after trimming: "42" with a line break gives 42, while "+42", "-1" and "4
  // 2" give 0. Empty text needs its own test because the search finds no offending character in
  // it.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return EpochRecord(p, 0);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Catches overflow: 18446744073709551616, one above the 64-bit maximum, becomes 0 and is not
  // clamped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return EpochRecord(p, 0);
  return EpochRecord(p, value);
}

EpochRecord load_epoch() {
  return load_epoch_from(perch::epoch_path());
}

std::optional<std::string> machine_name() {
  auto v = text::env_utf8("COMPUTERNAME");
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  // Copied because t is only a view into v, which ends with this call.
  return std::string(t);
}

}  // namespace zyl::store
