// The session broker's core: binding, the accept loop and the per-brain connection loop.
#include "zyl/daemon/broker.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "listing.hpp"
#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/platform/process.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::daemon::broker {
namespace {

enum class Kind : std::uint8_t {
  Spawn,
  Subscribe,
  Unsubscribe,
  Input,
  Resize,
  Kill,
  NetStatus,
  NetDial,
  NetDialLoopback,
  PairJoin,
  NetStreamOpen,
  NetStreamSend,
  NetStreams,
  Sessions,
  EndpointInput,
  NetStreamSubscribe,
  NetPresenceSubscribe,
  BrainRestart,
  Unknown,
};

// Compared by exact text, in this order.
constexpr std::array<std::string_view, 18> kKinds = {
    "spawn",
    "subscribe",
    "unsubscribe",
    "input",
    "resize",
    "kill",
    "net-status",
    "net-dial",
    "net-dial-loopback",
    "pair-join",
    "net-stream-open",
    "net-stream-send",
    "net-streams",
    "sessions",
    "endpoint-input",
    "net-stream-subscribe",
    "net-presence-subscribe",
    "brain-restart",
};

Kind classify(std::string_view kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i] == kind) return static_cast<Kind>(i);
  return Kind::Unknown;
}

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

// The rows of a "sessions-reply", leaving room in its frame for the envelope
// around them.
constexpr std::size_t kListedSessionBytes = codec::kMaxFrame - 1024;

// Ids of sessions that ended are let go once the list has doubled since
// the last look: a brain that stays connected for weeks, spawning and
// subscribing, holds only about twice what is still running.
constexpr std::size_t kTouchedPrune = 64;

struct ConnectionState {
  std::vector<std::uint64_t> touched_sessions;  // each id once
  std::size_t prune_touched_at = kTouchedPrune;
  // Streams never leave the host's table, so this only grows: a set, so
  // that a brain of many transfers finds an id at once.
  std::set<std::uint64_t> subscribed_streams;
  bool presence_subscribed = false;
};

void record_once(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void touch_session(BrokerState& b, ConnectionState& cs, std::uint64_t id) {
  record_once(cs.touched_sessions, id);
  if (cs.touched_sessions.size() < cs.prune_touched_at) return;
  {
    auto table = b.sessions->lock(kSessionTablePoisoned);
    std::erase_if(cs.touched_sessions, [&](std::uint64_t t) { return !table->contains(t); });
  }
  cs.prune_touched_at = std::max(kTouchedPrune, 2 * cs.touched_sessions.size());
}

void report(const ClientRef& conn, const OpStatus& r) {
  if (!r) error_event(conn, r.error());
}

void dispatch(BrokerState& b, const frame::Envelope& env, const ClientRef& conn,
              ConnectionState& cs) {
  switch (classify(env.kind)) {
    case Kind::Spawn:
      if (auto r = op_spawn(b, env, conn))
        touch_session(b, cs, *r);
      else
        error_event(conn, std::move(r.error()));
      return;
    case Kind::Subscribe:
      if (auto r = op_subscribe(b, env, conn))
        touch_session(b, cs, *r);
      else
        error_event(conn, std::move(r.error()));
      return;
    case Kind::Unsubscribe:
      return report(conn, op_unsubscribe(b, env, conn));
    case Kind::Input:
      return report(conn, op_input(b, env, conn));
    case Kind::Resize:
      return report(conn, op_resize(b, env, conn));
    case Kind::Kill:
      return report(conn, op_kill(b, env));
    case Kind::NetStatus:
      return op_net_status(b, conn);
    case Kind::NetDial:
      return report(conn, op_net_dial(b, env, conn));
    case Kind::NetDialLoopback:
      return report(conn, op_net_dial_loopback(b, conn));
    case Kind::PairJoin:
      return report(conn, op_pair_join(b, env, conn));
    case Kind::NetStreamOpen:
      return report(conn, op_net_stream_open(b, env, conn));
    case Kind::NetStreamSend:
      return report(conn, op_net_stream_send(b, env, conn));
    case Kind::NetStreams:
      return report(conn, op_net_streams(b, conn));
    case Kind::Sessions:
      return list_sessions(b, conn);
    case Kind::EndpointInput:
      return report(conn, op_endpoint_input(b, env, conn));
    case Kind::NetStreamSubscribe:
      if (auto r = op_net_stream_subscribe(b, env, conn))
        cs.subscribed_streams.insert(*r);
      else
        error_event(conn, std::move(r.error()));
      return;
    case Kind::NetPresenceSubscribe: {
      auto r = op_net_presence_subscribe(b, env, conn);
      if (r) cs.presence_subscribed = true;
      return report(conn, r);
    }
    case Kind::BrainRestart:
      return op_brain_restart(b, conn);
    case Kind::Unknown:
      break;
  }
  error_event(conn, fmt::format("unknown command kind {}", json::quoted(env.kind)));
}

void clean_up(BrokerState& b, const ClientRef& conn, const ConnectionState& cs) {
  // Sessions are left outside the table lock, and a poisoned one is passed
  // by: a fatal error that broke one session must not reach the table
  // through every brain that had touched it.
  std::vector<SharedSession> touched;
  {
    auto table = b.sessions->lock(kSessionTablePoisoned);
    for (std::uint64_t id : cs.touched_sessions)
      if (auto it = table->find(id); it != table->end()) touched.push_back(it->second->session);
  }
  for (const auto& session : touched)
    if (auto s = session->lock_unpoisoned()) detach_connection(**s, conn);
  if (auto* host = b.net_host()) {
    for (std::uint64_t id : cs.subscribed_streams) nethost::unsubscribe_streams(*host, id, conn);
    if (cs.presence_subscribed) nethost::unsubscribe_presence(*host, conn);
  }
}

}  // namespace

IoResult<SharedBroker> bind_default(std::string_view name,
                                    const std::filesystem::path& journal_path,
                                    std::shared_ptr<nethost::NetHost> net) {
  return bind(name, journal_path, std::move(net), kDefaultBacklogLimit);
}

IoResult<SharedBroker> bind(std::string_view name, const std::filesystem::path& journal_path,
                            std::shared_ptr<nethost::NetHost> net, std::size_t backlog_limit) {
  // A spawn that still finds none left says so ("too many open files").
  platform::raise_descriptor_limit();
  platform::bound_malloc_arenas();
  platform::return_freed_memory();
  auto listener = transport::bind(name);
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto journal = effect::EffectJournal::open(journal_path);
  if (!journal) {  // the listener closes here
    // Say which file it is, unless the error does already.
    IoError e = std::move(journal.error());
    if (e.message.find(journal_path.string()) == std::string::npos)
      e.message = fmt::format("effect journal {}: {}", journal_path.string(), e.message);
    return std::unexpected(std::move(e));
  }
  auto broker = std::make_shared<BrokerState>(
      std::move(*listener), std::make_shared<SessionTable>(), std::move(*journal), backlog_limit);
  if (net) broker->net.set(std::move(net));
  return broker;
}

IoError serve(SharedBroker broker) {
  for (;;) {
    auto stream = broker->listener.accept();
    if (!stream) {
      if (stream.error().transient) {
        // Out of descriptors or memory now does not mean forever: the
        // connections that end give them back.
        std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      return std::move(stream.error().error);
    }
    // Out of threads: this brain is turned away (its stream closes here),
    // the others go on.
    if (auto t = try_spawn_detached(
            [b = broker, s = std::make_shared<transport::Stream>(std::move(*stream))]() mutable {
              connection_thread(std::move(b), std::move(*s));
            });
        !t)
      std::this_thread::sleep_for(kAcceptRetryPause);
  }
}

void connection_thread(SharedBroker broker, transport::Stream stream) {
  (void)handle_connection(broker, std::move(stream));
}

// How long a brain with sends in flight may stay silent before they are
// waited for (and their failures reported).
constexpr std::chrono::milliseconds kQuietBrain{5};

// Requests are small; one read takes in whatever a brain sent back to back.
constexpr std::size_t kRequestBuffer = 64 * 1024;

IoStatus handle_connection(const SharedBroker& broker, transport::Stream stream) {
  auto [rx, tx] = std::move(stream).split();
  auto conn = std::make_shared<ClientWriter>(
      std::move(tx), std::chrono::milliseconds(broker->send_deadline_ms.load(std::memory_order_relaxed)));
  // Whoever still holds this connection's writer after the loop (a session,
  // a stream route) must not keep the brain's socket open.
  struct Close {
    transport::RecvHalf& rx;
    ~Close() { rx.shutdown(); }
  } close{rx};

  if (auto hello = transport::read_hello(rx, frame::Role::Brain); !hello)
    return std::unexpected(std::move(hello.error()));

  ConnectionState cs;
  codec::BufferedReader in(rx, kRequestBuffer);
  msg::RequestBuffers keep;
  // Sends without op_id go to the host's queue and run while the next
  // requests are read. Their failures are reported in order, and before the
  // reply to any later request, so the brain sees what it would if each send
  // had been waited for.
  std::unique_ptr<nethost::SendQueue> sends;
  auto report_sends = [&](bool all) {
    if (!sends) return;
    for (auto& e : sends->failures(all)) report(conn, std::unexpected(std::move(e.message)));
  };
  for (;;) {
    // A brain that goes quiet may be waiting for a failure: finish what it
    // sent before waiting for it. One that streams is read on meanwhile.
    if (sends && in.buffered() == 0 && !rx.readable_within(kQuietBrain)) report_sends(true);
    auto req = msg::read_request_fast(in, keep);
    if (!req) break;  // end of stream, an oversized frame or a bad body: end silently
    if (auto* send = std::get_if<msg::StreamSendChunk>(&*req)) {
      // The hot request, read without the generic JSON reader.
      auto* host = broker->net_host();
      if (!host) {
        report(conn, op_net_stream_send_bytes(*broker, send->stream_id, send->data, send->finish));
        keep.data = std::move(send->data);
        continue;
      }
      if (!sends) sends = host->send_queue();
      sends->push(send->stream_id, std::move(send->data), send->finish);
      keep.data = sends->spare();
      report_sends(false);
      continue;
    }
    report_sends(true);
    if (auto* input = std::get_if<msg::SessionInput>(&*req)) {
      // A keystroke on its way to a terminal: read without the generic reader.
      report(conn, op_input_bytes(*broker, *input, conn));
      keep.data = std::move(input->data);
      continue;
    }
    dispatch(*broker, std::get<frame::Envelope>(*req), conn, cs);
  }
  report_sends(true);
  clean_up(*broker, conn, cs);
  return {};
}

void detach_connection(Session& session, const ClientRef& connection) {
  if (is_controller(session, connection)) take_controller(session);
  const std::size_t before = session.viewers.size();
  std::erase_if(session.viewers, [&](const auto& kv) { return kv.second.conn == connection; });
  if (session.viewers.size() != before) publish_viewer_count(session);
}

void list_sessions(BrokerState& b, const ClientRef& conn) {
  std::vector<std::tuple<std::string, std::uint64_t, SharedSession>> rows;
  {
    auto table = b.sessions->lock(kSessionTablePoisoned);
    rows.reserve(table->size());
    for (const auto& [id, entry] : *table) rows.emplace_back(entry->endpoint, id, entry->session);
  }
  std::vector<msg::SessionInfo> listed;
  listed.reserve(rows.size());
  for (const auto& [endpoint, id, session] : rows)
    if (auto info = session_info(endpoint, id, session)) listed.push_back(std::move(*info));
  // Each row repeats texts of brains' requests, each bounded before escaping
  // only, so enough sessions pass one frame. The sessions spawned first are
  // kept: a new spawn never pushes a listed session out.
  msg::SessionsReply reply;
  reply.sessions = rows_within(
      std::move(listed), kListedSessionBytes,
      [](const msg::SessionInfo& row) { return json::dump(msg::to_payload(row)).size() + 1; },
      [](const msg::SessionInfo& a, const msg::SessionInfo& c) { return a.session_id < c.session_id; });
  send_to_client(conn, msg::sessions_reply_envelope(reply));
}

}  // namespace zyl::daemon::broker
