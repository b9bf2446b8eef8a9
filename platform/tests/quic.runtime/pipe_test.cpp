// The in-process duplex pipe: byte-identical transfer, back-pressure and end of stream.
#include <numeric>

#include "helpers.hpp"

namespace zyl::platform::test {
namespace {

// The pipe tests push known byte patterns through duplex_pipe and compare what arrives, then
// provoke its endings: finish, reset, and the drop of a whole end. What a.writer takes comes out
// of b.reader, and b.writer feeds a.reader, each direction with a buffer and an end of its own.
// Tasks spawned into a TaskSet run on the runtime's workers while the test thread collects their
// results through block_on. Where a call has to wait while the test acts on the other end, it runs
// in a task or on a std::async thread.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A pseudo-random pattern with a period that no chunk size lines up with;
// `ext` repeats its head so any window of up to kMaxChunk is contiguous.
struct Pattern {
  static constexpr std::size_t kPeriod = (1u << 20) + 7;
  static constexpr std::size_t kMaxChunk = 200'000;
  std::vector<std::uint8_t> ext;
  explicit Pattern(std::uint32_t seed) : ext(kPeriod + kMaxChunk) {
    // The seed must not be 0: the shifts and xors below turn 0 into 0, and the pattern would be
    // all zeros.
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      ext[i] = static_cast<std::uint8_t>(x);
    }
    // Filling the tail with the head makes the wrap seamless: the byte after ext[kPeriod - 1] is
    // ext[kPeriod], which equals ext[0].
    std::copy_n(ext.begin(), kMaxChunk, ext.begin() + kPeriod);
  }
  // Maps a stream offset to its place in the period: offset 1,048,590 becomes 1,048,590 -
  // 1,048,583 = 7. At most kMaxChunk bytes may be read from an arbitrary offset, or the window
  // could run off the end of ext.
  const std::uint8_t* at(std::size_t offset) const { return ext.data() + offset % kPeriod; }
};

// A repeatable source of chunk sizes from 1 to limit: the same seed gives the same sequence, so a
// failure is not lost to chance sizes.
struct Sizes {
  std::uint32_t x;
  std::size_t limit;
  std::size_t next() {
    x = x * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short cycles, so the lowest 8 are thrown away.
    // Adding 1 rules out a size of 0, which in a read would look like end of stream.
    return 1 + (x >> 8) % limit;
  }
};

// Writes total bytes in chunks of varying size, then finishes the stream. It works through raw
// pointers, so the writer and the pattern must outlive the task.
Task<IoResult<std::size_t>> send_pattern(PipeWriter* w, const Pattern* p, std::size_t total,
                                         std::uint32_t seed) {
  Sizes sizes{seed, Pattern::kMaxChunk};
  std::size_t off = 0;
  while (off < total) {
    // The last chunk is cut to what remains, so exactly total bytes are sent.
    std::size_t n = std::min(sizes.next(), total - off);
    if (auto r = co_await w->write_all({p->at(off), n}); !r) co_return std::unexpected(r.error());
    off += n;
  }
  // Without the finish, check_pattern would wait for more data after the last byte and its task
  // would never end.
  if (auto r = w->finish(); !r) co_return std::unexpected(r.error());
  co_return off;
}

// Reads to end of stream; the result is the first offset that differs from
// the pattern, or the byte count when all matched.
Task<IoResult<std::size_t>> check_pattern(PipeReader* r, const Pattern* p, std::uint32_t seed) {
  // The size limit equals the buffer's length, so no read can overrun it. It is also below
  // kMaxChunk, so each comparison stays within the pattern's contiguous window.
  Sizes sizes{seed, 100'000};
  std::vector<std::uint8_t> buf(100'000);
  std::size_t off = 0;
  for (;;) {
    auto n = co_await r->read_some({buf.data(), sizes.next()});
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return off;
    // A read may return fewer bytes than asked for, so only *n are compared. The error text
    // carries the offset at which this chunk began.
    if (std::memcmp(buf.data(), p->at(off), *n) != 0)
      co_return io_error(ErrorKind::InvalidData, std::to_string(off));
    off += *n;
  }
}

TEST_F(RuntimeTest, pipe_carries_64_mib_byte_identical_both_ways_at_once) {
  constexpr std::size_t kTotal = 64u << 20;
  // Each direction has its own seed, so bytes that strayed into the other direction would not
  // match.
  Pattern pa(1), pb(2);
  auto [a, b] = duplex_pipe();
  // Declared after the patterns and the pipe, so it is destroyed before them: its tasks hold
  // pointers to both.
  TaskSet<IoResult<std::size_t>> set(rt->executor());
  set.spawn(send_pattern(&a.writer, &pa, kTotal, 11));
  set.spawn(check_pattern(&b.reader, &pa, 12));
  set.spawn(send_pattern(&b.writer, &pb, kTotal, 13));
  set.spawn(check_pattern(&a.reader, &pb, 14));
  int n = 0;
  // There are three layers to unwrap: an empty optional once no task is left, an error if the task
  // itself threw, and the task's own IoResult.
  while (auto o = block_on(*rt, set.next())) {
    ASSERT_TRUE(*o);
    ASSERT_TRUE(o->value()) << o->value().error().message;
    EXPECT_EQ(*o->value(), kTotal);
    ++n;
  }
  EXPECT_EQ(n, 4);
}

Task<IoStatus> write_once(PipeWriter* w, std::span<const std::uint8_t> bytes) {
  co_return co_await w->write_all(bytes);
}

TEST_F(RuntimeTest, slow_reader_holds_the_writer_at_65536_buffered_bytes) {
  constexpr std::size_t kTotal = 1u << 20;
  Pattern p(3);
  auto [a, b] = duplex_pipe();
  TaskSet<IoStatus> writer(rt->executor());
  // One write of 1 MiB is far more than kMaxChunk, but it begins at offset 0 and ends inside the
  // first period, so the bytes are still contiguous.
  writer.spawn(write_once(&a.writer, {p.at(0), kTotal}));
  // The writer runs on a worker, so the test waits until it has filled the buffer before checking
  // anything.
  wait_until([&] { return b.reader.buffered() == kPipeCapacity; });

  std::vector<std::uint8_t> buf(1000);
  std::size_t off = 0;
  auto read = [&]() -> Task<IoResult<std::size_t>> { co_return co_await b.reader.read_some(buf); };
  // While more than a buffer's worth is still unread, the writer must have bytes left to place.
  // With 1,048,576 bytes in all and 65,536 buffered, that holds as long as off is below 983,040.
  while (off + kPipeCapacity < kTotal) {
    // The waiting writer tops the pipe up after every read, never beyond.
    EXPECT_EQ(b.reader.buffered(), kPipeCapacity) << off;
    // The single write has not returned yet, so its task still counts as running.
    EXPECT_EQ(writer.size(), 1u);
    auto n = block_on(*rt, read()).value();
    ASSERT_GT(n, 0u);
    ASSERT_EQ(std::memcmp(buf.data(), p.at(off), n), 0) << off;
    off += n;
  }
  auto done = block_on(*rt, writer.next());
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(done->value());
  while (auto n = block_on(*rt, read()).value()) {
    ASSERT_EQ(std::memcmp(buf.data(), p.at(off), n), 0) << off;
    off += n;
    // The writer was never finished, so a read after the last byte would wait for ever and not
    // return 0.
    if (off == kTotal) break;
  }
  EXPECT_EQ(off, kTotal);
}

TEST_F(RuntimeTest, finish_gives_end_of_stream_after_the_buffered_bytes) {
  auto [a, b] = duplex_pipe();
  std::vector<std::uint8_t> buf(64);
  auto read = [&](PipeReader& r) { return block_on(*rt, r.read_some(buf)); };

  ASSERT_TRUE(block_on(*rt, a.writer.write_all(bytes("hello"))));
  ASSERT_TRUE(a.writer.finish());
  ASSERT_TRUE(a.writer.finish());  // again: nothing changes
  // The buffer has room for 64 bytes, yet the read returns the 5 that are there and does not wait
  // to fill it.
  EXPECT_EQ(read(b.reader).value(), 5u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "hello");
  EXPECT_EQ(read(b.reader).value(), 0u);
  EXPECT_EQ(read(b.reader).value(), 0u);

  auto late = block_on(*rt, a.writer.write_all(bytes("x")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::BrokenPipe);

  // The other direction is still open.
  ASSERT_TRUE(block_on(*rt, b.writer.write_all(bytes("back"))));
  EXPECT_EQ(read(a.reader).value(), 4u);
  // Empty writes and reads do nothing.
  EXPECT_TRUE(block_on(*rt, b.writer.write_all({})));
  // A result of 0 for an empty buffer does not mean end of stream: this direction is still open.
  EXPECT_EQ(block_on(*rt, a.reader.read_some({})).value(), 0u);
}

TEST_F(RuntimeTest, finish_wakes_a_waiting_reader_with_end_of_stream) {
  auto [a, b] = duplex_pipe();
  std::vector<std::uint8_t> buf(8);
  // The read needs a thread of its own because block_on holds its caller. Whether it has begun to
  // wait before the finish or not, the result must be the same.
  auto reader =
      std::async(std::launch::async, [&] { return block_on(*rt, b.reader.read_some(buf)); });
  ASSERT_TRUE(a.writer.finish());
  EXPECT_EQ(reader.get().value(), 0u);
}

TEST_F(RuntimeTest, reset_drops_what_is_buffered_and_fails_reads_waiting_or_later) {
  auto [a, b] = duplex_pipe();
  std::vector<std::uint8_t> buf(8);
  ASSERT_TRUE(block_on(*rt, a.writer.write_all(bytes("half a rec"))));
  a.writer.reset();
  // Ten bytes were buffered and could have filled the 8-byte buffer, but the reset wins over data
  // not yet read.
  EXPECT_EQ(block_on(*rt, b.reader.read_some(buf)).error().kind, ErrorKind::ConnectionReset);
  EXPECT_FALSE(block_on(*rt, a.writer.write_all(bytes("x"))));

  // This read uses the opposite direction, which the first reset left untouched, so it can wait
  // until its own writer is reset.
  auto waiting =
      std::async(std::launch::async, [&] { return block_on(*rt, a.reader.read_some(buf)); });
  b.writer.reset();
  EXPECT_EQ(waiting.get().error().kind, ErrorKind::ConnectionReset);
}

TEST_F(RuntimeTest, dropping_an_end_gives_the_other_end_of_stream_and_broken_pipe) {
  struct Case {
    const char* name;
    std::function<void(PipeEnd& gone, PipeEnd& kept)> run;
  };
  // Twice the capacity cannot fit, so a write of it has to wait until someone reads or the pipe
  // breaks.
  std::vector<std::uint8_t> full(2 * kPipeCapacity, 1);
  const Case cases[] = {
      {"bytes written before the drop are still read, then end of stream",
       [&](PipeEnd& gone, PipeEnd& kept) {
         ASSERT_TRUE(block_on(*rt, gone.writer.write_all(bytes("abc"))));
         // Assigning an empty end destroys the old reader and writer together, so the peer sees
         // both directions close.
         gone = PipeEnd{};
         std::vector<std::uint8_t> buf(8);
         EXPECT_EQ(block_on(*rt, kept.reader.read_some(buf)).value(), 3u);
         EXPECT_EQ(block_on(*rt, kept.reader.read_some(buf)).value(), 0u);
       }},
      {"a waiting read ends at end of stream",
       [&](PipeEnd& gone, PipeEnd& kept) {
         std::vector<std::uint8_t> buf(8);
         auto r = std::async(std::launch::async,
                             [&] { return block_on(*rt, kept.reader.read_some(buf)); });
         gone = PipeEnd{};
         EXPECT_EQ(r.get().value(), 0u);
       }},
      {"a write after the drop fails",
       [&](PipeEnd& gone, PipeEnd& kept) {
         gone = PipeEnd{};
         auto w = block_on(*rt, kept.writer.write_all(bytes("x")));
         ASSERT_FALSE(w);
         EXPECT_EQ(w.error().kind, ErrorKind::BrokenPipe);
       }},
      {"a write waiting on a full pipe fails",
       [&](PipeEnd& gone, PipeEnd& kept) {
         auto w = std::async(std::launch::async,
                             [&] { return block_on(*rt, kept.writer.write_all(full)); });
         // The reader on the end about to go shows how much the kept writer has placed. Dropping
         // only once the buffer is full means the write fails part way through and not at its
         // start.
         wait_until([&] { return gone.reader.buffered() == kPipeCapacity; });
         gone = PipeEnd{};
         auto r = w.get();
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().kind, ErrorKind::BrokenPipe);
       }},
      {"a closed half refuses use",
       [&](PipeEnd& gone, PipeEnd&) {
         // The moved-to end stays alive through the checks, so the errors come from using an
         // emptied half and not from a peer that has gone. That is why the kind is InvalidInput
         // and not BrokenPipe.
         PipeEnd moved = std::move(gone);
         std::vector<std::uint8_t> buf(8);
         EXPECT_EQ(block_on(*rt, gone.reader.read_some(buf)).error().kind, ErrorKind::InvalidInput);
         EXPECT_EQ(block_on(*rt, gone.writer.write_all(bytes("x"))).error().kind,
                   ErrorKind::InvalidInput);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new pipe, because every one of them leaves its pipe broken or closed.
    auto [a, b] = duplex_pipe();
    c.run(a, b);
  }
}

}  // namespace
}  // namespace zyl::platform::test
