// The input pipeline: a bounded queue of chunks drained into the terminal by
// one writer thread; "input" and "endpoint-input".
#include <cstdlib>
#include <limits>
#include <fmt/format.h>
#include "zyl/proto/text.hpp"

#include "zyl/daemon/broker.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/proto/base64.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/proto/marker.hpp"
#include "zyl/store/info.hpp"
#include "zyl/store/perch.hpp"

namespace zyl::daemon::broker {
namespace {

using InputQueue = BoundedQueue<InputChunk>;

// Ends at the first failed write: the input was closed (the session ended)
// or the terminal failed, and nothing queued could reach the program any
// more. The queue then closes and lets go of what it held, and the thread
// lets go of the terminal.
void input_writer(std::shared_ptr<InputQueue> queue, InputBytes queued, term::SharedSurface surface) {
  while (auto chunk = queue->recv()) {
    auto r = term::pty::write(*surface, std::span<const std::uint8_t>(chunk->bytes));
    queued->fetch_sub(chunk->counted, std::memory_order_acq_rel);
    if (!r) break;
  }
  queue->close_and_clear();
}

// Under the table lock: the session's input path and translation.
struct InputTarget {
  SharedInput input;
  std::shared_ptr<TranslationHandle> translation;
};


}  // namespace

std::size_t parse_input_queue_depth(std::optional<std::string_view> text) {
  if (!text) return kDefaultInputQueueDepth;
  const auto v = zyl::text::parse_plain_u64(*text);
  if (!v || *v == 0 || *v > std::numeric_limits<std::size_t>::max()) return kDefaultInputQueueDepth;
  return static_cast<std::size_t>(*v);
}

std::size_t input_queue_depth() {
  const char* v = std::getenv("ZYL_INPUT_QUEUE_DEPTH");
  return parse_input_queue_depth(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::expected<SharedInput, std::string> build_input_pipeline(term::SharedSurface surface, std::string endpoint) {
  auto queue = std::make_shared<InputQueue>(input_queue_depth());
  auto p = std::make_shared<InputPipeline>();
  p->terminal = term::pty::shared_writer(*surface);
  if (auto t = try_spawn_detached(
          [queue, queued = p->queued_bytes, surface = std::move(surface)] { input_writer(queue, queued, surface); });
      !t)
    return std::unexpected(std::move(t.error()));
  p->queue = Sender<InputChunk>(queue);
  p->endpoint = std::move(endpoint);
  return p;
}

bool inject_raw(InputPipeline& p, std::span<const std::uint8_t> bytes, Origin origin) {
  enum class Outcome { Accepted, Refused, Dropped };
  auto outcome = [&] {
    std::lock_guard lk(p.inject_mu);
    const std::size_t n = bytes.size();
    // Counted before the chunk is queued, so the writer's subtraction never
    // comes first. The bound holds back only bytes that would wait behind
    // others: with nothing ahead, waiting would not make room.
    const std::size_t ahead = p.queued_bytes->fetch_add(n, std::memory_order_acq_rel);
    if (origin == Origin::Fresh && !input_fits(ahead, n)) {
      p.queued_bytes->fetch_sub(n, std::memory_order_acq_rel);
      return p.queue.closed() ? Outcome::Dropped : Outcome::Refused;
    }
    // Only this chunk counted: nothing is queued or in the writer's hands,
    // and no other chunk can be queued while the lock is held.
    if (p.queued_bytes->load(std::memory_order_acquire) == n && n > 0 && !p.queue.closed()) {
      auto w = p.terminal->write_now(bytes);
      if (!w) {
        // Closed or failed, as the writer would have found: the path ends.
        p.queued_bytes->fetch_sub(n, std::memory_order_acq_rel);
        p.queue.close();
        return Outcome::Dropped;
      }
      bytes = bytes.subspan(*w);
      if (bytes.empty()) {
        p.queued_bytes->fetch_sub(n, std::memory_order_acq_rel);
        return Outcome::Accepted;
      }
    }
    switch (p.queue.try_send(InputChunk{{bytes.begin(), bytes.end()}, n})) {
      case SendResult::Sent:
        return Outcome::Accepted;
      case SendResult::Full:
        p.queued_bytes->fetch_sub(n, std::memory_order_acq_rel);
        return Outcome::Refused;
      case SendResult::Closed:
        p.queued_bytes->fetch_sub(n, std::memory_order_acq_rel);
        return Outcome::Dropped;
    }
    return Outcome::Dropped;
  }();
  // The information file is written outside the lock.
  switch (outcome) {
    case Outcome::Accepted:
      note_room(p, true);
      return true;
    case Outcome::Refused:
      note_room(p, false);
      return false;
    case Outcome::Dropped:
      return false;
  }
  return false;
}

void note_room(InputPipeline& p, bool taken) {
  if (p.backpressure.exchange(!taken) == taken) publish_input_backpressure(p);
}

void publish_input_backpressure(InputPipeline& p) {
  if (p.endpoint.empty()) return;
  auto dir = store::perch::endpoint_perch_dir(p.endpoint);
  if (!dir) return;
  // The value is read under the lock: whichever publication runs last writes
  // the flag as it is then, never a transition that another thread undid.
  std::lock_guard lk(p.publish_mu);
  (void)store::info::set_input_backpressure(*dir, p.backpressure.load());
}

RawInjector raw_injector(SharedInput pipeline) {
  return [pipeline = std::move(pipeline)](std::span<const std::uint8_t> bytes, Origin origin) {
    return inject_raw(*pipeline, bytes, origin);
  };
}

// ---- "input" ----

namespace {
bool session_listed(BrokerState& b, std::uint64_t session_id) {
  return b.sessions->lock(kSessionTablePoisoned)->contains(session_id);
}

// The request's bytes, decoded, on their way to the session: through its
// translation when that takes them, else straight to its terminal.
OpStatus deliver_input(BrokerState& b, std::uint64_t session_id, std::span<const std::uint8_t> bytes,
                       std::optional<std::uint64_t> op_id, bool ack, const ClientRef& conn) {
  InputTarget t;
  {
    auto table = b.sessions->lock(kSessionTablePoisoned);
    auto it = table->find(session_id);
    if (it == table->end()) return std::unexpected(fmt::format("no such session {}", session_id));
    t = {it->second->input, it->second->translation};
  }
  if (t.translation) notify_input(*t.translation);

  auto deliver = [&t, bytes] {
    if (t.translation) {
      switch (offer_to_gate(*t.translation, bytes)) {
        case GateOffer::Held:
          note_room(*t.input, true);
          return;
        case GateOffer::Dropped:
          note_room(*t.input, false);
          return;
        case GateOffer::Passed:
          break;
      }
    }
    (void)inject_raw(*t.input, bytes);
  };

  if (op_id) {
    auto outcome = b.journal->apply(session_id, *op_id, effect::EffectKind::Pty, [&]() -> IoStatus {
      deliver();
      return {};
    });
    // The session may have ended while this ran, after its watcher let go
    // of the session's keys: this one goes too.
    if (!session_listed(b, session_id)) b.journal->forget(session_id, *op_id);
    if (!outcome) return std::unexpected(fmt::format("input enqueue failed: {}", outcome.error().message));
    if (ack)
      send_to_client(conn, msg::applied_envelope(session_id, *op_id, *outcome == effect::ApplyOutcome::AppliedNow));
    return {};
  }
  deliver();
  return {};
}
}  // namespace

OpStatus op_input(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = json::read_record<msg::InputReq>(env.payload);
  if (!req) return std::unexpected(fmt::format("bad input payload: {}", req.error()));
  auto bytes = base64::decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad input base64: {}", base64::error_text(req->data_b64)));
  return deliver_input(b, req->session_id, *bytes, req->op_id, req->ack, conn);
}

OpStatus op_input_bytes(BrokerState& b, const msg::SessionInput& input, const ClientRef& conn) {
  return deliver_input(b, input.session_id, input.data, std::nullopt, false, conn);
}

// ---- "endpoint-input" ----

OpStatus op_endpoint_input(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = json::read_record<msg::EndpointInputReq>(env.payload);
  if (!req) return std::unexpected(fmt::format("bad endpoint-input payload: {}", req.error()));
  auto bytes = base64::decode(req->data_b64);
  if (!bytes)
    return std::unexpected(fmt::format("bad endpoint-input base64: {}", base64::error_text(req->data_b64)));

  std::optional<InputTarget> t;
  {
    auto table = b.sessions->lock(kSessionTablePoisoned);
    for (const auto& [id, entry] : *table) {
      if (entry->endpoint == req->endpoint) {
        t = InputTarget{entry->input, entry->translation};
        break;
      }
    }
  }
  if (!t) {
    send_to_client(conn, msg::endpoint_injected_envelope(req->endpoint, false));
    return {};
  }
  const std::size_t n = bytes->size();
  if (t->translation && queue_injection(*t->translation, *bytes)) {
    platform::write_stderr(
        fmt::format("ENDPOINT_INJECT:{} ({} bytes → translation binary)\n", marker::escape(req->endpoint), n));
    send_to_client(conn, msg::endpoint_injected_envelope(req->endpoint, true));
    return {};
  }
  platform::write_stderr(
      fmt::format("ENDPOINT_INJECT:{} ({} bytes, idle-direct — activity not yet gated)\n",
                  marker::escape(req->endpoint), n));
  (void)inject_raw(*t->input, *bytes);
  send_to_client(conn, msg::endpoint_injected_envelope(req->endpoint, true));
  return {};
}

}  // namespace zyl::daemon::broker
