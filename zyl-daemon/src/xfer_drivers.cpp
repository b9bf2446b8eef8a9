// Serve, fetch and push over a BrainClient. Each call owns its client for
// its length, reads every event and keeps only those of its stream.
#include <array>
#include <vector>

#include <fmt/format.h>

#include "zyl/daemon/xfer.hpp"
#include "zyl/daemon/xfer_frame.hpp"
#include "zyl/net/ndjson.hpp"
#include "zyl/net/xfer.hpp"
#include "zyl/proto/base64.hpp"

namespace zyl::daemon::xfer {
namespace fs = std::filesystem;
using net::xfer::XferRecord;
using store::XferDirection;

namespace {

constexpr std::size_t kChunkBytes = 65536;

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

// Events of one stream, cut into records. `on` gets each LineIn and gives
// none to go on or a result that ends the call (the rest of the batch is
// dropped).
template <class T>
class StreamReader {
 public:
  explicit StreamReader(std::uint64_t stream) : stream_(stream) {}

  // Some(result) when a handler ended the call or the stream/channel did.
  // A failed read (a read the stream's backlog lost, a closed channel) goes
  // to on_read_error.
  template <class OnLine, class OnEof, class OnReadError>
  IoResult<T> run(brain::BrainClient& c, OnLine on_line, OnEof on_eof, OnReadError on_read_error) {
    for (;;) {
      auto ev = brain::next_event(c);
      if (!ev) return on_read_error(std::move(ev.error()));
      if (auto* d = std::get_if<msg::StreamDataChunk>(&*ev)) {
        if (d->stream_id != stream_) continue;
        const std::string_view data(reinterpret_cast<const char*>(d->data.data()), d->data.size());
        decoder_.split_into(data, lines_);
        for (at_ = 0; at_ < lines_.size(); ++at_) {
          XferRecord holder;
          LineIn in = read_line(lines_[at_], holder);
          if (!in.chunk && !in.record) continue;
          std::optional<IoResult<T>> done = on_line(in);
          if (done) return std::move(*done);
        }
        // Done with the bytes: the next event read reuses their buffer.
        brain::recycle(c, std::move(d->data));
      } else if (auto* e = std::get_if<msg::NetStreamEof>(&*ev)) {
        if (e->stream_id == stream_) return on_eof();
      } else if (auto* err = std::get_if<msg::ErrorEvent>(&*ev)) {
        return io_error(ErrorKind::Other, std::move(err->message));
      }
    }
  }
  template <class OnLine, class OnEof>
  IoResult<T> run(brain::BrainClient& c, OnLine on_line, OnEof on_eof) {
    return run(c, std::move(on_line), std::move(on_eof),
               [](IoError e) -> IoResult<T> { return std::unexpected(std::move(e)); });
  }

  // From inside a handler of run: sends the request `kind` and reads until
  // its reply R, giving each record of the stream that comes first (the
  // rest of the handler's batch included) to `on_record`, so that none is
  // lost to the wait. The broker answers in order, so these are the records
  // that reached it before it answered.
  template <class R, class OnRecord>
  IoResult<R> request_reading(brain::BrainClient& c, std::string_view kind, OnRecord on_record) {
    for (++at_; at_ < lines_.size(); ++at_) {
      XferRecord holder;
      LineIn in = read_line(lines_[at_], holder);
      if (in.record) on_record(*in.record);
    }
    if (auto r = brain::send_op(c, kind, nullptr); !r) return std::unexpected(std::move(r.error()));
    for (;;) {
      auto ev = brain::next_event(c);
      if (!ev) return std::unexpected(std::move(ev.error()));
      if (auto* reply = std::get_if<R>(&*ev)) return std::move(*reply);
      if (auto* err = std::get_if<msg::ErrorEvent>(&*ev)) return io_error(ErrorKind::Other, std::move(err->message));
      auto* d = std::get_if<msg::StreamDataChunk>(&*ev);
      if (!d || d->stream_id != stream_) continue;
      const std::string_view data(reinterpret_cast<const char*>(d->data.data()), d->data.size());
      decoder_.split_into(data, lines_);
      for (std::string_view line : lines_) {
        XferRecord holder;
        LineIn in = read_line(line, holder);
        if (in.record) on_record(*in.record);
      }
      brain::recycle(c, std::move(d->data));
    }
  }

 private:
  std::uint64_t stream_;
  net::ndjson::LineDecoder decoder_;
  std::vector<std::string_view> lines_;
  std::size_t at_ = 0;  // the line being handled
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

IoResult<SendResult> send_chunks(brain::BrainClient& c, std::uint64_t stream, platform::SourceFile& file,
                                 std::string_view xfer_id, std::string_view path, std::uint64_t total,
                                 store::xfer::ProgressFile& progress_file) {
  std::vector<std::uint8_t> buf(kChunkBytes);
  ChunkFrameEncoder encoder(xfer_id);
  SendResult out;
  auto changed = [&](std::uint64_t got) {
    return fmt::format("{} changed while it was sent: read {} bytes, expected {}", path, got, total);
  };
  for (;;) {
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
    step(progress_file, out.sent, total);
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
  if (auto r = brain::net_stream_subscribe(client, stream_id, from_seq); !r)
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
    store::xfer::ProgressFile send_progress(progress_dir, XferDirection::Send, f.xfer_id, f.path);
    progress(send_progress, 0, *total, "active");
    auto sent = send_chunks(client, stream_id, *file, f.xfer_id, f.path, *total, send_progress);
    if (!sent) {
      progress(send_progress, 0, *total, "error");
      return std::unexpected(std::move(sent.error()));
    }
    if (sent->read_failed) {
      progress(send_progress, sent->sent, *total, "error");
      return fail_loud(f.xfer_id, std::move(*sent->read_failed));
    }
    // A done record after bytes that differ from the total would let the
    // peer commit a file of the right length and the wrong content.
    if (sent->changed) {
      progress(send_progress, sent->sent, *total, "error");
      return fail_with_err(client, stream_id, f.xfer_id, std::move(*sent->changed));
    }
    if (auto r = send_record(client, stream_id, XferRecord{net::xfer::Done{f.xfer_id, *total}}, true); !r) {
      progress(send_progress, sent->sent, *total, "error");
      return std::unexpected(std::move(r.error()));
    }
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
    if (!through) {
      progress(send_progress, sent->sent, *total, "error");
      return std::unexpected(std::move(through.error()));
    }
    if (refused) {
      progress(send_progress, sent->sent, *total, "error");
      return XferOutcome::failed(std::move(*refused));
    }
    progress(send_progress, *total, *total, "done");
    return XferOutcome::sent(*total);
  };

  std::optional<RecvSession> session;
  std::optional<store::xfer::ProgressFile> recv_progress;  // the session's
  std::vector<std::uint8_t> scratch;

  auto out = reader.run(
      client,
      [&](LineIn& in) -> std::optional<Result> {
        if (in.chunk) {
          const ChunkIn& c = *in.chunk;
          if (!session || session->xfer_id != c.xfer_id) return std::nullopt;
          auto bytes = decode_chunk(c, scratch);
          if (!bytes) return end_with<XferOutcome>(fail_loud(session->xfer_id, std::move(bytes.error())));
          if (!*bytes) return std::nullopt;
          if (auto why = chunk_refusal(*session, c.offset, (*bytes)->size()))
            return end_with<XferOutcome>(fail_with_err(client, stream_id, session->xfer_id, std::move(*why)));
          if (auto r = write_chunk(*session, c.offset, **bytes); !r)
            return end_with<XferOutcome>(fail_loud(session->xfer_id, std::move(r.error())));
          step(*recv_progress, session->written, session->total);
          return std::nullopt;
        }
        XferRecord& rec = *in.record;
        if (auto* f = std::get_if<net::xfer::Fetch>(&rec.body)) return end_with<XferOutcome>(serve_fetch(*f));
        if (auto* p = std::get_if<net::xfer::Push>(&rec.body)) {
          if (access_denied(endpoint, remote_id_hex)) return end_with<XferOutcome>(refuse());
          auto rel = check_relative(p->path);
          if (!rel)
            return end_with<XferOutcome>(fail_with_err(client, stream_id, p->xfer_id, std::move(rel.error())));
          // The earlier session, if any, closes here; its part file stays.
          session.reset();
          recv_progress.reset();
          auto opened = open_temp_beneath(p->xfer_id, p->path, root, *rel, p->total);
          if (!opened)
            return end_with<XferOutcome>(
                fail_with_err(client, stream_id, p->xfer_id, open_failure_text(p->path, opened.error())));
          session.emplace(std::move(*opened));
          recv_progress.emplace(progress_dir, XferDirection::Recv, p->xfer_id, p->path);
          progress(*recv_progress, 0, p->total, "active");
          return std::nullopt;
        }
        if (auto* d = std::get_if<net::xfer::Done>(&rec.body)) {
          if (!session || session->xfer_id != d->xfer_id) return std::nullopt;
          if (d->total != session->total)
            return end_with<XferOutcome>(fail_with_err(
                client, stream_id, d->xfer_id,
                fmt::format("done total {} differs from the announced total {}", d->total, session->total)));
          if (auto r = commit(*session, d->total); !r)
            return end_with<XferOutcome>(fail_loud(d->xfer_id, std::move(r.error())));
          progress(*recv_progress, d->total, d->total, "done");
          if (auto r = send_record(client, stream_id, XferRecord{net::xfer::Done{d->xfer_id, d->total}}, true); !r)
            return end_with_error<XferOutcome>(std::move(r.error()));
          return end_with<XferOutcome>(XferOutcome::received(d->total));
        }
        if (auto* e = std::get_if<net::xfer::Err>(&rec.body)) {
          // No answer, but our side ends: a stream left open one way never
          // gives the connection its credit back.
          end_our_side(client, stream_id);
          return end_with<XferOutcome>(XferOutcome::failed(std::move(e->message)));
        }
        return std::nullopt;
      },
      [&]() -> Result {
        if (auto r = send_bytes(client, stream_id, {}, true); !r) return std::unexpected(std::move(r.error()));
        return XferOutcome::detached();
      },
      [&](IoError e) -> Result {
        // A pusher waits for an answer: records this brain lost (its
        // backlog dropped them) leave it none but this.
        return fail_loud(session ? std::string_view(session->xfer_id) : std::string_view(), std::move(e));
      });
  // A receive that ended any other way than committed failed, whichever
  // side failed: its progress file must not stay "active".
  if (recv_progress && !(out && out->kind == XferOutcome::Kind::Received))
    progress(*recv_progress, session ? session->written : 0, session ? session->total : 0, "error");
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
  store::xfer::ProgressFile send_progress(progress_dir, XferDirection::Send, xfer_id, remote_path);
  progress(send_progress, 0, total, "active");
  auto sent = send_chunks(client, stream, *file, xfer_id, remote_path, total, send_progress);
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (sent->read_failed) {
    // The peer would wait for the rest for ever.
    (void)send_record(client, stream, XferRecord{net::xfer::Err{std::string(xfer_id), sent->read_failed->message}},
                      true);
    progress(send_progress, sent->sent, total, "error");
    return std::unexpected(std::move(*sent->read_failed));
  }
  if (sent->changed) {
    // The peer would wait for a done record that cannot be honest; tell it.
    if (auto r = send_record(client, stream, XferRecord{net::xfer::Err{std::string(xfer_id), *sent->changed}}, true);
        !r)
      return std::unexpected(std::move(r.error()));
    progress(send_progress, sent->sent, total, "error");
    return io_error(ErrorKind::Other, std::move(*sent->changed));
  }
  if (auto r = send_record(client, stream, XferRecord{net::xfer::Done{std::string(xfer_id), total}}, false); !r)
    return std::unexpected(std::move(r.error()));

  StreamReader<std::uint64_t> reader(stream);
  auto result = reader.run(
      client,
      [&](LineIn& in) -> std::optional<Result> {
        if (!in.record) return std::nullopt;
        XferRecord& rec = *in.record;
        if (auto* d = std::get_if<net::xfer::Done>(&rec.body)) {
          if (d->xfer_id != xfer_id || d->total != total) return std::nullopt;
          progress(send_progress, total, total, "done");
          return end_with<std::uint64_t>(total);
        }
        if (auto* e = std::get_if<net::xfer::Err>(&rec.body)) {
          progress(send_progress, sent->sent, total, "error");
          return end_with_error<std::uint64_t>(IoError(ErrorKind::Other, fmt::format("push refused: {}", e->message)));
        }
        return std::nullopt;
      },
      [&]() -> Result {
        // A send of ours that failed at its bound ends the stream both ways:
        // that failure, which the broker gives before a later reply, says why.
        if (auto through = brain::net_status(client); !through)
          return std::unexpected(std::move(through.error()));
        return io_error(ErrorKind::UnexpectedEof, "stream ended before the commit echo");
      });
  end_our_side(client, stream);
  return result;
}

}  // namespace zyl::daemon::xfer
