// Local-network lookup: the message codec against hostile input, and real
// lookups on the loopback interface's multicast group.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "quic/fixture.hpp"
#include "zyl/platform/mdns.hpp"

namespace zyl::platform::mdns {
namespace {

using namespace std::chrono_literals;
using quic::testing::Net;

// Hand-built or encoded byte strings go through parse, and the tests read the resulting messages
// with asks_for and addresses_for; the later tests run the same data over real sockets. The header
// and cat helpers write raw wire bytes, so malformed messages can be made that an encoder would
// not produce. Socket tests open a Lookup on the Net executor, advertise an id, then resolve it
// from a second Lookup or query it with GroupSender. Advertising comes before asking, because the
// answers are built from what was advertised. The last test hands the lookup to real endpoints and
// dials by id.
EndpointId some_id() { return quic::SecretKey::generate().public_key(); }

// Builds the 12-byte DNS header with id 0: flags, then the four counts, all big-endian. Only the
// low byte of a count is written, so counts must stay at or below 255. For example header(0x8400,
// 0, 3) gives 00 00 84 00 00 00 00 03 00 00 00 00.
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0, static_cast<std::uint8_t>(qd),
          0, static_cast<std::uint8_t>(an), 0, static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}

// Takes its first argument by value, so the header passed in is extended as a copy and the
// caller's own bytes stay as they were.
Bytes cat(Bytes a, std::initializer_list<std::uint8_t> more) {
  a.insert(a.end(), more);
  return a;
}

TEST(Mdns, hostile_messages_are_refused_whole) {
  // Five labels of 63 bytes, each with its length byte, make 5 * 64 = 320 bytes of name, over the
  // 255 limit although each label alone is of legal length.
  Bytes long_name = header(0, 1, 0);
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  // The closing bytes are the empty root label, type 16 and class 1, so nothing but the name's
  // length is wrong with this question.
  long_name.insert(long_name.end(), {0, 0, 16, 0, 1});
  Bytes huge = header(0, 0, 0);
  // One byte over the limit is enough. The header announces no questions or records, so the size
  // check has to come before the check for bytes left over, or the error text would differ.
  huge.resize(kMaxMessage + 1);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string_view error;  // a part of the error text
  };
  // Pointer offsets count from the start of the message, so the first question's name begins at
  // offset 12. 0xC0, 12 placed there points at itself, and 0xC0, 14 points just past its own two
  // bytes. In the third pointer case the target 12 does lie earlier, but it is the start of the
  // name being read, so following it would go round for ever. A record needs at least 11 bytes
  // with a root name, which is why a count of 3 cannot fit in the 11 bytes given.
  const std::vector<Case> cases = {
      {"shorter than a header", {0, 0, 0, 0, 0}, "shorter than its header"},
      {"question count beyond the message", header(0, 0xFF, 0), "counts do not fit"},
      {"record count beyond the message", cat(header(0x8400, 0, 3), {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 0}),
       "counts do not fit"},
      {"pointer to itself", cat(header(0, 1, 0), {0xC0, 12, 0, 16, 0, 1}), "does not point backwards"},
      {"pointer forwards", cat(header(0, 1, 0), {0xC0, 14, 1, 'a', 0, 0, 16, 0, 1}), "does not point backwards"},
      {"pointer into its own name", cat(header(0, 1, 0), {1, 'a', 0xC0, 12, 0, 16, 0, 1}), "does not point backwards"},
      {"two pointers in a loop",
       cat(header(0, 2, 0), {1, 'a', 0, 0, 16, 0, 1, /*19:*/ 0xC0, 21, /*21:*/ 0xC0, 19, 0, 16, 0, 1}),
       "does not point backwards"},
      {"pointer cut in half", cat(header(0, 1, 0), {1, 'a', 1, 'b', 0xC0}), "pointer runs past"},
      {"name longer than 255 bytes", long_name, "longer than 255"},
      {"extended label type", cat(header(0, 1, 0), {0x41, 'a', 0, 0, 16, 0, 1}), "label type"},
      {"label past the end", cat(header(0, 1, 0), {9, 'a', 'b', 0, 0, 0}), "runs past"},
      {"record data past the end", cat(header(0x8400, 0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 50, 1, 'x'}),
       "runs past"},
      {"bytes after the last record", cat(header(0, 1, 0), {0, 0, 16, 0, 1, 7}), "after the last record"},
      {"opcode other than query", header(0x2800, 0, 0), "opcode"},
      {"non-zero rcode", header(0x8403, 0, 0), "rcode"},
      {"longer than 9000 bytes", huge, "longer than 9000"},
  };
  // The error text is checked as well as the refusal, so a message turned down for some other
  // reason does not pass. The assertion comes first because error() may be read only when there is
  // no value.
  for (const auto& c : cases) {
    auto m = parse(c.bytes);
    ASSERT_FALSE(m.has_value()) << c.what;
    EXPECT_NE(m.error().find(c.error), std::string::npos) << c.what << ": " << m.error();
  }
}

TEST(Mdns, compressed_names_read_and_queries_answers_round_trip) {
  // The answer's name points back at the question's; its rdata is one string.
  const Bytes msg = cat(header(0x8400, 1, 1), {3, 'f', 'o', 'o', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 16, 0x80, 1,
                                              0xC0, 12, 0, 16, 0x80, 1, 0, 0, 0, 120, 0, 2, 1, 'x'});
  auto m = parse(msg);
  ASSERT_TRUE(m) << m.error();
  // The size is asserted before indexing. The answer's name is the pointer 0xC0, 12, which leads
  // back to the question's name at offset 12. The class bytes 0x80, 1 carry a top bit that means
  // cache flush in a record and unicast response in a question.
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, (Name{"foo", "local"}));
  EXPECT_TRUE(m->answers[0].cache_flush);
  EXPECT_TRUE(m->questions[0].unicast_response);

  const auto id = some_id();
  auto q = parse(query_for(id));
  ASSERT_TRUE(q);
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_FALSE(q->is_response());
  EXPECT_TRUE(asks_for(q->questions[0], id));
  EXPECT_FALSE(asks_for(q->questions[0], some_id()));
  // A DNS label may hold at most 63 bytes, so an id written as 52 characters fits in a single
  // label.
  EXPECT_EQ(q->questions[0].name[0].size(), 52u);
  // Names compare without regard to case.
  auto upper = q->questions[0];
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (auto& ch : upper.name[0]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(asks_for(upper, id));

  const std::vector<SocketAddress> addrs = {*SocketAddress::parse("127.0.0.1:4433"), *SocketAddress::parse("[::1]:4434")};
  auto a = parse(answer_for(id, addrs));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_response());
  // Comparing whole vectors also checks that the IPv4 and IPv6 addresses come back in the order
  // they were given.
  EXPECT_EQ(addresses_for(*a, id), addrs);
  EXPECT_TRUE(addresses_for(*a, some_id()).empty());
}

TEST(Mdns, address_strings_are_taken_only_when_well_formed) {
  const auto id = some_id();
  // Packs the strings into one TXT record, sends it through encode and parse, and returns the
  // addresses read from it. The parse result is dereferenced unchecked, so odd TXT contents must
  // not make the message itself fail: they are judged later, in addresses_for.
  auto txt = [&](std::vector<std::string> strings, bool overrun = false) {
    Message m;
    m.flags = 0x8400;
    Record r{instance_name(id), kTypeTxt, kClassIn, true, kTtlSecs, {}};
    for (const auto& s : strings) {
      r.rdata.push_back(static_cast<std::uint8_t>(s.size()));
      r.rdata.insert(r.rdata.end(), s.begin(), s.end());
    }
    // A final length byte of 9 with nothing behind it claims bytes beyond the record. The matching
    // case expects no addresses at all, so the good string in front of it is discarded too.
    if (overrun) r.rdata.push_back(9);
    m.answers.push_back(r);
    return addresses_for(*parse(encode(m)), id);
  };
  const auto a = *SocketAddress::parse("127.0.0.1:1000");
  const auto b = *SocketAddress::parse("127.0.0.1:2000");
  struct Case {
    const char* what;
    std::vector<std::string> strings;
    bool overrun;
    std::vector<SocketAddress> want;
  };
  // The expected lists show that a bad entry is skipped on its own while its neighbours survive:
  // port 0 under addr0 still leaves the address under addr1. A broken string length is different
  // and costs the whole record.
  const std::vector<Case> cases = {
      {"two addresses", {"addr0=127.0.0.1:1000", "addr1=127.0.0.1:2000"}, false, {a, b}},
      {"unknown keys ignored", {"txtvers=1", "addr0=127.0.0.1:1000"}, false, {a}},
      {"a repeated key keeps the first", {"addr0=127.0.0.1:1000", "addr0=127.0.0.1:2000"}, false, {a}},
      {"port 0 skipped", {"addr0=127.0.0.1:0", "addr1=127.0.0.1:2000"}, false, {b}},
      {"a name is no address", {"addr0=localhost:1000"}, false, {}},
      {"index beyond the limit", {"addr16=127.0.0.1:1000"}, false, {}},
      {"leading zero in the index", {"addr01=127.0.0.1:1000"}, false, {}},
      {"no key", {"=127.0.0.1:1000", "addr"}, false, {}},
      {"a string past the record spoils it", {"addr0=127.0.0.1:1000"}, true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(txt(c.strings, c.overrun), c.want) << c.what;
}

// A plain socket on 127.0.0.1 that sends to the multicast group from a port
// of its own, as a one-shot querier or a hostile sender would.
class GroupSender {
 public:
  // On 5353 it joins the group on loopback and hears multicast answers too.
  explicit GroupSender(bool on_5353 = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Asks the kernel to attach the IP TTL of each datagram as control data, which receive() picks
    // out.
    setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    if (on_5353) {
      // Both reuse options must be set before bind, or the bind to a port that a Lookup already
      // holds would fail.
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      me.sin_port = htons(kPort);
      // Bound to the group address itself, the socket takes in datagrams sent to the group and not
      // those sent to this host's own address.
      me.sin_addr.s_addr = htonl(0xE00000FB);
    } else {
      // The port stays 0 from the zeroed struct, so the kernel picks a free one. That makes the
      // sender a one-shot querier, which is answered on its own port.
      me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me);
    if (on_5353) {
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(0xE00000FB);
      m.imr_address.s_addr = htonl(INADDR_LOOPBACK);
      // With an interface index of 0 the kernel chooses the interface by imr_address, here
      // loopback.
      m.imr_ifindex = 0;
      setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      const int zero = 0;
      // By default Linux also delivers datagrams from groups that other sockets on the host
      // joined. Turning this off limits the socket to its own membership.
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    }
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    // Outgoing multicast would otherwise follow the routing table and could leave through a real
    // network interface.
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    // Bounds every receive, so a missing answer shows up as an empty result and not as a test that
    // hangs.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~GroupSender() { ::close(fd_); }
  void send(std::span<const std::uint8_t> b) {
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(kPort);
    g.sin_addr.s_addr = htonl(0xE00000FB);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&g), sizeof g);
  }
  // The next datagram sent to this socket; empty after the receive timeout
  // (10 s unless set). `ttl` gets its IP TTL.
  Bytes receive(int* ttl = nullptr) {
    // The buffer has the size of the largest message; it is cut down to the received length
    // afterwards.
    Bytes b(kMaxMessage);
    iovec iov{b.data(), b.size()};
    // The control buffer is read through cmsghdr pointers, so it needs that type's alignment.
    alignas(cmsghdr) char ctl[64];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    const ssize_t n = ::recvmsg(fd_, &mh, 0);
    // An error, a timeout among them, gives -1 and becomes an empty result. A datagram of zero
    // length looks the same to the caller.
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    // The control headers are walked only after a successful receive. The TTL is copied out with
    // memcpy since its bytes are not an int object that can be read directly.
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); n >= 0 && c; c = CMSG_NXTHDR(&mh, c))
      if (ttl && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(ttl, CMSG_DATA(c), sizeof(int));
    return b;
  }
  void timeout(std::chrono::milliseconds t) {
    // The microsecond part must stay below one million, hence the split: 1500 ms becomes 1 s and
    // 500000 us. A total of 0 would switch the timeout off and let receive() block without end.
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

 private:
  int fd_ = -1;
};

TEST(Mdns, two_lookups_of_one_process_share_the_port_and_find_each_other) {
  Net net;
  auto a = Lookup::open(net.executor(), {});
  auto b = Lookup::open(net.executor(), {});
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  const auto id_a = some_id();
  const auto id_b = some_id();
  const std::vector<SocketAddress> bound_a = {*SocketAddress::parse("127.0.0.1:1111"), *SocketAddress::parse("[::1]:1112")};
  a->advertise(id_a, bound_a);
  b->advertise(id_b, {*SocketAddress::parse("127.0.0.1:2222")});
  // The closure is a temporary that lives until the end of this statement, and the coroutine reads
  // its captures. That works because run() returns only once it has the coroutine's result.
  auto found = net.run([&]() -> Task<std::pair<std::vector<SocketAddress>, std::vector<SocketAddress>>> {
    // Each lookup asks for the id the other one advertised, so both answers have to cross from one
    // socket to the other.
    auto x = co_await b->resolve(id_a);
    auto y = co_await a->resolve(id_b);
    co_return std::pair{x, y};
  }());
  EXPECT_EQ(found.first, bound_a);
  EXPECT_EQ(found.second, std::vector<SocketAddress>{*SocketAddress::parse("127.0.0.1:2222")});
}

TEST(Mdns, an_unknown_id_resolves_to_nothing_once_the_timeout_passes) {
  Net net;
  auto a = Lookup::open(net.executor(), {});
  ASSERT_TRUE(a);
  // Something is advertised under a different id, so the empty result also shows that a lookup
  // does not hand out addresses of an id nobody asked for.
  a->advertise(some_id(), {*SocketAddress::parse("127.0.0.1:1111")});
  auto found = net.run(a->resolve(some_id()));
  EXPECT_TRUE(found.empty());
}

TEST(Mdns, hostile_datagrams_are_dropped_and_a_one_shot_querier_is_answered_directly) {
  Net net;
  auto a = Lookup::open(net.executor(), {});
  ASSERT_TRUE(a);
  const auto id = some_id();
  const std::vector<SocketAddress> bound = {*SocketAddress::parse("127.0.0.1:3333")};
  a->advertise(id, bound);
  GroupSender s;
  const Bytes loop = cat(header(0, 1, 0), {0xC0, 12, 0, 16, 0, 1});
  const Bytes counts = header(0, 0xFF, 0xFF);
  // The bad datagrams go out ahead of the good query, so the answer shows that the receive loop
  // survived them.
  s.send(loop);
  s.send(counts);
  // Asked from a port other than 5353, the answer comes back to that port
  // with the query's id and question; the datagrams before it were dropped.
  Message q = *parse(query_for(id));
  // A distinctive id makes it visible that the answer repeats the query's id.
  q.id = 0x1234;
  s.send(encode(q));
  Bytes got;
  // Datagrams that do not parse or are not responses are passed over. The ttl starts at -1 each
  // round, so a value left from an earlier datagram cannot satisfy the check.
  for (;;) {
    int ttl = -1;
    got = s.receive(&ttl);
    ASSERT_FALSE(got.empty()) << "no answer";
    auto m = parse(got);
    if (m && m->is_response()) {
      EXPECT_EQ(m->id, 0x1234);
      ASSERT_EQ(m->questions.size(), 1u);
      EXPECT_EQ(addresses_for(*m, id), bound);
      // A one-shot querier is no cache: no flush, a short TTL, IP TTL 255.
      ASSERT_EQ(m->answers.size(), 1u);
      EXPECT_FALSE(m->answers[0].cache_flush);
      EXPECT_EQ(m->answers[0].ttl, kOneShotTtlSecs);
      EXPECT_EQ(ttl, 255);
      break;
    }
  }
  // At least two, not exactly two, because other traffic on the group may also be dropped and
  // counted.
  EXPECT_GE(a->dropped(), 2u);
}

TEST(Mdns, multicast_answers_go_out_at_most_once_a_second_and_queries_meanwhile_still_get_one) {
  Net net;
  auto a = Lookup::open(net.executor(), {});
  ASSERT_TRUE(a);
  const auto id = some_id();
  a->advertise(id, {*SocketAddress::parse("127.0.0.1:3333")});
  GroupSender s(true);
  // The silence that ends a count must be longer than the one-second spacing of answers, or an
  // answer held back for the next second would be missed.
  s.timeout(3000ms);
  // Wait for the advertisement to be in place: a first query answered.
  auto answers_until_quiet = [&] {
    int n = 0;
    for (;;) {
      auto got = s.receive();
      if (got.empty()) return n;
      auto m = parse(got);
      // The socket sits on the group, so it can hear queries as well, its own included. Only
      // responses that carry addresses for this id are counted.
      if (m && m->is_response() && !addresses_for(*m, id).empty()) {
        EXPECT_TRUE(m->answers[0].cache_flush);
        EXPECT_EQ(m->answers[0].ttl, kTtlSecs);
        ++n;
      }
    }
  };
  const Bytes q = query_for(id);
  // Each round listens before it sends. The loop ends after a round that heard an answer and then
  // three seconds of silence, so the burst below starts with the one-second limit no longer in
  // force.
  for (int i = 0; i < 50 && answers_until_quiet() == 0; ++i) s.send(q);
  // 50 queries at once: one answer now at most and one held back for the
  // next second, not 50 (a slow machine may spread the burst a little).
  for (int i = 0; i < 50; ++i) s.send(q);
  const int n = answers_until_quiet();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 4);
}

TEST(Mdns, a_source_is_on_a_local_link_only_inside_a_prefix_of_this_machine) {
  const std::vector<LinkPrefix> links = {{*SocketAddress::parse("192.168.1.20:0"), 24},
                                         {*SocketAddress::parse("[2001:db8:1::5]:0"), 64},
                                         {*SocketAddress::parse("10.1.2.3:0"), 13}};
  struct Case {
    const char* from;
    bool want;
  };
  // The fe80 address counts as local although no listed prefix covers it, while an IPv4-mapped
  // IPv6 address is refused even though the IPv4 address inside it lies in the /24.
  const std::vector<Case> cases = {
      {"192.168.1.77:5353", true},  {"192.168.2.77:5353", false}, {"[2001:db8:1::99]:5353", true},
      {"[2001:db8:2::5]:5353", false}, {"[fe80::1%1]:5353", true}, {"10.7.0.1:5353", true},
      {"10.8.0.1:5353", false},    {"8.8.8.8:5353", false},      {"[::ffff:192.168.1.77]:5353", false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_local_link(*SocketAddress::parse(c.from), links), c.want) << c.from;
  EXPECT_FALSE(on_local_link(*SocketAddress::parse("192.168.1.77:5353"), {}));
}

TEST(Mdns, an_endpoint_is_dialled_by_id_alone_through_the_lookup) {
  Net net;
  auto la = Lookup::open(net.executor(), {});
  auto lb = Lookup::open(net.executor(), {});
  ASSERT_TRUE(la && lb);
  // Binds an endpoint on loopback with the given lookup installed. Advertising has to follow the
  // bind, since the socket addresses are known only then.
  auto bind = [&](const Lookup& l) {
    quic::EndpointOptions o;
    o.secret_key = quic::SecretKey::generate();
    o.alpns = {"t"};
    o.bind = quic::BindMode::loopback();
    o.lookup = l.seam();
    auto ep = quic::Endpoint::bind(net.executor(), std::move(o));
    EXPECT_TRUE(ep);
    l.advertise(ep->id(), ep->bound_sockets());
    return *ep;
  };
  auto server = bind(*la);
  auto client = bind(*lb);
  const bool ok = net.run([&]() -> Task<bool> {
    // The address holds the server's id and no socket address, so the dial depends on the client's
    // lookup finding what the server's lookup advertised.
    auto by_id = quic::EndpointAddr::from_id(server.id());
    auto dial = client.connect(by_id, "t");
    auto c = co_await std::move(dial);
    if (!c) {
      // The ASSERT macros leave the function with a plain return, which a coroutine does not
      // allow, so the failure is recorded by hand and followed by co_return.
      ADD_FAILURE() << c.error().message;
      co_return false;
    }
    co_return c->remote_id() == server.id();
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace zyl::platform::mdns
