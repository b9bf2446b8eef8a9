// The store's JSON documents: the first byte picks the document type, the
// rest is the file's text. A document that reads writes back as text that
// reads again to the same record.
#include "fuzz.hpp"
#include "zyl/store/access.hpp"
#include "zyl/store/document.hpp"
#include "zyl/store/info.hpp"
#include "zyl/store/peeraddrs.hpp"
#include "zyl/store/roster.hpp"
#include "zyl/store/subnet.hpp"

using namespace zyl;
using namespace zyl::store;

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto doc = document::parse_as<T>(text);
  if (!doc) return;
  const std::string once = json::dump(json::write(*doc));
  auto again = document::parse_as<T>(once);
  ZYL_FUZZ_CHECK(again);
  ZYL_FUZZ_CHECK(json::dump(json::write(*again)) == once);
}

}  // namespace

ZYL_FUZZ_TARGET(input) {
  if (input.empty()) return;
  const std::string_view doc = input.substr(1);
  switch (static_cast<unsigned char>(input[0]) % 6) {
    case 0: return round_trip<RosterStore>(doc);
    case 1: return round_trip<SubnetStore>(doc);
    case 2: return round_trip<AccessStore>(doc);
    case 3: return round_trip<PeerAddrStore>(doc);
    case 4: return round_trip<InfoJson>(doc);
    default: {
      // Trimming keeps valid text valid and only ever shortens it.
      const auto t = zyl::text::trim(doc);
      ZYL_FUZZ_CHECK(t.size() <= doc.size());
      if (zyl::text::is_utf8(doc)) ZYL_FUZZ_CHECK(zyl::text::is_utf8(t));
      return;
    }
  }
}
