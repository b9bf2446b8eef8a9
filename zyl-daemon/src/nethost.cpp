// The network host: start, the accept loop and incoming routing, the dial
// step, the tasks that feed the tables, and the broker-facing operations.
//
// Broker threads call in and block on the host's runtime; nothing here
// holds a table lock while a network step waits. Table and delivery rules:
// nethost_tables.hpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nethost_parts.hpp"
#include "nethost_room.hpp"
#include "nethost_tables.hpp"
#include "zyl/daemon/nethost_host.hpp"
#include "zyl/daemon/pairhost.hpp"
#include "zyl/daemon/pairhost_meet.hpp"
#include "zyl/daemon/seedproofx.hpp"
#include "zyl/net/pairing/ntp.hpp"
#include "zyl/platform/process.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/platform/slab.hpp"
#include "zyl/proto/text.hpp"

namespace zyl::daemon::nethost {

namespace q = platform::quic;
namespace ep = net::endpoint;
using detail::abandoned_at_bound;
using detail::decide;
using detail::EntryPtr;
using detail::RowPtr;
using detail::spawn_on;
using detail::Tables;
using detail::Verdict;
using detail::VerdictPtr;

namespace {

// The broker's opaque address: one endpoint address record.
struct QuicAddr final : EndpointAddr {
  explicit QuicAddr(ep::EndpointAddr a) : addr(std::move(a)) {}
  ep::EndpointAddr addr;
};

// The runtime's bound text says nothing of what was bounded: put what the
// host was doing in front of it. Other errors pass unchanged.
IoError with_context(IoError e, std::chrono::nanoseconds bound, std::string_view doing) {
  if (e.kind == ErrorKind::Other && e.message == platform::bound_expired_message(bound))
    e.message = fmt::format("{}: {}", doing, e.message);
  return e;
}

// "dial PEER at A, B: it did not answer within 10s".
std::string dial_context(const ep::EndpointAddr& addr, std::chrono::nanoseconds bound) {
  std::vector<std::string> tried;
  for (const auto& a : addr.direct) tried.push_back(a.to_string());
  const std::string where =
      tried.empty() ? std::string("(by local-network lookup)") : fmt::format("at {}", fmt::join(tried, ", "));
  return fmt::format("dial {} {}: it did not answer within {}", addr.id.to_hex(), where,
                     platform::format_duration(bound));
}

json::Value addr_json(const ep::EndpointAddr& a) {
  try {
    return ep::addr_to_json(a);
  } catch (const std::exception&) {
    return nullptr;
  }
}

platform::Task<void> accept_streams(q::Connection conn, std::shared_ptr<Tables> t, std::uint64_t conn_id,
                                    std::string remote_id_hex) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    detail::register_quic_stream(t, conn, conn_id, remote_id_hex, std::move(s->first), std::move(s->second), false);
  }
}

platform::Task<void> watch_close(q::Connection conn, std::shared_ptr<Tables> t, std::uint64_t conn_id,
                                 std::string remote_id_hex) {
  (void)co_await conn.closed();
  conn = q::Connection();
  {
    std::lock_guard lk(t->conns_mu);
    t->conns.erase(conn_id);
  }
  detail::release_sends_of(t, conn_id);
  std::lock_guard lk(t->presence_mu);
  t->publish_presence("disconnected", conn_id, remote_id_hex);
}

Dialed register_conn(const std::shared_ptr<Tables>& t, const q::Connection& conn, std::set<std::string> accepted) {
  // The handshake authenticated the id, and the endpoint admits valid keys only.
  std::string hex = conn.remote_id().to_hex();
  // A member now: the peer gets its full streams and windows.
  conn.admit();
  const std::uint64_t id = t->next_conn_id.fetch_add(1);
  {
    std::lock_guard lk(t->conns_mu);
    // The host is going: the connection is let go here, on its runtime.
    if (t->conns_closed) return Dialed{id, std::move(hex)};
    detail::ConnEntry row;
    row.remote_id_hex = hex;
    row.conn = conn;
    row.accepted_subnets = std::move(accepted);
    t->conns.emplace(id, std::move(row));
  }
  {
    std::lock_guard lk(t->presence_mu);
    t->publish_presence("connected", id, hex);
  }
  spawn_on(t->executor, accept_streams(conn, t, id, hex));
  spawn_on(t->executor, watch_close(conn, t, id, hex));
  return Dialed{id, std::move(hex)};
}

// ---- the two doors ----------------------------------------------------------

// What a connection handler or a dial needs of the host besides the tables.
struct Admission {
  proto::identity::VerifyingKey own_key;
  net::mesh::SharedMembershipSource membership;  // null: no exchange
  json::Value own_addr;
};

Admission admission(const q::Endpoint& endpoint, const proto::identity::VerifyingKey& own_key,
                    const net::mesh::SharedMembershipSource& membership) {
  // No operation installs seed-proof hooks, so every exchange runs without.
  return Admission{own_key, membership, addr_json(ep::local_addr(endpoint))};
}

// The seed-proof exchange when the host has a membership source; an empty
// set without one. None: the peer is not admitted.
platform::Task<std::optional<std::set<std::string>>> admit(const q::Connection& conn, Admission a,
                                                           seedproofx::SeedProofRole role) {
  if (!a.membership) co_return std::set<std::string>{};
  auto memberships = (*a.membership)();
  auto task = seedproofx::run(conn, a.own_key, role, std::move(memberships), std::nullopt, std::move(a.own_addr));
  auto accepted = co_await std::move(task);
  if (!accepted) co_return std::nullopt;
  co_return std::set<std::string>(accepted->begin(), accepted->end());
}

// Why an exchange as the dialer failed: a peer that turned the connection
// away before judging it (full, or it heard nothing in time) says so in its
// own words; anything else is a failed proof.
IoError refusal_of(const q::Connection& conn) {
  auto why = conn.close_reason();
  if (why && why->kind == q::CloseReason::Kind::ApplicationClosed &&
      (why->code == kFullCode || why->code == pairhost::kSilentCode))
    return IoError(ErrorKind::Other, fmt::format("the peer turned the connection away: {}", why->reason));
  return seedproofx::not_member_error();
}

platform::Task<IoResult<Dialed>> dial_peer(q::Endpoint endpoint, std::shared_ptr<Tables> t, ep::EndpointAddr addr,
                                           Admission a, VerdictPtr<Dialed> verdict) {
  auto c = co_await ep::dial_net(endpoint, std::move(addr));
  if (!c) co_return io_error(ErrorKind::Other, c.error().fmt());
  auto accepted = co_await admit(*c, std::move(a), seedproofx::SeedProofRole::Dialer);
  // Dropping the connection closes it.
  if (!accepted) co_return std::unexpected(refusal_of(*c));
  std::lock_guard lk(verdict->mu);
  if (verdict->expired) co_return std::unexpected(abandoned_at_bound());
  verdict->kept = register_conn(t, *c, std::move(*accepted));
  co_return *verdict->kept;
}

static_assert(seedproofx::kSilentCode == pairhost::kSilentCode);

// Where incoming connections wait to be admitted, one room per protocol,
// and how long one on the node protocol may stay silent.
struct Rooms {
  std::shared_ptr<detail::WaitingRoom> node = std::make_shared<detail::WaitingRoom>(kMaxUnadmitted);
  std::shared_ptr<detail::WaitingRoom> pairing = std::make_shared<detail::WaitingRoom>(kMaxUnadmittedPairing);
  std::chrono::nanoseconds first_message = kFirstMessageBound;
  std::chrono::nanoseconds silence = seedproofx::kPeerSilenceBound;
  std::chrono::nanoseconds exchange = seedproofx::kExchangeBound;
};

// The membership exchange of an incoming connection, cut when its first
// message has not come within the rooms' `first_message`, or when the peer
// has since been silent past their `silence`; the connection is then
// closed at once.
platform::Task<std::optional<std::set<std::string>>> admit_incoming(q::Connection conn, Admission a,
                                                                    Rooms rooms) {
  if (!a.membership) co_return std::set<std::string>{};
  using Clock = std::chrono::steady_clock;
  auto heard = std::make_shared<std::atomic<bool>>(false);
  auto spoke = [heard] { heard->store(true); };
  auto memberships = (*a.membership)();
  auto exchange = seedproofx::run(conn, a.own_key, seedproofx::SeedProofRole::Acceptor, std::move(memberships),
                                  std::nullopt, std::move(a.own_addr), rooms.exchange, spoke, rooms.silence);
  // The bound passes only while nothing has been heard.
  auto since = [heard] { return heard->load() ? Clock::now() : Clock::time_point{}; };
  auto r = co_await platform::within(rooms.first_message, std::move(exchange), since);
  if (!r) {
    const auto why = fmt::format("no first message within {}", platform::format_duration(rooms.first_message));
    conn.close(pairhost::kSilentCode, why);
    co_return std::nullopt;
  }
  if (!*r) co_return std::nullopt;
  co_return std::set<std::string>((*r)->begin(), (*r)->end());
}

platform::Task<void> handle_incoming(q::Incoming incoming, std::shared_ptr<Tables> t, Admission a,
                                     pairhost::LimiterHandle limiter, pairhost::ResponderBounds pairing,
                                     Rooms rooms) {
  auto connecting = incoming.accept();
  if (!connecting) co_return;
  auto conn = co_await connecting->established();
  if (!conn) co_return;
  const bool pairs = conn->alpn() == ep::kPairAlpn;
  // While a ceremony runs a pairing connection is told so, and takes no place.
  if (pairs && pairhost::turned_away_busy(*conn, *limiter)) co_return;
  // Each waiting connection holds memory for its bound: the rooms keep it
  // to a fixed number, the source holding most giving way to newcomers.
  auto seat = (pairs ? rooms.pairing : rooms.node)->take(*conn);
  if (!seat) {
    conn->close(kFullCode, kFullReason);
    co_return;
  }
  if (pairs) {
    // Pairing connections are never registered and never run the exchange.
    auto ceremony = pairhost::run_ceremony(std::move(*conn), a.own_key, std::move(limiter), pairing);
    co_await std::move(ceremony);
    co_return;
  }
  // A peer that fails the exchange is dropped in silence.
  auto admitting = admit_incoming(*conn, std::move(a), rooms);
  auto accepted = co_await std::move(admitting);
  seat.leave();
  if (!accepted) co_return;
  register_conn(t, *conn, std::move(*accepted));
}

// Holds one share of the pairing limiter for its whole life and hands one
// to every handler; the host itself keeps none.
platform::Task<void> accept_loop(q::Endpoint endpoint, std::shared_ptr<Tables> t, proto::identity::VerifyingKey own_key,
                                 net::mesh::SharedMembershipSource membership, pairhost::LimiterHandle limiter,
                                 pairhost::ResponderBounds pairing, Rooms rooms) {
  for (;;) {
    auto incoming = co_await ep::accept_next(endpoint);
    if (!incoming) co_return;
    spawn_on(t->executor, handle_incoming(std::move(*incoming), t, admission(endpoint, own_key, membership), limiter,
                                          pairing, rooms));
  }
}

// Rows over for longer than their age leave even when nothing else happens.
platform::Task<void> trim_aged_streams(std::weak_ptr<Tables> tables) {
  using namespace std::chrono_literals;
  std::chrono::nanoseconds every = 1s;
  if (auto t = tables.lock()) every = std::clamp<std::chrono::nanoseconds>(t->over_bound.age / 4, 1s, 60s);
  for (;;) {
    co_await platform::sleep_for(every);
    auto t = tables.lock();
    if (!t) co_return;
    t->trim_over();
  }
}

}  // namespace

// ---- the running host ---------------------------------------------------------

// Sends still running when the host goes: the endpoint is closed, so they
// end soon; each half is cleared once its send lock is free.
platform::Task<void> clear_sends(std::vector<RowPtr> rows) {
  for (auto& r : rows) {
    auto g = co_await r->send_lock.lock();
    r->send = std::monostate{};
  }
}

struct Host::State {
  std::unique_ptr<platform::Runtime> runtime;
  q::Endpoint endpoint;
  std::shared_ptr<Tables> tables;
  net::mesh::SharedMembershipSource membership;
  std::optional<proto::identity::VerifyingKey> own_key;
  std::string own_id_hex;

  std::mutex dial_ops_mu;
  std::map<std::uint64_t, std::uint64_t> dial_ops;  // guarded by dial_ops_mu
  std::mutex open_ops_mu;
  std::map<std::uint64_t, std::uint64_t> open_ops;  // guarded by open_ops_mu
  std::mutex loopback_mu;
  std::optional<std::uint64_t> loopback_conn;  // guarded by loopback_mu
  std::atomic<std::uint64_t> op_bound_ms{static_cast<std::uint64_t>(kDefaultOpBound.count())};
  std::chrono::nanoseconds open_claim = kOpenClaim;
  // What the broker connections' send queues share.
  std::shared_ptr<detail::SendBudget> send_budget = std::make_shared<detail::SendBudget>();

  void clear_busy_sends(std::vector<RowPtr> busy) {
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    platform::detail::launch(runtime->executor(), clear_sends(std::move(busy)), [done](std::exception_ptr) {
      std::lock_guard lk(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
    std::unique_lock lk(done->mu);
    done->cv.wait_for(lk, std::chrono::seconds(10), [&] { return done->done; });
  }

  ~State() {
    // Everything that lives on the runtime goes before it does.
    if (endpoint) endpoint.close(0, "node stopped");
    if (tables) {
      tables->close();
      std::map<std::uint64_t, detail::ConnEntry> conns;
      {
        std::lock_guard lk(tables->conns_mu);
        conns.swap(tables->conns);
      }
      std::vector<RowPtr> busy;
      {
        std::lock_guard lk(tables->streams_mu);
        for (auto& [id, r] : tables->streams) {
          // A send half is only touched under its send lock.
          if (auto g = r->send_lock.try_lock()) {
            r->send = std::monostate{};
          } else {
            busy.push_back(r);
          }
        }
      }
      if (!busy.empty()) clear_busy_sends(std::move(busy));
    }
    endpoint = q::Endpoint();
    runtime.reset();
  }
};

Host::Host(std::shared_ptr<State> st) : st_(std::move(st)) {}
Host::~Host() = default;

std::chrono::milliseconds Host::op_bound() const {
  return std::chrono::milliseconds(st_->op_bound_ms.load(std::memory_order_relaxed));
}

void Host::set_op_bound(std::chrono::milliseconds bound) {
  st_->op_bound_ms.store(static_cast<std::uint64_t>(bound.count()), std::memory_order_relaxed);
}

std::uint64_t Host::backlog_bytes() const {
  return st_->tables->budget->kept.load();
}

std::uint64_t Host::backlog_share() const {
  return st_->tables->budget->share();
}

std::uint64_t Host::room_waits() const { return st_->tables->room_waits.load(std::memory_order_relaxed); }

std::uint64_t Host::sends_held() const {
  return sends_queued() + st_->endpoint.stats().send_held;
}

std::uint64_t Host::sends_queued() const { return st_->send_budget->queued.load(std::memory_order_relaxed); }

net::endpoint::EndpointAddr Host::local_addr() const { return ep::local_addr(st_->endpoint); }
net::endpoint::QuicEndpoint Host::endpoint() const { return ep::endpoint_handle(st_->endpoint); }

EndpointAddrPtr wrap_addr(net::endpoint::EndpointAddr addr) { return std::make_shared<QuicAddr>(std::move(addr)); }

std::expected<EndpointAddrPtr, std::string> Host::read_endpoint_addr(const json::Value& v) {
  auto a = ep::addr_from_json(v);
  if (!a) return std::unexpected(std::move(a.error()));
  return wrap_addr(std::move(*a));
}

std::uint64_t Host::conn_count() {
  std::lock_guard lk(st_->tables->conns_mu);
  return st_->tables->conns.size();
}

std::string Host::node_id_hex() { return st_->own_id_hex; }

json::Value Host::own_addr_value() { return addr_json(ep::local_addr(st_->endpoint)); }

IoResult<Dialed> Host::dial(const EndpointAddr& addr) {
  const auto* a = dynamic_cast<const QuicAddr*>(&addr);
  if (!a) return io_error(ErrorKind::InvalidInput, "not an endpoint address of this node's network");
  auto verdict = std::make_shared<Verdict<Dialed>>();
  auto task = dial_peer(st_->endpoint, st_->tables, a->addr, admission(st_->endpoint, *st_->own_key, st_->membership),
                        verdict);
  const auto bound = op_bound();
  auto r = decide(verdict, platform::block_on_bounded(*st_->runtime, std::move(task), bound));
  if (!r) return std::unexpected(with_context(std::move(r.error()), bound, dial_context(a->addr, bound)));
  return r;
}

void Host::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
  std::lock_guard lk(st_->dial_ops_mu);
  st_->dial_ops[op_id] = conn_id;
}

std::optional<std::uint64_t> Host::conn_for_dial_op(std::uint64_t op_id) {
  std::lock_guard lk(st_->dial_ops_mu);
  auto it = st_->dial_ops.find(op_id);
  if (it == st_->dial_ops.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Host::conn_remote_id(std::uint64_t conn_id) {
  std::lock_guard lk(st_->tables->conns_mu);
  auto it = st_->tables->conns.find(conn_id);
  if (it == st_->tables->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

json::Value Host::held_conn_info(std::uint64_t conn_id) {
  std::optional<q::Connection> conn;
  {
    std::lock_guard lk(st_->tables->conns_mu);
    auto it = st_->tables->conns.find(conn_id);
    if (it != st_->tables->conns.end()) conn = it->second.conn;
  }
  if (!conn) return nullptr;
  auto a = ep::remote_addr(*conn);
  if (!a.has_addresses()) return nullptr;
  return addr_json(a);
}

Dialed Host::dial_loopback() {
  std::lock_guard lk(st_->loopback_mu);
  if (st_->loopback_conn) return Dialed{*st_->loopback_conn, st_->own_id_hex};
  const std::uint64_t id = st_->tables->next_conn_id.fetch_add(1);
  {
    std::lock_guard ck(st_->tables->conns_mu);
    detail::ConnEntry row;
    row.remote_id_hex = st_->own_id_hex;
    st_->tables->conns.emplace(id, std::move(row));
  }
  st_->loopback_conn = id;
  return Dialed{id, st_->own_id_hex};
}

IoResult<std::uint64_t> Host::open_stream(std::uint64_t conn_id) {
  std::string remote;
  std::optional<q::Connection> conn;
  {
    std::lock_guard lk(st_->tables->conns_mu);
    auto it = st_->tables->conns.find(conn_id);
    if (it == st_->tables->conns.end()) return io_error(ErrorKind::NotFound, fmt::format("no such conn {}", conn_id));
    remote = it->second.remote_id_hex;
    conn = it->second.conn;
  }
  if (!conn) {
    // The loopback pseudo-connection: two streams joined by an in-memory
    // pipe; the far end is registered first and is the one the peer side finds.
    auto [a, b] = platform::duplex_pipe(platform::kPipeCapacity);
    detail::register_stream(st_->tables, conn_id, remote, std::move(b.writer), std::move(b.reader), false);
    return detail::register_stream(st_->tables, conn_id, remote, std::move(a.writer), std::move(a.reader), true);
  }
  const std::string doing = fmt::format("open a stream on conn {} to {}", conn_id, remote);
  auto verdict = std::make_shared<Verdict<std::uint64_t>>();
  auto task = detail::open_quic_stream(std::move(*conn), st_->tables, conn_id, std::move(remote), st_->open_claim, verdict);
  const auto bound = op_bound();
  auto r = decide(verdict, platform::block_on_bounded(*st_->runtime, std::move(task), bound));
  if (!r) return std::unexpected(with_context(std::move(r.error()), bound, doing));
  return r;
}

void Host::record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
  std::lock_guard lk(st_->open_ops_mu);
  st_->open_ops[op_id] = stream_id;
}

std::optional<std::uint64_t> Host::stream_for_open_op(std::uint64_t op_id) {
  std::optional<std::uint64_t> id;
  {
    std::lock_guard lk(st_->open_ops_mu);
    auto it = st_->open_ops.find(op_id);
    if (it == st_->open_ops.end()) return std::nullopt;
    id = it->second;
  }
  // Given again to a brain that resumes: it is about to subscribe.
  detail::claim_stream(*st_->tables, *id, st_->open_claim);
  return id;
}

bool Host::stream_held(std::uint64_t stream_id) { return st_->tables->row(stream_id) != nullptr; }

IoStatus Host::send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) {
  RowPtr row = st_->tables->row(stream_id);
  if (!row) return std::unexpected(st_->tables->missing_stream(stream_id));
  auto heard = row->heard;
  auto task = detail::send_on_stream(std::move(row), stream_id, detail::Bytes(bytes.begin(), bytes.end()), finish);
  const auto bound = op_bound();
  auto r = platform::block_on_bounded(*st_->runtime, std::move(task), bound, std::move(heard));
  // A finish, or a send that failed and so may have reset the sending side.
  if (finish || !r) st_->tables->check_over(stream_id);
  if (!r) return std::unexpected(with_context(std::move(r.error()), bound, fmt::format("send on stream {}", stream_id)));
  return r;
}

std::unique_ptr<SendQueue> Host::send_queue() {
  return detail::new_send_queue(st_->tables, st_->send_budget, [st = st_] {
    return std::chrono::milliseconds(st->op_bound_ms.load(std::memory_order_relaxed));
  });
}

std::vector<msg::NetStreamInfo> Host::list_streams() {
  std::vector<msg::NetStreamInfo> out;
  std::lock_guard lk(st_->tables->streams_mu);
  out.reserve(st_->tables->streams.size());
  for (const auto& [id, row] : st_->tables->streams) {
    std::lock_guard ek(row->entry->mu);
    msg::NetStreamInfo info;
    info.stream_id = id;
    info.conn_id = row->conn_id;
    info.remote_id_hex = row->remote_id_hex;
    info.next_seq = row->entry->next_seq;
    info.finished = row->entry->finished;
    info.initiated_locally = row->initiated_locally;
    out.push_back(std::move(info));
  }
  return out;
}

IoStatus Host::subscribe_stream(std::uint64_t stream_id, const broker::ClientRef& connection,
                                std::uint64_t from_seq) {
  return st_->tables->subscribe_stream(stream_id, connection, from_seq);
}

void Host::unsubscribe_streams(std::uint64_t stream_id, const broker::ClientRef& connection) {
  st_->tables->unsubscribe_stream(stream_id, connection);
}

void Host::subscribe_presence(const broker::ClientRef& connection, std::uint64_t from_seq) {
  st_->tables->subscribe_presence(connection, from_seq);
}

void Host::unsubscribe_presence(const broker::ClientRef& connection) {
  st_->tables->unsubscribe_presence(connection);
}

std::expected<std::string, PairJoinError> Host::pair_join(const std::string& subnet, const std::string& code,
                                                          const EndpointAddr* responder) {
  std::optional<ep::EndpointAddr> addr;
  if (responder) {
    const auto* a = dynamic_cast<const QuicAddr*>(responder);
    if (!a) return std::unexpected(PairJoinError::other("not an endpoint address of this node's network"));
    addr = a->addr;
  }
  // No bound here: the join bounds its own steps.
  auto task = pairhost::pair_join(ep::endpoint_handle(st_->endpoint), subnet, code, std::move(addr));
  return platform::block_on(*st_->runtime, std::move(task));
}

std::uint64_t parse_backlog_budget(std::optional<std::string_view> mib) {
  if (!mib) return kDefaultBacklogBudget;
  const auto v = text::parse_plain_u64(*mib);
  if (!v || *v == 0 || *v > (UINT64_MAX >> 20)) return kDefaultBacklogBudget;
  return *v << 20;
}

std::uint64_t backlog_budget_from_env() {
  const char* v = std::getenv("ZYL_BACKLOG_BUDGET_MIB");
  return parse_backlog_budget(v ? std::optional<std::string_view>(v) : std::nullopt);
}

IoResult<std::shared_ptr<Host>> start(NetHostOptions opts) {
  // First, so that it holds even when a later step fails; the last start
  // in the process wins.
  net::pairing::ntp::set_enabled(opts.bind.kind != ep::BindKind::Loopback);
  // Before the runtime's threads allocate: the broker's bind comes too late.
  platform::bound_malloc_arenas();
  platform::return_freed_memory();
  auto rt = platform::Runtime::start(platform::RuntimeOptions{2, "zyl-broker-net"});
  if (!rt) return std::unexpected(std::move(rt.error()));
  std::vector<std::string> alpns{std::string(ep::kNetAlpn), std::string(ep::kPairAlpn)};
  auto bound = platform::block_on(
      **rt, ep::bind(opts.secret_key, opts.relay, opts.no_address_lookup, std::move(alpns), opts.bind));
  if (!bound) return io_error(ErrorKind::Other, bound.error().fmt());

  auto st = std::make_shared<Host::State>();
  st->runtime = std::move(*rt);
  st->endpoint = std::move(*bound);
  st->tables = std::make_shared<Tables>(kBacklogLimit, kBacklogLimit,
                                        detail::OverBound{opts.over_streams_kept, opts.over_stream_age});
  st->tables->budget = std::make_shared<detail::ByteBudget>(opts.backlog_budget ? *opts.backlog_budget
                                                                                : backlog_budget_from_env());
  st->tables->executor = st->runtime->executor();
  st->open_claim = opts.open_claim;
  st->membership = std::move(opts.membership);
  st->own_key = proto::identity::verifying_key(opts.secret_key);
  st->own_id_hex = ep::endpoint_id_hex(st->endpoint);
  auto limiter = pairhost::new_limiter_handle();
  Rooms rooms;
  rooms.first_message = opts.first_message;
  rooms.silence = opts.peer_silence;
  rooms.exchange = opts.exchange;
  st->runtime->spawn(accept_loop(ep::endpoint_handle(st->endpoint), st->tables, *st->own_key, st->membership,
                                 std::move(limiter), opts.pairing, std::move(rooms)));
  st->runtime->spawn(trim_aged_streams(st->tables));
  st->runtime->spawn(detail::reset_unanswered_streams(st->tables, opts.unanswered_age));
  pairhost::spawn_meet_supervisor(*st->runtime, ep::endpoint_handle(st->endpoint), opts.relay, opts.no_address_lookup,
                                  opts.bind);
  return std::make_shared<Host>(std::move(st));
}

}  // namespace zyl::daemon::nethost
