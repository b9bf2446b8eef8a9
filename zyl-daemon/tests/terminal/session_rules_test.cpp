// The session's own machinery over real socket pairs and terminals: backlog
// numbering, the subscribe rules, the stalled controller and the input
// pipeline's back-pressure flag.
#include <algorithm>
#include <future>
#include <thread>

#include "term_client.hpp"
#include "zyl/platform/localsock.hpp"
#include "zyl/store/info.hpp"
#include "zyl/store/perch.hpp"

using namespace termtest;
using broker::Session;

namespace {

struct Peer {
  broker::ClientRef writer;
  transport::Stream brain;
  std::optional<Envelope> next() {
    auto e = codec::read_frame(brain);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
};
Peer peer() {
  auto p = platform::localsock::Stream::pair();
  EXPECT_TRUE(p);
  auto [rx, tx] = std::move(p->first).split();
  Peer out{std::make_shared<broker::ClientWriter>(std::move(tx)), std::move(p->second)};
  (void)out.brain.set_read_timeout(std::chrono::seconds(20));
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// An "output" event numbered seq that carries exactly want.
::testing::AssertionResult is_output(const std::optional<Envelope>& e, std::uint64_t seq, std::string_view want) {
  if (!e) return ::testing::AssertionFailure() << "no event where seq " << seq << " was due";
  if (e->kind != "output") return ::testing::AssertionFailure() << e->kind << " where output " << seq << " was due";
  if (const auto got = e->payload["seq"].get<std::uint64_t>(); got != seq)
    return ::testing::AssertionFailure() << "seq " << got << " where " << seq << " was due";
  auto data = base64::decode(e->payload["data_b64"].get_ref<const std::string&>());
  if (!data) return ::testing::AssertionFailure() << "seq " << seq << ": data is not base64";
  if (std::string_view(reinterpret_cast<const char*>(data->data()), data->size()) != want)
    return ::testing::AssertionFailure() << "seq " << seq << ": other bytes";
  return ::testing::AssertionSuccess();
}

broker::SharedInput build_or_fail(term::SharedSurface surface) {
  auto p = broker::build_input_pipeline(std::move(surface), "");
  EXPECT_TRUE(p);
  return p ? *p : nullptr;
}

TEST(SessionBacklog, keeps_the_newest_chunks_and_a_viewer_replays_them_after_the_size) {
  Session s = broker::new_session(9, 4096, "", 30, 90);
  const auto chunk = bytes_of("x");
  for (int i = 0; i < 4097; ++i) (void)broker::push_output(s, chunk);
  ASSERT_EQ(s.backlog.size(), 4096u);
  EXPECT_EQ(s.backlog.front().seq, 1u);
  EXPECT_EQ(s.backlog.back().seq, 4096u);
  EXPECT_EQ(s.next_seq, 4097u);

  auto v = peer();
  broker::add_viewer(s, v.writer, 0);
  auto size = v.next();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->kind + json::dump(size->payload), R"(size{"session_id":9,"rows":30,"cols":90})");
  for (std::uint64_t want = 1; want <= 4096; ++want) {
    auto e = v.next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, "output");
    ASSERT_EQ(e->payload["seq"].get<std::uint64_t>(), want);
  }
}

enum class Ctl { None, NoBy, Alice };

// Bulk frames share large blocks, which go back to be filled again once no
// frame in them is held. Frames held past the backlog (as a slow writer
// holds them) and the backlog's own must stay the exact bytes of their
// output event however often blocks come round.
TEST(SessionBacklog, bulk_frames_keep_their_bytes_while_blocks_are_reused) {
  Session s = broker::new_session(3, 16, "", 24, 80);
  auto chunk_of = [](std::uint64_t n) {
    std::vector<std::uint8_t> c(8192);
    for (std::size_t j = 0; j < c.size(); ++j) c[j] = static_cast<std::uint8_t>(n * 131 + j * 7 + (j >> 8));
    return c;
  };
  auto want = [&](std::uint64_t seq) { return *msg::encode_output_event_frame(3, seq, chunk_of(seq)); };
  constexpr std::uint64_t kChunks = 3000;  // a few dozen blocks' worth
  std::vector<broker::BacklogItem> held;
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    (void)broker::push_output(s, chunk_of(i));
    if (i % 97 == 0) held.push_back(s.backlog.back());
    // A frame let go of early, while others of its block are still held.
    if (i % 97 == 50 && held.size() > 8) held.erase(held.begin());
  }
  ASSERT_EQ(s.backlog.size(), 16u);
  for (const auto& item : s.backlog) ASSERT_EQ(item.frame.view(), want(item.seq)) << "backlog seq " << item.seq;
  ASSERT_GT(held.size(), 0u);
  for (const auto& item : held) ASSERT_EQ(item.frame.view(), want(item.seq)) << "held seq " << item.seq;
  // Small frames of their own in between change nothing for the bulk ones.
  (void)broker::push_output(s, bytes_of("x"));
  EXPECT_EQ(s.backlog.back().frame.view(), *msg::encode_output_event_frame(3, kChunks, bytes_of("x")));
  for (const auto& item : held) EXPECT_EQ(item.frame.view(), want(item.seq)) << "held seq " << item.seq;
}

TEST(SubscribeRules, intent_by_controller_and_viewer_count_decide_the_outcome) {
  struct Case {
    const char* intent;
    std::optional<std::string> by;
    Ctl controller;
    std::size_t viewers;
    msg::SubscribeOutcome want;
    std::optional<std::string> controller_after;  // its by; "-" for no controller
    std::size_t viewers_after;
    bool displaced;
  };
  using O = msg::SubscribeOutcome;
  const std::string none = "-";
  const std::vector<Case> cases = {
      {"viewer", std::nullopt, Ctl::Alice, 32, O::busy_controlled("viewer cap reached"), "alice", 32, false},
      {"viewer", "bob", Ctl::Alice, 0, O::viewer(), "alice", 1, false},
      {"viewer", std::nullopt, Ctl::None, 0, O::viewer(), none, 1, false},
      {"control", std::nullopt, Ctl::None, 0, O::controller(), std::nullopt, 0, false},
      {"take", "bob", Ctl::None, 0, O::controller(), "bob", 0, false},
      {"control", "alice", Ctl::Alice, 0, O::controller(), "alice", 0, false},
      {"control", std::nullopt, Ctl::NoBy, 0, O::controller(), std::nullopt, 0, false},
      {"control", std::nullopt, Ctl::Alice, 32, O::viewer(), "alice", 33, false},
      {"take", std::nullopt, Ctl::Alice, 0, O::viewer(), "alice", 1, false},
      {"control", "bob", Ctl::NoBy, 0, O::controller(), "bob", 0, false},
      {"take", "bob", Ctl::Alice, 0, O::took_control(), "bob", 0, true},
      {"control", "bob", Ctl::Alice, 0, O::busy_controlled("alice"), "alice", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.intent) + " by " + c.by.value_or("none"));
    Session s = broker::new_session(4, 16, "", 24, 80);
    auto old = peer();
    if (c.controller != Ctl::None)
      broker::attach_controller(s, old.writer,
                                c.controller == Ctl::Alice ? std::optional<std::string>("alice") : std::nullopt, 0);
    std::vector<Peer> seated;
    for (std::size_t i = 0; i < c.viewers; ++i) {
      seated.push_back(peer());
      broker::add_viewer(s, seated.back().writer, 0);
    }
    const std::uint64_t gen_before = s.generation->load();
    auto req = peer();
    auto intent = json::read<msg::AttachIntent>(json::Value(c.intent));
    ASSERT_TRUE(intent);
    EXPECT_EQ(broker::apply_subscribe(s, req.writer, 0, *intent, c.by), c.want);
    if (c.controller_after == none) {
      EXPECT_FALSE(s.controller);
    } else {
      ASSERT_TRUE(s.controller);
      EXPECT_EQ(s.controller->by, c.controller_after);
    }
    EXPECT_EQ(s.viewers.size(), c.viewers_after);
    const bool attached = c.want == O::controller() || c.want == O::took_control();
    EXPECT_EQ(s.generation->load(), gen_before + (attached ? 1 : 0));
    if (attached) {
      EXPECT_TRUE(broker::is_controller(s, req.writer));
    }
    if (c.displaced) {
      auto e = old.next();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind + json::dump(e->payload), R"(displaced{"session_id":4,"by":"bob"})");
    }
  }
}

// "displaced" carries the taker's by: past the frame limit it reaches the
// displaced controller as an error naming it, and the session stays sound.
TEST(SubscribeRules, a_displaced_event_past_the_frame_limit_is_an_error_for_the_old_controller) {
  auto session = std::make_shared<Guarded<Session>>(std::in_place, broker::new_session(4, 16, "", 24, 80));
  auto old = peer();
  auto taker = peer();
  const std::string by(codec::kMaxFrame, 'x');
  {
    auto s = session->lock("x");
    ASSERT_TRUE(broker::attach_controller(*s, old.writer, "alice", 0));
    EXPECT_EQ(broker::apply_subscribe(*s, taker.writer, 0, msg::AttachIntent::Take, by),
              msg::SubscribeOutcome::took_control());
    EXPECT_TRUE(broker::is_controller(*s, taker.writer));
  }
  EXPECT_FALSE(session->poisoned());
  auto e = old.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "error");
  const std::string message = e->payload["message"].get<std::string>();
  EXPECT_EQ(message.rfind("\"displaced\" could not be sent: frame too large: ", 0), 0u) << message;
}

TEST(ControllerStall, a_full_queue_costs_control_five_seconds_after_the_last_accepted_chunk) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  Session s = broker::new_session(2, 8, "", 24, 80);
  s.now = [now] { return broker::Clock::time_point(std::chrono::milliseconds(now->load())); };
  const auto chunk = std::vector<std::uint8_t>(1024, 'z');
  // Output from before the controller came, which its writer replays first.
  constexpr std::uint64_t kReplayed = 3;
  for (std::uint64_t i = 0; i < kReplayed; ++i) (void)broker::push_output(s, chunk);
  auto ctl = peer();
  // A busy connection: this thread holds its writer lock, so the controller's
  // writer stays in its replay and takes nothing off the queue, however late
  // it runs. The queue's fill is then decided by the pushes alone.
  std::promise<void> held, release;
  std::thread holder([&, go = release.get_future()]() mutable {
    (void)ctl.writer->write_encoded_if("", [&] {
      held.set_value();
      go.wait();
      return false;
    });
  });
  // Lets the connection go, also when an assertion ends the test early.
  struct Release {
    std::promise<void>& go;
    std::thread& holder;
    void now() {
      if (!holder.joinable()) return;
      go.set_value();
      holder.join();
    }
    ~Release() { now(); }
  } let_go{release, holder};
  held.get_future().wait();
  broker::attach_controller(s, ctl.writer, std::nullopt, 0);
  // The queue takes its depth; the pushes past it are refused, all at the
  // time of the last accepted one.
  for (std::size_t i = 0; i < broker::kControllerQueueDepth + 200; ++i)
    ASSERT_FALSE(broker::push_output(s, chunk).report);
  now->store(4999);
  ASSERT_FALSE(broker::push_output(s, chunk).report);
  ASSERT_TRUE(s.controller);
  now->store(5000);
  auto r = broker::push_output(s, chunk);
  ASSERT_TRUE(r.report);
  broker::drop_stalled_controller(s, r.generation);
  EXPECT_FALSE(s.controller);

  // What was replayed and queued still arrives, in order and unbroken from
  // 0; the refused chunks stay in the backlog only, so the resume point is
  // the first of them.
  let_go.now();
  ctl.writer.reset();
  std::vector<std::uint64_t> seqs;
  while (auto e = ctl.next()) seqs.push_back(e->payload["seq"].get<std::uint64_t>());
  ASSERT_EQ(seqs.size(), kReplayed + broker::kControllerQueueDepth);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i);
  EXPECT_EQ(broker::resume_seq(s), seqs.size());
}

// Small output goes straight to an idle controller, the rest and anything
// offered while its writer thread has frames in hand goes through that
// thread. Every frame must arrive whole and in order however the two mix:
// small and large chunks while the brain reads nothing and the socket fills,
// chunks queued while another writer holds the connection, and chunks
// offered just after it lets go.
TEST(ControllerOrder, frames_sent_at_once_and_queued_arrive_whole_and_in_order) {
  Session s = broker::new_session(5, 4096, "", 24, 80);
  auto ctl = peer();
  ASSERT_TRUE(broker::attach_controller(s, ctl.writer, std::nullopt, 0));
  ASSERT_TRUE(eventually([&] { return s.controller->unwritten->load() == 0; }));  // the replay is done
  std::vector<std::string> sent;
  auto push = [&] {
    const std::size_t i = sent.size();
    std::string chunk = std::to_string(i) + ":" + std::string(100 + i * 37 % 5000, static_cast<char>('a' + i % 26));
    ASSERT_FALSE(broker::push_output(s, bytes_of(chunk)).report);
    sent.push_back(std::move(chunk));
  };
  std::size_t read = 0;
  auto read_all = [&] {
    for (; read < sent.size(); ++read) {
      ASSERT_TRUE(is_output(ctl.next(), read, sent[read]));
    }
  };

  // Megabytes with nobody reading: the socket fills, the writer thread waits.
  for (int i = 0; i < 600; ++i) push();
  EXPECT_GT(s.controller->unwritten->load(), 0u);
  ASSERT_NO_FATAL_FAILURE(read_all());
  ASSERT_TRUE(eventually([&] { return s.controller->unwritten->load() == 0; }));

  for (int round = 0; round < 20; ++round) {
    std::promise<void> held, release;
    std::thread holder([&, w = ctl.writer, go = release.get_future()]() mutable {
      (void)w->write_encoded_if("", [&] {
        held.set_value();
        go.wait();
        return false;
      });
    });
    held.get_future().wait();
    for (int i = 0; i < 10; ++i) push();
    release.set_value();
    holder.join();
    for (int i = 0; i < 10; ++i) push();
    ASSERT_NO_FATAL_FAILURE(read_all());
  }
  EXPECT_TRUE(eventually([&] { return broker::resume_seq(s) == sent.size(); }));
}

TEST(ControllerOrder, bulk_that_gathers_and_small_frames_that_wake_the_writer_arrive_in_order) {
  // A brain that reads as it comes: runs of bulk frames (which the writer
  // lets gather) end in a small frame (which wakes it, or goes straight out
  // while it is idle). Each run is read to its last frame before the next
  // is pushed, so every run's end must go out with no output behind it.
  Session s = broker::new_session(7, 4096, "", 24, 80);
  auto ctl = peer();
  ASSERT_TRUE(broker::attach_controller(s, ctl.writer, std::nullopt, 0));
  ASSERT_TRUE(eventually([&] { return s.controller->unwritten->load() == 0; }));
  std::uint64_t seq = 0;
  for (std::size_t run : {0u, 1u, 3u, 7u, 8u, 9u, 40u, 200u}) {
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < run; ++i)
      sent.push_back(std::to_string(seq + i) + std::string(8000, 'b'));
    sent.push_back(std::to_string(seq + run) + ":prompt$ ");
    std::thread pusher([&] {
      for (const auto& chunk : sent) EXPECT_FALSE(broker::push_output(s, bytes_of(chunk)).report);
    });
    for (const auto& want : sent) {
      ASSERT_TRUE(is_output(ctl.next(), seq, want));
      ++seq;
    }
    pusher.join();
  }
  EXPECT_TRUE(eventually([&] { return broker::resume_seq(s) == seq; }));
}

TEST(ViewerOrder, a_viewer_that_keeps_within_its_queue_gets_every_frame_whole_and_in_order) {
  Session s = broker::new_session(6, 4096, "", 24, 80);
  auto v = peer();
  ASSERT_TRUE(broker::add_viewer(s, v.writer, 0));
  auto size = v.next();
  ASSERT_TRUE(size);
  ASSERT_EQ(size->kind, "size");
  std::size_t seq = 0;
  // Rounds below, at and past the size at which the writer stops waiting for
  // more, each read before the next: the queue never holds its bound, so the
  // viewer stays seated and misses nothing.
  for (std::size_t round : {1u, 5u, 31u, 32u, 33u, 100u, 250u}) {
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < round; ++i) {
      sent.push_back(std::to_string(seq + i) + ":" + std::string(1 + (seq + i) * 53 % 9000, 'v'));
      (void)broker::push_output(s, bytes_of(sent.back()));
    }
    broker::broadcast_size(s, static_cast<std::uint16_t>(round), 80);
    for (const auto& want : sent) {
      ASSERT_TRUE(is_output(v.next(), seq, want));
      ++seq;
    }
    auto resized = v.next();
    ASSERT_TRUE(resized);
    ASSERT_EQ(resized->kind, "size");
    EXPECT_EQ(resized->payload["rows"].get<std::uint64_t>(), round);
    ASSERT_EQ(s.viewers.size(), 1u);
  }
}

// The blocks that bulk frames share come round again as soon as the writer
// threads let go of their last frames: with a short backlog, a controller
// and two viewers reading on their own threads, every frame must still
// arrive with its own bytes.
TEST(ViewerOrder, bulk_frames_arrive_intact_while_writer_threads_free_and_blocks_are_refilled) {
  Session s = broker::new_session(8, 8, "", 24, 80);
  auto ctl = peer();
  ASSERT_TRUE(broker::attach_controller(s, ctl.writer, std::nullopt, 0));
  std::vector<Peer> viewers;
  for (int i = 0; i < 2; ++i) {
    viewers.push_back(peer());
    ASSERT_TRUE(broker::add_viewer(s, viewers.back().writer, 0));
  }
  auto chunk_of = [](std::uint64_t n) {
    std::string c(8190, '\0');
    for (std::size_t j = 0; j < c.size(); ++j) c[j] = static_cast<char>(n * 131 + j * 7 + (j >> 8));
    return c;
  };
  constexpr std::uint64_t kChunks = 2500;
  std::atomic<bool> failed{false};
  std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> got;
  std::vector<std::thread> readers;
  auto read_into = [&](Peer& p, std::atomic<std::uint64_t>& n) {
    for (std::uint64_t want = 0; want < kChunks;) {
      auto e = p.next();
      if (!e) {
        failed = true;
        return;
      }
      if (e->kind != "output") continue;  // a viewer's "size"
      if (!is_output(e, want, chunk_of(want))) {
        failed = true;
        return;
      }
      n.store(++want);
    }
  };
  got.push_back(std::make_unique<std::atomic<std::uint64_t>>(0));
  readers.emplace_back([&, n = got.back().get()] { read_into(ctl, *n); });
  for (auto& v : viewers) {
    got.push_back(std::make_unique<std::atomic<std::uint64_t>>(0));
    readers.emplace_back([&, n = got.back().get(), p = &v] { read_into(*p, *n); });
  }
  auto slowest = [&] {
    std::uint64_t m = kChunks;
    for (const auto& n : got) m = std::min(m, n->load());
    return m;
  };
  // Readers end on their own: at the last frame, or when a read times out.
  for (std::uint64_t seq = 0; seq < kChunks && !failed; ++seq) {
    // Within a viewer's queue, so nobody is evicted, and further behind than
    // a block holds frames, so blocks are refilled while writer threads
    // still hold frames of theirs.
    if (seq >= 200 && !eventually([&] { return failed || slowest() + 200 >= seq; })) {
      ADD_FAILURE() << "readers stopped before seq " << seq;
      break;
    }
    const std::string c = chunk_of(seq);
    EXPECT_FALSE(broker::push_output(s, bytes_of(c)).report);
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(slowest(), kChunks);
  EXPECT_EQ(s.viewers.size(), 2u);
}

TEST(ControllerStall, a_newer_controller_is_not_dropped_by_an_older_report) {
  Session s = broker::new_session(2, 8, "", 24, 80);
  auto a = peer(), b = peer();
  broker::attach_controller(s, a.writer, std::nullopt, 0);
  const std::uint64_t old_gen = s.generation->load();
  broker::attach_controller(s, b.writer, std::nullopt, 0);
  broker::drop_stalled_controller(s, old_gen);
  EXPECT_TRUE(broker::is_controller(s, b.writer));
}

TEST(InputQueueDepth, parses_only_plain_non_zero_numbers) {
  struct Case {
    std::optional<std::string_view> text;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 4096}, {"0", 4096}, {"-5", 4096}, {" 16", 4096}, {"abc", 4096}, {"16", 16},
      {"+16", 16},          {"++16", 4096}, {"16 ", 4096}, {"", 4096}, {"99999999999999999999999", 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(broker::parse_input_queue_depth(c.text), c.want) << c.text.value_or("unset");
}

// Many producers flip the flag between raised and cleared; whatever order
// their publications run in, the file ends showing the flag's final value.
TEST(InputBackpressure, concurrent_transitions_leave_the_file_showing_the_current_flag) {
  const auto home = testsupport::temp_dir("zyl-term-bp");
  ::setenv("ZYL_HOME", home.c_str(), 1);
  auto dir = store::perch::endpoint_perch_dir("ep-race");
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  store::InfoJson info{"ep-race", "now", store::PidValue(std::uint32_t{1}), "s", "running"};
  ASSERT_TRUE(store::info::write_info(*dir, info));

  term::PtyCommand cmd("sh");
  cmd.arg("-c");
  cmd.arg("stty raw -echo; exec cat >/dev/null");
  auto surface = term::pty::spawn(cmd, term::pty::pack_size(24, 80));
  ASSERT_TRUE(surface);
  ::setenv("ZYL_INPUT_QUEUE_DEPTH", "1", 1);
  auto pipeline = *broker::build_input_pipeline(*surface, "ep-race");
  ::unsetenv("ZYL_INPUT_QUEUE_DEPTH");

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      const std::vector<std::uint8_t> b(64, 'q');
      for (int i = 0; i < 300; ++i) (void)broker::inject_raw(*pipeline, b);
    });
  for (auto& t : threads) t.join();
  auto got = store::info::read_info(*dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->input_backpressure.value_or(false), pipeline->backpressure.load());
  term::pty::kill(**surface);
  (void)term::pty::wait(**surface);
}

// A peer whose brain end is already closed: every write to it fails.
Peer dead_peer() {
  auto p = peer();
  p.brain.shutdown();
  return p;
}

TEST(DeadWriters, a_writer_thread_that_ends_closes_its_queue_so_the_seat_is_freed_at_the_next_offer) {
  Session s = broker::new_session(3, 16, "", 24, 80);
  const auto chunk = bytes_of("y");

  // Viewers: their first write (the "size" event) fails.
  std::vector<Peer> dead;
  for (std::size_t i = 0; i < broker::kViewerCap; ++i) {
    dead.push_back(dead_peer());
    ASSERT_TRUE(broker::add_viewer(s, dead.back().writer, 0));
  }
  ASSERT_TRUE(eventually([&] {
    return std::all_of(s.viewers.begin(), s.viewers.end(), [](const auto& kv) { return kv.second.queue.closed(); });
  }));
  // The dead seats do not count against the cap...
  auto live = peer();
  auto r = broker::apply_subscribe(s, live.writer, 0, msg::AttachIntent::Viewer, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, msg::SubscribeOutcome::viewer());
  EXPECT_EQ(s.viewers.size(), 1u);

  // ...and a controller whose write failed loses its seat at the next offer.
  auto ctl = dead_peer();
  ASSERT_TRUE(broker::attach_controller(s, ctl.writer, std::nullopt, 0));
  EXPECT_FALSE(broker::push_output(s, chunk).report);  // accepted; its write fails
  ASSERT_TRUE(eventually([&] { return s.controller->queue.closed(); }));
  auto report = broker::push_output(s, chunk);
  ASSERT_TRUE(report.report);
  broker::drop_stalled_controller(s, report.generation);
  EXPECT_FALSE(s.controller);
}

// The byte bound at the moment it bites, against a program that never reads:
// bytes that would queue behind others past it are refused like a chunk that
// finds the queue full, and raise back-pressure; a chunk that finds nothing
// ahead, or held input being released, is taken whatever its size.
TEST(InputQueueBytes, the_bound_refuses_only_bytes_that_would_queue_behind_others) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  struct Step {
    std::size_t size;
    Origin origin;
    bool taken;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Step fresh_mib{mib, Origin::Fresh, true};
  const std::vector<Case> cases = {
      {"the bound fills with fresh chunks",
       {fresh_mib, fresh_mib, fresh_mib, fresh_mib, {mib, Origin::Fresh, false}, {1, Origin::Fresh, false}}},
      {"a chunk past the bound into an idle terminal",
       {{5 * mib, Origin::Fresh, true}, {1, Origin::Fresh, false}, {1, Origin::Held, true}}},
      {"a chunk past the bound behind queued bytes", {fresh_mib, {5 * mib, Origin::Fresh, false}}},
      {"held input released behind queued bytes",
       {fresh_mib, {5 * mib, Origin::Held, true}, {1, Origin::Fresh, false}, {0, Origin::Fresh, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    term::PtyCommand cmd("sh");
    cmd.arg("-c");
    cmd.arg("stty -icanon -echo; exec sleep 1000");  // never reads its input
    auto surface = term::pty::spawn(cmd, term::pty::pack_size(24, 80));
    ASSERT_TRUE(surface);
    auto pipeline = build_or_fail(*surface);
    // The terminal takes far less than a MiB, so the first chunk stays in the
    // write and counts whole with those still queued.
    std::size_t counted = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const std::vector<std::uint8_t> chunk(step.size, 'k');
      EXPECT_EQ(broker::inject_raw(*pipeline, chunk, step.origin), step.taken) << "step " << i;
      EXPECT_EQ(pipeline->backpressure.load(), !step.taken) << "step " << i;
      if (step.taken) counted += step.size;
      EXPECT_EQ(pipeline->queued_bytes->load(), counted) << "step " << i;
    }
    term::pty::kill(**surface);
    (void)term::pty::wait(**surface);
    term::pty::close_input(**surface);
    // The writer gives up and lets go of what was queued.
    EXPECT_TRUE(eventually([&] { return pipeline->queue.closed(); }));
  }
}

// Chunks written straight into the terminal and chunks queued behind a full
// one reach the program in the order they were given. Nothing reads the echo
// until every chunk was given, so `cat` soon stops reading and the terminal's
// input fills: the first chunks go straight in, later ones queue up.
TEST(InputOrder, direct_and_queued_chunks_reach_the_program_in_order) {
  term::PtyCommand cmd("sh");
  cmd.arg("-c");
  cmd.arg("stty raw -echo; printf R; exec cat");
  auto surface = term::pty::spawn(cmd, term::pty::pack_size(24, 80));
  ASSERT_TRUE(surface);
  auto reader = term::pty::take_reader(**surface);
  ASSERT_TRUE(reader);
  std::uint8_t r = 0;
  auto ready = reader->read(std::span<std::uint8_t>(&r, 1));  // raw mode is on
  ASSERT_TRUE(ready && *ready == 1 && r == 'R');
  auto pipeline = build_or_fail(*surface);
  std::string sent;
  // Fewer chunks than the queue holds, and far more bytes than the terminal.
  for (int i = 0; i < 4000; ++i) {
    const std::string chunk = std::to_string(i) + std::string(static_cast<std::size_t>(i % 200), 'a' + i % 26) + ",";
    ASSERT_TRUE(broker::inject_raw(*pipeline, bytes_of(chunk))) << i;
    sent += chunk;
  }
  EXPECT_GT(pipeline->queued_bytes->load(), 0u) << "some chunks must have queued behind a full terminal";
  std::string got;
  std::vector<std::uint8_t> buf(65536);
  while (got.size() < sent.size()) {
    auto n = reader->read(buf);
    ASSERT_TRUE(n && *n > 0) << "echo ended after " << got.size() << " bytes";
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, sent);
  term::pty::kill(**surface);
  (void)term::pty::wait(**surface);
}

}  // namespace
