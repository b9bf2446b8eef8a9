// The meet supervisor with its clock, sleep and responders in the test's
// hands, and one real meet responder answering a joiner over loopback.
#include "zyl/daemon/pairhost_meet.hpp"
#include "zyl/daemon/pairhost.hpp"
#include "zyl/daemon/nethost_host.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pairing/support.hpp"
#include "xfer/xfer_fixture.hpp"
#include "zyl/net/pairing/meet.hpp"
#include "zyl/net/pairing/ntp.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/store/subnet.hpp"

namespace zyl::daemon::pairhost {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace ep = net::endpoint;

TEST(MeetSupervisor, the_sleep_reaches_the_next_boundary_and_never_less_than_a_second) {
  struct Case {
    std::uint64_t now;
    std::chrono::seconds want;
  };
  const std::vector<Case> cases = {
      {3059, 1s},   // 1 s before a boundary
      {3060, 30s},  // exactly on one
      {3061, 29s},
      {3045, 15s},
      {0, 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(sleep_to_boundary(c.now), c.want) << c.now;
}

// A private home for the store files the supervisor reads.
class MeetSupervisorHome : public testsupport::HomeTest {
 protected:
  void hold_subnets(std::vector<std::string> names, std::vector<std::string> detached) {
    store::SubnetStore s;
    store::SubnetSeed seed{};
    for (auto& n : names) ASSERT_TRUE(s.create(n, seed, 1));
    ASSERT_TRUE(store::subnet::save(s));
    std::ofstream out(store::attachment::path());
    out << json::dump(json::Value{{"detached", detached}});
  }
};

// What the fake responders and the fake sleep report, and the gates the
// test opens to let each pass's sleep end.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;          // guarded by mu: "up a 100", "end a 100"
  std::vector<std::chrono::seconds> sleeps;  // guarded by mu
  std::vector<std::uint64_t> clock;         // readings handed out in order
  std::size_t next_reading = 0;             // guarded by mu
  std::vector<std::shared_ptr<platform::detail::Latch>> gates;

  void note(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  template <class Pred>
  void wait_for(Pred pred) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 30s, [&] { return pred(); })) {
      ADD_FAILURE() << "the supervisor did not get there";
      std::abort();
    }
  }
  bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

struct Alive {
  std::shared_ptr<Script> s;
  std::string what;
  ~Alive() { s->note("end " + what); }
};

SupervisorHooks scripted(std::shared_ptr<Script> s) {
  SupervisorHooks h;
  h.now = [s]() -> platform::Task<std::uint64_t> {
    std::lock_guard lk(s->mu);
    co_return s->clock.at(s->next_reading++);
  };
  h.sleep = [s](std::chrono::seconds d) -> platform::Task<void> {
    std::shared_ptr<platform::detail::Latch> gate;
    {
      std::lock_guard lk(s->mu);
      gate = s->gates.at(s->sleeps.size());
      s->sleeps.push_back(d);
      s->cv.notify_all();
    }
    co_await gate->async_wait();
  };
  h.subnets = [] { return attached_subnets(); };
  h.responder = [s](MeetSettings, std::string subnet, std::uint64_t step, ep::EndpointAddr) -> platform::Task<void> {
    const std::string what = subnet + " " + std::to_string(step);
    s->note("up " + what);
    Alive alive{s, what};
    co_await platform::sleep_for(1h);
  };
  return h;
}

TEST_F(MeetSupervisorHome, one_responder_per_attached_subnet_per_step_and_the_previous_pass_is_aborted) {
  hold_subnets({"a", "b", "c"}, {"b"});
  auto s = std::make_shared<Script>();
  // Pass 1 in step 100 ends 20 s before its boundary; pass 2 in step 101
  // reads 1 s before one; pass 3 reads exactly on one.
  s->clock = {3000, 3010, 3030, 3059, 3060, 3060, 3090, 3090};
  for (int i = 0; i < 4; ++i) s->gates.push_back(std::make_shared<platform::detail::Latch>());
  auto rt = platform::Runtime::start().value();
  auto main_ep = platform::block_on(*rt, ep::bind(proto::identity::generate_key(), ep::RelayChoice::disabled(), true,
                                                  {std::string(ep::kPairAlpn)}, ep::BindMode::loopback()));
  ASSERT_TRUE(main_ep);
  rt->spawn(meet_supervisor(*main_ep, MeetSettings{ep::RelayChoice::disabled(), true, ep::BindMode::loopback()},
                            scripted(s)));

  s->wait_for([&] { return s->sleeps.size() == 1 && s->events.size() == 2; });
  {
    std::lock_guard lk(s->mu);
    EXPECT_THAT(s->events, ElementsAre("up a 100", "up c 100"));  // b is detached
    EXPECT_EQ(s->sleeps[0], 20s);
  }
  s->gates[0]->settle(nullptr);
  s->wait_for([&] { return s->sleeps.size() == 2 && s->events.size() == 4; });
  {
    std::lock_guard lk(s->mu);
    // Both steps serve side by side while pass 2 sleeps.
    EXPECT_THAT(s->events, ElementsAre("up a 100", "up c 100", "up a 101", "up c 101"));
    EXPECT_EQ(s->sleeps[1], 1s);
  }
  s->gates[1]->settle(nullptr);
  s->wait_for([&] { return s->sleeps.size() == 3 && s->has("end a 100") && s->has("end c 100") && s->has("up c 102"); });
  {
    std::lock_guard lk(s->mu);
    EXPECT_EQ(s->sleeps[2], 30s);
    EXPECT_FALSE(s->has("end a 101"));
    EXPECT_FALSE(s->has("end c 101"));
    EXPECT_EQ(std::count_if(s->events.begin(), s->events.end(), [](auto& e) { return e.starts_with("up "); }), 6);
  }
}

TEST_F(MeetSupervisorHome, a_clock_reading_that_gets_no_thread_for_its_refresh_does_not_end_the_supervisor) {
  hold_subnets({"a"}, {});
  auto s = std::make_shared<Script>();
  s->gates.push_back(std::make_shared<platform::detail::Latch>());
  auto hooks = scripted(s);
  // The pairing host's clock, never read yet: its first reading is a
  // refresh, which runs on a thread of its own.
  net::pairing::ntp::ClockHooks ch;
  ch.system_clock = [] { return std::chrono::system_clock::time_point(3000s); };
  ch.monotonic = [] { return std::chrono::steady_clock::now(); };
  ch.server_setting = [] { return std::optional<std::string>("off"); };
  struct Restore {
    ~Restore() {
      refuse_thread_starts(std::nullopt);
      set_clock(nullptr);
    }
  } restore;
  set_clock(std::make_shared<net::pairing::ntp::CeremonyClock>(std::move(ch)));
  hooks.now = [] { return pairhost::now(); };
  auto rt = platform::Runtime::start().value();
  auto main_ep = platform::block_on(*rt, ep::bind(proto::identity::generate_key(), ep::RelayChoice::disabled(), true,
                                                  {std::string(ep::kPairAlpn)}, ep::BindMode::loopback()));
  ASSERT_TRUE(main_ep);
  platform::StderrCapture cap;
  refuse_thread_starts(0);
  rt->spawn(meet_supervisor(*main_ep, MeetSettings{ep::RelayChoice::disabled(), true, ep::BindMode::loopback()},
                            std::move(hooks)));
  s->wait_for([&] { return s->sleeps.size() == 1; });
  std::lock_guard lk(s->mu);
  EXPECT_THAT(s->events, ElementsAre("up a 100"));
  EXPECT_EQ(s->sleeps[0], 30s);
}

TEST_F(MeetSupervisorHome, is_attached_reads_the_detached_list_and_a_missing_store_serves_nothing) {
  EXPECT_TRUE(attached_subnets().empty());
  store::AttachmentStore att;
  att.detached = {"x"};
  EXPECT_FALSE(is_attached(att, "x"));
  EXPECT_TRUE(is_attached(att, "X"));
  hold_subnets({"z", "x", "y"}, {"x"});
  EXPECT_THAT(attached_subnets(), ElementsAre("z", "y"));
}

// An endpoint of the pairing protocol on loopback, under a key of its own.
auto bind_pairing(platform::Runtime& rt) {
  auto e = platform::block_on(rt, ep::bind(proto::identity::generate_key(), ep::RelayChoice::disabled(), false,
                                           {std::string(ep::kPairAlpn)}, ep::BindMode::loopback()));
  EXPECT_TRUE(e);
  return *e;
}

// Waits until the captured text holds `what`.
void wait_for_text(const platform::StderrCapture& cap, const std::string& what) {
  for (int i = 0; i < 3000 && cap.text().find(what) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
}

TEST_F(MeetSupervisorHome, a_responder_announces_itself_answers_a_joiner_and_escapes_the_subnet_name) {
  auto rt = platform::Runtime::start().value();
  auto holder = bind_pairing(*rt);
  auto joiner = bind_pairing(*rt);
  const std::string name = "lab\nPAIRED: forged";
  const std::uint64_t step = 777;
  platform::StderrCapture cap;
  rt->spawn(run_meet_responder(MeetSettings{ep::RelayChoice::disabled(), false, ep::BindMode::loopback()}, name, step,
                               ep::local_addr(holder)));
  auto conn = platform::block_on(*rt, net::pairing::meet::probe_window(joiner, name, step));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->remote_id(), holder.id());
  conn->close(0, "");
  wait_for_text(cap, "PAIR_MEET_ANSWERED:");
  const auto meet_id = proto::identity::public_key_hex(
      proto::identity::verifying_key(net::pairing::meet::rendezvous_id(net::pairing::rendezvous::value(name, step))));
  const auto text = cap.text();
  EXPECT_THAT(text, HasSubstr("PAIR_MEET_UP:lab\\nPAIRED: forged step=777 id=" + meet_id + " addr=EndpointAddr { id: " +
                              meet_id));
  EXPECT_THAT(text, HasSubstr("PAIR_MEET_ANSWERED:lab\\nPAIRED: forged step=777\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\nPAIRED: forged")));
}

// Anyone who knows a subnet's name may probe its meet as often as it likes:
// each answer once wrote a line of its own.
TEST_F(MeetSupervisorHome, probes_answered_come_in_one_line_and_a_count_a_window) {
  auto rt = platform::Runtime::start().value();
  auto holder = bind_pairing(*rt);
  auto stranger = bind_pairing(*rt);
  // A meet of its own: the meet's id follows from the name and the step,
  // and copies of this test may run at once.
  const std::string name = "lab-" + ep::endpoint_id_hex(holder).substr(0, 16);
  const std::uint64_t step = 778;
  MeetSettings settings{ep::RelayChoice::disabled(), false, ep::BindMode::loopback()};
  settings.answered = told_window("PAIR_MEET_ANSWERED: ", "probes answered", 5s);
  platform::StderrCapture cap;
  rt->spawn(run_meet_responder(settings, name, step, ep::local_addr(holder)));
  constexpr int kProbes = 4;
  for (int i = 0; i < kProbes; ++i) {
    auto conn = platform::block_on(*rt, net::pairing::meet::probe_window(stranger, name, step));
    ASSERT_TRUE(conn) << conn.error().text();
    conn->close(0, "");
  }
  // Whole lines, and those counted: every probe once, and not every one whole.
  const std::string whole = "PAIR_MEET_ANSWERED:" + name + " step=778\n";
  const std::string count_tail = " more probes answered within 5s\n";
  int lines = 0, counted = 0;
  auto tally = [&] {
    const auto text = cap.text();
    lines = counted = 0;
    for (auto at = text.find(whole); at != std::string::npos; at = text.find(whole, at + 1)) ++lines;
    for (auto at = text.find(count_tail); at != std::string::npos; at = text.find(count_tail, at + 1)) {
      const auto start = text.rfind("PAIR_MEET_ANSWERED: ", at);
      if (start != std::string::npos) counted += std::stoi(text.substr(start + 20, at - start - 20));
    }
    return lines + counted == kProbes && counted > 0;
  };
  for (int i = 0; i < 3000 && !tally(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines + counted, kProbes) << cap.text();
  EXPECT_LT(lines, kProbes) << cap.text();
}

// Strangers at 127.0.0.1 to 127.0.0.N, `per_address` connections each, that
// dial a meet and then say nothing, or trickle a probe that never ends.
class MeetStrangers {
 public:
  MeetStrangers(platform::Runtime& rt, const ep::EndpointAddr& to, std::uint8_t addresses, std::size_t per_address,
                bool trickle)
      : total_(addresses * per_address) {
    for (std::uint8_t k = 1; k <= addresses; ++k) {
      platform::quic::EndpointOptions o;
      o.secret_key = platform::quic::SecretKey::generate();
      o.alpns = {std::string(net::pairing::meet::kMeetAlpn)};
      o.bind = platform::quic::BindMode::at(platform::quic::SocketAddress::v4_addr({127, 0, 0, k}, 0));
      auto e = platform::quic::Endpoint::bind(rt.executor(), std::move(o)).value();
      for (std::size_t i = 0; i < per_address; ++i) rt.spawn(hold(e, to, trickle, st_));
      eps_.push_back(std::move(e));
    }
  }
  ~MeetStrangers() {
    for (const auto& e : eps_) e.close(0, "");
    EXPECT_TRUE(testsupport::wait_until([&] { return st_->ended.load() == total_; }));
  }

  // Every dial is in, or was turned away before its handshake was done here.
  bool all_dialled() const {
    return testsupport::wait_until([&] { return st_->dialled.load() == total_; });
  }
  // At least `n` were closed by the meet (or turned away), each that was in
  // with one of `codes`.
  bool closed_with(std::size_t n, std::vector<std::uint64_t> codes) const {
    if (!testsupport::wait_until([&] { return st_->closed.load() + st_->refused.load() >= n; })) return false;
    std::lock_guard lk(st_->mu);
    return std::all_of(st_->codes.begin(), st_->codes.end(),
                       [&](auto c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); });
  }

 private:
  struct State {
    std::atomic<std::size_t> dialled{0}, refused{0}, closed{0}, ended{0};
    std::mutex mu;
    std::vector<std::uint64_t> codes;  // guarded by mu
  };

  static platform::Task<void> trickle_probe(platform::quic::Connection c) {
    auto s = co_await c.open_bi();
    if (!s) co_return;
    const std::uint8_t byte[1] = {1};
    for (;;) {
      auto w = co_await s->first.write_all(std::span<const std::uint8_t>(byte));
      if (!w) co_return;
      co_await platform::sleep_for(500ms);
    }
  }

  static platform::Task<void> hold(platform::quic::Endpoint e, ep::EndpointAddr to, bool trickle,
                                   std::shared_ptr<State> st) {
    auto c = co_await e.connect(to, net::pairing::meet::kMeetAlpn);
    if (!c) ++st->refused;
    ++st->dialled;
    if (c) {
      if (trickle) {
        auto t = trickle_probe(*c);
        co_await std::move(t);
      }
      auto why = co_await c->closed();
      if (why.kind == platform::quic::CloseReason::Kind::ApplicationClosed) {
        std::lock_guard lk(st->mu);
        st->codes.push_back(why.code);
        ++st->closed;
      }
    }
    ++st->ended;
  }

  const std::size_t total_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::vector<platform::quic::Endpoint> eps_;
};

// Once a meet answered one probe at a time and waited on each for as long
// as it liked: one stranger that dialled and said nothing kept every
// joiner from finding the node.
TEST_F(MeetSupervisorHome, a_joiner_is_answered_beside_strangers_that_hold_the_meet) {
  struct Case {
    const char* what;
    std::uint8_t addresses;
    std::size_t per_address;
    bool trickle;
    // How the meet ends the strangers' connections, and how many it ends.
    std::vector<std::uint64_t> closed_with;
    std::size_t kept;
  };
  const std::uint64_t silent = net::pairing::meet::kSilentCode;
  const std::uint64_t shed = nethost::kFullCode;
  const Case cases[] = {
      {"one stranger says nothing", 1, 1, false, {silent}, 0},
      {"8 x 8 strangers say nothing", 8, 8, false, {silent, shed}, 0},
      // Never silent: only giving way makes room, and the joiner took one.
      {"8 x 8 strangers trickle a probe", 8, 8, true, {shed}, kMaxProbesServed - 1},
  };
  auto rt = platform::Runtime::start().value();
  auto holder = platform::block_on(*rt, ep::bind(proto::identity::generate_key(), ep::RelayChoice::disabled(), true,
                                                 {std::string(ep::kPairAlpn)}, ep::BindMode::loopback()));
  ASSERT_TRUE(holder);
  platform::quic::EndpointOptions jo;
  jo.secret_key = platform::quic::SecretKey::generate();
  jo.alpns = {std::string(net::pairing::meet::kMeetAlpn)};
  jo.bind = platform::quic::BindMode::at(platform::quic::SocketAddress::v4_addr({127, 0, 0, 9}, 0));
  auto joiner = platform::quic::Endpoint::bind(rt->executor(), std::move(jo)).value();
  std::uint64_t step = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "lab-" + ep::endpoint_id_hex(*holder).substr(0, 16);
    auto meet_ep = platform::block_on(*rt, net::pairing::meet::bind_meet_endpoint(
                                               name, ++step, ep::RelayChoice::disabled(), true, ep::BindMode::loopback()));
    ASSERT_TRUE(meet_ep);
    auto to = ep::local_addr(*meet_ep);
    std::erase_if(to.direct, [](const auto& a) { return a.v6; });
    MeetSettings settings{ep::RelayChoice::disabled(), true, ep::BindMode::loopback()};
    platform::TaskSet<void> serving(rt->executor());
    serving.spawn(serve_probes(settings, *meet_ep, name, step, ep::local_addr(*holder)));
    {
      MeetStrangers strangers(*rt, to, c.addresses, c.per_address, c.trickle);
      ASSERT_TRUE(strangers.all_dialled());
      auto probe = [](platform::quic::Endpoint j, ep::EndpointAddr at) -> platform::Task<net::pairing::meet::MeetResult<ep::EndpointAddr>> {
        auto one = net::pairing::meet::meet(j, std::move(at));
        auto r = co_await platform::within(30s, std::move(one));
        if (!r) co_return std::unexpected(net::pairing::meet::MeetError::protocol("no answer within 30 s"));
        co_return std::move(*r);
      };
      auto got = platform::block_on(*rt, probe(joiner, to));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, ep::local_addr(*holder));
      EXPECT_TRUE(strangers.closed_with(std::size_t{c.addresses} * c.per_address - c.kept, c.closed_with));
    }
  }
}

TEST_F(MeetSupervisorHome, a_responder_whose_endpoint_cannot_be_bound_says_so_and_ends) {
  auto rt = platform::Runtime::start().value();
  auto relays = std::make_shared<ep::RelayMap>();
  relays->urls = {"https://relay.invalid"};
  platform::StderrCapture cap;
  platform::block_on(*rt, run_meet_responder(MeetSettings{ep::RelayChoice::custom(relays), true, ep::BindMode::loopback()},
                                             "lab", 1, ep::EndpointAddr{}));
  EXPECT_EQ(cap.text(), "PAIR_MEET_BIND_FAIL:lab: endpoint bind failed: relay servers are not supported by this endpoint\n");
}

}  // namespace
}  // namespace zyl::daemon::pairhost
