// Endpoint addresses: the JSON form of a node's address and the socket
// address text inside it. What reads writes back as the same address, and
// a socket address never reads from text holding a NUL.
#include "fuzz.hpp"
#include "zyl/platform/quic.hpp"
#include "zyl/proto/json.hpp"

using namespace zyl;
using namespace zyl::platform::quic;

ZYL_FUZZ_TARGET(input) {
  if (auto a = SocketAddress::parse(input)) {
    ZYL_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
    auto back = SocketAddress::parse(a->to_string());
    ZYL_FUZZ_CHECK(back && *back == *a);
  }
  auto v = json::parse(input);
  if (!v) return;
  auto addr = addr_from_json(*v);
  if (!addr) return;
  auto again = addr_from_json(addr_to_json(*addr));
  ZYL_FUZZ_CHECK(again && *again == *addr);
}
