// Serve, fetch and push between two brains of one broker over its loopback
// connection (the in-memory host's stream pairs), on real local sockets and
// real files.
#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pipe_nethost.hpp"
#include "power_cut.hpp"
#include "small_disk.hpp"
#include "support/sockdir.hpp"
#include "xfer_fixture.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/xfer.hpp"
#include "zyl/net/ndjson.hpp"
#include "zyl/net/xfer.hpp"
#include "zyl/proto/base64.hpp"
#include "zyl/proto/fatal.hpp"

using namespace zyl;
using namespace zyl::daemon;
using daemon::xfer::XferOutcome;
using net::xfer::XferRecord;
using store::XferDirection;
using testsupport::payload;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// The broker dials itself, so the node that a_ serves is the host's own. The refusal test relies
// on this: its access file names a different node, which is enough to shut this one out.
constexpr const char* kPeer = testsupport::FakeNetHost::kOwnId;

// Both ends of a transfer live in one process and one broker. By convention a_ plays the serving
// node, with root_ and prog_a_, while b_ starts fetches and pushes on conn_ and records them in
// prog_b_. A test starts the b_ side on another thread, waits for the stream to show up with
// incoming(), runs serve() on its own thread and then joins the future. What went over the wire is
// read back from the host, under its mutex.
class Loop : public testsupport::HomeTest {
 protected:
  // The order matters. The base fixture comes first because the log path needs dir_, the broker
  // must be bound before its serving thread starts, and the brains can connect only to a bound
  // socket.
  void SetUp() override {
    HomeTest::SetUp();
    host_ = std::make_shared<testsupport::PipeNetHost>();
    name_ = testsupport::socket_name("xfer");
    auto b = broker::bind_default(name_, dir_ / "effects.log", host_);
    ASSERT_TRUE(b) << b.error().message;
    broker_ = *b;
    // The lambda keeps its own copy of the broker handle, so the detached thread uses nothing of
    // the fixture, which may be destroyed while that thread still runs.
    spawn_detached([b = broker_] { (void)broker::serve(b); });
    a_.emplace(brain());
    b_.emplace(brain());
    conn_ = host_->dial_loopback().conn_id;
    root_ = dir_ / "root";
    prog_a_ = dir_ / "progress-a";
    prog_b_ = dir_ / "progress-b";
    fs::create_directories(root_);
  }

  brain::BrainClient brain() {
    auto c = brain::connect(name_, 1);
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }

  // The first incoming (peer-opened) stream not in `seen`.
  std::uint64_t incoming(brain::BrainClient& c, const std::set<std::uint64_t>& seen = {}) {
    // Polls 4000 times with 5 ms between tries, so it gives up after at least 20 seconds. On
    // failure it returns 0 and marks the test failed, but the caller goes on with that id.
    for (int i = 0; i < 4000; ++i) {
      auto list = brain::net_streams(c);
      EXPECT_TRUE(list);
      // One broker holds both ends of a loopback stream, so the list can show either. The end that
      // was not opened locally is the one to serve. Streams of earlier rounds may still be listed,
      // which is why tests with several rounds pass their ids in `seen`.
      for (const auto& s : *list)
        if (!s.initiated_locally && !seen.count(s.stream_id)) return s.stream_id;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no incoming stream";
    return 0;
  }

  // What a stream's end sent, as records.
  std::vector<XferRecord> sent_records(std::uint64_t stream) {
    // The broker's threads append to the stream under this mutex. A fresh decoder reads the whole
    // sent text from its start, so repeated calls return the full list of records again, not just
    // the new ones.
    std::lock_guard lk(host_->mu);
    auto dec = net::ndjson::new_decoder();
    return net::ndjson::decode_lines<XferRecord>(dec, host_->streams[stream].sent);
  }
  bool send_finished(std::uint64_t stream) {
    std::lock_guard lk(host_->mu);
    return host_->streams[stream].send_finished;
  }
  std::uint64_t peer_end(std::uint64_t stream) {
    std::lock_guard lk(host_->mu);
    return host_->peer_of[stream];
  }
  // The broker applies a brain's sends before it answers that brain's next
  // request: after this, what the brain sent is on the stream.
  void settle(brain::BrainClient& c) {
    auto r = brain::net_streams(c);
    ASSERT_TRUE(r) << r.error().message;
  }

  // Serves on the calling thread and returns when the conversation is over. `from` is the position
  // in the stream at which reading starts; 0 replays the conversation from its first byte, which
  // is how a second brain takes over from a dead one.
  IoResult<XferOutcome> serve(brain::BrainClient& c, std::uint64_t stream, std::uint64_t from = 0) {
    return xfer::serve(c, stream, "ling", kPeer, from, root_, prog_a_);
  }

  // Arguments are taken by value because the worker outlives this call. The worker uses b_ and
  // advances next_op_, which is a plain integer, so the test must leave both alone until get() has
  // returned. A future from std::async also waits in its destructor: a test that stops early at an
  // ASSERT still blocks there until the transfer ends.
  std::future<IoResult<std::uint64_t>> fetch_async(std::string remote, fs::path dest, std::string id) {
    return std::async(std::launch::async, [this, remote, dest, id] {
      return xfer::fetch(*b_, conn_, "ling", remote, dest, id, next_op_++, prog_b_);
    });
  }
  // The push counterpart of fetch_async, with the same limits on b_ and next_op_. Both return the
  // same future type, so the table tests can choose between them with one conditional expression.
  std::future<IoResult<std::uint64_t>> push_async(fs::path local, std::string remote, std::string id) {
    return std::async(std::launch::async, [this, local, remote, id] {
      return xfer::push(*b_, conn_, "ling", local, remote, id, next_op_++, prog_b_);
    });
  }

  std::optional<store::XferProgress> progress(const fs::path& dir, std::string_view id, XferDirection d) {
    return store::xfer::read_progress(dir, id, d);
  }
  // Folds the progress file into one comparable value. A file that does not exist gives "none",
  // which keeps it apart from a transfer that failed at zero bytes, (0, 0, "error").
  static std::tuple<std::uint64_t, std::uint64_t, std::string> counts(const std::optional<store::XferProgress>& p) {
    if (!p) return {0, 0, "none"};
    return {p->bytes_done, p->bytes_total, p->state};
  }

  std::shared_ptr<testsupport::PipeNetHost> host_;
  std::string name_;
  broker::SharedBroker broker_;
  // Held as optionals so that a test can drop a client in the middle of a conversation, which is
  // how the death of a brain is played.
  std::optional<brain::BrainClient> a_, b_;
  std::uint64_t conn_ = 0;
  // Operation ids for the streams b_ opens. Fetches, pushes and hand-made opens draw from the same
  // counter, so no two of them in a test share an id.
  std::uint64_t next_op_ = 1;
  // The two ends get separate progress folders, since both record the same transfer id and a test
  // has to tell which end wrote what.
  fs::path root_, prog_a_, prog_b_;
};

using Triple = std::tuple<std::uint64_t, std::uint64_t, std::string>;

TEST_F(Loop, fetch_lands_byte_identical_in_three_chunks_with_progress_on_both_ends) {
  const std::string src = payload(150000);
  write_file(root_ / "notes" / "plan.md", src);
  const fs::path dest = dir_ / "fetched" / "deeper" / "plan.md";  // folders that do not exist yet
  auto fetched = fetch_async("notes/plan.md", dest, "xfer1");
  // Returns once the fetch thread has opened its stream; before that there is nothing to serve.
  const std::uint64_t s = incoming(*a_);
  auto out = serve(*a_, s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::sent(150000)) << out->debug();
  auto got = fetched.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 150000u);
  EXPECT_EQ(read_file(dest), src);
  // A commit must leave no temporary behind: the part file becomes the destination or is gone.
  EXPECT_FALSE(fs::exists(xfer::temp_path(dest, "xfer1")));

  // On the wire: chunks of 65,536, 65,536 and 18,928 bytes, then done with finish.
  auto recs = sent_records(s);
  // Three chunks and the closing done. The fetch request is not among them because it was sent
  // from the other end of the pair.
  ASSERT_EQ(recs.size(), 4u);
  const std::uint64_t offsets[] = {0, 65536, 131072};
  const std::size_t sizes[] = {65536, 65536, 18928};
  for (int k = 0; k < 3; ++k) {
    auto* c = std::get_if<net::xfer::Chunk>(&recs[k].body);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->offset, offsets[k]);
    EXPECT_EQ(base64::decode(c->data_b64)->size(), sizes[k]);
  }
  EXPECT_EQ(recs[3], (XferRecord{net::xfer::Done{"xfer1", 150000}}));
  EXPECT_TRUE(send_finished(s));

  auto sp = progress(prog_a_, "xfer1", XferDirection::Send);
  auto rp = progress(prog_b_, "xfer1", XferDirection::Recv);
  EXPECT_EQ(counts(sp), Triple(150000, 150000, "done"));
  EXPECT_EQ(counts(rp), Triple(150000, 150000, "done"));
  // Stops here if either progress file could not be read, since the next lines dereference both
  // optionals.
  ASSERT_TRUE(sp && rp);
  EXPECT_EQ(sp->path, "notes/plan.md");
  EXPECT_EQ(rp->path, "notes/plan.md");
}

// With no bytes there is no chunk to trigger a write, so this pins that the done record alone,
// with total 0, is enough to create and commit the destination.
TEST_F(Loop, fetch_of_an_empty_file_sends_only_done) {
  write_file(root_ / "empty", "");
  auto fetched = fetch_async("empty", dir_ / "empty.out", "e1");
  const std::uint64_t s = incoming(*a_);
  auto out = serve(*a_, s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, XferOutcome::sent(0));
  auto got = fetched.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 0u);
  EXPECT_EQ(sent_records(s), (std::vector<XferRecord>{XferRecord{net::xfer::Done{"e1", 0}}}));
  EXPECT_TRUE(fs::exists(dir_ / "empty.out"));
}

// Each path is turned down by serve before a byte is sent. The reason must come out three times
// with the same words: in serve's outcome, in the err record, and in the fetcher's error behind
// the prefix "fetch refused: ".
TEST_F(Loop, fetch_refusals_reach_both_sides_as_an_err_record) {
  write_file(dir_ / "effects.log.secret", "x");
  fs::create_directories(root_ / "notes");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // serve that opened it the plain way would hang this test.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message_starts;  // serve's message begins with this
  };
  const Case cases[] = {
      {"../effects.log", "refused path ../effects.log: must be root-relative"},
      {"", "refused empty path"},
      {"missing.txt", "open missing.txt: "},
      {"notes", "open notes: "},
      {"pipe", "open pipe: not a regular file"},  // refused at once, never waits for a writer
  };
  // Collects the streams of finished cases so that incoming() returns the new one.
  std::set<std::uint64_t> seen;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(n++);
    auto fetched = fetch_async(c.path, dir_ / "stolen.txt", id);
    const std::uint64_t s = incoming(*a_, seen);
    seen.insert(s);
    auto out = serve(*a_, s);
    ASSERT_TRUE(out) << c.path;
    ASSERT_EQ(out->kind, XferOutcome::Kind::Failed) << out->debug();
    EXPECT_TRUE(out->message.starts_with(c.message_starts)) << out->message;
    auto got = fetched.get();
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().kind, ErrorKind::Other);
    EXPECT_EQ(got.error().message, "fetch refused: " + out->message);
    EXPECT_TRUE(send_finished(s));
    // The two ends differ after a refusal. The serving side never began to send and leaves no
    // progress file, while the fetcher had asked for something and records that it failed at 0 of
    // 0 bytes.
    EXPECT_FALSE(progress(prog_a_, id, XferDirection::Send)) << c.path;
    EXPECT_EQ(counts(progress(prog_b_, id, XferDirection::Recv)), Triple(0, 0, "error")) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "stolen.txt"));
}

TEST_F(Loop, gate_refusal_finishes_the_stream_without_a_record) {
  // The only entry for the endpoint "ling" lists another node, so kPeer fails the access check for
  // fetches and pushes alike.
  write_file(access_path(), R"({"entries":[{"endpoint":"ling","nodes":["someone-else"]}]})");
  write_file(root_ / "f", "data");
  write_file(dir_ / "local.bin", "data");
  {
    auto fetched = fetch_async("f", dir_ / "f.out", "g1");
    const std::uint64_t s = incoming(*a_);
    auto out = serve(*a_, s);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, XferOutcome::refused());
    auto got = fetched.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::UnexpectedEof);
    // A refused peer is told nothing: it gets the end of the stream and no err record. The fetcher
    // therefore reports an early end rather than a refusal, and as no record reached it, no
    // progress file is expected either.
    EXPECT_EQ(got.error().message, "stream ended before Done");
    EXPECT_TRUE(sent_records(s).empty());
    EXPECT_FALSE(progress(prog_b_, "g1", XferDirection::Recv));
  }
  {
    auto pushed = push_async(dir_ / "local.bin", "in/x", "g2");
    // The set {2} leaves out the stream of the block above, which is the first incoming one of
    // this host. Without it, incoming() could hand back that finished stream.
    const std::uint64_t s = incoming(*a_, {2});
    auto out = serve(*a_, s);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, XferOutcome::refused());
    auto got = pushed.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "stream ended before the commit echo");
    // The pusher counts bytes as it sends them, so its 4-byte file stands at 4 of 4 although
    // nothing was accepted. It becomes "done" only after the receiver's echo, which did not come.
    EXPECT_EQ(counts(progress(prog_b_, "g2", XferDirection::Send)), Triple(4, 4, "active"));
    // The access check comes before any work on the path, so not even the parent folder of the
    // target was made.
    EXPECT_FALSE(fs::exists(root_ / "in"));
  }
}

// A push is finished by an echo: the receiver commits the file and then sends the done record back
// with the same id and total. The pusher reports success only on that echo, so its result also
// vouches for the receiver's commit.
TEST_F(Loop, push_commits_once_and_echoes_done) {
  const std::string src = payload(150000);
  write_file(dir_ / "local.bin", src);
  auto pushed = push_async(dir_ / "local.bin", "in/drop.bin", "xferR");
  const std::uint64_t s = incoming(*a_);
  auto out = serve(*a_, s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::received(150000)) << out->debug();
  auto got = pushed.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 150000u);
  EXPECT_EQ(read_file(root_ / "in" / "drop.bin"), src);
  // The part file sits beside its destination and is named after it, the transfer id and ".part".
  // Other tests use this pattern to plant files in its place.
  EXPECT_FALSE(fs::exists(root_ / "in" / "drop.bin.xferR.part"));
  EXPECT_EQ(sent_records(s), (std::vector<XferRecord>{XferRecord{net::xfer::Done{"xferR", 150000}}}));
  EXPECT_TRUE(send_finished(s));
  EXPECT_EQ(counts(progress(prog_a_, "xferR", XferDirection::Recv)), Triple(150000, 150000, "done"));
  EXPECT_EQ(counts(progress(prog_b_, "xferR", XferDirection::Send)), Triple(150000, 150000, "done"));
}

TEST_F(Loop, push_of_an_empty_file) {
  write_file(dir_ / "empty", "");
  auto pushed = push_async(dir_ / "empty", "e", "e0");
  auto out = serve(*a_, incoming(*a_));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, XferOutcome::received(0));
  auto got = pushed.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 0u);
  EXPECT_EQ(fs::file_size(root_ / "e"), 0u);
}

// The stream and its backlog belong to the broker, not to the brain that reads them. A second
// brain can therefore subscribe from 0, see the push record again and complete the transfer over
// the part file it finds, without the pusher noticing.
TEST_F(Loop, push_survives_the_receiving_brain_dying_after_the_first_chunk) {
  // The first chunk alone is 87,384 base64 characters (65,536 bytes in groups of three, rounded
  // up, times four), so its line spans at least 88 reads and the decoder has to join them.
  host_->read_size = 1000;  // records cut across many reads
  const std::string src = payload(150000);
  write_file(dir_ / "local.bin", src);
  auto pushed = push_async(dir_ / "local.bin", "in/drop.bin", "xferR");
  const fs::path part = root_ / "in" / "drop.bin.xferR.part";
  const std::uint64_t s = incoming(*a_);
  {
    // The first life writes the first chunk by hand and dies.
    ASSERT_TRUE(brain::net_stream_subscribe(*a_, s, 0));
    // Lives outside the loop because it keeps the unfinished tail of a line from one event to the
    // next.
    auto dec = net::ndjson::new_decoder();
    bool wrote = false;
    while (!wrote) {
      auto ev = brain::next_event(*a_);
      ASSERT_TRUE(ev) << ev.error().message;
      auto* d = std::get_if<msg::StreamDataChunk>(&*ev);
      // The client also receives events of other kinds and may receive those of other streams;
      // they are skipped.
      if (!d || d->stream_id != s) continue;
      // Gives an empty list for the many reads that do not complete a line. The first full record
      // is the push, passed over below because it is not a chunk.
      for (auto& r : net::ndjson::decode_lines<XferRecord>(dec, std::span<const std::uint8_t>(d->data))) {
        auto* c = std::get_if<net::xfer::Chunk>(&r.body);
        if (!c) continue;
        auto bytes = base64::decode(c->data_b64);
        ASSERT_TRUE(bytes);
        fs::create_directories(part.parent_path());
        write_file(part, std::string(bytes->begin(), bytes->end()));
        wrote = true;
        break;
      }
    }
    // Drops the connection without finishing the stream, as a crash would. The stream has to stay
    // usable for the next brain.
    a_.reset();
  }
  EXPECT_EQ(read_file(part), src.substr(0, 65536));
  brain::BrainClient second = brain();
  // Reading from 0 delivers the push and the first chunk a second time. Writing that chunk over
  // the same 65,536 bytes changes nothing, and the remaining two follow on.
  auto out = serve(second, s, 0);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::received(150000));
  auto got = pushed.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 150000u);
  EXPECT_EQ(read_file(root_ / "in" / "drop.bin"), src);
  EXPECT_FALSE(fs::exists(part));
}

// Hand-made conversations: brain B writes raw lines on its end.
class Talk : public Loop {
 protected:
  // Opens a stream from b_, subscribes to its answers and sends the lines in one go, each closed
  // by a newline. An empty list without `finish` sends nothing. Returns the serving end's id,
  // whereas mine_ holds b_'s own end, the one to use for further sends and for await_end().
  std::uint64_t open_and_send(const std::vector<std::string>& lines, bool finish) {
    auto opened = brain::net_stream_open(*b_, conn_, next_op_++);
    EXPECT_TRUE(opened) << opened.error().message;
    mine_ = opened->stream_id;
    EXPECT_TRUE(brain::net_stream_subscribe(*b_, mine_, 0));
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    if (!all.empty() || finish) {
      auto r = brain::net_stream_send(*b_, mine_, std::span<const std::uint8_t>(
                                                      reinterpret_cast<const std::uint8_t*>(all.data()), all.size()),
                                      std::nullopt, finish);
      EXPECT_TRUE(r);
    }
    const std::uint64_t s = incoming(*a_, seen_);
    seen_.insert(s);
    return s;
  }
  // Serve's sends carry no op_id: their effect is certain once B's end has
  // seen the stream end.
  void await_end() {
    // Reads b_'s events until the end of mine_ arrives, and discards the rest. It depends on the
    // subscription made in open_and_send().
    for (;;) {
      auto ev = brain::next_event(*b_);
      ASSERT_TRUE(ev) << ev.error().message;
      if (auto* e = std::get_if<msg::NetStreamEof>(&*ev); e && e->stream_id == mine_) return;
    }
  }
  // The end of the current conversation that b_ holds; each open_and_send() replaces it.
  std::uint64_t mine_ = 0;
  // Serving ends already handed out, kept across calls so that one test can hold several
  // conversations in a row.
  std::set<std::uint64_t> seen_;
};

// Builds the record with the production encoder, so the hand-made conversations carry chunks in
// the true wire form.
std::string chunk_line(std::string_view id, std::uint64_t offset, std::string_view data) {
  auto line = net::xfer::encode_chunk_line(
      id, offset, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  // The encoder ends its line with a newline. It is removed here because the callers add one
  // themselves, and a second would put an empty line on the stream.
  line.pop_back();
  return line;
}

TEST_F(Talk, serve_ignores_records_of_no_session_and_ends_on_any_err) {
  const std::uint64_t s = open_and_send(
      {
          chunk_line("xferR", 0, "zz"),                          // before any push
          R"({"kind":"done","xfer_id":"xferR","total":2})",      // before any push
          R"({"kind":"push","path":"in/a","total":4,"xfer_id":"p1"})",
          chunk_line("other", 0, "qqqq"),                        // another id
          R"({"kind":"chunk","xfer_id":"other","offset":0,"data_b64":"!!"})",  // never decoded
          R"({"kind":"done","xfer_id":"other","total":4})",      // another id
          "this line is not a record",
          R"({"kind":"err","xfer_id":"whatever","message":"peer gave up"})",
          R"({"kind":"done","xfer_id":"p1","total":4})",         // after the end: unread
      },
      false);
  auto out = serve(*a_, s);
  ASSERT_TRUE(out) << out.error().message;
  // The err record ends serve although its id matches no transfer, and its text becomes the
  // outcome. The done for p1 behind it would otherwise have been checked against a transfer with
  // no bytes.
  EXPECT_EQ(*out, XferOutcome::failed("peer gave up"));
  settle(*a_);
  // A peer that gave up gets no err in return; serve just finishes its side.
  EXPECT_TRUE(sent_records(s).empty());
  EXPECT_TRUE(send_finished(s));
  EXPECT_FALSE(fs::exists(root_ / "in" / "a"));
  // The push record by itself had opened the part file. It stays after the failure, and only the
  // destination must not exist.
  EXPECT_TRUE(fs::exists(root_ / "in" / "a.p1.part"));
}

TEST_F(Talk, a_lost_read_ends_serve_and_reaches_the_waiting_peer_as_an_err_record) {
  const std::uint64_t s =
      open_and_send({R"({"kind":"push","path":"in/gap.bin","total":10,"xfer_id":"xferG"})"}, false);
  // Serve has to be waiting on the stream while the test slips in a forged event, so it runs on
  // its own thread. The lambda refers to locals, which the get() below keeps alive long enough.
  auto served = std::async(std::launch::async, [&] { return serve(*a_, s); });
  // A read the backlog no longer holds: the next one the brain sees skips it.
  for (bool sent = false; !sent;) {
    {
      std::lock_guard lk(host_->mu);
      auto& st = host_->streams[s];
      // Waits until serve has subscribed and the push line is in the backlog; a gap has meaning
      // only once there is a position to compare with.
      if (st.subscriber && !st.backlog.empty()) {
        const std::string line = chunk_line("xferG", 0, "0123456789") + "\n";
        // The event claims to start 5 bytes beyond the backlog's end. With a backlog of n bytes
        // serve expects position n and is handed n + 5. The mutex stays held from reading the size
        // to sending, so no real read can slip in and change n.
        daemon::broker::send_to_client(
            st.subscriber, daemon::msg::net_stream_data_envelope(
                               s, st.backlog.size() + 5,
                               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()),
                                                             line.size())));
        sent = true;
      }
    }
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto out = served.get();
  ASSERT_FALSE(out) << out->debug();
  EXPECT_TRUE(out.error().message.find("gap") != std::string::npos) << out.error().message;
  // Serve's last sends are not acknowledged one by one, so the wire may be inspected only after
  // another request of the same brain has been answered.
  settle(*a_);
  // The pusher waits for an answer: without one it would wait for ever.
  auto recs = sent_records(s);
  ASSERT_EQ(recs.size(), 1u);
  auto* e = std::get_if<net::xfer::Err>(&recs[0].body);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->xfer_id, "xferG");
  EXPECT_EQ(e->message, out.error().message);
  EXPECT_TRUE(send_finished(s));
  EXPECT_FALSE(fs::exists(root_ / "in" / "gap.bin"));
}

TEST_F(Loop, a_fetch_that_lost_a_read_tells_the_serving_side) {
  write_file(root_ / "f", "data");
  auto fetched = fetch_async("f", dir_ / "lost.bin", "lost1");
  const std::uint64_t s = incoming(*a_);
  // The forged read must go to the fetcher, so the event is sent on the other end of the pair.
  // Nobody calls serve here; the stream stays silent apart from that event.
  const std::uint64_t mine = peer_end(s);
  // A read the fetcher's backlog no longer holds: the next one it sees skips it.
  for (bool sent = false; !sent;) {
    {
      std::lock_guard lk(host_->mu);
      auto& st = host_->streams[mine];
      // Unlike the push case, this does not wait for a backlog: the serving side sends nothing, so
      // the fetcher expects position 0 and sees 5.
      if (st.subscriber) {
        const std::string line = chunk_line("lost1", 0, "data") + "\n";
        daemon::broker::send_to_client(
            st.subscriber, daemon::msg::net_stream_data_envelope(
                               mine, st.backlog.size() + 5,
                               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()),
                                                             line.size())));
        sent = true;
      }
    }
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto got = fetched.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.find("gap") != std::string::npos) << got.error().message;
  settle(*b_);
  auto recs = sent_records(mine);
  // The fetcher's end sent two records, its fetch request and then the err that explains why it
  // stopped.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1], (XferRecord{net::xfer::Err{"lost1", got.error().message}}));
  EXPECT_TRUE(send_finished(mine));
  EXPECT_EQ(counts(progress(prog_b_, "lost1", XferDirection::Recv)), Triple(0, 0, "error"));
}

TEST_F(Talk, serve_detaches_when_the_peer_finishes_first) {
  const std::uint64_t s = open_and_send({}, true);
  auto out = serve(*a_, s);
  ASSERT_TRUE(out);
  // The stream ended with no transfer under way, which counts as neither success nor failure.
  // Serve must still finish its own side, or the peer would keep waiting for the end.
  EXPECT_EQ(*out, XferOutcome::detached());
  await_end();
  EXPECT_TRUE(send_finished(s));
}

// Both chunks must be turned down before anything is written. The first covers bytes 4 to 8,
// within the announced 8, but the part file is still empty. The second starts correctly at 0 but
// brings 4 bytes where 3 were announced. The done records that follow are not reached.
TEST_F(Talk, serve_refuses_a_chunk_that_leaves_a_hole_or_passes_the_total) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
  };
  const Case cases[] = {
      {"hole",
       {R"({"kind":"push","path":"h","total":8,"xfer_id":"x"})", chunk_line("x", 4, "abcd"),
        R"({"kind":"done","xfer_id":"x","total":8})"},
       "chunk at offset 4 leaves a gap: the part file holds 0 bytes"},
      {"past total",
       {R"({"kind":"push","path":"t","total":3,"xfer_id":"y"})", chunk_line("y", 0, "abcd"),
        R"({"kind":"done","xfer_id":"y","total":4})"},
       "chunk at offset 0 of 4 bytes passes the announced total 3"},
  };
  for (const auto& c : cases) {
    const std::uint64_t s = open_and_send(c.lines, false);
    auto out = serve(*a_, s);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, XferOutcome::failed(c.want)) << out->debug();
    await_end();
    auto recs = sent_records(s);
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].kind(), "err");
    EXPECT_TRUE(send_finished(s));
    // An empty part file proves that the chunk was refused before the write. Each is deleted so
    // that the next case sees just its own.
    for (auto& e : fs::directory_iterator(root_)) {
      EXPECT_TRUE(e.path().extension() == ".part" && fs::file_size(e.path()) == 0)
          << c.name << ": " << e.path() << " is more than an empty part file";
      fs::remove(e.path());
    }
  }
}

// The data has five characters, and padded base64 comes in groups of four, so decoding fails.
// Undecodable data under another id is ignored elsewhere; here it belongs to the running transfer
// and ends it. Serve returns this as an error rather than a Failed outcome, yet the peer still
// gets the text.
TEST_F(Talk, a_bad_chunk_for_the_session_ends_serve_with_invalid_data_and_tells_the_peer) {
  const std::uint64_t s = open_and_send({R"({"kind":"push","path":"b","total":4,"xfer_id":"x"})",
                                         R"({"kind":"chunk","xfer_id":"x","offset":0,"data_b64":"QUJD="})"},
                                        false);
  auto out = serve(*a_, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::InvalidData);
  settle(*a_);
  EXPECT_EQ(sent_records(s), (std::vector<XferRecord>{XferRecord{net::xfer::Err{"x", out.error().message}}}));
  EXPECT_TRUE(send_finished(s));
}

TEST_F(Talk, serve_drops_data_and_end_of_other_streams) {
  // A second conversation on another stream that ends at once.
  auto other = brain::net_stream_open(*b_, conn_, next_op_++);
  ASSERT_TRUE(other);
  const std::uint64_t s = open_and_send({R"({"kind":"push","path":"o","total":1,"xfer_id":"o"})"}, false);
  // The other stream was opened just before this one, so its serving end lies one pair, or two
  // ids, lower.
  const std::uint64_t s_other = s - 2;  // pairs are allocated two by two
  // Subscribing a_ to the second stream makes its data arrive on the very connection that serve
  // reads from, ahead of the real chunk.
  ASSERT_TRUE(brain::net_stream_subscribe(*a_, s_other, 0));
  const std::string junk = chunk_line("o", 0, "Z") + "\n";
  // The junk has the right transfer id and offset, and its send also ends that stream. A serve
  // that did not compare stream ids would write "Z" or take the end for its own and detach.
  ASSERT_TRUE(brain::net_stream_send(*b_, other->stream_id,
                                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(junk.data()),
                                                                   junk.size()),
                                     std::nullopt, true));
  const std::string rest = chunk_line("o", 0, "A") + "\n" + R"({"kind":"done","xfer_id":"o","total":1})" + "\n";
  ASSERT_TRUE(brain::net_stream_send(*b_, mine_,
                                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                                                   rest.size()),
                                     std::nullopt, false));
  auto out = serve(*a_, s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::received(1));
  EXPECT_EQ(read_file(root_ / "o"), "A");
}

TEST_F(Loop, a_file_whose_bytes_differ_from_its_length_is_never_announced_done) {
  // /proc files report length 0 and read as text: what a file changing
  // under the transfer looks like, without a race. (A served file cannot be
  // one: a link out of the root is refused; the table below changes real
  // files while they are served.)
  {
    // The pusher announces total 0, then reads more than that. It must notice the difference and
    // send an err in place of done, which would otherwise commit a wrong file on the other side.
    auto pushed = push_async("/proc/self/status", "pushed", "m2");
    auto out = serve(*a_, incoming(*a_));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->kind, XferOutcome::Kind::Failed) << out->debug();
    auto got = pushed.get();
    ASSERT_FALSE(got);
    // The pusher found the fault itself, so both sides show the same text without a "push refused:
    // " prefix.
    EXPECT_EQ(got.error().message, out->message);
    EXPECT_FALSE(fs::exists(root_ / "pushed"));
  }
}

// Byte i is (i * 7 + seed) mod 253: unlike payload() and unlike each other.
std::string other_bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  // The pattern repeats after 253 bytes, and 65,536 leaves 9 over, so the second chunk starts 63
  // values further on than the first. A chunk written at another chunk's offset therefore shows up
  // in a comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 253);
  return s;
}

std::string push_line(std::string_view path, std::uint64_t total, std::string_view id) {
  // The doubled braces are fmt's escape for literal ones. The path and id go in as they are,
  // without JSON escaping, so callers must pass plain text.
  return fmt::format(R"({{"kind":"push","path":"{}","total":{},"xfer_id":"{}"}})", path, total, id);
}
std::string done_line(std::string_view id, std::uint64_t total) {
  return fmt::format(R"({{"kind":"done","xfer_id":"{}","total":{}}})", id, total);
}
// Chunk k (of 65,536 bytes each) of data.
std::string chunk_of(std::string_view id, std::string_view data, std::size_t k) {
  // For 150,000 bytes, k = 2 starts at 131,072 and takes the 18,928 that remain. k must name a
  // chunk that exists: a start beyond the data makes substr throw.
  const std::size_t at = k * 65536;
  return chunk_line(id, at, data.substr(at, std::min<std::size_t>(65536, data.size() - at)));
}

// The system's error texts, whatever their case.
bool says(std::string_view message, std::string_view text) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  return lower(message).find(lower(text)) != std::string::npos;
}

// A receive whose stream ends before its done (the peer's node died, or
// ended its side) failed: its progress file says so, not "active" for good.
TEST_F(Talk, a_receive_whose_stream_ends_before_its_done_leaves_its_progress_at_error) {
  const std::string data = "0123456789";
  {  // fetch: the serving side sends a chunk and ends
    auto fetched = fetch_async("f", dir_ / "early.bin", "early1");
    const std::uint64_t s = incoming(*a_);
    // This stream was not opened through open_and_send(), so it has to be registered by hand, or
    // the second block could be given it again.
    seen_.insert(s);
    const std::string line = chunk_line("early1", 0, data) + "\n";
    ASSERT_TRUE(brain::net_stream_send(
        *a_, s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
        std::nullopt, true));
    auto got = fetched.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "stream ended before Done");
    // The total is 0 because a fetcher learns the length from the done record, which did not come.
    // The 10 bytes it received are still counted.
    EXPECT_EQ(counts(progress(prog_b_, "early1", XferDirection::Recv)), Triple(10, 0, "error"));
    EXPECT_FALSE(fs::exists(dir_ / "early.bin"));
  }
  {  // serve taking a push: the pusher sends a chunk and ends
    const std::uint64_t s =
        open_and_send({push_line("in/early.bin", 20, "early2"), chunk_line("early2", 0, data)}, true);
    auto out = serve(*a_, s);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, XferOutcome::detached());
    // Here the total is known, since the push record announced 20 bytes before the chunk. The
    // outcome is the same "detached" as for an idle stream, so the progress file is what shows the
    // failure.
    EXPECT_EQ(counts(progress(prog_a_, "early2", XferDirection::Recv)), Triple(10, 20, "error"));
    EXPECT_FALSE(fs::exists(root_ / "in" / "early.bin"));
  }
}

// What serve made of a conversation: its outcome, or its error, whose text
// must also have reached the peer as an err record.
struct Ending {
  // Selects which of the two fields below carries meaning. Failed texts are compared exactly,
  // Error texts just as a part of the message, because some come from the system.
  enum { Received, Failed, Error } kind;
  std::uint64_t bytes = 0;   // Received
  std::string text;          // Failed: the message; Error: what the message says
};

// The rule under test is that a done is honoured only if this session itself wrote the full range.
// Bytes found in an old part file or an old destination count for nothing, even when their length
// is right.
TEST_F(Talk, receive_session_table_commits_only_what_this_session_wrote) {
  // v1 and v3 have equal lengths and different contents, so a check by length alone would pass the
  // wrong file. v2 is 50,000 bytes longer, so a part file that was not cut to size would leave a
  // tail behind v3.
  const std::string v1 = payload(150000);
  const std::string v2 = other_bytes(200000, 1);
  const std::string v3 = other_bytes(150000, 2);
  const std::string id = "xferR";
  const fs::path dest = root_ / "in" / "drop.bin";
  const fs::path part = root_ / "in" / "drop.bin.xferR.part";
  // Makes a whole conversation: the push, the chunks in the given order, repeats allowed, and a
  // done with its own total, so that a case can announce one length and finish with another.
  auto push_of = [&](const std::string& data, std::initializer_list<std::size_t> order, std::uint64_t done) {
    std::vector<std::string> lines{push_line("in/drop.bin", data.size(), id)};
    for (std::size_t k : order) lines.push_back(chunk_of(id, data, k));
    lines.push_back(done_line(id, done));
    return lines;
  };
  const std::string incomplete = "incomplete transfer xferR: temp holds neither 150000 bytes nor a committed final";
  struct Case {
    const char* name;
    std::optional<std::string> dest_before;  // "/" for a folder in its place
    std::optional<std::string> part_before;
    std::vector<std::string> lines;
    Ending want;
    std::optional<std::string> dest_after;  // "/" for the folder still there
    std::optional<std::uint64_t> part_after;  // its length, none when gone
    bool held_elsewhere = false;  // a live session holds the part file meanwhile
  };
  // Two limits meet in these cases. A chunk may start anywhere up to the end of the part file, so
  // {1, 0, 2} works over a 65,536-byte leftover and {2, 1, 0} over a complete one. But a stale
  // 150,000-byte part file with just chunk 0 rewritten is still incomplete: it keeps its length
  // and is not committed.
  const Case cases[] = {
      {"v3 over v1 and the longer part file v2 left: v3 lands", v1, v2, push_of(v3, {0, 1, 2}, 150000),
       {Ending::Received, 150000, {}}, v3, std::nullopt},
      {"a done total other than the push's is refused", std::string(100, 'd'), std::nullopt,
       push_of(v3, {0, 1, 2}, 100), {Ending::Failed, 0, "done total 100 differs from the announced total 150000"},
       std::string(100, 'd'), 150000},
      {"a same-length destination and a done after chunk 0", v1, std::nullopt, push_of(v3, {0}, 150000),
       {Ending::Error, 0, incomplete}, v1, 65536},
      {"a stale part file of the right length and a done after chunk 0", std::nullopt, v1, push_of(v3, {0}, 150000),
       {Ending::Error, 0, incomplete}, std::nullopt, 150000},
      {"chunks in order", std::nullopt, std::nullopt, push_of(v3, {0, 1, 2}, 150000), {Ending::Received, 150000, {}},
       v3, std::nullopt},
      {"chunks repeated and overlapping", std::nullopt, std::nullopt, push_of(v3, {0, 0, 1, 0, 1, 2, 2}, 150000),
       {Ending::Received, 150000, {}}, v3, std::nullopt},
      {"a replay from 0 over the first chunk a dead brain left", std::nullopt, v3.substr(0, 65536),
       push_of(v3, {0, 1, 2}, 150000), {Ending::Received, 150000, {}}, v3, std::nullopt},
      {"out of order within what the part file holds", std::nullopt, v3.substr(0, 65536),
       push_of(v3, {1, 0, 2}, 150000), {Ending::Received, 150000, {}}, v3, std::nullopt},
      {"backwards over a whole stale part file", v1, v1, push_of(v3, {2, 1, 0}, 150000),
       {Ending::Received, 150000, {}}, v3, std::nullopt},
      {"a second push record starts afresh",
       std::nullopt,
       std::nullopt,
       {push_line("in/drop.bin", 150000, id), chunk_of(id, v1, 0), push_line("in/drop.bin", 150000, id),
        chunk_of(id, v3, 0), chunk_of(id, v3, 1), chunk_of(id, v3, 2), done_line(id, 150000)},
       {Ending::Received, 150000, {}},
       v3,
       std::nullopt},
      {"an empty push over a stale part file", v1, std::string("stale"),
       {push_line("in/drop.bin", 0, id), done_line(id, 0)}, {Ending::Received, 0, {}}, std::string(), std::nullopt},
      {"the destination is a folder: the failed commit reaches the peer", std::string("/"), std::nullopt,
       push_of(v3, {0, 1, 2}, 150000), {Ending::Error, 0, "is a directory"}, std::string("/"), 150000},
      {"a live session holds the part file", std::nullopt, std::nullopt, push_of(v3, {0, 1, 2}, 150000),
       {Ending::Failed, 0, std::string(xfer::kInProgress)}, std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same path and id, so the folder is rebuilt to keep files of one case from
    // deciding the next.
    fs::remove_all(root_ / "in");
    fs::create_directories(root_ / "in");
    if (c.dest_before == "/")
      fs::create_directories(dest);
    else if (c.dest_before)
      write_file(dest, *c.dest_before);
    if (c.part_before) write_file(part, *c.part_before);
    // The progress file is keyed by the same id. Left in place, its old state would hide that the
    // case with a held part file writes none.
    fs::remove(store::xfer::progress_path(prog_a_, id, XferDirection::Recv));
    // Declared outside the condition so that the session, and with it the hold on the part file,
    // lasts until serve has given its answer.
    std::optional<xfer::RecvSession> holder;
    if (c.held_elsewhere) {
      auto h = xfer::open_temp(id, "in/drop.bin", dest, 150000);
      ASSERT_TRUE(h) << h.error().message;
      holder.emplace(std::move(*h));
    }
    const std::uint64_t s = open_and_send(c.lines, false);
    auto out = serve(*a_, s);
    settle(*a_);
    auto recs = sent_records(s);
    EXPECT_TRUE(send_finished(s));
    // Whatever the ending, the peer gets exactly one record: the done echo or the err. Two would
    // contradict each other, and none would leave a pusher waiting.
    ASSERT_EQ(recs.size(), 1u);
    switch (c.want.kind) {
      case Ending::Received:
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(*out, XferOutcome::received(c.want.bytes)) << out->debug();
        EXPECT_EQ(recs[0], (XferRecord{net::xfer::Done{id, c.want.bytes}}));
        break;
      case Ending::Failed:
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(*out, XferOutcome::failed(c.want.text)) << out->debug();
        EXPECT_EQ(recs[0], (XferRecord{net::xfer::Err{id, c.want.text}}));
        break;
      case Ending::Error:
        ASSERT_FALSE(out) << out->debug();
        EXPECT_TRUE(says(out.error().message, c.want.text)) << out.error().message;
        EXPECT_EQ(recs[0], (XferRecord{net::xfer::Err{id, out.error().message}}));
        break;
    }
    // Whichever side failed, the receive is not left looking "active".
    const std::string state = std::get<2>(counts(progress(prog_a_, id, XferDirection::Recv)));
    // When another session holds the part file, this one is refused before it records anything, so
    // that the progress of the live transfer is not overwritten.
    EXPECT_EQ(state, c.held_elsewhere ? "none" : c.want.kind == Ending::Received ? "done" : "error");
    // Released before the files are checked. Letting go does not delete the part file: the table
    // expects it there with length 0, as the holder created it and serve left it alone.
    holder.reset();
    if (c.dest_after == "/")
      EXPECT_TRUE(fs::is_directory(dest));
    else if (c.dest_after)
      EXPECT_TRUE(read_file(dest) == *c.dest_after) << "the destination holds other bytes";
    else
      EXPECT_FALSE(fs::exists(dest));
    if (c.part_after) {
      ASSERT_TRUE(fs::exists(part));
      EXPECT_EQ(fs::file_size(part), *c.part_after);
    } else {
      EXPECT_FALSE(fs::exists(part));
    }
  }
}

TEST_F(Loop, fetch_over_a_longer_stale_part_file_and_an_older_destination_lands_the_new_bytes) {
  const std::string v3 = other_bytes(150000, 2);
  write_file(root_ / "v3", v3);
  const fs::path dest = dir_ / "got" / "drop.bin";
  write_file(dest, payload(150000));
  // The leftover is 50,000 bytes longer than the new file. If its tail survived, the destination
  // would have the new beginning and old bytes after it.
  write_file(xfer::temp_path(dest, "f1"), other_bytes(200000, 1));
  auto fetched = fetch_async("v3", dest, "f1");
  auto out = serve(*a_, incoming(*a_));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::sent(150000));
  auto got = fetched.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(read_file(dest) == v3) << "the destination holds other bytes";
  EXPECT_FALSE(fs::exists(xfer::temp_path(dest, "f1")));
}

// A link is judged by where it leads: inside the root it may be followed, outside it is refused,
// whether absolute, relative or through a folder. Names that the receiver itself creates are
// stricter, as a link or FIFO in place of the part file is not opened for data.
TEST_F(Loop, links_and_special_files_under_the_root) {
  const fs::path outside = dir_ / "outside";
  write_file(outside / "secret.txt", "secret");
  write_file(outside / "victim", "victim");
  write_file(root_ / "real" / "inner.txt", "inner");
  fs::create_symlink("real/inner.txt", root_ / "alias.txt");
  // Points from inside "real" back to "real", so real/up/up/inner.txt is the same file as
  // real/inner.txt. A check that only looked for ".." or for links would turn it down.
  fs::create_symlink("../real", root_ / "real" / "up");
  fs::create_symlink("real", root_ / "alias");
  fs::create_symlink(outside / "secret.txt", root_ / "abs");
  fs::create_symlink("../outside/secret.txt", root_ / "rel");
  fs::create_symlink(outside, root_ / "out");
  // Planted under the exact name the part file of case k5 will have. Opening a FIFO for writing
  // can block until there is a reader, so the refusal must come without waiting.
  ASSERT_EQ(::mkfifo((root_ / "p.bin.k5.part").c_str(), 0600), 0);
  // The part name of case k6, leading outside the root. Following it would write the pushed bytes
  // into "victim".
  fs::create_symlink(outside / "victim", root_ / "q.bin.k6.part");
  // Here the link stands at the destination itself. The commit puts the new file in the link's
  // place, so "victim" must keep its content.
  fs::create_symlink(outside / "victim", root_ / "d.bin");
  write_file(dir_ / "local.bin", "pushed bytes");

  auto refused = [](std::string_view p) { return fmt::format("refused path {}: must be root-relative", p); };
  struct Case {
    bool push;
    std::string path;
    std::string id;
    std::optional<std::string> failed;  // the refusal; none: it lands
    fs::path lands;                     // where its bytes end up (push)
    std::string want_bytes;
  };
  const Case cases[] = {
      {false, "alias.txt", "k0", std::nullopt, {}, "inner"},
      {false, "real/up/up/inner.txt", "k1", std::nullopt, {}, "inner"},
      {false, "abs", "k2", refused("abs"), {}, {}},
      {false, "rel", "k3", refused("rel"), {}, {}},
      {false, "out/secret.txt", "k4", refused("out/secret.txt"), {}, {}},
      {true, "alias/x.bin", "k7", std::nullopt, root_ / "real" / "x.bin", "pushed bytes"},
      {true, "real/up/y.bin", "k8", std::nullopt, root_ / "real" / "y.bin", "pushed bytes"},
      {true, "d.bin", "k9", std::nullopt, root_ / "d.bin", "pushed bytes"},  // the link is replaced, not followed
      {true, "out/x.bin", "k10", refused("out/x.bin"), {}, {}},
      {true, "out/new/deeper/x.bin", "k11", refused("out/new/deeper/x.bin"), {}, {}},
      {true, "p.bin", "k5", "open p.bin: not a regular file", {}, {}},  // a FIFO: refused, never waited on
      {true, "q.bin", "k6", "open q.bin: not a regular file", {}, {}},
  };
  std::set<std::uint64_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path dest = dir_ / ("fetched-" + c.id);
    auto result = c.push ? push_async(dir_ / "local.bin", c.path, c.id) : fetch_async(c.path, dest, c.id);
    const std::uint64_t s = incoming(*a_, seen);
    seen.insert(s);
    auto out = serve(*a_, s);
    ASSERT_TRUE(out) << out.error().message;
    auto got = result.get();
    if (c.failed) {
      EXPECT_EQ(*out, XferOutcome::failed(*c.failed)) << out->debug();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, fmt::format("{} refused: {}", c.push ? "push" : "fetch", *c.failed));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    if (c.push) {
      EXPECT_EQ(*out, XferOutcome::received(c.want_bytes.size())) << out->debug();
      // For d.bin this proves that the link is gone; reading the bytes back would also succeed
      // through a link that had been followed.
      EXPECT_FALSE(fs::is_symlink(c.lands));
      EXPECT_EQ(read_file(c.lands), c.want_bytes);
    } else {
      EXPECT_EQ(*out, XferOutcome::sent(c.want_bytes.size())) << out->debug();
      EXPECT_EQ(read_file(dest), c.want_bytes);
    }
  }
  // Nothing was written outside the root.
  std::set<std::string> names;
  // Listing the folder also catches new entries, such as the "new" folder of case k11, whose
  // missing parents must not be created before the path is refused.
  for (const auto& e : fs::directory_iterator(outside)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"secret.txt", "victim"}));
  EXPECT_EQ(read_file(outside / "victim"), "victim");
  EXPECT_TRUE(fs::is_fifo(root_ / "p.bin.k5.part"));
}

// A sender that has already announced a length must compare what it read with that length and also
// look at the file's times, since a rewrite at the same size passes the first check. In each case
// the receiver must end up without a destination file.
TEST_F(Loop, a_file_changed_while_it_is_sent_is_never_announced_done) {
  // Large enough that the sender is still reading when its broker handles
  // the first chunk: the sockets between them hold far less than this.
  constexpr std::size_t kSize = 4u << 20;
  enum Change { RewriteSameSize, CutShort, Grow };
  struct Case {
    const char* name;
    bool push;
    Change change;
    std::string want_starts;
  };
  const Case cases[] = {
      {"fetch, rewritten in place at the same size", false, RewriteSameSize,
       "big changed while it was sent: modified during the read"},
      {"fetch, cut short", false, CutShort, "big changed while it was sent: read "},
      {"fetch, grown", false, Grow, "big changed while it was sent: read "},
      {"push, rewritten in place at the same size", true, RewriteSameSize,
       "big changed while it was sent: modified during the read"},
  };
  std::set<std::uint64_t> seen;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = c.push ? dir_ / "big" : root_ / "big";
    write_file(src, payload(kSize));
    // Times a whole second back, so that a rewrite within the same clock
    // tick still moves them.
    fs::last_write_time(src, fs::last_write_time(src) - std::chrono::seconds(5));
    // Atomic because the hook runs on a thread of the broker while the test thread reads the flag.
    std::atomic<bool> fired{false};
    // The hook sees the bytes just before they go out, so it can change the file at a known point:
    // after the first chunk was read and while others remain, 64 chunks in total for 4 MiB. It
    // refers to variables of this loop round and must be removed before they go.
    host_->before_send = [&](std::uint64_t, std::span<const std::uint8_t> bytes) {
      const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 16));
      // The prefix compared is exactly 16 characters, the same as the cut above. The exchange lets
      // the first chunk through to the change once; later chunks return here.
      if (head != R"({"kind":"chunk",)" || fired.exchange(true)) return;
      if (c.change == RewriteSameSize) {
        // Opening for both reading and writing keeps the existing content. Writing alone would
        // truncate the file first, and the sender might see a shorter file instead of one of equal
        // size.
        std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
        const std::string other = other_bytes(kSize, 3);
        f.write(other.data(), static_cast<std::streamsize>(other.size()));
      } else if (c.change == CutShort) {
        fs::resize_file(src, kSize / 2);
      } else {
        std::ofstream(src, std::ios::app | std::ios::binary) << "more";
      }
    };
    const std::string id = "c" + std::to_string(n++);
    const fs::path dest = dir_ / ("changed-" + id);
    auto result = c.push ? push_async(src, "big", id) : fetch_async("big", dest, id);
    const std::uint64_t s = incoming(*a_, seen);
    seen.insert(s);
    auto out = serve(*a_, s);
    auto got = result.get();
    // Both sides have finished by now, so no send can be inside the hook when it is removed.
    host_->before_send = nullptr;
    EXPECT_TRUE(fired);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->kind, XferOutcome::Kind::Failed) << out->debug();
    EXPECT_TRUE(out->message.starts_with(c.want_starts)) << out->message;
    ASSERT_FALSE(got);
    // The prefix shows who found the change. A pusher detects it itself and returns the plain
    // text, whereas a fetcher hears of it from the serving side.
    EXPECT_EQ(got.error().message, c.push ? out->message : "fetch refused: " + out->message);
    EXPECT_FALSE(fs::exists(c.push ? root_ / "big" : dest));
    EXPECT_EQ(std::get<2>(counts(progress(c.push ? prog_b_ : prog_a_, id, XferDirection::Send))), "error");
    fs::remove(src);
  }
}

TEST_F(Loop, a_full_disk_on_either_side_reaches_the_peer_as_an_err_record) {
  const std::string src = payload(150000);
  write_file(dir_ / "local.bin", src);
  write_file(root_ / "served.bin", src);
  // Exactly 65,536 bytes, the size of one chunk. The second chunk is the first to fail, which
  // gives the progress counts below.
  constexpr std::size_t kDisk = 64 * 1024;  // holds the first chunk, not the second
  // A trial run with an empty task: where such a disk cannot be set up, the test is skipped
  // instead of failing.
  if (auto [ok, why] = testsupport::on_small_disk(root_, kDisk, [] { return true; }); !ok)
    GTEST_SKIP() << "no small disk here: " << why;
  {  // a push into a full disk
    auto pushed = push_async(dir_ / "local.bin", "in/drop.bin", "full1");
    const std::uint64_t s = incoming(*a_);
    // Carries out of the small-disk call both the outcome and whether the part file was there,
    // which has to be looked up while that disk is still in place.
    struct Seen {
      IoResult<XferOutcome> out;
      bool part_stays;
    };
    auto [seen, why] = testsupport::on_small_disk(root_, kDisk, [&] {
      auto out = serve(*a_, s);
      return Seen{std::move(out), fs::exists(root_ / "in" / "drop.bin.full1.part")};
    });
    ASSERT_TRUE(seen) << why;
    ASSERT_FALSE(seen->out) << seen->out->debug();
    EXPECT_TRUE(says(seen->out.error().message, "no space left on device")) << seen->out.error().message;
    EXPECT_TRUE(seen->part_stays);
    auto got = pushed.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "push refused: " + seen->out.error().message);
    settle(*a_);
    EXPECT_EQ(sent_records(s), (std::vector<XferRecord>{XferRecord{net::xfer::Err{"full1", seen->out.error().message}}}));
    EXPECT_TRUE(send_finished(s));
    // The first chunk was written and counted; the one that hit the full disk was not. The total
    // comes from the push record.
    EXPECT_EQ(counts(progress(prog_a_, "full1", XferDirection::Recv)), Triple(65536, 150000, "error"));
    EXPECT_EQ(std::get<2>(counts(progress(prog_b_, "full1", XferDirection::Send))), "error");
  }
  {  // a fetch into a full disk
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    // The fetch runs inside the small-disk call on a worker thread, so the serving side here keeps
    // its files on the normal disk.
    auto fetched = std::async(std::launch::async, [&] {
      return testsupport::on_small_disk(small, kDisk, [&] {
        auto got = xfer::fetch(*b_, conn_, "ling", "served.bin", small / "drop.bin", "full2", next_op_++, prog_b_);
        return std::make_pair(std::move(got), fs::exists(small / "drop.bin.full2.part"));
      });
    });
    const std::uint64_t s = incoming(*a_, {2});
    // The fetcher's err record reaches the serving node before its done is
    // acknowledged, as it does when a disk fills well before the end.
    host_->before_send = [&](std::uint64_t stream, std::span<const std::uint8_t> bytes) {
      const std::string_view line(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (stream != s || !line.starts_with(R"({"kind":"done")")) return;
      const std::uint64_t theirs = peer_end(s);
      for (int i = 0; i < 4000; ++i) {
        {
          // Locked anew for each look and released before the sleep, since the fetcher's err
          // cannot be stored while the mutex is held here.
          std::lock_guard lk(host_->mu);
          if (host_->streams[theirs].sent.find(R"("kind":"err")") != std::string::npos) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ADD_FAILURE() << "the fetcher sent no err record";
    };
    auto out = serve(*a_, s);
    host_->before_send = nullptr;
    auto [seen, why] = fetched.get();
    ASSERT_TRUE(seen) << why;
    auto& [got, part_stays] = *seen;
    ASSERT_FALSE(got);
    EXPECT_TRUE(says(got.error().message, "no space left on device")) << got.error().message;
    EXPECT_TRUE(part_stays);
    // Failed on both sides, and said so in both progress files.
    ASSERT_TRUE(out) << out.error().message;
    // Sending every byte is not enough for success: an err from the fetcher turns the outcome into
    // a failure with the fetcher's own words.
    EXPECT_EQ(*out, XferOutcome::failed(got.error().message)) << out->debug();
    // The sender counts 150,000 of 150,000 as sent and still ends in "error". The state, not the
    // byte count, tells whether the transfer succeeded.
    EXPECT_EQ(counts(progress(prog_a_, "full2", XferDirection::Send)), Triple(150000, 150000, "error"));
    EXPECT_EQ(counts(progress(prog_b_, "full2", XferDirection::Recv)), Triple(65536, 0, "error"));
    settle(*b_);
    const std::uint64_t mine = peer_end(s);
    auto recs = sent_records(mine);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].kind(), "fetch");
    EXPECT_EQ(recs[1], (XferRecord{net::xfer::Err{"full2", got.error().message}}));
    EXPECT_TRUE(send_finished(mine));
  }
}

// A commit that was reported outlives a power cut at that moment: the copy
// of a disk whose journal commits only every minute, taken as soon as the
// fetch or the serve said so, holds the destination and no part file.
TEST_F(Loop, a_reported_commit_survives_a_power_cut_right_after_it) {
  const fs::path image = dir_ / "disk.img", disk = dir_ / "disk", seen = dir_ / "seen";
  // A trial run that does nothing, to skip the test where a power cut cannot be imitated.
  if (auto [ok, why] = testsupport::on_power_cut(image, disk, seen, [] { return 0; }, [] { return 0; }); !ok)
    GTEST_SKIP() << "no power cut here: " << why;
  const std::string src = payload(150000);
  write_file(root_ / "served.bin", src);
  write_file(dir_ / "local.bin", src);
  struct Seen {
    std::string dest;
    bool part;
  };
  // Builds the check that runs on the copy taken at the cut. It stores the id as its own string
  // because the closure is called after this function has returned. The disk paths are held by
  // reference and live as long as the test.
  auto look = [&](const fs::path& dest, std::string_view id) {
    return [&seen, &disk, dest, id = std::string(id)] {
      // Carries the path over to the copy: disk/got/drop.bin is looked up as seen/got/drop.bin.
      const fs::path there = seen / fs::relative(dest, disk);
      // The text "(none)" keeps a destination that did not survive apart from one that survived
      // empty.
      return Seen{fs::exists(there) ? read_file(there) : "(none)", fs::exists(xfer::temp_path(there, id))};
    };
  };
  {  // fetch
    const fs::path dest = disk / "got" / "drop.bin";
    auto fetched = std::async(std::launch::async, [&] {
      // The first task is the fetch, the second looks at the copy. The result holds both values,
      // or a reason if the set-up failed.
      return testsupport::on_power_cut(
          image, disk, seen,
          [&] { return xfer::fetch(*b_, conn_, "ling", "served.bin", dest, "cut1", next_op_++, prog_b_); },
          look(dest, "cut1"));
    });
    auto out = serve(*a_, incoming(*a_));
    ASSERT_TRUE(out) << out.error().message;
    auto [done, why] = fetched.get();
    ASSERT_TRUE(done) << why;
    auto& [got, after] = *done;
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, 150000u);
    // Compared inside EXPECT_TRUE so that a failure prints the length and not 150,000 bytes of
    // content.
    EXPECT_TRUE(after.dest == src) << "after the cut the destination holds " << after.dest.size() << " bytes";
    EXPECT_FALSE(after.part) << "the part file is back";
  }
  {  // a push, received by serve
    const fs::path dest = disk / "in" / "drop.bin";
    auto pushed = push_async(dir_ / "local.bin", "in/drop.bin", "cut2");
    const std::uint64_t s = incoming(*a_, {2});
    // Calls xfer::serve directly because the fixture's helper is tied to root_, while this receive
    // must land on the disk that loses power.
    auto [done, why] = testsupport::on_power_cut(
        image, disk, seen, [&] { return xfer::serve(*a_, s, "ling", kPeer, 0, disk, prog_a_); },
        look(dest, "cut2"));
    ASSERT_TRUE(done) << why;
    auto& [out, after] = *done;
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, XferOutcome::received(150000)) << out->debug();
    auto got = pushed.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(after.dest == src) << "after the cut the destination holds " << after.dest.size() << " bytes";
    EXPECT_FALSE(after.part) << "the part file is back";
  }
}

}  // namespace
