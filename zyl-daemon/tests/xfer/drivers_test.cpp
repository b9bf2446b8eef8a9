// Serve, fetch and push between two brains of one broker over its loopback
// connection (the in-memory host's stream pairs), on real local sockets and
// real files.
#include <future>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pipe_nethost.hpp"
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

constexpr const char* kPeer = testsupport::FakeNetHost::kOwnId;

class Loop : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    host_ = std::make_shared<testsupport::PipeNetHost>();
    name_ = testsupport::socket_name("xfer");
    auto b = broker::bind_default(name_, dir_ / "effects.log", host_);
    ASSERT_TRUE(b) << b.error().message;
    broker_ = *b;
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
    for (int i = 0; i < 4000; ++i) {
      auto list = brain::net_streams(c);
      EXPECT_TRUE(list);
      for (const auto& s : *list)
        if (!s.initiated_locally && !seen.count(s.stream_id)) return s.stream_id;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no incoming stream";
    return 0;
  }

  // What a stream's end sent, as records.
  std::vector<XferRecord> sent_records(std::uint64_t stream) {
    std::lock_guard lk(host_->mu);
    auto dec = net::ndjson::new_decoder();
    return net::ndjson::decode_lines<XferRecord>(dec, host_->streams[stream].sent);
  }
  bool send_finished(std::uint64_t stream) {
    std::lock_guard lk(host_->mu);
    return host_->streams[stream].send_finished;
  }

  IoResult<XferOutcome> serve(brain::BrainClient& c, std::uint64_t stream, std::uint64_t from = 0) {
    return xfer::serve(c, stream, "ling", kPeer, from, root_, prog_a_);
  }

  std::future<IoResult<std::uint64_t>> fetch_async(std::string remote, fs::path dest, std::string id) {
    return std::async(std::launch::async, [this, remote, dest, id] {
      return xfer::fetch(*b_, conn_, "ling", remote, dest, id, next_op_++, prog_b_);
    });
  }
  std::future<IoResult<std::uint64_t>> push_async(fs::path local, std::string remote, std::string id) {
    return std::async(std::launch::async, [this, local, remote, id] {
      return xfer::push(*b_, conn_, "ling", local, remote, id, next_op_++, prog_b_);
    });
  }

  std::optional<store::XferProgress> progress(const fs::path& dir, std::string_view id, XferDirection d) {
    return store::xfer::read_progress(dir, id, d);
  }
  static std::tuple<std::uint64_t, std::uint64_t, std::string> counts(const std::optional<store::XferProgress>& p) {
    if (!p) return {0, 0, "none"};
    return {p->bytes_done, p->bytes_total, p->state};
  }

  std::shared_ptr<testsupport::PipeNetHost> host_;
  std::string name_;
  broker::SharedBroker broker_;
  std::optional<brain::BrainClient> a_, b_;
  std::uint64_t conn_ = 0;
  std::uint64_t next_op_ = 1;
  fs::path root_, prog_a_, prog_b_;
};

using Triple = std::tuple<std::uint64_t, std::uint64_t, std::string>;

TEST_F(Loop, fetch_lands_byte_identical_in_three_chunks_with_progress_on_both_ends) {
  const std::string src = payload(150000);
  write_file(root_ / "notes" / "plan.md", src);
  const fs::path dest = dir_ / "fetched" / "deeper" / "plan.md";  // folders that do not exist yet
  auto fetched = fetch_async("notes/plan.md", dest, "xfer1");
  const std::uint64_t s = incoming(*a_);
  auto out = serve(*a_, s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, XferOutcome::sent(150000)) << out->debug();
  auto got = fetched.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 150000u);
  EXPECT_EQ(read_file(dest), src);
  EXPECT_FALSE(fs::exists(xfer::temp_path(dest, "xfer1")));

  // On the wire: chunks of 65,536, 65,536 and 18,928 bytes, then done with finish.
  auto recs = sent_records(s);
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
  ASSERT_TRUE(sp && rp);
  EXPECT_EQ(sp->path, "notes/plan.md");
  EXPECT_EQ(rp->path, "notes/plan.md");
}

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

TEST_F(Loop, fetch_refusals_reach_both_sides_as_an_err_record) {
  write_file(dir_ / "effects.log.secret", "x");
  fs::create_directories(root_ / "notes");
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
    EXPECT_FALSE(progress(prog_a_, id, XferDirection::Send)) << c.path;
    EXPECT_EQ(counts(progress(prog_b_, id, XferDirection::Recv)), Triple(0, 0, "error")) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "stolen.txt"));
}

TEST_F(Loop, gate_refusal_finishes_the_stream_without_a_record) {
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
    EXPECT_EQ(got.error().message, "stream ended before Done");
    EXPECT_TRUE(sent_records(s).empty());
    EXPECT_FALSE(progress(prog_b_, "g1", XferDirection::Recv));
  }
  {
    auto pushed = push_async(dir_ / "local.bin", "in/x", "g2");
    const std::uint64_t s = incoming(*a_, {2});
    auto out = serve(*a_, s);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, XferOutcome::refused());
    auto got = pushed.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "stream ended before the commit echo");
    EXPECT_EQ(counts(progress(prog_b_, "g2", XferDirection::Send)), Triple(4, 4, "active"));
    EXPECT_FALSE(fs::exists(root_ / "in"));
  }
}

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

TEST_F(Loop, push_survives_the_receiving_brain_dying_after_the_first_chunk) {
  host_->read_size = 1000;  // records cut across many reads
  const std::string src = payload(150000);
  write_file(dir_ / "local.bin", src);
  auto pushed = push_async(dir_ / "local.bin", "in/drop.bin", "xferR");
  const fs::path part = root_ / "in" / "drop.bin.xferR.part";
  const std::uint64_t s = incoming(*a_);
  {
    // The first life writes the first chunk by hand and dies.
    ASSERT_TRUE(brain::net_stream_subscribe(*a_, s, 0));
    auto dec = net::ndjson::new_decoder();
    bool wrote = false;
    while (!wrote) {
      auto ev = brain::next_event(*a_);
      ASSERT_TRUE(ev) << ev.error().message;
      auto* d = std::get_if<msg::StreamDataChunk>(&*ev);
      if (!d || d->stream_id != s) continue;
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
    a_.reset();
  }
  EXPECT_EQ(read_file(part), src.substr(0, 65536));
  brain::BrainClient second = brain();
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
    for (;;) {
      auto ev = brain::next_event(*b_);
      ASSERT_TRUE(ev) << ev.error().message;
      if (auto* e = std::get_if<msg::NetStreamEof>(&*ev); e && e->stream_id == mine_) return;
    }
  }
  std::uint64_t mine_ = 0;
  std::set<std::uint64_t> seen_;
};

std::string chunk_line(std::string_view id, std::uint64_t offset, std::string_view data) {
  auto line = net::xfer::encode_chunk_line(
      id, offset, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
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
  EXPECT_EQ(*out, XferOutcome::failed("peer gave up"));
  EXPECT_TRUE(sent_records(s).empty());
  EXPECT_FALSE(fs::exists(root_ / "in" / "a"));
  EXPECT_TRUE(fs::exists(root_ / "in" / "a.p1.part"));
}

TEST_F(Talk, serve_detaches_when_the_peer_finishes_first) {
  const std::uint64_t s = open_and_send({}, true);
  auto out = serve(*a_, s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, XferOutcome::detached());
  await_end();
  EXPECT_TRUE(send_finished(s));
}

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
    for (auto& e : fs::directory_iterator(root_)) {
      EXPECT_TRUE(e.path().extension() == ".part" && fs::file_size(e.path()) == 0)
          << c.name << ": " << e.path() << " is more than an empty part file";
      fs::remove(e.path());
    }
  }
}

TEST_F(Talk, a_bad_chunk_for_the_session_ends_serve_with_invalid_data) {
  const std::uint64_t s = open_and_send({R"({"kind":"push","path":"b","total":4,"xfer_id":"x"})",
                                         R"({"kind":"chunk","xfer_id":"x","offset":0,"data_b64":"QUJD="})"},
                                        false);
  auto out = serve(*a_, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::InvalidData);
  EXPECT_TRUE(sent_records(s).empty());
}

TEST_F(Talk, serve_drops_data_and_end_of_other_streams) {
  // A second conversation on another stream that ends at once.
  auto other = brain::net_stream_open(*b_, conn_, next_op_++);
  ASSERT_TRUE(other);
  const std::uint64_t s = open_and_send({R"({"kind":"push","path":"o","total":1,"xfer_id":"o"})"}, false);
  const std::uint64_t s_other = s - 2;  // pairs are allocated two by two
  ASSERT_TRUE(brain::net_stream_subscribe(*a_, s_other, 0));
  const std::string junk = chunk_line("o", 0, "Z") + "\n";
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
  // under the transfer looks like, without a race.
  fs::create_symlink("/proc/self/status", root_ / "moving");
  {
    auto fetched = fetch_async("moving", dir_ / "m.out", "m1");
    auto out = serve(*a_, incoming(*a_));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->kind, XferOutcome::Kind::Failed) << out->debug();
    EXPECT_TRUE(out->message.starts_with("moving changed while it was sent: read ")) << out->message;
    auto got = fetched.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "fetch refused: " + out->message);
    EXPECT_FALSE(fs::exists(dir_ / "m.out"));
  }
  {
    auto pushed = push_async("/proc/self/status", "pushed", "m2");
    auto out = serve(*a_, incoming(*a_, {2}));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->kind, XferOutcome::Kind::Failed) << out->debug();
    auto got = pushed.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, out->message);
    EXPECT_FALSE(fs::exists(root_ / "pushed"));
  }
}

}  // namespace
