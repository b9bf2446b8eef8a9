// Bidirectional streams: buffers, flow-control credit and the stream calls.
#include <algorithm>

#include <fmt/format.h>

#include "core.hpp"

namespace zyl::platform::quic {

namespace detail {

// ---- buffers ------------------------------------------------------------------

void SendBuf::append(const std::uint8_t* p, std::size_t n) {
  // The last chunk is topped up to kChunk and then a new one is opened, so an append of kChunk +
  // 10 bytes to an empty buffer leaves one full chunk and one holding 10. An owned chunk is not
  // topped up: its capacity is whatever the caller's buffer had, and growing it could move bytes
  // that pending_vecs has already pointed at.
  while (n > 0) {
    if (chunks.empty() || chunks.back().owned || chunks.back().b.size() == kChunk) {
      if (pool) {
        chunks.push_back(Chunk{pool->take(kChunk), {}, false});
      } else {
        chunks.emplace_back();
        chunks.back().b.reserve(kChunk);
      }
    }
    auto& b = chunks.back().b;
    std::size_t k = std::min(n, kChunk - b.size());
    b.insert(b.end(), p, p + k);  // within the reserved capacity: no pointer moves
    p += k;
    n -= k;
    end += k;
  }
}

void SendBuf::append_owned(Bytes&& b, SendStream::Release&& release) {
  // The length is read before the move, which leaves b without its bytes.
  end += b.size();
  chunks.push_back(Chunk{std::move(b), std::move(release), true});
}

// The offset is absolute in the stream, and one at or below the last is ignored. Chunks go only
// whole: with chunks of 100 and 50 bytes from base 0, an acknowledgement of 120 frees the first
// and moves base to 100, while the second stays until 150 is reached.
void SendBuf::ack_to(std::uint64_t off) {
  if (off <= acked) return;
  acked = std::min(off, end);
  // A fully acknowledged chunk has no reader left; the next append starts a new one.
  while (!chunks.empty() && base + chunks.front().b.size() <= acked) {
    auto& c = chunks.front();
    base += c.b.size();
    // An owned buffer goes back to its owner through the release. Others return to the pool only
    // at exactly kChunk capacity, which keeps odd sizes out of it.
    if (c.owned) {
      if (c.release) c.release(std::move(c.b));
    } else if (pool && c.b.capacity() == kChunk) {
      pool->give(std::move(c.b));
    }
    chunks.pop_front();
  }
}

// Points at the unsent bytes without copying them and leaves queued alone, so a second call gives
// the same pieces until queued is moved. With chunks of 100 and 50 bytes from base 0 and queued at
// 30, it yields 70 bytes starting at offset 30 of the first chunk, then the 50 of the second.
std::size_t SendBuf::pending_vecs(ngtcp2_vec* out, std::size_t max) const {
  std::size_t n = 0;
  std::uint64_t at = base;
  for (const auto& chunk : chunks) {
    if (n == max) break;
    const Bytes& c = chunk.b;
    std::uint64_t cend = at + c.size();
    if (cend > queued) {
      std::size_t from = static_cast<std::size_t>(queued > at ? queued - at : 0);
      out[n].base = const_cast<std::uint8_t*>(c.data()) + from;
      out[n].len = c.size() - from;
      ++n;
    }
    at = cend;
  }
  return n;
}

void SendBuf::clear() {
  chunks.clear();
  // The offsets meet at end rather than at zero, so bytes appended later would keep their place in
  // the stream.
  base = acked = queued = end;
}

constexpr std::size_t kRecvChunk = kMaxRead;

// bytes counts what is unread and falls as it is taken, while total counts what has ever arrived
// and is left alone by reads and by clear. The choice of buffer size rests on total, so a stream
// that has once carried kMaxRead bytes goes on getting large buffers even when its reader keeps it
// empty.
void RecvBuf::append(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (chunks.empty() || chunks.back().size() >= kMaxRead) {
      // Small messages get small buffers; a flowing stream fills whole reads.
      if (total >= kMaxRead && pool) {
        chunks.push_back(pool->take(kMaxRead));
      } else {
        chunks.emplace_back();
        // An early piece of 1000 bytes reserves 16 KiB. The chunk may still grow up to kMaxRead by
        // reallocation, which is harmless here since the buffer gives out no pointers into its
        // chunks.
        chunks.back().reserve(total >= kMaxRead ? kMaxRead : std::max<std::size_t>(n, 16 * 1024));
      }
    }
    auto& b = chunks.back();
    std::size_t k = std::min(n, kMaxRead - b.size());
    b.insert(b.end(), p, p + k);
    p += k;
    n -= k;
    bytes += k;
    total += k;
  }
}

// Needs a front chunk to drop. front_off belongs to that chunk, so it goes back to zero for the
// next one.
void RecvBuf::drop_front() {
  if (pool && chunks.front().capacity() == kMaxRead) pool->give(std::move(chunks.front()));
  chunks.pop_front();
  front_off = 0;
}

// Returns bytes from one chunk at most, so it can give less than max while more is held. With
// chunks of 100 and 50, take(120) moves out the 100 without a copy. take(60) instead copies 60 and
// leaves front_off at 60, and the next take(60) copies the remaining 40 and drops the chunk.
Bytes RecvBuf::take(std::size_t max) {
  Bytes out;
  if (chunks.empty() || max == 0) return out;
  auto& f = chunks.front();
  std::size_t avail = f.size() - front_off;
  if (avail <= max && front_off == 0) {
    out = std::move(f);
    chunks.pop_front();
  } else {
    std::size_t n = std::min(avail, max);
    auto b = f.begin() + static_cast<std::ptrdiff_t>(front_off);
    out.assign(b, b + static_cast<std::ptrdiff_t>(n));
    front_off += n;
    if (front_off == f.size()) drop_front();
  }
  bytes -= out.size();
  return out;
}

// Unlike take, this goes on across chunks until dst is full or nothing is left. bytes is settled
// once at the end.
std::size_t RecvBuf::copy_out(std::uint8_t* dst, std::size_t max) {
  std::size_t n = 0;
  while (n < max && !chunks.empty()) {
    auto& f = chunks.front();
    std::size_t k = std::min(max - n, f.size() - front_off);
    std::memcpy(dst + n, f.data() + front_off, k);
    n += k;
    front_off += k;
    if (front_off == f.size()) drop_front();
  }
  bytes -= n;
  return n;
}

void RecvBuf::clear() {
  chunks.clear();
  front_off = 0;
  bytes = 0;
}

// ---- strand side ----------------------------------------------------------------

StreamPtr ConnState::new_stream(std::int64_t id) {
  auto st = std::make_shared<StreamState>();
  st->id = id;
  // The connection's map owns the stream, so the way back is weak; a strong pointer would keep
  // both alive in a cycle.
  st->conn = weak_from_this();
  st->sbuf.pool = &ep->chunk_pool;
  st->rbuf.pool = &ep->recv_pool;
  streams[id] = st;
  // ngtcp2 gets a raw pointer, which is good only while something such as the entry in streams
  // keeps the state alive.
  ngtcp2_conn_set_stream_user_data(conn, id, st.get());
  return st;
}

// The exchange lets one caller through, so a stream's share of local_bidi is returned once however
// often this runs.
void ConnState::drop_local(StreamState& s) {
  if (!s.counts_local.exchange(false)) return;
  local_bidi.fetch_sub(1);
}

// The open's share of local_bidi goes to the stream it makes, or back.
void ConnState::try_open(const OpPtr<IoResult<StreamPtr>>& op) {
  // open_bi has counted this open in local_bidi before posting it here. If the caller gave up in
  // the meantime, no cancel handler was in place yet to return the share, so it is returned here.
  if (op->done()) {
    local_bidi.fetch_sub(1);
    return;
  }
  if (ended || phase != Phase::Established) {
    local_bidi.fetch_sub(1);
    op->complete(std::unexpected(lost_error()));
    return;
  }
  std::int64_t sid = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    // Wait for the peer to raise the stream limit.
    open_waiters.push_back(op);
    // The waiter list holds the op and the op holds this handler, so the handler keeps the
    // connection weakly and the op as a bare address used for comparison. The wait ends without a
    // stream, hence the share goes back.
    op->on_cancel([w = weak_from_this(), raw = op.get()] {
      if (auto c = w.lock()) {
        c->local_bidi.fetch_sub(1);
        std::erase_if(c->open_waiters, [raw](const auto& o) { return o.get() == raw; });
      }
    });
    return;
  }
  if (rv != 0) {
    local_bidi.fetch_sub(1);
    op->complete(std::unexpected(IoError(ErrorKind::Other, fmt::format("open stream: {}", ngtcp2_strerror(rv)))));
    return;
  }
  auto st = new_stream(sid);
  // From here the share counted by open_bi belongs to the stream, and drop_local gives it back.
  st->counts_local = true;
  op->complete(std::move(st));
}

void ConnState::hand_out(StreamState& s) {
  s.accepted = true;
  if (!s.credit_owed) return;
  // Cleared before the renewal, so that one stream earns the peer one replacement.
  s.credit_owed = false;
  renew_stream();
}

void ConnState::renew_stream() {
  if (!conn || ended) return;
  if (!admitted) {
    // Before admission the peer gets no further streams; the count records how many it is due.
    ++streams_owed;
    return;
  }
  ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  schedule_flush();
}

void ConnState::make_sendable(StreamState& s) {
  if (s.in_sendq || s.flow_blocked || !s.open_in_ngtcp2 || s.reset_sent || s.stopped) return;
  // With no unsent bytes a stream still needs a turn when its end was requested and has not gone
  // out, as that end can travel without data.
  if (s.sbuf.queued == s.sbuf.end && !(s.fin_requested && !s.fin_sent)) return;
  // The lookup yields the shared pointer the queue needs, and keeps out a stream the connection
  // has already let go.
  auto it = streams.find(s.id);
  if (it == streams.end()) return;
  s.in_sendq = true;
  sendq.push_back(it->second);
}

void ConnState::mark_stopped(StreamState& s) {
  if (s.stopped) return;
  // Set before the writer and the delivery waiters are answered: send_state_error reads it, and
  // would otherwise report success.
  s.stopped = true;
  if (s.writer) {
    auto op = std::move(s.writer->op);
    s.writer.reset();
    op->complete(send_state_error(s));
  }
  settle_delivery(s);
  check_linger();
}

void ConnState::remove_from_sendq(StreamState& s) {
  if (!s.in_sendq) return;
  s.in_sendq = false;
  std::erase_if(sendq, [&](const StreamPtr& p) { return p.get() == &s; });
}

// Owned writes shorter than this are copied: a chunk of their own would cost
// more than the copy.
constexpr std::size_t kOwnedAtLeast = 16 * 1024;

// An owned piece into the send buffer whole: kept as it is, or copied when
// short, its buffer then going straight to its release.
void append_whole(SendBuf& sbuf, Bytes&& b, SendStream::Release&& release) {
  if (b.size() < kOwnedAtLeast) {
    sbuf.append(b.data(), b.size());
    if (release) release(std::move(b));
  } else {
    sbuf.append_owned(std::move(b), std::move(release));
  }
}

void ConnState::size_send_buffers() {
  const TransportConfig& cfg = *ep->cfg;
  std::size_t cap = cfg.send_buffer;
  if (conn && phase == Phase::Established && cfg.max_send_buffer > cfg.send_buffer) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    // Bytes per second times nanoseconds; in floating point, as the product
    // of two 64-bit counts may not fit.
    if (st.min_rtt != UINT64_MAX && st.delivery_rate_sec > 0) {
      // The target is twice the bandwidth-delay product. At 100,000,000 bytes per second and a
      // min_rtt of 20,000,000 ns the product is 2,000,000 bytes, so the cap becomes 4,000,000,
      // held between send_buffer and max_send_buffer. Without a round-trip or rate sample the cap
      // stays at send_buffer.
      const double bdp = static_cast<double>(st.delivery_rate_sec) * static_cast<double>(st.min_rtt) / 1e9;
      cap = static_cast<std::size_t>(std::clamp(2 * bdp, static_cast<double>(cfg.send_buffer),
                                                static_cast<double>(cfg.max_send_buffer)));
    }
  }
  if (cap > path_send_cap) {
    // More room: writers waiting for it may go on.
    path_send_cap = cap;
    // pump_writer reads path_send_cap through send_cap, so the new value must be in place before
    // this loop.
    for (const auto& [id, st] : streams)
      if (st->writer) pump_writer(*st);
    return;
  }
  // A lower cap takes nothing out of the buffers. Writers simply get no room until
  // acknowledgements bring a stream below it.
  path_send_cap = cap;
}

// Takes send_buffer 100, min_send_buffer 10, path_send_cap 400 and a stream holding 50. With 30
// left in the endpoint the cap is 80. With 1000 left there but 20 in the connection, it is 100,
// since the connection's limit bites only above the base. With nothing left in the endpoint it is
// 50, which is what the stream already holds, so it takes no more.
std::size_t ConnState::send_cap(const StreamState& s) const {
  const TransportConfig& cfg = *ep->cfg;
  const std::size_t base = std::max<std::size_t>(cfg.send_buffer, 1);
  const std::size_t floor = std::clamp<std::size_t>(cfg.min_send_buffer, 1, base);
  const std::size_t path = std::max(path_send_cap, base);
  const std::uint64_t mine = s.sbuf.buffered();
  // Beyond its floor a stream takes only what the endpoint has left, and
  // beyond its base only what its connection has left.
  auto room = [](std::uint64_t used, std::uint64_t most) { return used < most ? most - used : 0; };
  // The stream's own bytes are already part of send_held, so they are added back to turn the
  // remaining room into a cap on the whole buffer.
  std::uint64_t most = mine + room(ep->send_held, cfg.endpoint_send_buffer);
  if (path > base) most = std::min(most, std::max<std::uint64_t>(base, mine + room(send_held, cfg.max_conn_send_buffer)));
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(most, floor, path));
}

// before must be the buffered size read ahead of the change. The new size is added first and the
// old one then taken off, so the unsigned totals do not wrap: 500 held, with a stream going from
// 100 to 160, passes through 660 to 560.
void ConnState::held_changed(const StreamState& s, std::size_t before) {
  const std::uint64_t now = s.sbuf.buffered();
  send_held += now;
  send_held -= std::min<std::uint64_t>(send_held, before);
  ep->send_held += now;
  ep->send_held -= std::min<std::uint64_t>(ep->send_held, before);
  ep->send_held_now.store(ep->send_held, std::memory_order_relaxed);
}

// Runs again for the same write when room appears, with w.taken remembering how far it got. The
// write completes when its own bytes are in the send buffer and the peer's credit reaches its
// first byte, which is earlier than their acknowledgement.
void ConnState::pump_writer(StreamState& s) {
  if (!s.writer) return;
  auto& w = *s.writer;
  const std::size_t cap = send_cap(s);
  std::size_t held_before = s.sbuf.buffered();
  bool took = false;
  if (w.owned && w.taken == 0 && w.len <= cap) {
    // Taken whole once there is room for all of it, so that the buffer is
    // released in one piece; one longer than the buffer is copied in parts.
    if (s.sbuf.buffered() + w.len > cap) return;
    // The pieces that follow need the release too.
    append_whole(s.sbuf, std::move(*w.owned), w.more ? SendStream::Release(w.release) : std::move(w.release));
    // An empty owned marks that the release has gone along with the bytes, so the branch for
    // copied writes below does not call it a second time.
    w.owned.reset();
    w.taken = w.len;
    took = true;
  }
  while (w.taken < w.len && s.sbuf.buffered() < cap) {
    // With a cap of 100, 70 bytes buffered and 200 to write, this takes 30 and leaves the other
    // 170 for a later call.
    std::size_t n = std::min(w.len - w.taken, cap - s.sbuf.buffered());
    s.sbuf.append(w.data + w.taken, n);
    w.taken += n;
    took = true;
  }
  if (w.taken == w.len) {
    if (w.owned) {
      if (w.release) w.release(std::move(*w.owned));
      w.owned.reset();
    }
    if (w.more) {
      // Counted first, so that the connection's room is seen as it is now.
      held_changed(s, held_before);
      held_before = s.sbuf.buffered();
      // Pieces that find no room stay in the caller's deque. They do not hold up completion, so
      // the caller sees from what is left how much was taken.
      if (take_more(s, *w.more, w.release)) took = true;
    }
  }
  if (took) {
    held_changed(s, held_before);
    make_sendable(s);
    schedule_flush();
  }
  // A write the peer has given no credit for would sit here unbounded while
  // the caller took it as done: it waits until the credit reaches it, where
  // the caller's bound sees the wait.
  if (w.taken < w.len || !credit_reaches(s, w.at)) return;
  // The op is taken out and the writer cleared before completion, so that a write started in
  // response is not refused as a second one.
  auto op = std::move(w.op);
  s.writer.reset();
  op->complete({});
}

// at is the stream offset of the write's first byte, and the question is whether that byte could
// go out now. A stream that can no longer send answers true, as no credit would end the wait. With
// queued at 1000 and at 1500, 500 bytes go before it. If the connection has 800 left and other
// queued streams can use 400, that makes 900 ahead, and the answer is false.
bool ConnState::credit_reaches(const StreamState& s, std::uint64_t at) const {
  if (!conn || ended || !s.open_in_ngtcp2 || s.reset_sent || s.stopped) return true;
  if (at < s.sbuf.queued) return true;
  const std::uint64_t before = at - s.sbuf.queued;
  const std::uint64_t left = ngtcp2_conn_get_max_data_left(conn);
  if (before >= ngtcp2_conn_get_max_stream_data_left(conn, s.id) || before >= left) return false;
  // The connection's credit is one for all its streams: what the others
  // have waiting to go, as far as their own credit lets it, takes it first.
  std::uint64_t ahead = before;
  for (const auto& o : sendq) {
    // This stream is skipped because before already counts its own waiting bytes.
    if (o.get() == &s || !o->open_in_ngtcp2) continue;
    ahead += std::min(o->sbuf.end - o->sbuf.queued, ngtcp2_conn_get_max_stream_data_left(conn, o->id));
    if (ahead >= left) return false;
  }
  return true;
}

// Stops at the first piece that does not fit, even if a later one would, since the pieces must
// enter the stream in order. The release is copied for each piece, and the caller accounts for the
// added bytes.
bool ConnState::take_more(StreamState& s, std::deque<Bytes>& more, const SendStream::Release& release) {
  const std::size_t cap = send_cap(s);
  bool took = false;
  while (!more.empty() && s.sbuf.buffered() + more.front().size() <= cap) {
    Bytes b = std::move(more.front());
    more.pop_front();
    append_whole(s.sbuf, std::move(b), SendStream::Release(release));
    took = true;
  }
  return took;
}

// An empty result means the stream may still be written to. The order decides which cause is
// reported when several hold: the peer's stop comes before a local reset, and both come before the
// loss of the connection.
IoStatus ConnState::send_state_error(const StreamState& s) const {
  if (s.stopped)
    return std::unexpected(IoError(ErrorKind::ConnectionReset,
                                   s.stop_code ? fmt::format("sending stopped by peer: error {}", *s.stop_code)
                                               : std::string("sending stopped by peer")));
  if (s.reset_sent) return std::unexpected(IoError(ErrorKind::BrokenPipe, "stream was reset"));
  if (ended) return std::unexpected(lost_error());
  if (s.fin_requested) return std::unexpected(IoError(ErrorKind::BrokenPipe, "sending side already finished"));
  if (!s.open_in_ngtcp2) return std::unexpected(IoError(ErrorKind::BrokenPipe, "stream closed"));
  return {};
}

void ConnState::start_write(const StreamPtr& s, const OpPtr<IoStatus>& op, const std::uint8_t* data, std::size_t len) {
  start_writer(s, op, StreamState::Writer{op, data, len, 0});
}

void ConnState::start_write_owned(const StreamPtr& s, const OpPtr<IoStatus>& op, Bytes&& bytes,
                                  SendStream::Release&& release, std::deque<Bytes>* more) {
  // Taken before bytes is moved into the writer. The pointer stays good afterwards because the
  // move hands over the heap block instead of copying it.
  const std::uint8_t* data = bytes.data();
  const std::size_t len = bytes.size();
  start_writer(s, op, StreamState::Writer{op, data, len, 0, std::move(bytes), std::move(release), more});
}

void ConnState::start_writer(const StreamPtr& s, const OpPtr<IoStatus>& op, StreamState::Writer&& w) {
  if (auto st = send_state_error(*s); !st) return op->complete(st);
  if (s->writer) return op->complete(std::unexpected(IoError(ErrorKind::Other, "another write is in progress")));
  if (w.len == 0) {
    // An empty write has nothing to wait for, but the owner still gets its buffer back.
    if (w.owned && w.release) w.release(std::move(*w.owned));
    return op->complete({});
  }
  // Fixed before pump_writer appends and moves end, so it names the first byte of this write.
  w.at = s->sbuf.end;
  s->writer = std::move(w);
  // The op's address is compared so that a late cancel of an earlier write does not remove the one
  // now in progress.
  op->on_cancel([w = std::weak_ptr<StreamState>(s), raw = op.get()] {
    // Bytes already taken stay written.
    if (auto st = w.lock(); st && st->writer && st->writer->op.get() == raw) st->writer.reset();
  });
  pump_writer(*s);
}

void ConnState::start_finish(const StreamPtr& s, const OpPtr<IoStatus>& op) {
  if (auto st = send_state_error(*s); !st) return op->complete(st);
  // Ending the stream now would cut off the part of that write not yet in the buffer. Success here
  // means that the end was requested; start_delivered is what waits for the peer.
  if (s->writer) return op->complete(std::unexpected(IoError(ErrorKind::Other, "a write is in progress")));
  s->fin_requested = true;
  make_sendable(*s);
  schedule_flush();
  op->complete({});
}

void ConnState::start_delivered(const StreamPtr& s, const OpPtr<IoStatus>& op) {
  s->delivery_waiters.push_back(op);
  op->on_cancel([w = std::weak_ptr<StreamState>(s), raw = op.get()] {
    if (auto st = w.lock()) std::erase_if(st->delivery_waiters, [raw](const auto& o) { return o.get() == raw; });
  });
  // The op is queued first and then settled, so bytes acknowledged earlier answer it at once.
  settle_delivery(*s);
}

// Full acknowledgement wins over a later reset or loss, and a stream that wrote nothing succeeds
// immediately. With bytes outstanding, the waiters fail once the stream cannot send and otherwise
// stay. The end of the stream is not part of the test.
void ConnState::settle_delivery(StreamState& s) {
  if (s.delivery_waiters.empty()) return;
  IoStatus r;
  if (s.sbuf.acked < s.sbuf.end) {
    if (s.stopped || s.reset_sent || ended) {
      r = send_state_error(s);
    } else if (!s.open_in_ngtcp2) {
      r = std::unexpected(IoError(ErrorKind::BrokenPipe, "stream closed"));
    } else {
      return;
    }
  }
  // The list is emptied before the completions run, so a waiter added by one of them is not mixed
  // into this round.
  auto waiters = std::move(s.delivery_waiters);
  s.delivery_waiters.clear();
  for (auto& w : waiters) w->complete(r);
}

void ConnState::heard(StreamState& s) { s.heard_ns->store(steady_ns(), std::memory_order_relaxed); }

void ConnState::notice_credit() {
  if (!conn || phase != Phase::Established) return;
  const std::uint64_t left = ngtcp2_conn_get_max_data_left(conn);
  // Only a MAX_DATA from the peer raises it between two flushes.
  if (left > data_left_seen) credit_heard_ns->store(steady_ns(), std::memory_order_relaxed);
  // Stored on a fall as well, so that sending lowers the mark: after 1000, a flush that spends 300
  // stores 700, and a rise to 900 then counts as news from the peer.
  data_left_seen = left;
}

void ConnState::reset_stream(StreamState& s, std::uint64_t code) {
  if (s.reset_sent || s.stopped || ended) return;
  if (s.fin_sent && s.sbuf.acked == s.sbuf.end) return;  // already delivered in full
  s.reset_sent = true;
  // ngtcp2 is told to end the sending side; the flush scheduled below gives the resulting frame
  // its chance to leave.
  if (conn && s.open_in_ngtcp2) ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
  remove_from_sendq(s);
  if (s.writer) {
    auto op = std::move(s.writer->op);
    s.writer.reset();
    op->complete(std::unexpected(IoError(ErrorKind::BrokenPipe, "stream was reset")));
  }
  settle_delivery(s);
  schedule_flush();
  check_linger();
}

void ConnState::send_handle_dropped(StreamState& s) {
  if (s.fin_requested || s.reset_sent || s.stopped || ended || !s.open_in_ngtcp2) return;
  // A dropped sender ends its stream cleanly after what it wrote.
  s.fin_requested = true;
  make_sendable(s);
  schedule_flush();
}

void ConnState::mark_readable(StreamState& s) {
  // Without a reader the bytes wait in rbuf, and start_read delivers them when one comes. The flag
  // keeps a stream from entering the list twice.
  if (!s.reader || s.in_readable) return;
  auto it = streams.find(s.id);
  if (it == streams.end()) {
    // Closed in ngtcp2 already: answer at once.
    deliver(s);
    return;
  }
  s.in_readable = true;
  readable.push_back(it->second);
}

void ConnState::consume(StreamState& s, std::size_t n) {
  if (n == 0) return;
  // A stream's credit goes back only as the application reads: that is the
  // back-pressure.
  if (conn && s.open_in_ngtcp2) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  // The connection's share is settled even if the stream has closed in ngtcp2, since its bytes
  // were still counted in held.
  unhold(n);
  if (conn) schedule_flush();
}

void ConnState::discard_recv(StreamState& s) {
  // Bytes thrown away also return their share of the connection's credit. This must come before
  // clear, which zeroes the count; a repeated call finds zero and does nothing.
  if (s.rbuf.bytes) unhold(s.rbuf.bytes);
  s.rbuf.clear();
}

// The connection's window counts only bytes on their way, not those its
// streams hold unread: each stream's own window bounds what it holds, so
// streams whose readers wait cannot take the window from the others. The
// endpoint's pool bounds what all of them hold beyond the windows.
void ConnState::hold(std::size_t n) {
  held += n;
  bump(ep->unread_now, n);
  lend();
}

// A peer borrows at most half of what the other peers leave of the pool,
// so a peer whose slow streams come later still finds some.
void ConnState::lend() {
  // A peer not yet admitted borrows nothing: its waiting window is all it gets.
  if (ended || !conn || !admitted || held <= lent) return;
  if (!loan) {
    // The record is kept by remote_id, so connections of one peer share one allowance and opening
    // more does not raise it.
    loan = &ep->loans[remote_id];
    ++loan->conns;
  }
  const std::uint64_t cap = ep->cfg->unread_credit;
  const std::uint64_t others = ep->lent - loan->lent;
  // With a pool of 1000 and 200 lent to other peers, this peer may have 400. If it has 300
  // already, 100 remain, so a connection wanting 150 gets 100 and lend_short is set, which makes a
  // later repayment offer the pool round again.
  const std::uint64_t share = others < cap ? (cap - others) / 2 : 0;
  const std::uint64_t room = share > loan->lent ? share - loan->lent : 0;
  const std::uint64_t want = held - lent;
  const std::uint64_t k = std::min(want, room);
  if (k < want) ep->lend_short = true;
  if (k == 0) return;
  lent += k;
  loan->lent += k;
  ep->lent += k;
  ep->lent_now.store(ep->lent, std::memory_order_relaxed);
  ngtcp2_conn_extend_max_offset(conn, k);
  schedule_flush();
}

// Keeps the three counts in step. n must not exceed lent, which both callers ensure.
void ConnState::repay(std::uint64_t n) {
  lent -= n;
  if (loan) loan->lent -= n;
  ep->lent -= n;
  ep->lent_now.store(ep->lent, std::memory_order_relaxed);
}

// Bytes lent against were credited on arrival, so reading them must not credit them twice. With
// held 1000 and lent 600, releasing 500 leaves held at 500, repays 100 of the loan and credits the
// other 400. Afterwards lent is no more than held.
void ConnState::unhold(std::size_t n) {
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, held));
  held -= n;
  ep->unread_now.fetch_sub(n, std::memory_order_relaxed);
  std::uint64_t owed = n;
  if (lent > held) {
    // Credited when they arrived.
    const std::uint64_t back = lent - held;
    repay(back);
    owed -= back;
    if (ep->lend_short) ep->relend();
  }
  if (conn && !ended && owed) ngtcp2_conn_extend_max_offset(conn, owed);
}

void ConnState::give_back_lent() {
  if (lent) repay(lent);
  // The repayment above writes through loan, so the record may go only after it. Clearing the
  // pointer keeps a second call from counting this connection out again.
  if (loan && --loan->conns == 0) ep->loans.erase(remote_id);
  loan = nullptr;
  if (ep->lend_short) ep->relend();
}

void EndpointCore::relend() {
  // Cleared first, because lend sets it again when a connection still gets less than it wants.
  lend_short = false;
  for (const auto& c : conns) {
    // An empty pool can serve nobody further along, so the walk ends and the flag stays up for the
    // next repayment.
    if (lent >= cfg->unread_credit) {
      lend_short = true;
      return;
    }
    c->lend();
  }
}

// The order of the checks is the rule. A reset or a local stop hides bytes still buffered, whereas
// after a normal end or the loss of the connection the buffered bytes are handed over first, and
// the end or error comes on a later read.
void ConnState::deliver(StreamState& s) {
  if (!s.reader) return;
  std::optional<IoError> err;
  bool end = false;
  if (s.reset_code) {
    err = IoError(ErrorKind::ConnectionReset, fmt::format("stream reset by peer: error {}", *s.reset_code));
  } else if (s.stop_sent) {
    err = IoError(ErrorKind::BrokenPipe, "stream stopped");
  } else if (s.rbuf.bytes > 0) {
    // bytes to hand over, below
  } else if (s.fin_received) {
    end = true;
  } else if (ended) {
    err = lost_error();
  } else {
    return;
  }
  // The reader is moved out before it is answered, so the caller may start its next read from the
  // completion.
  auto reader = std::move(*s.reader);
  s.reader.reset();
  if (reader.chunk_op) {
    if (err) return reader.chunk_op->complete(std::unexpected(std::move(*err)));
    if (end) return reader.chunk_op->complete(std::optional<Bytes>());
    Bytes b = s.rbuf.take(reader.max);
    consume(s, b.size());
    return reader.chunk_op->complete(std::optional<Bytes>(std::move(b)));
  }
  if (err) return reader.into_op->complete(std::unexpected(std::move(*err)));
  if (end) return reader.into_op->complete(std::size_t{0});
  std::size_t n = s.rbuf.copy_out(reader.into, reader.max);
  consume(s, n);
  reader.into_op->complete(n);
}

void ConnState::start_read(const StreamPtr& s, StreamState::Reader r) {
  if (s->reader) {
    IoError e(ErrorKind::Other, "another read is in progress");
    if (r.chunk_op) return r.chunk_op->complete(std::unexpected(e));
    return r.into_op->complete(std::unexpected(e));
  }
  // A chunk read of zero bytes would return an empty chunk without progress. RecvStream::read
  // answers an empty buffer itself, so raising the limit does not write past one.
  if (r.max == 0) r.max = 1;
  const void* key = r.key();
  auto cancel = [w = std::weak_ptr<StreamState>(s), key] {
    // A cancelled copy leaves the caller's buffer alone from here on.
    if (auto st = w.lock(); st && st->reader && st->reader->key() == key) st->reader.reset();
  };
  if (r.chunk_op) {
    r.chunk_op->on_cancel(cancel);
  } else {
    r.into_op->on_cancel(cancel);
  }
  // The cancel handler is installed before the reader is stored, and deliver comes last, so that
  // data, an end or an error already present answers at once.
  s->reader = std::move(r);
  deliver(*s);
}

void ConnState::stop_stream(StreamState& s, std::uint64_t code) {
  // Nothing to stop once the peer has reset the stream or its end has been read in full.
  if (s.stop_sent || s.reset_code || (s.fin_received && s.rbuf.bytes == 0)) return;
  s.stop_sent = true;
  if (conn && s.open_in_ngtcp2 && !ended) ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
  discard_recv(s);
  // stop_sent is set by now, so a waiting reader is failed instead of being left without an
  // answer.
  deliver(s);
  schedule_flush();
}

void ConnState::recv_handle_dropped(StreamState& s) {
  s.recv_handle_gone = true;
  s.reset_notice = nullptr;
  stop_stream(s, 0);
  // stop_stream returns early for a stream that the peer has reset, leaving unread bytes in rbuf.
  // This second pass gives their credit back.
  discard_recv(s);
}

}  // namespace detail

using detail::OpPtr;
using detail::run_op;
using detail::StreamPtr;

namespace {

IoError gone() { return IoError(ErrorKind::InvalidInput, "stream handle is empty"); }

}  // namespace

// ---- SendStream ---------------------------------------------------------------------

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    // The stream held so far is let go properly before it is overwritten. Without the self check
    // above, an assignment to itself would empty the handle.
    release();
    conn_ = std::move(o.conn_);
    st_ = std::move(o.st_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!st_ || !conn_) return;
  // Copied out first, as conn_ is moved into the handler. The handler carries both the stream and
  // the connection handle, so they outlive this object until the strand has run it.
  auto c = conn_->st;
  asio::post(c->ep->strand, [c, st = std::move(st_), keep = std::move(conn_)] { c->send_handle_dropped(*st); });
}

std::uint64_t SendStream::id() const { return st_ ? static_cast<std::uint64_t>(st_->id) : 0; }

bool SendStream::holds_slot() const { return st_ && st_->counts_local.load(); }

Task<IoStatus> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  if (!st_) co_return std::unexpected(gone());
  auto c = conn_->st;
  auto st = st_;
  // The span is captured, not the bytes: the caller keeps them in place until the write completes
  // or is cancelled.
  auto start = [c, st, bytes](OpPtr<IoStatus> op) {
    c->start_write(st, op, bytes.data(), bytes.size());
  };
  co_return co_await run_op<IoStatus>(c->ep->strand, std::move(start));
}

Task<IoStatus> SendStream::write_owned(Bytes bytes, Release release) {
  if (!st_) co_return std::unexpected(gone());
  auto c = conn_->st;
  auto st = st_;
  auto start = [c, st, b = std::move(bytes), r = std::move(release)](OpPtr<IoStatus> op) mutable {
    c->start_write_owned(st, op, std::move(b), std::move(r));
  };
  co_return co_await run_op<IoStatus>(c->ep->strand, std::move(start));
}

Task<IoStatus> SendStream::write_owned_some(std::deque<Bytes>& pieces, Release release) {
  if (!st_) co_return std::unexpected(gone());
  if (pieces.empty()) co_return IoStatus{};
  auto c = conn_->st;
  auto st = st_;
  // The strand works on the caller's deque itself, so it must outlive the write and be left alone
  // meanwhile. The first piece is removed whether or not there is room yet; the others leave only
  // as they fit.
  auto start = [c, st, more = &pieces, r = std::move(release)](OpPtr<IoStatus> op) mutable {
    Bytes first = std::move(more->front());
    more->pop_front();
    c->start_write_owned(st, op, std::move(first), std::move(r), more);
  };
  co_return co_await run_op<IoStatus>(c->ep->strand, std::move(start));
}

Task<IoStatus> SendStream::finish() {
  if (!st_) co_return std::unexpected(gone());
  auto c = conn_->st;
  auto st = st_;
  auto start = [c, st](OpPtr<IoStatus> op) { c->start_finish(st, op); };
  co_return co_await run_op<IoStatus>(c->ep->strand, std::move(start));
}

Task<IoStatus> SendStream::delivered() {
  if (!st_) co_return std::unexpected(gone());
  auto c = conn_->st;
  auto st = st_;
  auto start = [c, st](OpPtr<IoStatus> op) { c->start_delivered(st, op); };
  co_return co_await run_op<IoStatus>(c->ep->strand, std::move(start));
}

std::function<SendStream::Clock::time_point()> SendStream::heard_probe() const {
  if (!st_) return [] { return Clock::time_point{}; };
  // Holds the two stamps only: a stream's row keeps its probe after the
  // connection has gone.
  return [mine = st_->heard_ns, conn = conn_->st->credit_heard_ns] {
    // The later stamp counts, so either progress on this stream or new credit for the connection
    // shows that the peer is there. Both are atomic, so the probe need not run on the strand.
    const std::int64_t ns = std::max(mine->load(std::memory_order_relaxed), conn->load(std::memory_order_relaxed));
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  };
}

void SendStream::reset(std::uint64_t code) {
  if (!st_) return;
  auto c = conn_->st;
  asio::post(c->ep->strand, [c, keep = conn_->core, st = st_, code] { c->reset_stream(*st, code); });
}

void SendStream::abandon(std::uint64_t code) {
  if (!st_) return;
  auto c = conn_->st;
  asio::post(c->ep->strand, [c, keep = conn_->core, st = st_, code] {
    c->reset_stream(*st, code);
    c->stop_stream(*st, code);
  });
}

// ---- RecvStream ----------------------------------------------------------------------

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    st_ = std::move(o.st_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!st_ || !conn_) return;
  auto c = conn_->st;
  asio::post(c->ep->strand, [c, st = std::move(st_), keep = std::move(conn_)] { c->recv_handle_dropped(*st); });
}

std::uint64_t RecvStream::id() const { return st_ ? static_cast<std::uint64_t>(st_->id) : 0; }

Task<IoResult<std::optional<Bytes>>> RecvStream::read_chunk(std::size_t max) {
  if (!st_) co_return std::unexpected(gone());
  auto c = conn_->st;
  auto st = st_;
  using R = IoResult<std::optional<Bytes>>;
  auto start = [c, st, max](OpPtr<R> op) {
    c->start_read(st, detail::StreamState::Reader{op, nullptr, nullptr, max});
  };
  co_return co_await run_op<R>(c->ep->strand, std::move(start));
}

Task<IoResult<std::size_t>> RecvStream::read(std::span<std::uint8_t> buf) {
  if (!st_) co_return std::unexpected(gone());
  if (buf.empty()) co_return std::size_t{0};
  auto c = conn_->st;
  auto st = st_;
  using R = IoResult<std::size_t>;
  auto start = [c, st, buf](OpPtr<R> op) {
    c->start_read(st, detail::StreamState::Reader{nullptr, op, buf.data(), buf.size()});
  };
  co_return co_await run_op<R>(c->ep->strand, std::move(start));
}

void RecvStream::recycle(Bytes&& b) {
  // Takes back buffers of the full read size only, matching what RecvBuf asks its pool for. The
  // pool is touched on the strand, hence the post.
  if (!st_ || b.capacity() != detail::kRecvChunk) return;
  auto c = conn_->st;
  asio::post(c->ep->strand, [c, b = std::move(b)]() mutable { c->ep->recv_pool.give(std::move(b)); });
}

Task<IoStatus> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await read(buf.subspan(got));
    if (!r) co_return std::unexpected(r.error());
    // The span passed is not empty inside this loop, so zero can only mean the end of the stream.
    // Bytes read before a failure stay in buf.
    if (*r == 0)
      co_return std::unexpected(IoError(ErrorKind::UnexpectedEof,
                                        fmt::format("stream finished early ({} of {} bytes)", got, buf.size())));
    got += *r;
  }
  co_return IoStatus{};
}

Task<IoResult<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  Bytes out;
  for (;;) {
    auto r = co_await read_chunk(kMaxRead);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return out;
    // out stays within limit, so the subtraction does not wrap, and a sum that might overflow is
    // avoided. With a limit of 100 and 90 gathered, a chunk of 20 exceeds the 10 left and the read
    // fails.
    if ((*r)->size() > limit - out.size())
      co_return std::unexpected(IoError(ErrorKind::InvalidData, fmt::format("stream longer than {} bytes", limit)));
    if (out.empty()) {
      out = std::move(**r);
    } else {
      out.insert(out.end(), (*r)->begin(), (*r)->end());
    }
  }
}

void RecvStream::stop(std::uint64_t code) {
  if (!st_) return;
  auto c = conn_->st;
  asio::post(c->ep->strand, [c, keep = conn_->core, st = st_, code] { c->stop_stream(*st, code); });
}

void RecvStream::on_reset(std::function<void()> f) {
  if (!st_) return;
  auto c = conn_->st;
  asio::post(c->ep->strand, [keep = conn_->core, st = st_, f = std::move(f)]() mutable {
    // A reset that came first calls f right here on the strand, so registering late does not miss
    // it. If the receiving handle has gone, f is dropped uncalled.
    if (st->reset_code) {
      f();
    } else if (!st->recv_handle_gone) {
      st->reset_notice = std::move(f);
    }
  });
}

// ---- streams of a connection ---------------------------------------------------------

Task<IoResult<std::pair<SendStream, RecvStream>>> Connection::open_bi() const {
  auto task = open_bi(UINT64_MAX);
  auto r = co_await std::move(task);
  co_return r;
}

std::uint64_t Connection::local_streams_open() const { return h_ ? h_->st->local_bidi.load() : 0; }

Task<IoResult<std::pair<SendStream, RecvStream>>> Connection::open_bi(std::uint64_t at_most) const {
  using P = std::pair<SendStream, RecvStream>;
  if (!h_) co_return std::unexpected(IoError(ErrorKind::InvalidInput, "connection handle is empty"));
  auto c = h_->st;
  // Counting first and checking the old value keeps two simultaneous opens from both taking the
  // last place. With a limit of 2 and one open, the first sees 1 and goes on, while the second
  // sees 2 and undoes its count.
  if (c->local_bidi.fetch_add(1) >= at_most) {
    c->local_bidi.fetch_sub(1);
    co_return std::unexpected(
        IoError(ErrorKind::WouldBlock, fmt::format("{} streams opened here are open already", at_most)));
  }
  auto start = [c](OpPtr<IoResult<StreamPtr>> op) { c->try_open(op); };
  auto r = co_await run_op<IoResult<StreamPtr>>(c->ep->strand, std::move(start));
  // Nothing is returned to local_bidi here: from the post on, try_open and its cancel handler
  // answer for the share.
  if (!r) co_return std::unexpected(r.error());
  co_return P(SendStream(h_, *r), RecvStream(h_, *r));
}

Task<IoResult<std::pair<SendStream, RecvStream>>> Connection::accept_bi() const {
  using P = std::pair<SendStream, RecvStream>;
  if (!h_) co_return std::unexpected(IoError(ErrorKind::InvalidInput, "connection handle is empty"));
  auto c = h_->st;
  auto start = [c](OpPtr<IoResult<StreamPtr>> op) {
    // Checked before ended, so streams that arrived before the connection was lost can still be
    // accepted.
    if (!c->incoming_streams.empty()) {
      auto st = std::move(c->incoming_streams.front());
      c->incoming_streams.pop_front();
      c->hand_out(*st);
      return op->complete(std::move(st));
    }
    if (c->ended) return op->complete(std::unexpected(c->lost_error()));
    c->accept_waiters.push_back(op);
    op->on_cancel([w = c->weak_from_this(), raw = op.get()] {
      if (auto cc = w.lock()) std::erase_if(cc->accept_waiters, [raw](const auto& o) { return o.get() == raw; });
    });
  };
  auto r = co_await run_op<IoResult<StreamPtr>>(c->ep->strand, std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return P(SendStream(h_, *r), RecvStream(h_, *r));
}

}  // namespace zyl::platform::quic
