// Multicast DNS messages: what parses writes back (uncompressed) as a
// message that parses to the same thing, and the address reader takes any
// record without fault.
#include "fuzz.hpp"
#include "zyl/platform/mdns.hpp"

using namespace zyl::platform::mdns;

namespace {

bool same_records(const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].klass != b[i].klass ||
        a[i].cache_flush != b[i].cache_flush || a[i].ttl != b[i].ttl || a[i].rdata != b[i].rdata)
      return false;
  }
  return true;
}

}  // namespace

ZYL_FUZZ_TARGET(input) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  auto m = parse(bytes);
  if (!m) return;
  for (const auto* section : {&m->answers, &m->authority, &m->additional}) {
    for (const auto& r : *section) {
      ZYL_FUZZ_CHECK(r.name.size() <= kMaxName / 2);
      // Any id: the reader walks every TXT record whatever its name.
      EndpointId id;
      (void)addresses_for(*m, id);
    }
  }
  auto again = parse(encode(*m));
  // Uncompressed names may make the message longer than the limit.
  if (!again) return;
  ZYL_FUZZ_CHECK(again->id == m->id && again->flags == m->flags);
  ZYL_FUZZ_CHECK(again->questions.size() == m->questions.size());
  for (std::size_t i = 0; i < m->questions.size(); ++i) {
    ZYL_FUZZ_CHECK(again->questions[i].name == m->questions[i].name);
    ZYL_FUZZ_CHECK(again->questions[i].type == m->questions[i].type);
    ZYL_FUZZ_CHECK(again->questions[i].klass == m->questions[i].klass);
  }
  ZYL_FUZZ_CHECK(same_records(again->answers, m->answers));
  ZYL_FUZZ_CHECK(same_records(again->authority, m->authority));
  ZYL_FUZZ_CHECK(same_records(again->additional, m->additional));
}
