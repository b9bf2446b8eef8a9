// Serve, fetch and push over a BrainClient. Each call owns its client for
// its length, reads every event and keeps only those of its stream.
#include <array>
#include <vector>

#include <fmt/format.h>

#include "zyl/daemon/xfer.hpp"
#include "zyl/daemon/xfer_frame.hpp"
#include "zyl/net/ndjson.hpp"
#include "zyl/net/xfer.hpp"
#include "zyl/platform/process.hpp"
#include "zyl/proto/base64.hpp"

namespace zyl::daemon::xfer {
namespace fs = std::filesystem;
using net::xfer::XferRecord;
using store::XferDirection;

namespace {

constexpr std::size_t kChunkBytes = 65536;
// A push's resume record is rewritten each time the part file's bytes from 0
// grew by this much.
constexpr std::uint64_t kResumeStep = std::uint64_t{256} << 10;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Progress never changes the course of a transfer.
void progress(store::xfer::ProgressFile& file, std::uint64_t done, std::uint64_t total, std::string_view state) {
  (void)file.write(done, total, state);
}
// A step of a transfer: written beside it, not waited for.
void step(store::xfer::ProgressFile& file, std::uint64_t done, std::uint64_t total) {
  file.post(done, total, "active");
}

IoStatus send_bytes(brain::BrainClient& c, std::uint64_t stream, std::string_view bytes, bool finish) {
  auto r = brain::net_stream_send(c, stream, as_bytes(bytes), std::nullopt, finish);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

IoStatus send_record(brain::BrainClient& c, std::uint64_t stream, XferRecord record, bool finish) {
  return send_bytes(c, stream, net::ndjson::encode_line(record), finish);
}

// The transfer is over: ending our side lets the stream close and give the
// connection its credit back. Nothing depends on it going through.
void end_our_side(brain::BrainClient& c, std::uint64_t stream) { (void)send_bytes(c, stream, {}, true); }

// A chunk as it arrived: its id and offset, and its base64 text, not yet
// decoded (a chunk that belongs to no session is never decoded).
struct ChunkIn {
  std::string_view xfer_id;
  std::uint64_t offset = 0;
  std::string_view data_b64;
  std::string_view line;  // the whole line, for the generic second look
  bool fast = false;      // read by the exact-form reader
};

// One complete line: a chunk, another record, or nothing (dropped).
struct LineIn {
  std::optional<ChunkIn> chunk;
  std::optional<XferRecord> record;
};

LineIn read_line(std::string_view line, XferRecord& holder) {
  if (auto v = net::xfer::try_chunk_view(line))
    return {ChunkIn{v->xfer_id, v->offset, v->data_b64, line, true}, std::nullopt};
  auto r = net::ndjson::decode_line<XferRecord>(line);
  if (!r) return {};
  if (std::holds_alternative<net::xfer::Chunk>(r->body)) {
    holder = std::move(*r);
    const auto& held = std::get<net::xfer::Chunk>(holder.body);
    return {ChunkIn{held.xfer_id, held.offset, held.data_b64, line, false}, std::nullopt};
  }
  return {std::nullopt, std::move(*r)};
}

// Decodes a chunk's bytes into scratch. None: the line is not a record at
// all (the exact-form reader took it on trust) and is dropped like any
// undecodable line.
IoResult<std::optional<std::span<const std::uint8_t>>> decode_chunk(const ChunkIn& c,
                                                                     std::vector<std::uint8_t>& scratch) {
  scratch.resize(base64::decoded_max(c.data_b64.size()));
  if (auto n = base64::decode_into(c.data_b64, scratch.data()))
    return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(scratch.data(), *n));
  if (c.fast && !net::ndjson::decode_line<XferRecord>(c.line)) return std::nullopt;
  return io_error(ErrorKind::InvalidData, base64::error_text(c.data_b64));
}

// What a transfer's progress file shows, once it has one.
struct Shown {
  std::optional<store::xfer::ProgressFile> file;
  std::uint64_t done = 0, total = 0;
  void open(const fs::path& dir, XferDirection d, std::string_view xfer_id, std::string_view path,
            std::uint64_t of) {
    file.reset();  // an earlier one closes first
    file.emplace(dir, d, xfer_id, path);
    done = 0;
    total = of;
    progress(*file, 0, of, "active");
  }
  void step(std::uint64_t now_done) {
    done = now_done;
    if (file) xfer::step(*file, done, total);
  }
  void settle(std::string_view state) {
    if (file) progress(*file, done, total, state);
  }
};

// Events of one stream, cut into records, read in one loop for every wait
// of a transfer.
template <class T>
class StreamReader {
 public:
  explicit StreamReader(std::uint64_t stream) : stream_(stream) {}

  // Reads until a handler gives a result: `on_line` each line of this
  // stream in order (going on where an earlier loop left the batch it was
  // in), `on_eof` the stream's end, `on_other` any other event. An "error"
  // event ends the loop with kind Other; a failed read (a read the
  // stream's backlog lost, a closed channel) goes to `on_read_error`.
  template <class Out, class OnLine, class OnEof, class OnOther, class OnReadError>
  IoResult<Out> read(brain::BrainClient& c, OnLine on_line, OnEof on_eof, OnOther on_other,
                     OnReadError on_read_error) {
    for (;;) {
      while (at_ < lines_.size()) {
        XferRecord holder;
        LineIn in = read_line(lines_[at_++], holder);
        if (!in.chunk && !in.record) continue;
        std::optional<IoResult<Out>> done = on_line(in);
        if (done) return std::move(*done);
      }
      // Done with the bytes: the next event read reuses their buffer.
      if (held_.capacity() > 0) brain::recycle(c, std::move(held_));
      held_ = {};
      auto ev = next(c);
      if (!ev) return on_read_error(std::move(ev.error()));
      if (auto* d = std::get_if<msg::StreamDataChunk>(&*ev)) {
        if (d->stream_id != stream_) continue;
        if (!first_seq_) first_seq_ = d->seq;
        if (silence_) deadline_ = brain::Clock::now() + *silence_;
        held_ = std::move(d->data);
        decoder_.split_into(std::string_view(reinterpret_cast<const char*>(held_.data()), held_.size()), lines_);
        at_ = 0;
      } else if (auto* e = std::get_if<msg::NetStreamEof>(&*ev); e && e->stream_id == stream_) {
        std::optional<IoResult<Out>> done = on_eof();
        if (done) return std::move(*done);
      } else if (auto* err = std::get_if<msg::ErrorEvent>(&*ev)) {
        return io_error(ErrorKind::Other, std::move(err->message));
      } else {
        std::optional<IoResult<Out>> done = on_other(*ev);
        if (done) return std::move(*done);
      }
    }
  }

  // Until a handler ends the call or the stream or channel does.
  template <class OnLine, class OnEof, class OnReadError>
  IoResult<T> run(brain::BrainClient& c, OnLine on_line, OnEof on_eof, OnReadError on_read_error) {
    return read<T>(
        c, std::move(on_line), [&] { return std::optional<IoResult<T>>(on_eof()); },
        [](brain::BrainEvent&) { return std::optional<IoResult<T>>(); }, std::move(on_read_error));
  }
  template <class OnLine, class OnEof>
  IoResult<T> run(brain::BrainClient& c, OnLine on_line, OnEof on_eof) {
    return run(c, std::move(on_line), std::move(on_eof), passed_on<T>);
  }

  // From inside a handler of run: sends the request `kind` and reads until
  // its reply R, giving each record of the stream that comes first (the
  // rest of the handler's batch included) to `on_record`, so that none is
  // lost to the wait. The broker answers in order, so these are the records
  // that reached it before it answered.
  template <class R, class OnRecord>
  IoResult<R> request_reading(brain::BrainClient& c, std::string_view kind, OnRecord on_record) {
    if (auto r = brain::send_op(c, kind, nullptr); !r) return std::unexpected(std::move(r.error()));
    return read<R>(
        c,
        [&](LineIn& in) {
          if (in.record) on_record(*in.record);
          return std::optional<IoResult<R>>();
        },
        [] { return std::optional<IoResult<R>>(); },
        [](brain::BrainEvent& ev) {
          if (auto* reply = std::get_if<R>(&ev)) return std::optional<IoResult<R>>(std::move(*reply));
          return std::optional<IoResult<R>>();
        },
        passed_on<R>);
  }

  // From between the steps of a transfer: sends "net-status" and reads
  // until its reply, handing the lines of the stream that come first to
  // `on_line` and its end to `on_eof`, either of which may end the
  // transfer. None: the reply came first. The broker answers a request only
  // once the ones before it were applied, a send once its node took it.
  template <class OnLine, class OnEof>
  IoResult<std::optional<IoResult<T>>> through_node(brain::BrainClient& c, OnLine on_line, OnEof on_eof) {
    using Out = std::optional<IoResult<T>>;
    if (auto r = brain::send_op(c, "net-status", nullptr); !r) return std::unexpected(std::move(r.error()));
    return read<Out>(
        c,
        [&](LineIn& in) -> std::optional<IoResult<Out>> {
          std::optional<IoResult<T>> done = on_line(in);
          if (done) return IoResult<Out>(Out(std::move(*done)));
          return std::nullopt;
        },
        [&]() -> std::optional<IoResult<Out>> { return IoResult<Out>(Out(on_eof())); },
        [](brain::BrainEvent& ev) -> std::optional<IoResult<Out>> {
          if (std::holds_alternative<msg::NetStatusReply>(ev)) return IoResult<Out>(Out());
          return std::nullopt;
        },
        passed_on<Out>);
  }

  // From now on a read that waits `d` without a read of this stream fails
  // with kind TimedOut.
  void bound_silence(brain::Clock::duration d) {
    silence_ = d;
    deadline_ = brain::Clock::now() + d;
  }

  // The seq of the first read of this stream, once one came.
  std::optional<std::uint64_t> first_seq() const { return first_seq_; }

  // Between the sends of a transfer, without waiting: a send of ours that
  // the broker has already failed (its "error" event) ends the sending
  // there, instead of the rest going after it, each failing again and
  // answered with an event of its own that nobody reads until the last is
  // sent. The records of the stream that came meanwhile wait for the next
  // loop, a few at most: past them the broker holds the rest.
  IoStatus take_ready(brain::BrainClient& c) {
    constexpr std::size_t kEarlyKept = 64;
    while (early_.size() < kEarlyKept) {
      auto ev = brain::event_if_ready(c);
      if (!ev) return std::unexpected(std::move(ev.error()));
      if (!*ev) return {};
      if (auto* err = std::get_if<msg::ErrorEvent>(&**ev)) {
        IoError first(ErrorKind::Other, std::move(err->message));
        settle_sends(c);
        return std::unexpected(std::move(first));
      }
      if (auto* d = std::get_if<msg::StreamDataChunk>(&**ev); d && d->stream_id == stream_)
        early_.push_back(std::move(**ev));
      else if (auto* e = std::get_if<msg::NetStreamEof>(&**ev); e && e->stream_id == stream_)
        early_.push_back(std::move(**ev));
    }
    return {};
  }

 private:
  template <class Out>
  static IoResult<Out> passed_on(IoError e) {
    return std::unexpected(std::move(e));
  }

  IoResult<brain::BrainEvent> next(brain::BrainClient& c) {
    if (early_.empty() && deadline_) {
      auto ev = brain::next_event_by(c, *deadline_);
      if (!ev) return std::unexpected(std::move(ev.error()));
      if (!*ev) return io_error(ErrorKind::TimedOut, "stream silent");
      return std::move(**ev);
    }
    if (early_.empty()) return brain::next_event(c);
    brain::BrainEvent ev = std::move(early_.front());
    early_.pop_front();
    return ev;
  }

  // The sends queued behind a failed one fail too, each with an event: they
  // are read here, up to the broker's answer to a later request, which
  // comes after them, so that they neither reach this brain's next call
  // nor fill its channel while nobody reads it.
  void settle_sends(brain::BrainClient& c) {
    if (!brain::send_op(c, "net-status", nullptr)) return;
    for (;;) {
      auto ev = brain::next_event(c);
      if (!ev || std::holds_alternative<msg::NetStatusReply>(*ev)) return;
    }
  }

  std::uint64_t stream_;
  net::ndjson::LineDecoder decoder_;
  std::vector<std::uint8_t> held_;  // the bytes lines_ point into
  std::vector<std::string_view> lines_;
  std::size_t at_ = 0;  // the next line to handle
  std::deque<brain::BrainEvent> early_;
  std::optional<std::uint64_t> first_seq_;
  std::optional<brain::Clock::duration> silence_;
  std::optional<brain::Deadline> deadline_;
};

template <class T>
std::optional<IoResult<T>> end_with(IoResult<T> r) {
  return std::optional<IoResult<T>>(std::move(r));
}
template <class T>
std::optional<IoResult<T>> end_with_error(IoError e) {
  return std::optional<IoResult<T>>(std::unexpected(std::move(e)));
}

// Reads the source in chunks of at most kChunkBytes and sends each as a
// chunk record; progress after each. Stops with an error text for the peer
// when the file does not hold `total` bytes as its metadata said, or its
// size or times moved while it was read; a failed read is kept apart from a
// failed send, since only the peer of a failed read can still be told.
struct SendResult {
  std::uint64_t sent = 0;
  std::optional<std::string> changed;  // the file changed under the transfer
  std::optional<IoError> read_failed;
};

template <class T>
IoResult<SendResult> send_chunks(brain::BrainClient& c, StreamReader<T>& reader, std::uint64_t stream,
                                 platform::SourceFile& file, std::string_view xfer_id, std::string_view path,
                                 std::uint64_t total, Shown& shown) {
  std::vector<std::uint8_t> buf(kChunkBytes);
  ChunkFrameEncoder encoder(xfer_id);
  SendResult out;
  auto changed = [&](std::uint64_t got) {
    return fmt::format("{} changed while it was sent: read {} bytes, expected {}", path, got, total);
  };
  for (;;) {
    if (auto r = reader.take_ready(c); !r) return std::unexpected(std::move(r.error()));
    auto n = file.read(buf);
    if (!n) {
      out.read_failed = std::move(n.error());
      return out;
    }
    if (*n == 0) break;
    if (out.sent + *n > total) {
      out.changed = changed(out.sent + *n);
      return out;
    }
    auto frame = encoder.frame(stream, out.sent, std::span<const std::uint8_t>(buf.data(), *n));
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (auto r = brain::send_encoded(c, *frame); !r) return std::unexpected(std::move(r.error()));
    out.sent += *n;
    shown.step(out.sent);
  }
  if (out.sent != total) {
    out.changed = changed(out.sent);
    return out;
  }
  // The same length proves nothing: a rewrite in place would mix versions.
  auto same = file.unchanged();
  if (!same)
    out.read_failed = std::move(same.error());
  else if (!*same)
    out.changed = fmt::format("{} changed while it was sent: modified during the read", path);
  return out;
}

}  // namespace

IoResult<XferOutcome> fail_with_err(brain::BrainClient& client, std::uint64_t stream_id, std::string_view xfer_id,
                                    std::string message) {
  if (auto r = send_record(client, stream_id, XferRecord{net::xfer::Err{std::string(xfer_id), message}}, true); !r)
    return std::unexpected(std::move(r.error()));
  return XferOutcome::failed(std::move(message));
}

IoResult<XferOutcome> serve(brain::BrainClient& client, std::uint64_t stream_id, std::string_view endpoint,
                            std::string_view remote_id_hex, std::uint64_t from_seq, const fs::path& root,
                            const fs::path& progress_dir) {
  using Result = IoResult<XferOutcome>;
  // The node may have let go of reads a brain before this one was given:
  // what they carried may be in the part file already.
  if (auto r = brain::net_stream_subscribe_held(client, stream_id, from_seq); !r)
    return std::unexpected(std::move(r.error()));

  auto refuse = [&]() -> Result {
    if (auto r = send_bytes(client, stream_id, {}, true); !r) return std::unexpected(std::move(r.error()));
    return XferOutcome::refused();
  };
  // A local failure once the transfer began: the peer hears of it, then it
  // is serve's result. A failed err send adds nothing to the first error.
  auto fail_loud = [&](std::string_view id, IoError e) -> Result {
    (void)send_record(client, stream_id, XferRecord{net::xfer::Err{std::string(id), e.message}}, true);
    return std::unexpected(std::move(e));
  };

  StreamReader<XferOutcome> reader(stream_id);
  // The progress of a fetch served and of the push taken; each is left
  // "error" unless serve ends with its success.
  Shown sending, receiving;

  auto serve_fetch = [&](const net::xfer::Fetch& f) -> Result {
    if (access_denied(endpoint, remote_id_hex)) return refuse();
    auto rel = check_relative(f.path);
    if (!rel) return fail_with_err(client, stream_id, f.xfer_id, std::move(rel.error()));
    auto top = platform::Folder::open(root);
    if (!top) return fail_with_err(client, stream_id, f.xfer_id, open_failure_text(f.path, top.error()));
    auto file = platform::SourceFile::open_beneath(*top, *rel);
    if (!file) return fail_with_err(client, stream_id, f.xfer_id, open_failure_text(f.path, file.error()));
    auto total = file->size();
    if (!total) return fail_loud(f.xfer_id, std::move(total.error()));
    sending.open(progress_dir, XferDirection::Send, f.xfer_id, f.path, *total);
    auto sent = send_chunks(client, reader, stream_id, *file, f.xfer_id, f.path, *total, sending);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (sent->read_failed) return fail_loud(f.xfer_id, std::move(*sent->read_failed));
    // A done record after bytes that differ from the total would let the
    // peer commit a file of the right length and the wrong content.
    if (sent->changed) return fail_with_err(client, stream_id, f.xfer_id, std::move(*sent->changed));
    if (auto r = send_record(client, stream_id, XferRecord{net::xfer::Done{f.xfer_id, *total}}, true); !r)
      return std::unexpected(std::move(r.error()));
    // The records went without a reply. The broker answers a later request
    // only after them, a failed one first, and a finishing send only once
    // the peer has acknowledged the stream to its end: a file whose records
    // did not all reach the peer is never Sent. A fetcher that failed on its
    // side (a full disk) says so with an err record: one that reached us by
    // then makes the transfer failed, not sent. A fetcher sends no record
    // after a done it committed, so what comes later is not waited for.
    std::optional<std::string> refused;
    auto through = reader.request_reading<msg::NetStatusReply>(client, "net-status", [&](const XferRecord& r) {
      if (auto* e = std::get_if<net::xfer::Err>(&r.body); e && !refused) refused = e->message;
    });
    if (!through) return std::unexpected(std::move(through.error()));
    if (refused) return XferOutcome::failed(std::move(*refused));
    sending.done = *total;
    sending.settle("done");
    return XferOutcome::sent(*total);
  };

  std::optional<RecvSession> session;
  std::vector<std::uint8_t> scratch;

  // What a brain that serves this stream after this one needs when the node
  // has let go of reads this one was given: it is kept only where this boot
  // can be told (bytes written, not yet synced, read back until it ends).
  const std::optional<std::string> boot = platform::boot_id();
  std::optional<store::xfer::ResumeFile> resume_file;
  store::XferResume resume;
  bool pushed = false;     // a push record came in this call
  bool echo_only = false;  // taken up after the commit: only the echo is left
  std::optional<std::uint64_t> resumed_at;  // the part file's bytes this call took on trust

  auto note_resume = [&] {
    if (resume_file) (void)resume_file->write(resume);
  };
  auto start_resume = [&](const std::string& id, const std::string& path, std::uint64_t total, std::uint64_t held) {
    resume_file.reset();
    if (!boot) return;
    resume_file.emplace(progress_dir, id);
    resume = {id, path, total, stream_id, std::string(remote_id_hex), *boot, held, false};
    note_resume();
  };
  // The contiguous bytes from 0 this transfer wrote, recorded once they grew
  // by a step: a later brain needs at most that much more of the stream.
  auto note_held = [&] {
    if (!resume_file || session->wrote.empty() || session->wrote.begin()->first != 0) return;
    const std::uint64_t held = session->wrote.begin()->second;
    if (held < resume.held + kResumeStep) return;
    resume.held = held;
    note_resume();
  };

  // The reads that carried the push record and the first chunks are gone
  // (the node let them go once a brain had them): the part file holds what
  // they carried as far as that brain's record says, and the reads still
  // held carry the rest. Where neither does, the peer is told why.
  auto take_up = [&](std::string_view id, std::uint64_t first) -> std::optional<Result> {
    const std::string lost = fmt::format("serve: stream {}: the node let go of reads {} to {}", stream_id,
                                         from_seq, first - 1);
    auto fail = [&](std::string why) {
      return end_with<XferOutcome>(fail_with_err(client, stream_id, id, fmt::format("{}, and {}", lost, why)));
    };
    auto rec = store::xfer::read_resume(progress_dir, id);
    if (!rec) return fail(fmt::format("no record of transfer {} says what its part file holds", id));
    if (rec->xfer_id != id || rec->stream_id != stream_id || rec->remote_id_hex != remote_id_hex || !boot ||
        rec->boot_id != *boot)
      return fail(fmt::format("the record of transfer {} is another stream's", id));
    if (access_denied(endpoint, remote_id_hex)) return end_with<XferOutcome>(refuse());
    auto rel = check_relative(rec->path);
    if (!rel) return end_with<XferOutcome>(fail_with_err(client, stream_id, id, std::move(rel.error())));
    const fs::path final_path = root / *rel;
    const auto part = platform::file_length(temp_path(final_path, id));
    if (!part && rec->committed) {
      // The commit took the part file away: only the echo was left.
      if (platform::file_length(final_path) != rec->total)
        return fail(fmt::format("the file {} committed from them is gone", rec->path));
      resume = std::move(*rec);
      echo_only = true;
      return std::nullopt;
    }
    if (!part) return fail(fmt::format("the part file of transfer {} that held them is gone", id));
    if (*part < rec->held)
      return fail(fmt::format("the part file of transfer {} holds {} bytes, fewer than the {} its record counts", id,
                              *part, rec->held));
    auto opened = open_temp_beneath(id, rec->path, root, *rel, rec->total);
    if (!opened)
      return end_with<XferOutcome>(fail_with_err(client, stream_id, id, open_failure_text(rec->path, opened.error())));
    session.emplace(std::move(*opened));
    // Only what the record counts is this transfer's: a chunk still held
    // must begin within it.
    session->held = session->written = rec->held;
    if (rec->held > 0) session->wrote.emplace(0, rec->held);
    resumed_at = rec->held;
    receiving.open(progress_dir, XferDirection::Recv, id, rec->path, rec->total);
    receiving.step(rec->held);
    start_resume(rec->xfer_id, rec->path, rec->total, rec->held);
    return std::nullopt;
  };
  // The first record of a transfer whose start the node let go of.
  auto taken_up = [&](std::string_view id) -> std::optional<Result> {
    if (session || pushed || echo_only) return std::nullopt;
    const auto first = reader.first_seq();
    if (!first || *first <= from_seq) return std::nullopt;
    return take_up(id, *first);
  };

  auto take_line = [&](LineIn& in) -> std::optional<Result> {
    if (in.chunk) {
      const ChunkIn& c = *in.chunk;
      if (auto end = taken_up(c.xfer_id)) return end;
      if (!session || session->xfer_id != c.xfer_id) return std::nullopt;
      if (resumed_at && c.offset > session->held)
        return end_with<XferOutcome>(fail_with_err(
            client, stream_id, session->xfer_id,
            fmt::format("serve: stream {}: the node let go of reads {} to {}, and the part file holds the first {} "
                        "bytes of transfer {}: the first chunk still held begins at {}",
                        stream_id, from_seq, reader.first_seq().value_or(1) - 1, *resumed_at, session->xfer_id,
                        c.offset)));
      auto bytes = decode_chunk(c, scratch);
      if (!bytes) return end_with<XferOutcome>(fail_loud(session->xfer_id, std::move(bytes.error())));
      if (!*bytes) return std::nullopt;
      if (auto why = chunk_refusal(*session, c.offset, (*bytes)->size()))
        return end_with<XferOutcome>(fail_with_err(client, stream_id, session->xfer_id, std::move(*why)));
      if (auto r = write_chunk(*session, c.offset, **bytes); !r)
        return end_with<XferOutcome>(fail_loud(session->xfer_id, std::move(r.error())));
      receiving.step(session->written);
      note_held();
      return std::nullopt;
    }
    XferRecord& rec = *in.record;
    if (auto* f = std::get_if<net::xfer::Fetch>(&rec.body)) return end_with<XferOutcome>(serve_fetch(*f));
    if (auto* p = std::get_if<net::xfer::Push>(&rec.body)) {
      if (access_denied(endpoint, remote_id_hex)) return end_with<XferOutcome>(refuse());
      auto rel = check_relative(p->path);
      if (!rel) return end_with<XferOutcome>(fail_with_err(client, stream_id, p->xfer_id, std::move(rel.error())));
      // The earlier session, if any, closes here; its part file stays.
      session.reset();
      receiving.file.reset();
      pushed = true;
      echo_only = false;
      resumed_at.reset();
      auto opened = open_temp_beneath(p->xfer_id, p->path, root, *rel, p->total);
      if (!opened)
        return end_with<XferOutcome>(
            fail_with_err(client, stream_id, p->xfer_id, open_failure_text(p->path, opened.error())));
      session.emplace(std::move(*opened));
      receiving.open(progress_dir, XferDirection::Recv, p->xfer_id, p->path, p->total);
      start_resume(p->xfer_id, p->path, p->total, 0);
      return std::nullopt;
    }
    if (auto* d = std::get_if<net::xfer::Done>(&rec.body)) {
      if (auto end = taken_up(d->xfer_id)) return end;
      if (echo_only && d->xfer_id == resume.xfer_id && d->total == resume.total) {
        // The brain before this one committed the file and died before its
        // echo went.
        receiving.open(progress_dir, XferDirection::Recv, resume.xfer_id, resume.path, resume.total);
        receiving.done = resume.total;
        receiving.settle("done");
        if (auto r = send_record(client, stream_id, XferRecord{net::xfer::Done{d->xfer_id, d->total}}, true); !r)
          return end_with_error<XferOutcome>(std::move(r.error()));
        store::xfer::ResumeFile(progress_dir, resume.xfer_id).remove();
        return end_with<XferOutcome>(XferOutcome::received(d->total));
      }
      if (!session || session->xfer_id != d->xfer_id) return std::nullopt;
      if (d->total != session->total)
        return end_with<XferOutcome>(fail_with_err(
            client, stream_id, d->xfer_id,
            fmt::format("done total {} differs from the announced total {}", d->total, session->total)));
      // Before the rename: a brain that dies after it finds the part file
      // gone and the record saying why.
      if (resume_file && !session->wrote.empty() && session->wrote.begin()->first == 0 &&
          session->wrote.begin()->second >= d->total) {
        resume.held = d->total;
        resume.committed = true;
        note_resume();
      }
      if (auto r = commit(*session, d->total); !r)
        return end_with<XferOutcome>(fail_loud(d->xfer_id, std::move(r.error())));
      receiving.done = receiving.total = d->total;
      receiving.settle("done");
      if (auto r = send_record(client, stream_id, XferRecord{net::xfer::Done{d->xfer_id, d->total}}, true); !r)
        return end_with_error<XferOutcome>(std::move(r.error()));
      if (resume_file) resume_file->remove();
      return end_with<XferOutcome>(XferOutcome::received(d->total));
    }
    if (auto* e = std::get_if<net::xfer::Err>(&rec.body)) {
      // No answer, but our side ends: a stream left open one way never
      // gives the connection its credit back.
      end_our_side(client, stream_id);
      return end_with<XferOutcome>(XferOutcome::failed(std::move(e->message)));
    }
    return std::nullopt;
  };

  auto out = reader.run(
      client, take_line,
      [&]() -> Result {
        if (auto r = send_bytes(client, stream_id, {}, true); !r) return std::unexpected(std::move(r.error()));
        return XferOutcome::detached();
      },
      [&](IoError e) -> Result {
        // A pusher waits for an answer: records this brain lost (its
        // backlog dropped them) leave it none but this.
        if (e.kind == ErrorKind::InvalidData && e.message.find(" gap: ") != std::string::npos)
          e.message = fmt::format("serve: stream {}: the node let go of reads this serve needs ({})", stream_id,
                                  e.message);
        return fail_loud(session ? std::string_view(session->xfer_id) : std::string_view(), std::move(e));
      });
  // The one way out of a transfer that did not succeed, whichever side
  // failed: its progress file must not stay "active".
  if (session) receiving.done = session->written;
  if (!(out && out->kind == XferOutcome::Kind::Sent)) sending.settle("error");
  if (!(out && out->kind == XferOutcome::Kind::Received)) receiving.settle("error");
  return out;
}

IoResult<std::uint64_t> fetch(brain::BrainClient& client, std::uint64_t conn_id, std::string_view endpoint,
                              std::string_view remote_path, const fs::path& dest_path, std::string_view xfer_id,
                              std::uint64_t op_id, const fs::path& progress_dir) {
  using Result = IoResult<std::uint64_t>;
  auto opened = brain::net_stream_open(client, conn_id, op_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint64_t stream = opened->stream_id;
  if (auto r = brain::net_stream_subscribe(client, stream, 0); !r) return std::unexpected(std::move(r.error()));
  if (auto r = send_record(client, stream,
                           XferRecord{net::xfer::Fetch{std::string(remote_path), std::string(xfer_id),
                                                       std::string(endpoint)}},
                           false);
      !r)
    return std::unexpected(std::move(r.error()));
  // From here the peer has the request: a local failure is sent to it too.
  // The err record finishes our side: finishing it again would come back to
  // this brain as an error event and fail its next request.
  bool finished = false;
  auto fail_loud = [&](IoError e) -> Result {
    (void)send_record(client, stream, XferRecord{net::xfer::Err{std::string(xfer_id), e.message}}, true);
    finished = true;
    return std::unexpected(std::move(e));
  };
  auto session = open_temp(xfer_id, remote_path, dest_path, std::nullopt);
  if (!session) return fail_loud(std::move(session.error()));
  store::xfer::ProgressFile recv_progress(progress_dir, XferDirection::Recv, xfer_id, remote_path);
  bool shown = false;    // a progress file was written
  bool settled = false;  // its final state was
  std::vector<std::uint8_t> scratch;

  StreamReader<std::uint64_t> reader(stream);
  auto result = reader.run(
      client,
      [&](LineIn& in) -> std::optional<Result> {
        if (in.chunk) {
          const ChunkIn& c = *in.chunk;
          if (c.xfer_id != xfer_id) return std::nullopt;
          auto bytes = decode_chunk(c, scratch);
          if (!bytes) return end_with<std::uint64_t>(fail_loud(std::move(bytes.error())));
          if (!*bytes) return std::nullopt;
          if (auto r = write_chunk(*session, c.offset, **bytes); !r)
            return end_with<std::uint64_t>(fail_loud(std::move(r.error())));
          step(recv_progress, session->written, 0);
          shown = true;
          return std::nullopt;
        }
        XferRecord& rec = *in.record;
        if (auto* d = std::get_if<net::xfer::Done>(&rec.body)) {
          if (d->xfer_id != xfer_id) return std::nullopt;
          if (auto r = commit(*session, d->total); !r) return end_with<std::uint64_t>(fail_loud(std::move(r.error())));
          // Only now, with the commit on stable storage.
          progress(recv_progress, d->total, d->total, "done");
          settled = true;
          return end_with<std::uint64_t>(d->total);
        }
        if (auto* e = std::get_if<net::xfer::Err>(&rec.body)) {
          progress(recv_progress, session->written, 0, "error");
          settled = true;
          return end_with_error<std::uint64_t>(IoError(ErrorKind::Other, fmt::format("fetch refused: {}", e->message)));
        }
        return std::nullopt;
      },
      []() -> Result { return io_error(ErrorKind::UnexpectedEof, "stream ended before Done"); },
      // Records this brain lost (its backlog dropped them): the peer hears
      // that the fetch failed.
      [&](IoError e) -> Result { return fail_loud(std::move(e)); });
  // Failed on our side (a full disk, a failed commit), or the stream ended
  // early after bytes came: the file must not stay "active". A fetch that
  // the peer's gate refused got nothing, and no file.
  if (!result && (shown || finished) && !settled) progress(recv_progress, session->written, 0, "error");
  if (!finished) end_our_side(client, stream);
  return result;
}

IoResult<std::uint64_t> push(brain::BrainClient& client, std::uint64_t conn_id, std::string_view endpoint,
                             const fs::path& local_path, std::string_view remote_path, std::string_view xfer_id,
                             std::uint64_t op_id, const fs::path& progress_dir) {
  using Result = IoResult<std::uint64_t>;
  auto file = platform::SourceFile::open_regular(local_path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto total_r = file->size();
  if (!total_r) return std::unexpected(std::move(total_r.error()));
  const std::uint64_t total = *total_r;
  auto opened = brain::net_stream_open(client, conn_id, op_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint64_t stream = opened->stream_id;
  if (auto r = brain::net_stream_subscribe(client, stream, 0); !r) return std::unexpected(std::move(r.error()));
  if (auto r = send_record(client, stream,
                           XferRecord{net::xfer::Push{std::string(remote_path), total, std::string(xfer_id),
                                                      std::string(endpoint)}},
                           false);
      !r)
    return std::unexpected(std::move(r.error()));
  Shown shown;
  shown.open(progress_dir, XferDirection::Send, xfer_id, remote_path, total);
  StreamReader<std::uint64_t> reader(stream);
  auto sent = send_chunks(client, reader, stream, *file, xfer_id, remote_path, total, shown);
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (sent->read_failed) {
    // The peer would wait for the rest for ever.
    (void)send_record(client, stream, XferRecord{net::xfer::Err{std::string(xfer_id), sent->read_failed->message}},
                      true);
    shown.settle("error");
    return std::unexpected(std::move(*sent->read_failed));
  }
  if (sent->changed) {
    // The peer would wait for a done record that cannot be honest; tell it.
    if (auto r = send_record(client, stream, XferRecord{net::xfer::Err{std::string(xfer_id), *sent->changed}}, true);
        !r)
      return std::unexpected(std::move(r.error()));
    shown.settle("error");
    return io_error(ErrorKind::Other, std::move(*sent->changed));
  }
  if (auto r = send_record(client, stream, XferRecord{net::xfer::Done{std::string(xfer_id), total}}, false); !r)
    return std::unexpected(std::move(r.error()));

  auto on_line = [&](LineIn& in) -> std::optional<Result> {
    if (!in.record) return std::nullopt;
    XferRecord& rec = *in.record;
    if (auto* d = std::get_if<net::xfer::Done>(&rec.body)) {
      if (d->xfer_id != xfer_id || d->total != total) return std::nullopt;
      shown.done = total;
      shown.settle("done");
      return end_with<std::uint64_t>(total);
    }
    if (auto* e = std::get_if<net::xfer::Err>(&rec.body)) {
      shown.settle("error");
      return end_with_error<std::uint64_t>(IoError(ErrorKind::Other, fmt::format("push refused: {}", e->message)));
    }
    return std::nullopt;
  };
  auto on_eof = [&]() -> Result {
    // A send of ours that failed at its bound ends the stream both ways:
    // that failure, which the broker gives before a later reply, says why.
    if (auto through = brain::net_status(client); !through) return std::unexpected(std::move(through.error()));
    return io_error(ErrorKind::UnexpectedEof, "stream ended before the commit echo");
  };
  auto result = [&]() -> Result {
    // Once the node has taken every record, only the peer's brain can move
    // the push on: its silence is bounded from there, not the transfer.
    auto taken = reader.through_node(client, on_line, on_eof);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::move(**taken);
    reader.bound_silence(kEchoSilence);
    return reader.run(client, on_line, on_eof, [&](IoError e) -> Result {
      if (e.kind != ErrorKind::TimedOut) return std::unexpected(std::move(e));
      shown.settle("error");
      return io_error(ErrorKind::TimedOut,
                      fmt::format("push {}: no brain answered at the peer within {} s of the last send", xfer_id,
                                  std::chrono::duration_cast<std::chrono::seconds>(kEchoSilence).count()));
    });
  }();
  end_our_side(client, stream);
  return result;
}

}  // namespace zyl::daemon::xfer
