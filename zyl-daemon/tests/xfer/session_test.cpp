// The receive session's part file and commit, the path check, the serve
// gate over real store files, and the outcome's equality and text.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "xfer_fixture.hpp"
#include "zyl/daemon/xfer.hpp"
#include "zyl/proto/identity.hpp"
#include "zyl/store/nodeid.hpp"

using namespace zyl;
using namespace zyl::daemon::xfer;
using testsupport::payload;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Session : public testsupport::HomeTest {
 protected:
  fs::path final_;
  const std::string src_ = payload(150000);

  // Chunk k of the payload (65,536, 65,536 and 18,928 bytes).
  std::string_view chunk(int k) const {
    const std::size_t at = static_cast<std::size_t>(k) * 65536;
    return std::string_view(src_).substr(at, std::min<std::size_t>(65536, src_.size() - at));
  }
  IoStatus put(RecvSession& s, int k) { return write_chunk(s, static_cast<std::uint64_t>(k) * 65536, bytes_of(chunk(k))); }
  RecvSession open(std::optional<std::uint64_t> total = 150000) {
    auto s = open_temp("xferR", "in/drop.bin", final_, total);
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }
  void SetUp() override {
    HomeTest::SetUp();
    final_ = dir_ / "in" / "drop.bin";
  }
};

TEST_F(Session, part_file_name_is_destination_name_sanitised_id_and_part) {
  struct Case {
    fs::path final_path;
    std::string id;
    fs::path want;
  };
  const Case cases[] = {
      {"in/drop.bin", "xferR", "in/drop.bin.xferR.part"},
      {"drop.bin", "a/b c", "drop.bin.a_b_c.part"},
      {"x/y", "caf\xc3\xa9-1_2", "x/y.caf_-1_2.part"},  // one "_" for one non-ASCII letter
      {"x/", "id", "x/.id.part"},                       // no file name
  };
  for (const auto& c : cases) EXPECT_EQ(temp_path(c.final_path, c.id), c.want) << c.id;
}

TEST_F(Session, chunks_in_order_commit_the_whole_file_and_remove_the_part) {
  RecvSession s = open();
  EXPECT_TRUE(fs::exists(s.temp_path));
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(put(s, k));
  EXPECT_EQ(s.written, 150000u);
  ASSERT_TRUE(commit(s, 150000));
  EXPECT_EQ(read_file(final_), src_);
  EXPECT_FALSE(fs::exists(s.temp_path));
  // A second commit of the same session changes nothing and succeeds.
  ASSERT_TRUE(commit(s, 150000));
  EXPECT_EQ(read_file(final_), src_);
  auto late = put(s, 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "chunk after commit");
}

// Past some tens of MiB the part file is flushed to stable storage beside
// the writes: a session moved or dropped while that runs keeps every byte,
// and its commit holds the whole file.
TEST_F(Session, a_large_part_file_flushed_while_written_keeps_every_byte) {
  const std::string big = payload(40u << 20);
  auto put_range = [&](RecvSession& s, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += 65536)
      ASSERT_TRUE(write_chunk(s, at, bytes_of(std::string_view(big).substr(at, std::min<std::size_t>(65536, to - at)))));
  };
  {
    RecvSession first = open(big.size());
    put_range(first, 0, 20u << 20);
  }  // dropped with a flush asked for
  const fs::path part = temp_path(final_, "xferR");
  EXPECT_EQ(read_file(part), big.substr(0, 20u << 20));

  RecvSession s = open(big.size());
  put_range(s, 0, 24u << 20);
  RecvSession moved = std::move(s);
  put_range(moved, 24u << 20, big.size());
  ASSERT_TRUE(commit(moved, big.size()));
  EXPECT_EQ(read_file(final_), big);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Session, a_second_session_rewrites_the_part_file_from_zero_without_truncating) {
  {
    RecvSession first = open();
    ASSERT_TRUE(put(first, 0));
  }  // dropped: the part file stays with the first chunk
  const fs::path part = temp_path(final_, "xferR");
  EXPECT_EQ(read_file(part), std::string(chunk(0)));

  RecvSession second = open();
  EXPECT_EQ(second.written, 0u);
  EXPECT_EQ(second.held, 65536u);
  ASSERT_TRUE(put(second, 1));  // continues at the end of what the file holds
  ASSERT_TRUE(put(second, 0));
  ASSERT_TRUE(put(second, 2));
  ASSERT_TRUE(commit(second, 150000));
  EXPECT_EQ(read_file(final_), src_);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Session, a_chunk_that_would_leave_a_hole_or_pass_the_total_is_refused_and_nothing_is_written) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::uint64_t offset;
    std::size_t len;
    std::string want;
  };
  const Case cases[] = {
      {"hole", 150000, 131072, 10, "chunk at offset 131072 leaves a gap: the part file holds 65536 bytes"},
      {"far beyond", 150000, 1u << 30, 1, "chunk at offset 1073741824 leaves a gap: the part file holds 65536 bytes"},
      {"past total", 150000, 65536, 84465,
       "chunk at offset 65536 of 84465 bytes passes the announced total 150000"},
      {"empty push gets no bytes", 0, 0, 1, "chunk at offset 0 of 1 bytes passes the announced total 0"},
      {"fetch hole", std::nullopt, 65537, 1, "chunk at offset 65537 leaves a gap: the part file holds 65536 bytes"},
  };
  for (const auto& c : cases) {
    const fs::path part = temp_path(final_, "xferR");
    fs::remove(part);
    write_file(part, chunk(0));
    RecvSession s = open(c.total);
    const std::string data(c.len, 'x');
    auto r = write_chunk(s, c.offset, bytes_of(data));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    EXPECT_EQ(fs::file_size(part), 65536u) << c.name;
    EXPECT_EQ(s.written, 0u) << c.name;
  }
  // Exactly up to the total and exactly at the end are fine.
  RecvSession s = open(65540);
  EXPECT_TRUE(write_chunk(s, 65536, bytes_of("abcd")));
}

TEST_F(Session, commit_rules) {
  const fs::path part = temp_path(final_, "xferR");
  {  // short part file, no destination: refused, the part file stays
    RecvSession s = open();
    ASSERT_TRUE(put(s, 0));
    auto r = commit(s, 150000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().message,
              "incomplete transfer xferR: temp holds neither 150000 bytes nor a committed final");
    EXPECT_TRUE(fs::exists(part));
  }
  fs::remove(part);
  {  // an existing destination of another length is replaced
    write_file(final_, "old and longer than nothing");
    RecvSession s = open();
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(put(s, k));
    ASSERT_TRUE(commit(s, 150000));
    EXPECT_EQ(read_file(final_), src_);
  }
  {  // a short part file beside a destination of the total's length is no
     // earlier commit: refused, both stay as they are
    write_file(final_, payload(150000).replace(0, 5, "other"));
    RecvSession s = open();
    ASSERT_TRUE(put(s, 0));
    auto r = commit(s, 150000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "incomplete transfer xferR: temp holds neither 150000 bytes nor a committed final");
    EXPECT_EQ(fs::file_size(part), 65536u);
    EXPECT_EQ(read_file(final_).substr(0, 5), "other");
    fs::remove(part);
  }
  {  // committed before: no part file left and the destination holds the total
    RecvSession s = open();
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(put(s, k));
    ASSERT_TRUE(commit(s, 150000));
    ASSERT_TRUE(commit(s, 150000));
    EXPECT_EQ(s.written, 150000u);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(read_file(final_), src_);
  }
  {  // a stale part file of the total's length, only partly rewritten: refused
    write_file(part, std::string(150000, 's'));
    RecvSession s = open();
    ASSERT_TRUE(put(s, 0));
    ASSERT_FALSE(commit(s, 150000));
    EXPECT_EQ(read_file(final_), src_);
    fs::remove(part);
  }
  {  // a longer stale part file wholly rewritten up to the total: cut and committed
    write_file(part, std::string(200000, 's'));
    RecvSession s = open(std::nullopt);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(put(s, k));
    ASSERT_TRUE(commit(s, 150000));
    EXPECT_EQ(read_file(final_), src_);
    EXPECT_FALSE(fs::exists(part));
  }
  {  // total 0 and no chunks: an empty destination
    const fs::path empty = dir_ / "empty.bin";
    auto s = open_temp("e", "empty.bin", empty, 0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(commit(*s, 0));
    EXPECT_TRUE(fs::exists(empty));
    EXPECT_EQ(fs::file_size(empty), 0u);
  }
}

// A part file's name can be taken over while its session writes, by a
// transfer whose destination is that very name (or by anyone in the
// folder). The session's commit must not move those bytes onto its own
// destination as if they were the ones it wrote.
TEST_F(Session, a_commit_whose_part_file_was_replaced_under_it_fails_and_moves_nothing) {
  RecvSession s = open();
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(put(s, k));
  {
    const std::string other(150000, 'M');
    auto taker = open_temp("z", "in/drop.bin.xferR.part", s.temp_path, 150000);
    ASSERT_TRUE(taker) << taker.error().message;
    ASSERT_TRUE(write_chunk(*taker, 0, bytes_of(other)));
    ASSERT_TRUE(commit(*taker, 150000));
    ASSERT_EQ(read_file(s.temp_path), other);
  }
  auto r = commit(s, 150000);
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(final_));
  EXPECT_TRUE(fs::exists(s.temp_path));
}

TEST_F(Session, a_live_session_locks_its_part_file_and_special_files_are_refused_at_once) {
  {
    RecvSession first = open();
    auto second = open_temp("xferR", "in/drop.bin", final_, 150000);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::WouldBlock);
    EXPECT_EQ(second.error().message, kInProgress);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(put(first, k));
    ASSERT_TRUE(commit(first, 150000));
    // The lock went with the commit: a new session gets a new part file.
    RecvSession third = open();
    EXPECT_EQ(third.held, 0u);
  }
  EXPECT_EQ(read_file(final_), src_);

  const fs::path part = temp_path(final_, "xferR");
  fs::remove(part);
  ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);  // no writer's end: a blocking open would hang
  auto fifo = open_temp("xferR", "in/drop.bin", final_, 150000);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "not a regular file");
  fs::remove(part);
  write_file(dir_ / "elsewhere", "keep");
  fs::create_symlink(dir_ / "elsewhere", part);
  auto link = open_temp("xferR", "in/drop.bin", final_, 150000);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "not a regular file");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "keep");
}

TEST(CheckPath, is_textual_and_root_relative_only) {
  const fs::path root = "/srv/root";
  struct Case {
    std::string path;
    std::string want;  // the joined path, or the refusal text
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"notes/plan.md", "/srv/root/notes/plan.md"},
      {"./notes/plan.md", "/srv/root/notes/plan.md"},
      {"notes\\plan.md", "/srv/root/notes/plan.md"},
      {"notes//./plan.md/", "/srv/root/notes/plan.md"},
      {"notes/c:d", "/srv/root/notes/c:d"},  // a colon past the first component is a name
      {"", "refused empty path"},
      {".", "refused empty path"},
      {"./.", "refused empty path"},
      {"../effects.log", "refused path ../effects.log: must be root-relative"},
      {"notes/../../x", "refused path notes/../../x: must be root-relative"},
      {"/etc/passwd", "refused path /etc/passwd: must be root-relative"},
      {"\\etc", "refused path \\etc: must be root-relative"},
      {"C:", "refused path C:: must be root-relative"},
      {"c:x", "refused path c:x: must be root-relative"},
      {"C:\\x", "refused path C:\\x: must be root-relative"},
      {"\\\\host\\share\\x", "refused path \\\\host\\share\\x: must be root-relative"},
      {"\\\\?\\C:\\x", "refused path \\\\?\\C:\\x: must be root-relative"},
      {nul, "refused path " + nul + ": contains NUL"},
  };
  for (const auto& c : cases) {
    auto r = check_path(root, c.path);
    EXPECT_EQ(r ? r->string() : r.error(), c.want) << c.path;
  }
}

class Gate : public testsupport::HomeTest {};

TEST_F(Gate, own_id_then_the_access_list) {
  const auto key = proto::identity::generate_key();
  const std::string own = proto::identity::public_key_hex(proto::identity::verifying_key(key));
  const std::string peer(64, 'a');
  const std::string other(64, 'b');
  const std::string entry_for_peer =
      R"({"entries":[{"endpoint":"ling","nodes":[")" + peer + R"("]},{"endpoint":"ling","nodes":[]}]})";
  struct Case {
    const char* name;
    bool with_key;
    std::optional<std::string> access;  // none: no access.json
    std::string remote;
    bool denied;
  };
  const Case cases[] = {
      {"no access list", false, std::nullopt, peer, false},
      {"endpoint not named", false, R"({"entries":[{"endpoint":"other","nodes":[]}]})", peer, false},
      {"named peer", false, entry_for_peer, peer, false},
      {"first entry decides", false, entry_for_peer, other, true},
      {"ids compare case-sensitively", false, entry_for_peer, std::string(64, 'A'), true},
      {"empty nodes", false, R"({"entries":[{"endpoint":"ling"}]})", peer, true},
      {"self always", true, R"({"entries":[{"endpoint":"ling"}]})", own, false},
      {"unusable list refuses peers", false, "{not json", peer, true},
      {"unusable list still admits self", true, "{not json", own, false},
      {"no key: own id is nobody", false, R"({"entries":[{"endpoint":"ling"}]})", own, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home_);
    if (c.with_key) {
      write_file(node_key_path(), store::nodeid::to_hex(key.seed()));
    }
    if (c.access) write_file(access_path(), *c.access);
    EXPECT_EQ(access_denied("ling", c.remote), c.denied) << c.name;
    EXPECT_EQ(std::filesystem::exists(node_key_path()), c.with_key) << c.name << ": the gate creates no key";
  }
  write_file(node_key_path(), "not a key");
  EXPECT_EQ(own_node_id(), std::nullopt);
}

TEST(Outcome, equality_by_kind_and_payload_and_debug_text) {
  EXPECT_EQ(XferOutcome::sent(5), XferOutcome::sent(5));
  EXPECT_NE(XferOutcome::sent(5), XferOutcome::sent(6));
  EXPECT_NE(XferOutcome::sent(5), XferOutcome::received(5));
  EXPECT_EQ(XferOutcome::failed("x"), XferOutcome::failed("x"));
  EXPECT_NE(XferOutcome::failed("x"), XferOutcome::failed("y"));
  EXPECT_EQ(XferOutcome::refused(), XferOutcome::refused());
  struct Case {
    XferOutcome o;
    const char* want;
  };
  const Case cases[] = {
      {XferOutcome::refused(), "Refused"},
      {XferOutcome::sent(150000), "Sent { bytes: 150000 }"},
      {XferOutcome::received(0), "Received { bytes: 0 }"},
      {XferOutcome::failed("refused path \"a\\b\""), R"(Failed("refused path \"a\\b\""))"},
      {XferOutcome::detached(), "Detached"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.o.debug(), c.want);
}

}  // namespace
