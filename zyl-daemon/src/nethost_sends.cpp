// The network host's sends: one send on a stream, and the queues of sends
// a broker connection keeps running while it goes on.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "nethost_parts.hpp"

namespace zyl::daemon::nethost::detail {

namespace q = platform::quic;

namespace {

// Application code a send side is reset with when a send was abandoned.
constexpr std::uint64_t kAbandonedSendCode = 1;

IoError reset_earlier(std::uint64_t stream_id) {
  return IoError(ErrorKind::BrokenPipe,
                 fmt::format("stream {} cannot send: an earlier send did not finish within its bound, so its "
                             "sending side was reset",
                             stream_id));
}

bool unheard_side(const detail::StreamRow& r) {
  const auto side = r.side.load();
  return side == detail::SendSide::Unheard || side == detail::SendSide::SlotFreed;
}

IoError reclaimed_error(const detail::StreamRow& r, std::uint64_t stream_id) {
  std::string why;
  {
    std::lock_guard lk(r.entry->mu);
    why = r.entry->reset_why;
  }
  return IoError(ErrorKind::BrokenPipe,
                 fmt::format("stream {} cannot send: no brain held it {}, so it was reset", stream_id, why));
}

IoError ended_unheard_error(std::uint64_t stream_id) {
  return IoError(ErrorKind::BrokenPipe,
                 fmt::format("stream {} cannot send: its peer had ended its side and no brain read it any more, so "
                             "its sending side was ended when its connection needed the slot",
                             stream_id));
}

// A send abandoned part-way (its bound passed) may have left half a record
// on the wire: reset the sending side so no later record is spliced on.
// The transfer on it is over, so the peer is asked to stop sending too: a
// peer that never learnt of the stream (its first bytes never got there)
// would otherwise keep its side open, and the stream its slot on the
// connection, until the connection ends.
struct ResetIfAbandoned {
  detail::StreamRow& r;
  bool armed = false;
  ~ResetIfAbandoned() {
    if (!armed) return;
    r.send_reset = true;
    detail::end_own_side(r, detail::SendSide::Ended);
    if (auto* s = std::get_if<q::SendStream>(&r.send)) s->abandon(kAbandonedSendCode);
    if (auto* w = std::get_if<platform::PipeWriter>(&r.send)) w->reset();
  }
};

}  // namespace

platform::Task<IoResult<void>> send_on_stream(RowPtr row, std::uint64_t stream_id, detail::Bytes data, bool finish,
                                              std::shared_ptr<SpareBuffers> spares) {
  struct GiveBack {
    detail::Bytes& b;
    SpareBuffers* to;
    ~GiveBack() {
      if (to) to->give(std::move(b));
    }
  } give_back{data, spares.get()};
  auto guard = co_await row->send_lock.lock();
  if (row->send_reset) co_return std::unexpected(reset_earlier(stream_id));
  if (row->side.load() == detail::SendSide::Reclaimed) co_return std::unexpected(reclaimed_error(*row, stream_id));
  // Its side is finished already: a lone finish finds it so.
  if (unheard_side(*row)) {
    if (data.empty()) co_return IoStatus{};
    co_return std::unexpected(ended_unheard_error(stream_id));
  }
  if (const auto* gone = std::get_if<detail::SendGone>(&row->send)) {
    if (!data.empty() || (finish && gone->finish_fails)) co_return std::unexpected(gone->error);
    co_return IoStatus{};
  }
  ResetIfAbandoned abandon{*row};
  auto& send = row->send;
  if (!data.empty()) {
    abandon.armed = true;
    IoStatus w;
    if (auto* s = std::get_if<q::SendStream>(&send)) {
      // The stream keeps the buffer itself until the peer has it, then it
      // goes back to the spares.
      q::SendStream::Release release;
      if (spares) release = [spares](detail::Bytes&& b) { spares->give(std::move(b)); };
      w = co_await s->write_owned(std::move(data), std::move(release));
      if (!w) w = io_error(ErrorKind::Other, w.error().message);
    } else if (auto* p = std::get_if<platform::PipeWriter>(&send)) {
      w = co_await p->write_all(data);
    } else {
      w = io_error(ErrorKind::BrokenPipe, fmt::format("stream {} has no sending side", stream_id));
    }
    abandon.armed = false;
    if (!w) co_return w;
  }
  if (finish) {
    IoStatus f;
    if (auto* s = std::get_if<q::SendStream>(&send)) {
      // A finished stream's last records are what a transfer's outcome
      // rests on: it is sent once the peer has acknowledged all of it, and
      // one whose bound passed first is reset, so that the peer does not
      // take for done what this side reported as failed.
      abandon.armed = true;
      f = co_await s->finish();
      if (f) {
        f = co_await s->delivered();
      }
      abandon.armed = false;
      if (f) detail::end_own_side(*row, detail::SendSide::Ended);
      if (!f) f = io_error(ErrorKind::Other, f.error().message);
    } else if (auto* p = std::get_if<platform::PipeWriter>(&send)) {
      f = p->finish();
      if (f) {
        detail::end_own_side(*row, detail::SendSide::Ended);
        // Its ring stays with the reader until it has read it all; this end
        // only still answers later sends, as a finished pipe does.
        auto probe = co_await p->write_all(std::span<const std::uint8_t>());
        if (!probe) send = detail::SendGone{std::move(probe.error()), false};
      }
    }
    if (!f) co_return f;
  }
  co_return IoStatus{};
}

namespace {

// ---- sends queued by a broker connection ----------------------------------

struct QueuedSend {
  std::uint64_t stream_id = 0;
  detail::Bytes bytes;
  bool finish = false;
  std::chrono::milliseconds bound{};
};

// What a queue and its runner task share.
struct SendLine {
  // A brain streaming records keeps at most this much ahead of the network,
  // and less while the host's other queues hold the rest (SendBudget).
  static constexpr std::size_t kMaxSends = 256;
  static constexpr std::size_t kMaxBytes = 8u << 20;

  explicit SendLine(std::shared_ptr<SendBudget> b) : budget(std::move(b)), spares(budget->spares) {}

  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedSend> todo;  // guarded by mu
  std::size_t unfinished = 0;   // guarded by mu: pushed and not yet ended
  std::size_t bytes = 0;        // guarded by mu: bytes of those
  bool running = false;         // guarded by mu: a runner drains todo
  bool waiting = false;         // guarded by mu: the queue's thread waits on cv
  std::vector<IoError> failed;  // guarded by mu; oldest first
  const std::shared_ptr<SendBudget> budget;
  // The host's, shared by all its queues.
  const std::shared_ptr<SpareBuffers> spares;
};

// One trip of a run of sends (bytes, no finish) to the network thread: the
// front one's bytes, and as many of the next as the stream's send buffer
// takes at once. Taken pieces leave `pieces`; the front one also when it
// fails.
platform::Task<IoStatus> send_some_on_stream(RowPtr row, std::uint64_t stream_id, std::deque<detail::Bytes>& pieces,
                                             std::shared_ptr<SpareBuffers> spares) {
  auto guard = co_await row->send_lock.lock();
  if (row->send_reset) co_return std::unexpected(reset_earlier(stream_id));
  if (row->side.load() == detail::SendSide::Reclaimed) co_return std::unexpected(reclaimed_error(*row, stream_id));
  if (unheard_side(*row)) co_return std::unexpected(ended_unheard_error(stream_id));
  ResetIfAbandoned abandon{*row};
  auto* s = std::get_if<q::SendStream>(&row->send);
  if (!s) {
    // Not a network stream: one send at a time.
    detail::Bytes b = std::move(pieces.front());
    pieces.pop_front();
    guard.unlock();
    auto one = send_on_stream(std::move(row), stream_id, std::move(b), false, std::move(spares));
    auto r = co_await std::move(one);
    co_return r;
  }
  q::SendStream::Release release = [spares](detail::Bytes&& b) { spares->give(std::move(b)); };
  abandon.armed = true;
  auto write = s->write_owned_some(pieces, std::move(release));
  auto w = co_await std::move(write);
  abandon.armed = false;
  if (!w) co_return io_error(ErrorKind::Other, w.error().message);
  co_return IoStatus{};
}

IoStatus send_bound_passed(std::uint64_t stream_id, std::chrono::milliseconds bound) {
  return io_error(ErrorKind::Other,
                  fmt::format("send on stream {}: {}", stream_id, platform::bound_expired_message(bound)));
}

// send_stream's steps, with its bound, inside a task.
platform::Task<IoStatus> send_bounded(std::shared_ptr<Tables> t, QueuedSend s, std::shared_ptr<SpareBuffers> spares) {
  RowPtr row = t->row(s.stream_id);
  if (!row) {
    spares->give(std::move(s.bytes));
    co_return std::unexpected(t->missing_stream(s.stream_id));
  }
  auto heard = row->heard;
  auto send = send_on_stream(std::move(row), s.stream_id, std::move(s.bytes), s.finish, std::move(spares));
  auto r = co_await platform::within(s.bound, std::move(send), std::move(heard));
  IoStatus result = r ? std::move(*r) : send_bound_passed(s.stream_id, s.bound);
  // A finish, or a send that failed and so may have reset the sending side.
  if (s.finish || !result) t->check_over(s.stream_id);
  co_return result;
}

// A queued send that may share a trip to the network thread with its
// neighbours: bytes and no finish.
bool joins_runs(const QueuedSend& s) { return !s.finish && !s.bytes.empty(); }

// Sends of one stream queued one after another, sent in as few trips to the
// network thread as its send buffer allows. Each keeps its own bound: a
// trip that takes nothing within the bound of the send at its front fails
// that send as it would have failed alone. `done(n, result)` ends the
// next n sends, the first with `result`, the others as sent.
platform::Task<void> send_run(std::shared_ptr<Tables> t, std::vector<QueuedSend>& run,
                              std::shared_ptr<SpareBuffers> spares,
                              const std::function<void(std::size_t, IoStatus)>& done) {
  const std::uint64_t id = run.front().stream_id;
  std::deque<detail::Bytes> pieces;
  for (auto& s : run) pieces.push_back(std::move(s.bytes));
  RowPtr row = t->row(id);
  std::size_t at = 0;
  while (at < run.size()) {
    if (!row) {
      spares->give(std::move(pieces.front()));
      pieces.pop_front();
      done(1, std::unexpected(t->missing_stream(id)));
      ++at;
      continue;
    }
    const std::size_t before = pieces.size();
    const auto bound = run[at].bound;
    auto trip = send_some_on_stream(row, id, pieces, spares);
    auto r = co_await platform::within(bound, std::move(trip), row->heard);
    IoStatus result = r ? std::move(*r) : send_bound_passed(id, bound);
    if (!result) t->check_over(id);
    std::size_t taken = before - pieces.size();
    if (taken == 0) {
      // Failed before the network thread took its front piece.
      spares->give(std::move(pieces.front()));
      pieces.pop_front();
      taken = 1;
    }
    done(taken, std::move(result));
    at += taken;
  }
}

platform::Task<void> run_sends(std::shared_ptr<SendLine> line, std::shared_ptr<Tables> t) {
  std::vector<QueuedSend> run;
  std::vector<std::size_t> sizes;
  for (;;) {
    run.clear();
    {
      std::lock_guard lk(line->mu);
      if (line->todo.empty()) {
        line->running = false;
        co_return;
      }
      run.push_back(std::move(line->todo.front()));
      line->todo.pop_front();
      if (joins_runs(run.front()))
        while (!line->todo.empty() && joins_runs(line->todo.front()) &&
               line->todo.front().stream_id == run.front().stream_id) {
          run.push_back(std::move(line->todo.front()));
          line->todo.pop_front();
        }
    }
    sizes.clear();
    for (const auto& s : run) sizes.push_back(s.bytes.size());
    std::size_t ended = 0;
    const std::function<void(std::size_t, IoStatus)> done = [&](std::size_t n, IoStatus r) {
      std::lock_guard lk(line->mu);
      if (!r) line->failed.push_back(std::move(r.error()));
      for (std::size_t i = 0; i < n; ++i) {
        --line->unfinished;
        line->bytes -= sizes[ended];
        line->budget->give(sizes[ended++]);
      }
      if (line->waiting) line->cv.notify_one();
    };
    if (run.size() == 1) {
      auto one = send_bounded(t, std::move(run.front()), line->spares);
      IoStatus r = co_await std::move(one);
      done(1, std::move(r));
    } else {
      auto rest = send_run(t, run, line->spares, done);
      co_await std::move(rest);
    }
  }
}

class HostSendQueue final : public SendQueue {
 public:
  HostSendQueue(std::shared_ptr<Tables> t, std::shared_ptr<SendBudget> budget,
                std::function<std::chrono::milliseconds()> bound)
      : tables_(std::move(t)), bound_(std::move(bound)), line_(std::make_shared<SendLine>(std::move(budget))) {}
  // Every send ends before the queue goes.
  ~HostSendQueue() override { (void)failures(true); }

  void push(std::uint64_t stream_id, std::vector<std::uint8_t> bytes, bool finish) override {
    QueuedSend s{stream_id, std::move(bytes), finish, bound_()};
    bool start = false;
    std::unique_lock lk(line_->mu);
    line_->waiting = true;
    line_->cv.wait(lk, [&] { return line_->unfinished < SendLine::kMaxSends && line_->bytes < SendLine::kMaxBytes; });
    line_->waiting = false;
    // Counted before it is taken. Only this thread pushes on the queue, and
    // what it holds only falls meanwhile.
    const std::uint64_t mine = line_->bytes;
    lk.unlock();
    line_->budget->take(mine, s.bytes.size());
    lk.lock();
    ++line_->unfinished;
    line_->bytes += s.bytes.size();
    line_->todo.push_back(std::move(s));
    start = !std::exchange(line_->running, true);
    lk.unlock();
    if (start) launch();
  }

  std::vector<IoError> failures(bool all) override {
    std::unique_lock lk(line_->mu);
    if (all) {
      line_->waiting = true;
      line_->cv.wait(lk, [&] { return line_->unfinished == 0; });
      line_->waiting = false;
    }
    return std::exchange(line_->failed, {});
  }

  std::vector<std::uint8_t> spare() override { return line_->spares->take(); }

 private:
  void launch() {
    auto done = [line = line_](std::exception_ptr e) {
      if (!e) return;
      // The runner ended early (the runtime is stopping): what it had not
      // finished fails with the reason.
      std::lock_guard lk(line->mu);
      const std::string why = platform::detail::describe(e);
      for (std::size_t i = 0; i < line->unfinished; ++i) line->failed.push_back(IoError(ErrorKind::Other, why));
      line->todo.clear();
      line->unfinished = 0;
      line->budget->give(line->bytes);
      line->bytes = 0;
      line->running = false;
      line->cv.notify_all();
    };
    platform::detail::launch(tables_->executor, run_sends(line_, tables_), std::move(done), std::nullopt, {}, true);
  }

  std::shared_ptr<Tables> tables_;
  std::function<std::chrono::milliseconds()> bound_;
  std::shared_ptr<SendLine> line_;
};

}  // namespace

std::unique_ptr<SendQueue> new_send_queue(std::shared_ptr<Tables> t, std::shared_ptr<SendBudget> budget,
                                          std::function<std::chrono::milliseconds()> bound) {
  return std::make_unique<HostSendQueue>(std::move(t), std::move(budget), std::move(bound));
}

}  // namespace zyl::daemon::nethost::detail
