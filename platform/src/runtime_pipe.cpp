// In-process duplex pipe: two independent directions, each a ring buffer.
//
// Copies go straight between the two tasks where they can: a writer fills a
// parked reader's buffer directly, and a reader drains a parked writer's bytes
// (first into its own buffer, then topping the ring up again), so a long
// write_all is woken once, when all of it has been taken, and the ring stays
// full while the writer waits. Every field of a direction is guarded by its
// mutex, which is never held across a suspension.
#include <cstring>

#include "zyl/platform/runtime.hpp"

namespace zyl::platform {

namespace detail {

struct PendingRead {
  std::uint8_t* buf;
  std::size_t cap;
  std::size_t got = 0;
};

struct PendingWrite {
  const std::uint8_t* data;
  std::size_t left;
  bool broken = false;
};

struct PipeDir {
  explicit PipeDir(std::size_t capacity) : ring(capacity) {}

  std::mutex mu;
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;  // first unread byte
  std::size_t len = 0;
  bool write_closed = false;  // finished, or the writer was dropped
  bool read_closed = false;   // the reader was dropped
  bool reset = false;         // the writer abandoned the stream: reads fail
  ParkedPtr reader;           // waiting for data into *pending_read
  PendingRead* pending_read = nullptr;
  std::uint64_t reader_gen = 0;
  ParkedPtr writer;  // waiting for *pending_write to be taken
  PendingWrite* pending_write = nullptr;
  std::uint64_t writer_gen = 0;

  std::size_t space() const { return ring.size() - len; }

  std::size_t push(const std::uint8_t* p, std::size_t n) {
    const std::size_t cap = ring.size();
    n = std::min(n, cap - len);
    if (n == 0) return 0;
    std::size_t tail = (head + len) % cap;
    std::size_t first = std::min(n, cap - tail);
    std::memcpy(ring.data() + tail, p, first);
    std::memcpy(ring.data(), p + first, n - first);
    len += n;
    return n;
  }

  std::size_t pop(std::uint8_t* p, std::size_t n) {
    const std::size_t cap = ring.size();
    n = std::min(n, len);
    if (n == 0) return 0;
    std::size_t first = std::min(n, cap - head);
    std::memcpy(p, ring.data() + head, first);
    std::memcpy(p + first, ring.data(), n - first);
    head = (head + n) % cap;
    len -= n;
    if (len == 0) head = 0;
    return n;
  }

  // Reader side: ring first, then the parked writer's bytes, then top the ring
  // up from them. `wake` receives the writer once all its bytes are taken.
  std::size_t take(std::uint8_t* buf, std::size_t cap, ParkedPtr& wake) {
    std::size_t got = pop(buf, cap);
    if (writer) {
      PendingWrite& w = *pending_write;
      if (got < cap) {  // ring is empty now, so order holds
        std::size_t c = std::min(cap - got, w.left);
        std::memcpy(buf + got, w.data, c);
        w.data += c;
        w.left -= c;
        got += c;
      }
      std::size_t c = push(w.data, w.left);
      w.data += c;
      w.left -= c;
      if (w.left == 0) {
        wake = std::move(writer);
        pending_write = nullptr;
      }
    }
    return got;
  }

  // Writer side: straight into a parked reader, then into the ring. `wake`
  // receives the reader when it got bytes.
  void give(const std::uint8_t*& p, std::size_t& n, ParkedPtr& wake) {
    if (reader && n > 0) {  // a parked reader means the ring is empty
      PendingRead& r = *pending_read;
      std::size_t c = std::min(r.cap, n);
      std::memcpy(r.buf, p, c);
      r.got = c;
      p += c;
      n -= c;
      wake = std::move(reader);
      pending_read = nullptr;
    }
    std::size_t c = push(p, n);
    p += c;
    n -= c;
  }
};

namespace {

void close_reading(const std::shared_ptr<PipeDir>& d) {
  ParkedPtr r;
  ParkedPtr w;
  {
    std::lock_guard lk(d->mu);
    d->read_closed = true;
    d->len = 0;
    r = std::move(d->reader);  // a read still parked on a dropped reader ends as end of stream
    d->pending_read = nullptr;
    if (d->writer) {
      d->pending_write->broken = true;
      w = std::move(d->writer);
      d->pending_write = nullptr;
    }
  }
  if (r) r->resume({});
  if (w) w->resume({});
}

void close_writing(const std::shared_ptr<PipeDir>& d) {
  ParkedPtr r;
  ParkedPtr w;
  {
    std::lock_guard lk(d->mu);
    if (d->write_closed) return;
    d->write_closed = true;
    r = std::move(d->reader);  // got stays 0: end of stream
    d->pending_read = nullptr;
    if (d->writer) {
      d->pending_write->broken = true;
      w = std::move(d->writer);
      d->pending_write = nullptr;
    }
  }
  if (r) r->resume({});
  if (w) w->resume({});
}

IoError closed_half() {
  return IoError(ErrorKind::InvalidInput, "pipe half is closed");
}

}  // namespace
}  // namespace detail

// ---- reader -----------------------------------------------------------------

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    close();
    dir_ = std::move(o.dir_);
  }
  return *this;
}

PipeReader::~PipeReader() {
  close();
}

void PipeReader::close() {
  if (auto d = std::move(dir_)) detail::close_reading(d);
}

std::size_t PipeReader::buffered() const {
  if (!dir_) return 0;
  std::lock_guard lk(dir_->mu);
  return dir_->len;
}

Task<IoResult<std::size_t>> PipeReader::read_some(std::span<std::uint8_t> buf) {
  auto d = dir_;
  if (!d) co_return std::unexpected(detail::closed_half());
  if (buf.empty()) co_return 0;
  detail::ParkedPtr wake;
  std::size_t got = 0;
  bool eof = false;
  {
    std::lock_guard lk(d->mu);
    if (d->reader) fatal("pipe read while another read waits");
    if (d->reset) co_return io_error(ErrorKind::ConnectionReset, "pipe was reset by its writer");
    got = d->take(buf.data(), buf.size(), wake);
    eof = got == 0 && (d->write_closed || d->read_closed);
  }
  if (wake) wake->resume({});
  if (got > 0 || eof) co_return got;

  detail::PendingRead pending{buf.data(), buf.size()};
  std::uint64_t gen = 0;
  std::function<void(detail::ParkedPtr)> park = [d, &pending, &gen](detail::ParkedPtr p) {
    std::unique_lock lk(d->mu);
    detail::ParkedPtr w;
    pending.got = d->take(pending.buf, pending.cap, w);
    if (pending.got > 0 || d->write_closed || d->read_closed) {
      lk.unlock();
      if (w) w->resume({});
      p->resume({});
      return;
    }
    gen = ++d->reader_gen;
    d->pending_read = &pending;
    d->reader = std::move(p);
  };
  std::function<void()> cancel = [d, &gen] {
    detail::ParkedPtr p;
    {
      std::lock_guard lk(d->mu);
      if (d->reader && d->reader_gen == gen) {
        p = std::move(d->reader);
        d->pending_read = nullptr;
      }
    }
    if (p) p->resume(::zyl::platform::detail::cancelled_code());
  };
  // Named first: g++ 12 destroys a capturing lambda written inside a
  // co_await expression twice.
  co_await detail::suspend(std::move(park), std::move(cancel));
  if (pending.got == 0) {
    std::lock_guard lk(d->mu);
    if (d->reset) co_return io_error(ErrorKind::ConnectionReset, "pipe was reset by its writer");
  }
  co_return pending.got;
}

// ---- writer -----------------------------------------------------------------

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    close();
    dir_ = std::move(o.dir_);
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  close();
}

void PipeWriter::close() {
  if (auto d = std::move(dir_)) detail::close_writing(d);
}

IoStatus PipeWriter::finish() {
  if (!dir_) return std::unexpected(detail::closed_half());
  detail::close_writing(dir_);
  return {};
}

void PipeWriter::reset() {
  if (!dir_) return;
  {
    std::lock_guard lk(dir_->mu);
    if (!dir_->write_closed) {
      dir_->reset = true;
      dir_->len = 0;
      dir_->head = 0;
    }
  }
  detail::close_writing(dir_);
}

std::size_t PipeWriter::buffered() const {
  if (!dir_) return 0;
  std::lock_guard lk(dir_->mu);
  return dir_->len;
}

Task<IoStatus> PipeWriter::write_all(std::span<const std::uint8_t> bytes) {
  auto d = dir_;
  if (!d) co_return std::unexpected(detail::closed_half());
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  detail::ParkedPtr wake;
  {
    std::lock_guard lk(d->mu);
    if (d->write_closed) co_return io_error(ErrorKind::BrokenPipe, "write on a finished pipe");
    if (d->read_closed) co_return io_error(ErrorKind::BrokenPipe, "pipe reader is gone");
    if (d->writer) fatal("pipe write while another write waits");
    // Only what fits whole is written here; the rest goes in and parks under
    // one hold of the lock below, so a full pipe always has its writer parked.
    if (n <= d->space() + (d->reader ? d->pending_read->cap : 0)) d->give(p, n, wake);
  }
  if (wake) wake->resume({});
  if (n == 0) co_return IoStatus{};

  detail::PendingWrite pending{p, n};
  std::uint64_t gen = 0;
  std::function<void(detail::ParkedPtr)> park = [d, &pending, &gen](detail::ParkedPtr w) {
    std::unique_lock lk(d->mu);
    if (d->write_closed || d->read_closed) {
      pending.broken = true;
      lk.unlock();
      w->resume({});
      return;
    }
    detail::ParkedPtr r;
    d->give(pending.data, pending.left, r);  // the reader may have drained the ring meanwhile
    if (pending.left == 0) {
      lk.unlock();
      if (r) r->resume({});
      w->resume({});
      return;
    }
    gen = ++d->writer_gen;
    d->pending_write = &pending;
    d->writer = std::move(w);
    lk.unlock();
    if (r) r->resume({});
  };
  std::function<void()> cancel = [d, &gen] {
    detail::ParkedPtr w;
    {
      std::lock_guard lk(d->mu);
      if (d->writer && d->writer_gen == gen) {
        w = std::move(d->writer);
        d->pending_write = nullptr;
      }
    }
    if (w) w->resume(::zyl::platform::detail::cancelled_code());
  };
  // Named first: g++ 12 destroys a capturing lambda written inside a
  // co_await expression twice.
  co_await detail::suspend(std::move(park), std::move(cancel));
  if (pending.broken) {
    std::lock_guard lk(d->mu);
    if (d->read_closed) co_return io_error(ErrorKind::BrokenPipe, "pipe reader is gone");
    co_return io_error(ErrorKind::BrokenPipe, "write on a finished pipe");
  }
  co_return IoStatus{};
}

// ---- pair -------------------------------------------------------------------

std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  auto a_to_b = std::make_shared<detail::PipeDir>(capacity);
  auto b_to_a = std::make_shared<detail::PipeDir>(capacity);
  PipeEnd a{PipeReader(b_to_a), PipeWriter(a_to_b)};
  PipeEnd b{PipeReader(a_to_b), PipeWriter(b_to_a)};
  return {std::move(a), std::move(b)};
}

}  // namespace zyl::platform
