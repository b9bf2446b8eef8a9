// The session broker's core: the shared broker object, binding, the accept
// loop (one thread per brain connection) and the connection loop that checks
// the brain's Hello and dispatches one request at a time.
//
// Lock order: session table, then one session, then a ClientWriter; the
// network host's stream table, then one stream, then a ClientWriter. A
// connection's clean-up takes the session locks first and the network host's
// afterwards, never both at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zyl/daemon/effect.hpp"
#include "zyl/daemon/frame.hpp"
#include "zyl/daemon/nethost.hpp"
#include "zyl/daemon/session.hpp"
#include "zyl/daemon/transport.hpp"
#include "zyl/daemon/writer.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/proto/once_slot.hpp"

namespace zyl::daemon::broker {

inline constexpr std::size_t kDefaultBacklogLimit = 4096;
// The most rows a "net-streams-reply" lists. A row's text stays under 256
// bytes, so the reply stays within one frame; stream rows are never removed,
// and a node that ran for long holds more of them than that.
inline constexpr std::size_t kMaxListedStreams = 65536;

struct BrokerState {
  transport::Listener listener;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<effect::EffectJournal> journal;
  std::atomic<std::uint64_t> next_session_id{1};
  std::size_t backlog_limit = kDefaultBacklogLimit;
  // The send deadline of every connection accepted from now on.
  std::atomic<std::chrono::milliseconds::rep> send_deadline_ms{kSendDeadline.count()};
  // Filled during bind, before any connection exists, or never.
  OnceSlot<std::shared_ptr<nethost::NetHost>> net;
  // Installed by whoever runs the broker; "brain-restart" sets the flag.
  OnceSlot<std::shared_ptr<std::atomic<bool>>> brain_restart;

  BrokerState(transport::Listener l, std::shared_ptr<SessionTable> s,
              std::shared_ptr<effect::EffectJournal> j, std::size_t limit)
      : listener(std::move(l)),
        sessions(std::move(s)),
        journal(std::move(j)),
        backlog_limit(limit) {}

  // The network host, or null for a broker bound without one.
  nethost::NetHost* net_host() const {
    auto* p = net.get();
    return p ? p->get() : nullptr;
  }
};

using SharedBroker = std::shared_ptr<BrokerState>;

IoResult<SharedBroker> bind_default(std::string_view name,
                                    const std::filesystem::path& journal_path,
                                    std::shared_ptr<nethost::NetHost> net);
IoResult<SharedBroker> bind(std::string_view name, const std::filesystem::path& journal_path,
                            std::shared_ptr<nethost::NetHost> net, std::size_t backlog_limit);

// The accept loop on the calling thread. Transient accept failures (out of
// descriptors or memory, an aborted connection) are retried after a short
// pause; a connection whose thread cannot be started is closed at once (the
// peer reads end of stream) and serving goes on. It returns only with an
// error that ends the listener.
IoError serve(SharedBroker broker);
// A connection thread's body: handle_connection with its result dropped.
void connection_thread(SharedBroker broker, transport::Stream stream);
// One brain connection to its end: success, or the handshake's error.
IoStatus handle_connection(const SharedBroker& broker, transport::Stream stream);

// Removes the connection from the session's controller seat and viewers.
// Runs with the session locked.
void detach_connection(Session& session, const ClientRef& connection);

// ---- operation handlers ----
// Each sends its own reply with send_to_client and gives success (for
// "spawn" and "subscribe" the session id, for "net-stream-subscribe" the
// stream id) or an error text, which the loop sends as one "error" event.
using OpStatus = std::expected<void, std::string>;
using OpId = std::expected<std::uint64_t, std::string>;

OpId op_spawn(BrokerState& broker, const frame::Envelope& request, const ClientRef& connection);
OpId op_subscribe(BrokerState& broker, const frame::Envelope& request, const ClientRef& connection);
OpStatus op_unsubscribe(BrokerState& broker, const frame::Envelope& request,
                        const ClientRef& connection);
OpStatus op_input(BrokerState& broker, const frame::Envelope& request, const ClientRef& connection);
// The same for an input read on the fast path (no op_id).
OpStatus op_input_bytes(BrokerState& broker, const msg::SessionInput& input, const ClientRef& connection);
OpStatus op_resize(BrokerState& broker, const frame::Envelope& request,
                   const ClientRef& connection);
OpStatus op_kill(BrokerState& broker, const frame::Envelope& request);
OpStatus op_endpoint_input(BrokerState& broker, const frame::Envelope& request,
                           const ClientRef& connection);

void op_net_status(BrokerState& broker, const ClientRef& connection);
OpStatus op_net_dial(BrokerState& broker, const frame::Envelope& request,
                     const ClientRef& connection);
OpStatus op_net_dial_loopback(BrokerState& broker, const ClientRef& connection);
OpStatus op_pair_join(BrokerState& broker, const frame::Envelope& request,
                      const ClientRef& connection);
OpStatus op_net_stream_open(BrokerState& broker, const frame::Envelope& request,
                            const ClientRef& connection);
OpStatus op_net_stream_send(BrokerState& broker, const frame::Envelope& request,
                            const ClientRef& connection);
// The same without an op_id, for a request already read: no reply on success.
OpStatus op_net_stream_send_bytes(BrokerState& broker, std::uint64_t stream_id,
                                  std::span<const std::uint8_t> bytes, bool finish);
OpStatus op_net_streams(BrokerState& broker, const ClientRef& connection);
OpId op_net_stream_subscribe(BrokerState& broker, const frame::Envelope& request,
                             const ClientRef& connection);
OpStatus op_net_presence_subscribe(BrokerState& broker, const frame::Envelope& request,
                                   const ClientRef& connection);
void op_brain_restart(BrokerState& broker, const ClientRef& connection);

// "sessions", answered by the connection loop itself.
void list_sessions(BrokerState& broker, const ClientRef& connection);

}  // namespace zyl::daemon::broker
