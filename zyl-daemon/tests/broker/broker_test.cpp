// The broker core over a real local socket: handshake, dispatch, errors and
// the accept loop.
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/nofile.hpp"
#include "support/sockdir.hpp"
#include "xfer/small_disk.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/msg.hpp"
#include "zyl/daemon/transport.hpp"
#include "zyl/proto/fatal.hpp"

using namespace zyl;
using namespace zyl::daemon;
using frame::Envelope;
namespace fs = std::filesystem;

namespace {

// Checks the broker by talking to it as a client would: the fixture binds a broker under a fresh
// name, serves it on a detached thread, and the tests exchange length-prefixed JSON frames with it
// and compare the replies as text. A "sessions" request often follows the one under test; its
// reply shows both that the connection still works and that nothing extra was sent before it.
// Other tests skip the fixture: the client writer runs over a socket pair, and the tests that
// change descriptor limits fork a child so that the test process keeps its own.
std::string with_prefix(std::string_view body) {
  std::string s(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  // The length goes out with the highest byte first: a body of 258 bytes gets the prefix 0, 0, 1,
  // 2.
  s[0] = static_cast<char>(n >> 24);
  s[1] = static_cast<char>(n >> 16);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
  return s + std::string(body);
}

constexpr const char* kHello =
    R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";

class Broker : public ::testing::Test {
 protected:
  // Most tests run without a network host; a derived fixture overrides this to pass one.
  void SetUp() override { start(nullptr); }

  void start(std::shared_ptr<nethost::NetHost> host) {
    name_ = testsupport::socket_name("broker");
    // The name is bound before the serving thread starts, so tests connect without waiting for
    // that thread.
    auto b = broker::bind_default(name_, dir_ / "effects.log", std::move(host));
    ASSERT_TRUE(b) << b.error().message;
    broker_ = *b;
    // Nothing joins this thread, so it holds its own copy of the broker handle instead of reaching
    // into the fixture, which is destroyed when the test ends.
    spawn_detached([b = broker_] { (void)broker::serve(b); });
  }

  transport::Stream raw() {
    // No hello is sent here, which leaves a test free to write any first bytes it likes.
    auto s = transport::connect(name_);
    EXPECT_TRUE(s) << s.error().message;
    // A test that waits for a frame that never comes fails instead of hanging.
    (void)s->set_read_timeout(std::chrono::seconds(10));
    return std::move(*s);
  }
  transport::Stream brain() {
    auto s = raw();
    EXPECT_TRUE(transport::send_hello(s, frame::Role::Brain));
    return s;
  }
  static void send(transport::Stream& s, std::string_view kind, json::Value payload = nullptr) {
    // ASSERT returns only from this helper; the calling test goes on and fails at its next read.
    ASSERT_TRUE(codec::write_frame(s, Envelope::make(std::string(kind), std::move(payload))));
  }
  static void send_body(transport::Stream& s, std::string_view body) {
    // Bypasses the codec's encoder, so that malformed JSON, duplicate keys and unusual envelopes
    // reach the broker exactly as written.
    std::string f = with_prefix(body);
    ASSERT_TRUE(s.write_all(f.data(), f.size()));
  }
  // The next frame as "kind body-of-payload".
  static std::string next(transport::Stream& s) {
    auto env = codec::read_frame(s);
    // A failed read becomes text too, so the caller's comparison fails and prints the reason.
    if (!env) return "read failed: " + env.error().message;
    return env->kind + " " + json::dump(env->payload);
  }
  // The broker closed the connection without sending a single byte.
  static bool closed_silently(transport::Stream& s) {
    char buf[64];
    // A read of zero bytes is the end of the stream. A frame still waiting, a timeout or a read
    // error gives false, so expected replies must be read first.
    auto r = s.read_some(buf, sizeof buf);
    return r && *r == 0;
  }
  static std::string error_of(std::string_view message) {
    // Goes through the record writer and the JSON dump, so quotes and backslashes in the message
    // are escaped as in a real payload.
    return "error " + json::dump(json::write_record(msg::ErrorEvent{std::string(message)}));
  }

  fs::path dir_ = testsupport::temp_dir("zyl-broker");
  std::string name_;
  broker::SharedBroker broker_;
};

TEST_F(Broker, every_handshake_failure_ends_the_connection_silently_and_the_next_is_served) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The two zero bytes need an explicit length, since a plain C string would end at the first. The
  // oversized prefix announces 16,777,217 bytes, one more than 16 MiB, while only 100 follow, so
  // the refusal has to come from the length alone.
  const Case cases[] = {
      {"closes without a frame", ""},
      {"ends inside the prefix", std::string("\0\0", 2)},
      {"first frame of another kind",
       with_prefix(R"({"protocol_version":1,"kind":"spawn","payload":null})")},
      {"role broker",
       with_prefix(
           R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})")},
      {"version 0",
       with_prefix(
           R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})")},
      {"capital role",
       with_prefix(
           R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})")},
      {"no payload", with_prefix(R"({"protocol_version":1,"kind":"hello"})")},
      {"not json", with_prefix("{\"protocol_version\":1,")},
      {"duplicate key",
       with_prefix(
           R"({"protocol_version":1,"kind":"hello","kind":"hello","payload":[1,"brain"]})")},
      {"oversized", std::string("\x01\x00\x00\x01", 4) + std::string(100, ' ')},
  };
  for (const auto& c : cases) {
    auto s = raw();
    // The first case has nothing to write: it connects and then only closes its sending side.
    if (!c.bytes.empty()) {
      ASSERT_TRUE(s.write_all(c.bytes.data(), c.bytes.size())) << c.what;
    }
    // Ends the input, so that a broker waiting for the rest of a prefix sees the end instead of
    // more silence. The reading side stays open to observe the close.
    s.shutdown_write();
    EXPECT_TRUE(closed_silently(s)) << c.what;

    // A fresh connection after each failure shows that the accept loop survived it.
    auto ok = brain();
    send(ok, "sessions");
    EXPECT_EQ(next(ok), R"(sessions-reply {"sessions":[]})") << "after: " << c.what;
  }
}

TEST_F(Broker, hello_checks_only_its_own_version_and_accepts_newer_ones) {
  auto s = raw();
  // The envelope says version 0 and the payload version 7. Only the payload's counts, and its
  // unknown field "x" is ignored; the same 0 inside the payload is refused in the test above.
  send_body(
      s,
      R"({"protocol_version":0,"kind":"hello","payload":{"protocol_version":7,"role":"brain","x":1}})");
  send(s, "sessions");
  EXPECT_EQ(next(s), R"(sessions-reply {"sessions":[]})");
}

TEST_F(Broker, unknown_kind_gets_one_error_and_connection_stays_open) {
  auto s = brain();
  // Kinds match exactly: other capitals, an underscore for the hyphen, a trailing space or an
  // empty name are all unknown, and so is a second hello.
  for (const char* kind :
       {"hello", "Sessions", "SPAWN", "net_status", "", "we\"ird\\kind", "sessions "}) {
    // Both requests go out before anything is read, so a second error for the first one would show
    // up in place of the listing.
    send(s, kind, json::Value::object());
    send(s, "sessions");
    // The kind is quoted inside the message and the message is escaped again as JSON, which the
    // name with a quote and a backslash puts to the test.
    EXPECT_EQ(next(s), error_of("unknown command kind " + json::quoted(kind))) << kind;
    EXPECT_EQ(next(s), R"(sessions-reply {"sessions":[]})") << kind;
  }
}

TEST_F(Broker, request_envelope_version_changes_nothing) {
  auto s = brain();
  send_body(s, R"({"protocol_version":99,"kind":"sessions","payload":{"ignored":true}})");
  // An envelope may also be an array with its fields in order, and the payload may be left out.
  send_body(s, R"([0,"sessions"])");
  EXPECT_EQ(next(s), R"(sessions-reply {"sessions":[]})");
  EXPECT_EQ(next(s), R"(sessions-reply {"sessions":[]})");
}

TEST_F(Broker, unreadable_frame_after_handshake_ends_the_connection_without_error) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Unlike an unknown kind, these leave no envelope to answer. The oversized case sends only the
  // prefix, so the broker has to give up without waiting for a body.
  const Case cases[] = {
      {"not json", with_prefix("{]")},
      {"no kind", with_prefix(R"({"protocol_version":1})")},
      {"duplicate kind",
       with_prefix(R"({"protocol_version":1,"kind":"sessions","kind":"sessions"})")},
      {"empty body", with_prefix("")},
      {"oversized", std::string("\x01\x00\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    auto s = brain();
    ASSERT_TRUE(s.write_all(c.bytes.data(), c.bytes.size()));
    // Never answered: the connection is over, and may already be closed.
    (void)codec::write_frame(s, Envelope::make("sessions", nullptr));
    EXPECT_TRUE(closed_silently(s)) << c.what;
  }
}

TEST_F(Broker, session_kinds_with_a_bad_payload_answer_one_error_each) {
  auto s = brain();
  // None of these kinds accepts a null payload.
  for (const char* kind :
       {"spawn", "subscribe", "unsubscribe", "input", "resize", "kill", "endpoint-input"}) {
    send(s, kind, nullptr);
    send(s, "sessions");
    // rfind with position 0 matches only at the start, so this is a prefix check; the rest of the
    // message differs from kind to kind and is left open.
    EXPECT_EQ(next(s).rfind(std::string("error {\"message\":\"bad ") + kind + " payload: ", 0), 0u) << kind;
    EXPECT_EQ(next(s), R"(sessions-reply {"sessions":[]})") << kind;
  }
}

TEST_F(Broker, network_kinds_without_a_network_host) {
  struct Case {
    const char* kind;
    const char* payload;  // the payload's JSON text
    std::string reply;    // the whole answer, "kind payload"
  };
  // Two wordings exist for a missing host: dialing and pairing give the long one, while the stream
  // and presence requests give the short one.
  const std::string no_host =
      error_of("net disabled: this broker was bound without a network host");
  const std::string disabled = error_of("net disabled");
  const std::string status = R"(net-status-reply {"enabled":false,"addr":null,"conn_count":0})";
  // The payload is checked before the host is looked for, so a bad payload gets its own error even
  // here, and only a well-formed one reaches the "net disabled" answer. The same holds for base64:
  // "aGk=" decodes to "hi", "aGk" lacks its padding, and in "a*k=" the star is symbol 42 at offset
  // 1. net-status ignores its payload, and brain-restart needs no host, answering false because no
  // flag is installed.
  const Case cases[] = {
      {"net-status", "null", status},
      {"net-status", "[1,2]", status},
      {"net-dial", "null",
       error_of("bad net-dial payload: invalid type: null, expected struct NetDialReq")},
      {"net-dial", "{}", error_of("bad net-dial payload: missing field `addr`")},
      {"net-dial", R"({"addr":1,"addr":2})",
       error_of("bad net-dial payload: duplicate field `addr`")},
      {"net-dial", "[]",
       error_of(
           "bad net-dial payload: invalid length 0, expected struct NetDialReq with 2 elements")},
      {"net-dial", "[1,2,3]",
       error_of("bad net-dial payload: invalid length 3, expected fewer elements in array")},
      {"net-dial", R"({"addr":null})", no_host},
      {"net-dial", R"({"addr":{"x":1},"op_id":5})", no_host},
      {"net-dial-loopback", "7", no_host},
      {"pair-join", R"({"subnet":"s"})", error_of("bad pair-join payload: missing field `code`")},
      {"pair-join", R"({"subnet":"s","code":"123456"})", no_host},
      {"net-stream-open", R"({"conn_id":-1})",
       error_of("bad net-stream-open payload: invalid value: integer `-1`, expected u64")},
      {"net-stream-open", R"({"conn_id":1})", disabled},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk=","finish":null})",
       error_of("bad net-stream-send payload: invalid type: null, expected a boolean")},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk"})",
       error_of("bad net-stream-send base64: invalid padding")},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"a*k="})",
       error_of("bad net-stream-send base64: invalid symbol 42, offset 1")},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk="})", disabled},
      {"net-streams", "null", disabled},
      {"net-stream-subscribe", R"({"stream_id":1})",
       error_of("bad net-stream-subscribe payload: missing field `from_seq`")},
      {"net-stream-subscribe", R"({"stream_id":1,"from_seq":0})", disabled},
      {"net-presence-subscribe", "{}",
       error_of("bad net-presence-subscribe payload: missing field `from_seq`")},
      {"net-presence-subscribe", R"({"from_seq":0})", disabled},
      {"brain-restart", "\"anything\"", R"(brain-restarted {"honored":false})"},
  };
  auto s = brain();
  for (const auto& c : cases) {
    // The request is put together as text because a parsed JSON object could not carry the
    // duplicate "addr" field.
    send_body(s, std::string(R"({"protocol_version":1,"kind":")") + c.kind + R"(","payload":)" +
                     c.payload + "}");
    EXPECT_EQ(next(s), c.reply) << c.kind << " " << c.payload;
  }
  // If an earlier request had been answered twice, the surplus frame would be read here.
  send(s, "sessions");
  EXPECT_EQ(next(s), R"(sessions-reply {"sessions":[]})");
}

TEST_F(Broker, brain_restart_sets_an_installed_flag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Without an installed flag the same request answers "honored":false, as the table above shows.
  ASSERT_TRUE(broker_->brain_restart.set(flag));
  auto s = brain();
  send(s, "brain-restart");
  EXPECT_EQ(next(s), R"(brain-restarted {"honored":true})");
  // Read right after the reply, so the broker has to set the flag before it answers.
  EXPECT_TRUE(flag->load());
}

TEST_F(Broker, many_connections_at_once_are_each_served) {
  constexpr int kConns = 16;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kConns; ++i) {
    // Capturing by reference is sound because the threads are joined before the locals go away.
    ts.emplace_back([&] {
      auto s = brain();
      for (int k = 0; k < 20; ++k) {
        send(s, "sessions");
        // Only exact replies are counted: 16 connections with 20 requests each must reach 320, so
        // one lost or mixed-up reply fails the test.
        if (next(s) == R"(sessions-reply {"sessions":[]})") ok.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kConns * 20);
}

TEST_F(Broker, binding_a_served_name_fails_and_a_failed_journal_frees_the_name) {
  // The fixture's broker already holds this name, so the second bind must fail even though its
  // journal path is a different one.
  auto again = broker::bind_default(name_, dir_ / "other.log", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);

  const std::string name = testsupport::socket_name("journal-fails");
  fs::create_directories(dir_ / "a-folder.log");  // a journal path that cannot be read as a file
  auto bad = broker::bind_default(name, dir_ / "a-folder.log", nullptr);
  ASSERT_FALSE(bad);
  // Binding the same name again succeeds only if the failed attempt above gave it back.
  auto good = broker::bind_default(name, dir_ / "fine.log", nullptr);
  EXPECT_TRUE(good) << good.error().message;
}

// What bind could not create is named: the journal, or the socket file.
TEST(BrokerBind, a_read_only_folder_fails_naming_what_could_not_be_made) {
  const std::string name = testsupport::socket_name("read-only");
  auto sockets = platform::localsock::runtime_dir();
  ASSERT_TRUE(sockets);
  const fs::path dir = testsupport::temp_dir("zyl-broker-ro");
  struct Case {
    const char* what;
    fs::path read_only;
    fs::path journal;
    fs::path named;
  };
  // The first case makes the journal's folder read-only, the second the folder that holds sockets.
  // The error must name the path inside the folder that was blocked.
  const Case cases[] = {
      {"journal", dir, dir / "effects.log", dir / "effects.log"},
      {"socket", *sockets, dir / "effects.log", *sockets / name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The outcome comes back as text. "bound" contains neither expected part, so an unexpected
    // success fails both checks below.
    auto [out, why] = testsupport::on_read_only_folder(c.read_only, [&] {
      auto b = broker::bind_default(name, c.journal, nullptr);
      return b ? std::string("bound") : b.error().message;
    });
    // No result means that the read-only folder could not be set up here; that skips the test
    // instead of failing it.
    if (!out) GTEST_SKIP() << why;
    EXPECT_NE(out->find(c.named.string()), std::string::npos) << *out;
    // Error 30 is EROFS on Linux.
    EXPECT_NE(out->find("read-only file system (os error 30)"), std::string::npos) << *out;
  }
}

TEST_F(Broker, bind_opens_the_journal_without_running_anything) {
  // Operation 1 of session 0 is started and finished, while operation 2 is only started. Opening
  // must keep that difference and leave operation 2 pending instead of running it again.
  std::ofstream(dir_ / "old.log") << "PENDING 0 1 net-dial\nDONE 0 1\nPENDING 0 2 net-send\n";
  auto b = broker::bind_default(testsupport::socket_name("old"), dir_ / "old.log", nullptr);
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)->journal->is_done(0, 1));
  EXPECT_TRUE((*b)->journal->is_pending(0, 2));
  // The id counter starts at 1 whatever the journal holds.
  EXPECT_EQ((*b)->next_session_id.load(), 1u);
  EXPECT_EQ((*b)->backlog_limit, 4096u);
  EXPECT_EQ((*b)->net_host(), nullptr);
}

// A writer over one end of a socket pair; the other end is the brain's.
struct WriterPair {
  broker::ClientRef writer;
  transport::Stream brain;
};
WriterPair writer_pair() {
  auto p = platform::localsock::Stream::pair();
  EXPECT_TRUE(p);
  // Only the sending half goes into the writer; the receiving half is dropped when this function
  // returns.
  auto [rx, tx] = std::move(p->first).split();
  return {std::make_shared<broker::ClientWriter>(std::move(tx)), std::move(p->second)};
}

TEST(ClientWriter, frames_from_many_threads_never_interleave) {
  auto [writer, brain] = writer_pair();
  constexpr int kThreads = 8, kFrames = 200;
  // The reader starts before the writers, because 1,600 frames of over 3,000 bytes would fill the
  // socket and block them if nobody read.
  std::thread reader([&, &b = brain] {
    std::vector<int> next_seq(kThreads, 0);
    for (int i = 0; i < kThreads * kFrames; ++i) {
      auto env = codec::read_frame(b);
      ASSERT_TRUE(env) << env.error().message;
      int t = env->payload["t"].get<int>();
      // The threads may take turns in any order, but the frames of one thread must arrive in the
      // order it sent them. Mixed bytes would already fail in read_frame or in the size check.
      ASSERT_EQ(env->payload["seq"].get<int>(), next_seq[t]++);
      ASSERT_EQ(env->payload["fill"].get_ref<const std::string&>().size(), 3000u);
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t, w = writer] {
      for (int i = 0; i < kFrames; ++i)
        broker::send_to_client(
            w, Envelope::make("output", {{"t", t}, {"seq", i}, {"fill", std::string(3000, 'f')}}));
    });
  }
  for (auto& t : ts) t.join();
  reader.join();
}

// A frame the socket took only the head of, without waiting, is finished by
// the next write of any kind before that write's own frame; until then no
// other frame starts without waiting.
TEST(ClientWriter, a_frame_started_without_waiting_is_finished_before_any_other) {
  using Now = broker::ClientWriter::Now;
  auto [writer, brain] = writer_pair();
  // Frames are handed over as shared immutable strings, and the number n tells them apart on the
  // reading side.
  auto frame_of = [](int n, std::size_t fill) {
    return std::make_shared<const std::string>(
        *codec::encode_frame(Envelope::make("output", {{"n", n}, {"fill", std::string(fill, 'f')}})));
  };
  // Far more than the socket holds.
  const auto big = frame_of(1, std::size_t{4} << 20);
  // Nobody reads yet, so the socket fills up and the rest of frame 1 stays with the writer.
  // Starting the reader earlier could let the whole frame through.
  ASSERT_EQ(writer->write_now(big), Now::Started);
  // A refused frame is not queued either: number 2 never turns up in the expected list below.
  EXPECT_EQ(writer->write_now(frame_of(2, 10)), Now::Refused);
  std::vector<std::pair<int, std::size_t>> got;
  std::thread reader([&, &b = brain] {
    // Three frames are due: 1, 3 and 4.
    for (int i = 0; i < 3; ++i) {
      auto env = codec::read_frame(b);
      ASSERT_TRUE(env) << env.error().message;
      got.emplace_back(env->payload["n"].get<int>(), env->payload["fill"].get_ref<const std::string&>().size());
    }
  });
  // This write may block. It first sends the rest of the 4 MiB frame, which can finish only
  // because the reader now drains the socket, and then its own.
  EXPECT_TRUE(writer->write_encoded(*frame_of(3, 10)));
  // With nothing left over and room in the socket, a frame goes out whole.
  EXPECT_EQ(writer->write_now(frame_of(4, 10)), Now::Written);
  reader.join();
  const std::vector<std::pair<int, std::size_t>> want = {{1, std::size_t{4} << 20}, {3, 10}, {4, 10}};
  EXPECT_EQ(got, want);

  // A writer that holds the lock makes an immediate write refuse at once.
  std::promise<void> held, release;
  // The predicate runs while the writer's lock is held, so blocking inside it keeps the lock
  // taken. It returns false in the end, so nothing is written.
  std::thread holder([&, w = writer, go = release.get_future()]() mutable {
    (void)w->write_encoded_if("", [&] {
      held.set_value();
      go.wait();
      return false;
    });
  });
  // Waits until the lock is really taken; without this the write below could get in first.
  held.get_future().wait();
  // This has to be EXPECT: an ASSERT would leave the test with the holder still running, and
  // destroying a joinable thread ends the process.
  EXPECT_EQ(writer->write_now(frame_of(5, 10)), Now::Refused);
  // Must come before the join, since the holder waits for it.
  release.set_value();
  holder.join();
}

// Writing to a socket whose peer has closed fails with EPIPE and by default raises SIGPIPE, which
// would kill the test process.
TEST(ClientWriter, writing_to_a_gone_brain_drops_frames_silently) {
  auto [writer, brain] = writer_pair();
  { auto gone = std::move(brain); }
  for (int i = 0; i < 3; ++i) broker::error_event(writer, "nobody reads this");
  SUCCEED();  // no signal, no exception
}

TEST_F(Broker, sessions_lists_the_table) {
  auto session = std::make_shared<Guarded<broker::Session>>();
  {
    // The inner scope lets go of the session's lock before the broker is asked to list it.
    auto l = session->lock("x");
    l->id = 3;
    l->endpoint = "ep";
  }
  auto entry = std::make_shared<broker::SessionEntry>();
  entry->endpoint = "ep";
  entry->session = session;
  // The temporary guard ends with this statement, so the table is unlocked again when the request
  // arrives.
  broker_->sessions->lock("x")->emplace(3, entry);
  auto s = brain();
  send(s, "sessions");
  EXPECT_EQ(
      next(s),
      R"(sessions-reply {"sessions":[{"session_id":3,"endpoint":"ep","resume_seq":0,"controller_by":null}]})");
}

// Sessions without a program, as many as asked, each listing `endpoint`.
void fill_table(broker::BrokerState& b, std::uint64_t n, const std::string& endpoint) {
  auto table = b.sessions->lock("x");
  // Clearing first lets one test refill the same broker's table for each case.
  table->clear();
  for (std::uint64_t id = 1; id <= n; ++id) {
    auto entry = std::make_shared<broker::SessionEntry>();
    // Only the entry gets the endpoint and the session's own stays unset, so the listing has to
    // take it from the entry.
    entry->endpoint = endpoint;
    entry->session = std::make_shared<Guarded<broker::Session>>();
    table->emplace(id, std::move(entry));
  }
}

// A row repeats its endpoint, and the bound counts it before escaping: a
// control character is six bytes in the reply, so a few hundred sessions can
// pass one frame.
TEST_F(Broker, a_listing_past_one_frame_keeps_the_oldest_sessions_that_fit) {
  const std::string endpoint(broker::kMaxEndpoint, '\x01');
  // Measures one row as it appears in the reply, with one byte more for the comma. The four-digit
  // id makes the estimate slightly long, as the ids used here are shorter.
  const std::size_t row =
      json::dump(json::write_record(msg::SessionInfo{1000, endpoint, 0, std::nullopt})).size() + 1;
  const std::uint64_t fit = codec::kMaxFrame / row;  // about 680
  struct Case {
    std::uint64_t sessions;
    bool all_listed;
  };
  // The margins keep both cases away from the exact edge, where the envelope around the rows would
  // matter: ten rows fewer must fit whole, and twenty more cannot.
  const Case cases[] = {{fit - 10, true}, {fit + 20, false}};
  auto s = brain();
  // Generous: each reply is a whole frame of escapes, built and read on a
  // machine that may be busy.
  (void)s.set_read_timeout(std::chrono::seconds(120));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sessions);
    fill_table(*broker_, c.sessions, endpoint);
    send(s, "sessions");
    auto env = codec::read_frame(s);
    ASSERT_TRUE(env) << env.error().message;
    // An error reply would have another kind; its text is cut because a listing can be a whole
    // frame long.
    ASSERT_EQ(env->kind, "sessions-reply") << json::dump(env->payload).substr(0, 200);
    auto reply = json::read_record<msg::SessionsReply>(env->payload);
    ASSERT_TRUE(reply);
    const auto& rows = reply->sessions;
    if (c.all_listed) {
      EXPECT_EQ(rows.size(), c.sessions);
    } else {
      // The count may fall a little short of the estimate because the envelope takes room too. Two
      // rows of slack allow for that, but not for a listing cut much too early.
      EXPECT_LE(rows.size(), fit);
      EXPECT_GE(rows.size(), fit - 2);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Ids that run from 1 without a gap show that rows are dropped only from the end, where the
      // newest sessions are.
      ASSERT_EQ(rows[i].session_id, i + 1);
      ASSERT_EQ(rows[i].endpoint, endpoint);
    }
  }
}

// A session left poisoned by a fatal error on some thread: the brain that
// touched it leaves without harm to the table, and later brains are served.
TEST_F(Broker, a_poisoned_session_costs_neither_a_leaving_brain_nor_later_ones) {
  auto session = std::make_shared<Guarded<broker::Session>>();
  auto alice = writer_pair();
  // Alice takes control directly, without a connection of her own, so that the next brain meets a
  // session that is already controlled.
  ASSERT_TRUE(broker::attach_controller(*session->lock("x"), alice.writer, "alice", 0));
  auto entry = std::make_shared<broker::SessionEntry>();
  entry->session = session;
  broker_->sessions->lock("x")->emplace(3, entry);

  auto b = brain();
  // The request for control is answered with the busy role and the holder's name. It also makes
  // this brain one that has touched the session before it is poisoned.
  send(b, "subscribe", {{"session_id", 3}, {"from_seq", 0}, {"intent", "control"}, {"by", "b"}});
  EXPECT_EQ(next(b), R"(subscribed {"session_id":3,"role":"busy_controlled","by":"alice"})");
  try {
    // The exception has to leave this scope while the guard is alive: that is what marks the
    // session as poisoned.
    auto l = session->lock("x");
    zyl::fatal("half-changed");
  } catch (const Fatal&) {
  }
  ASSERT_TRUE(session->poisoned());
  // Ending the input makes the broker clean up after this brain, now with a poisoned session in
  // the table.
  b.shutdown_write();
  EXPECT_TRUE(closed_silently(b));  // its clean-up is over
  // A fatal error during that clean-up, with the table locked, would have poisoned the table as
  // well and so hurt all later brains.
  EXPECT_FALSE(broker_->sessions->poisoned());

  auto d = brain();
  // A long sleep stays alive and prints nothing, so no output event can slip in between the
  // replies.
  send(d, "spawn", {{"program", "sleep"}, {"args", {"1000"}}, {"rows", 24}, {"cols", 80}});
  const std::string spawned = next(d);
  // The new session gets id 1, because putting entry 3 into the table by hand did not move the
  // counter. Only the start is compared, since the remaining fields are not fixed.
  EXPECT_EQ(spawned.rfind(R"(spawned {"session_id":1,)", 0), 0u) << spawned;
  // The program writes nothing: the listing is the next frame.
  send(d, "sessions");
  // Session 3 was put into the table above, yet the poisoned session does not show up in the
  // listing.
  EXPECT_EQ(next(d),
            R"(sessions-reply {"sessions":[{"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null}]})");
  // The next frame after the kill is the exit event, which reaches the spawning brain without a
  // subscribe request.
  send(d, "kill", {{"session_id", 1}});
  const std::string exit = next(d);
  EXPECT_EQ(exit.rfind(R"(exit {"session_id":1,)", 0), 0u) << exit;
}

// A client made of raw calls, so that its descriptor exists before the
// descriptor limit comes down.
struct RawClient {
  // Created together with the object, so constructing the client early is enough to reserve its
  // descriptor.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connect(const fs::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed structure supplies the terminator, so the path must be shorter than sun_path.
    std::memcpy(a.sun_path, path.c_str(), path.native().size());
    // For a Unix stream socket this succeeds once the connection is queued, before the broker has
    // accepted it.
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Hello, then "sessions"; true when "sessions-reply" comes back.
  bool served() {
    // A broker that never answers makes recv fail after ten seconds, so the child cannot hang.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out = with_prefix(kHello) +
                      with_prefix(R"({"protocol_version":1,"kind":"sessions","payload":null})");
    // MSG_NOSIGNAL turns a closed peer into an error return; a signal would end the child without
    // its exit code.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      return false;
    // The reply is compared byte for byte, prefix and key order included.
    const std::string want =
        with_prefix(R"({"protocol_version":1,"kind":"sessions-reply","payload":{"sessions":[]}})");
    std::string in;
    char buf[256];
    while (in.size() < want.size()) {
      // Asks for no more than what is missing, and loops because a stream may hand over the reply
      // in pieces.
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want.size() - in.size()), 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in == want;
  }
};

// The accept loop goes on after running out of descriptors. Runs in a child
// process, whose descriptor limit it lowers.
TEST(BrokerAccept, out_of_descriptors_is_waited_out_instead_of_ending_the_loop) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check needs a descriptor of its own to probe an object, and
  // reports a sound one as broken when it gets none.
  GTEST_SKIP() << "the sanitizers need the descriptors this test takes away";
#endif
  const std::string name = testsupport::socket_name("emfile");
  const fs::path dir = testsupport::temp_dir("zyl-emfile");
  // The path is worked out before the fork, so a failure here is still an ordinary test failure.
  auto path = platform::localsock::socket_path(name);
  ASSERT_TRUE(path);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, which keeps it from running the remaining tests. Each
  // step has its own code from 10 to 16, so the parent's failure message shows which one went
  // wrong.
  if (child == 0) {
    auto b = broker::bind_default(name, dir / "effects.log", nullptr);
    if (!b) ::_exit(10);
    // The detached thread may refer to this local because _exit never unwinds the child's stack.
    std::atomic<bool> ended{false};
    std::thread([b = *b, &ended] {
      (void)broker::serve(b);
      ended = true;
    }).detach();
    // Both sockets have to exist before the limit comes down, as neither could be created
    // afterwards.
    RawClient early, late;
    // No descriptor can be made from here on.
    testsupport::NoNewDescriptors none;
    // Whatever the accept loop had reserved goes to `early`; its next accept
    // meets EMFILE.
    if (!early.connect(*path)) ::_exit(11);
    // Gives the accept loop time to run into the shortage and, if it were to end because of it, to
    // set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    none.end();
    // Separates a loop that ended during the shortage from one that fails to serve afterwards.
    if (ended) ::_exit(12);
    if (!late.connect(*path)) ::_exit(13);
    // A new client is served first, then the one that connected during the shortage, which must
    // not have been lost.
    if (!late.served()) ::_exit(14);
    if (!early.served()) ::_exit(15);
    ::_exit(ended ? 16 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A broker holds four descriptors a session: the common soft limit of 1,024
// would stop it at a few hundred. Runs in a child, whose limit it lowers.
TEST(BrokerAccept, bind_raises_the_descriptor_soft_limit_to_the_hard_limit) {
  const std::string name = testsupport::socket_name("nofile");
  const fs::path dir = testsupport::temp_dir("zyl-nofile");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    // With a hard limit of 64 or less, the lowered soft limit would leave no gap to raise.
    if (rl.rlim_max <= 64) ::_exit(0);  // nothing to raise
    rlimit low = rl;
    // Only the soft limit changes. With a hard limit of 4,096, for example, the child goes from 64
    // to 4,096 when bind succeeds in raising it.
    low.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
    auto b = broker::bind_default(name, dir / "effects.log", nullptr);
    if (!b) ::_exit(11);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::_exit(now.rlim_cur == rl.rlim_max ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A stand-in network host that knows its own identity and nothing else.
class IdentityHost : public nethost::NetHost {
 public:
  std::expected<nethost::EndpointAddrPtr, std::string> read_endpoint_addr(
      const json::Value&) override {
    return std::unexpected("no");
  }
  // A count other than zero tells the host's answer apart from the disabled reply, which reports
  // 0.
  std::uint64_t conn_count() override { return 2; }
  std::string node_id_hex() override { return std::string(64, 'a'); }
  json::Value own_addr_value() override { return {{"id", "aa"}}; }
  IoResult<nethost::Dialed> dial(const nethost::EndpointAddr&) override {
    return io_error(ErrorKind::Other, "x");
  }
  void record_dial_op(std::uint64_t, std::uint64_t) override {}
  std::optional<std::uint64_t> conn_for_dial_op(std::uint64_t) override { return {}; }
  std::optional<std::string> conn_remote_id(std::uint64_t) override { return {}; }
  json::Value held_conn_info(std::uint64_t) override { return nullptr; }
  nethost::Dialed dial_loopback() override { return {1, node_id_hex()}; }
  IoResult<std::uint64_t> open_stream(std::uint64_t) override {
    return io_error(ErrorKind::Other, "x");
  }
  void record_stream_open_op(std::uint64_t, std::uint64_t) override {}
  std::optional<std::uint64_t> stream_for_open_op(std::uint64_t) override { return {}; }
  IoStatus send_stream(std::uint64_t, std::span<const std::uint8_t>, bool) override { return {}; }
  std::vector<msg::NetStreamInfo> list_streams() override { return {}; }
  IoStatus subscribe_stream(std::uint64_t, const broker::ClientRef&, std::uint64_t) override {
    return {};
  }
  void unsubscribe_streams(std::uint64_t, const broker::ClientRef&) override {}
  void subscribe_presence(const broker::ClientRef&, std::uint64_t) override {}
  void unsubscribe_presence(const broker::ClientRef&) override {}
  std::expected<std::string, PairJoinError> pair_join(const std::string&, const std::string&,
                                                      const nethost::EndpointAddr*) override {
    return std::unexpected(PairJoinError::wrong_code());
  }
};

class BrokerWithHost : public Broker {
 protected:
  // Replaces the base SetUp instead of adding to it, so a single broker is bound, this time with a
  // host.
  void SetUp() override { start(std::make_shared<IdentityHost>()); }
};

TEST_F(BrokerWithHost, net_status_reports_the_host) {
  auto s = brain();
  send(s, "net-status");
  // The node id appears only in this enabled form; the reply without a host has no such field and
  // a null address.
  EXPECT_EQ(next(s), R"(net-status-reply {"enabled":true,"node_id_hex":")" + std::string(64, 'a') +
                         R"(","addr":{"id":"aa"},"conn_count":2})");
}

TEST(PairJoinErrorText, display_and_class_texts) {
  struct Case {
    PairJoinError e;
    const char* display;
    const char* cls;
  };
  // The display text is for people and the class is a short fixed label. Both rate-limited cases
  // share one label, although the text without a retry time is worded differently.
  const Case cases[] = {
      {PairJoinError::no_seed_holder("timed out"), "no seed-holder found: timed out",
       "no-seed-holder"},
      {PairJoinError::wrong_code(), "pairing confirmation failed (wrong code?)", "wrong-code"},
      {PairJoinError::rate_limited(30), "rate-limited \u2014 retry in 30s", "rate-limited"},
      {PairJoinError::rate_limited(std::nullopt),
       "responder busy with another ceremony \u2014 retry once it is done (within a minute)",
       "rate-limited"},
      {PairJoinError::unknown_subnet("lab"), "responder holds no subnet 'lab'", "unknown-subnet"},
      {PairJoinError::clock_skew(), "TOTP step rejected \u2014 check this machine's clock",
       "clock-skew"},
      {PairJoinError::other("boom"), "boom", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.class_name(), c.cls);
  }
  EXPECT_EQ(pair_joined_text("lab"), "joined subnet 'lab'");
}

}  // namespace
