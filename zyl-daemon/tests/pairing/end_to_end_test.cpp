// Two complete nodes pair over loopback QUIC: the seed holder runs as a child
// process with a home folder of its own, the joining node (a broker with a
// network host) in this one, and a brain of the joining node asks for the
// join. Both pairing clocks read the same time, 5 s into a step.
#include <gtest/gtest.h>

#include "nethost/fixture.hpp"
#include "pairing/support.hpp"
#include "zyl/platform/child.hpp"
#include "zyl/platform/process.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/store/peeraddrs.hpp"
#include "zyl/store/roster.hpp"

namespace zyl::testsupport {
namespace {

std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The clock of both processes: kClockStart at `ref_ms`, then the system's pace.
std::shared_ptr<ntp::CeremonyClock> shifted_clock(std::uint64_t ref_ms) {
  ntp::ClockHooks h;
  h.system_clock = [ref_ms] {
    auto since = std::chrono::system_clock::now() -
                 std::chrono::system_clock::time_point(std::chrono::milliseconds(ref_ms));
    return std::chrono::system_clock::time_point(std::chrono::seconds(kClockStart)) + since;
  };
  h.monotonic = [] { return std::chrono::steady_clock::now(); };
  h.server_setting = [] { return std::optional<std::string>("off"); };
  return std::make_shared<ntp::CeremonyClock>(std::move(h));
}

// The marker lines of the pairing ceremony and join, in order; the meet's own
// lines are left out (they come once per step).
std::vector<std::string> pairing_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    auto line = text.substr(at, nl - at);
    if (!line.starts_with("PAIR_MEET_")) out.push_back(std::move(line));
    at = nl + 1;
  }
  return out;
}

// Waits until the marker lines hold `line` at least `n` times.
bool wait_for_lines(const platform::StderrCapture& cap, const std::string& line, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (static_cast<std::size_t>(std::ranges::count(pairing_lines(cap.text()), line)) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class EndToEnd : public PairingHome {
 protected:
  std::filesystem::path holder_home = temp_dir("pairing-holder");
  std::optional<platform::StderrCapture> cap;
  std::optional<platform::PipedChild> holder;
  json::Value holder_addr;
  std::string holder_hex;
  // Its meet identity follows from the name and the step alone: a name of
  // this process's own keeps tests running side by side apart.
  std::string subnet = fmt::format("lab-{}", platform::current_process_id());

  void SetUp() override {
    PairingHome::SetUp();
    const std::uint64_t ref = unix_ms();
    ph::set_clock(shifted_clock(ref));

    store::SubnetStore held;
    held.subnets.push_back(record(subnet, kSeedHex, 3));
    ASSERT_TRUE(store::subnet::save_to(holder_home / "identity" / "subnet.json", held).has_value());

    // Both processes' standard error goes into the capture.
    cap.emplace();
    ::setenv("ZYL_HOME", holder_home.c_str(), 1);
    ::setenv("ZYL_TEST_CLOCK_BASE", std::to_string(kClockStart).c_str(), 1);
    ::setenv("ZYL_TEST_CLOCK_REF_MS", std::to_string(ref).c_str(), 1);
    auto child = platform::spawn_piped(ZYL_PAIRING_HOLDER);
    ::setenv("ZYL_HOME", home.c_str(), 1);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    holder.emplace(std::move(*child));
    auto line = holder->output.read_line();
    ASSERT_TRUE(line && *line) << "the seed holder printed no address";
    auto v = json::parse(**line);
    ASSERT_TRUE(v.has_value()) << **line;
    holder_addr = *v;
    holder_hex = holder_addr["node_id"].get<std::string>();
  }
  void TearDown() override {
    if (holder) {
      holder->input.close();
      (void)holder->child.wait();
    }
    PairingHome::TearDown();
  }

  daemon::msg::PairJoinReply pair_join(daemon::brain::BrainClient& brain, const std::string& code,
                                       std::optional<json::Value> addr) {
    auto req = daemon::msg::PairJoinReq{subnet, code, std::move(addr)};
    auto sent = daemon::brain::send_op(brain, "pair-join", daemon::msg::to_payload(req));
    if (!sent) fatal("pair-join: " + sent.error().message);
    return next_of<daemon::msg::PairJoinReply>(brain);
  }
};

TEST_F(EndToEnd, a_brain_joins_its_node_to_the_seed_holders_subnet_and_a_wrong_code_is_then_backed_off) {
  auto node = Node::start();
  auto brain = node.brain(120s);
  const std::string joiner_hex = node.host->node_id_hex();
  const std::string paired = fmt::format("PAIRED: joiner {} recorded in subnet '{}'", joiner_hex, subnet);

  auto reply = pair_join(brain, code_at(kClockStart / 30), holder_addr);
  ASSERT_TRUE(reply.ok) << reply.detail;
  EXPECT_EQ(reply.detail, fmt::format("joined subnet '{}'", subnet));
  EXPECT_EQ(reply.class_, std::nullopt);
  ASSERT_TRUE(wait_for_text(*cap, paired + "\n"));

  // The joining node's stores.
  auto subnets = store::subnet::load();
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].name, subnet);
  EXPECT_EQ(subnets.subnets[0].seed_hex, kSeedHex);
  EXPECT_EQ(subnets.subnets[0].epoch, 3u);
  auto roster = store::roster::load();
  ASSERT_EQ(roster.members.size(), 2u);
  // The seed holder's own entry came with the seed, then got the address.
  EXPECT_EQ(roster.members[0].pubkey_hex, holder_hex);
  EXPECT_EQ(roster.members[0].label, "test-box");
  ASSERT_TRUE(roster.members[0].address.has_value());
  EXPECT_EQ((*roster.members[0].address)["node_id"], holder_hex);
  EXPECT_EQ(roster.members[1].pubkey_hex, joiner_hex);
  EXPECT_EQ(roster.members[1].address, std::nullopt);
  auto addrs = store::peeraddrs::load(store::peeraddrs::path());
  ASSERT_EQ(addrs.addrs.count(holder_hex), 1u);
  EXPECT_EQ(addrs.addrs[holder_hex], *roster.members[0].address);

  // The seed holder's roster holds the joiner.
  auto held = store::roster::load_from(holder_home / "identity" / "roster.json");
  ASSERT_EQ(held.members.size(), 2u);
  EXPECT_EQ(held.members[0].pubkey_hex, holder_hex);
  EXPECT_EQ(held.members[1].pubkey_hex, joiner_hex);
  EXPECT_EQ(held.members[1].subnet, subnet);
  EXPECT_EQ(held.members[1].label, "test-box");
  ASSERT_TRUE(held.members[1].address.has_value());
  EXPECT_EQ((*held.members[1].address)["node_id"], joiner_hex);

  // A wrong code: both attempts fail, and the responder counts both.
  reply = pair_join(brain, wrong_code(kClockStart / 30), holder_addr);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.class_, std::optional<std::string>("wrong-code"));
  EXPECT_EQ(reply.detail, "pairing confirmation failed (wrong code?)");
  // The next attempt meets the back-off, on its first try or on its retry,
  // once the responder is free again: it says so with its second failure.
  const std::string kc = "PAIRING_ATTEMPT_FAIL: key confirmation failed \u2014 pairing aborted";
  ASSERT_TRUE(wait_for_lines(*cap, kc, 2));
  reply = pair_join(brain, wrong_code(kClockStart / 30), holder_addr);
  EXPECT_FALSE(reply.ok);
  ASSERT_TRUE(reply.retry_after_secs.has_value()) << reply.detail;

  const std::string refused = "PAIRING_ATTEMPT_FAIL: pairing refused: pairing rate-limited \u2014 retry in ";
  ASSERT_TRUE(wait_for_text(*cap, refused));
  auto lines = pairing_lines(cap->text());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), (std::vector<std::string>{paired, kc, kc}));
  EXPECT_TRUE(lines.back().starts_with(refused)) << lines.back();
  // At most one more failed ceremony before the refusal.
  EXPECT_LE(lines.size(), 5u);
  if (lines.size() == 5) {
    // The first try did test the code: still a wrong code, with the wait.
    EXPECT_EQ(lines[3], kc);
    EXPECT_EQ(reply.class_, std::optional<std::string>("wrong-code"));
    EXPECT_EQ(reply.detail,
              fmt::format("pairing confirmation failed (wrong code?) \u2014 retry in {}s", *reply.retry_after_secs));
  } else {
    EXPECT_EQ(reply.class_, std::optional<std::string>("rate-limited"));
    EXPECT_EQ(reply.detail, fmt::format("rate-limited \u2014 retry in {}s", *reply.retry_after_secs));
  }
}

TEST_F(EndToEnd, without_an_address_the_joiner_finds_the_seed_holder_through_the_meet) {
  // Local lookup on: the meet endpoint is dialled by its id alone.
  auto options = loopback_options();
  options.no_address_lookup = false;
  auto node = Node::start(std::nullopt, std::move(options));
  auto brain = node.brain(200s);
  const std::string joiner_hex = node.host->node_id_hex();
  const std::uint64_t step = kClockStart / 30;

  auto reply = pair_join(brain, code_at(step), std::nullopt);
  ASSERT_TRUE(reply.ok) << reply.detail;
  EXPECT_EQ(reply.detail, fmt::format("joined subnet '{}'", subnet));
  const std::string paired = fmt::format("PAIRED: joiner {} recorded in subnet '{}'", joiner_hex, subnet);
  ASSERT_TRUE(wait_for_text(*cap, paired + "\n"));
  // The seed holder's meet responder of this step answered the probe.
  EXPECT_NE(cap->text().find(fmt::format("PAIR_MEET_ANSWERED:{} step={}\n", subnet, step)), std::string::npos)
      << cap->text();
  EXPECT_EQ(pairing_lines(cap->text()), std::vector<std::string>{paired});

  auto roster = store::roster::load();
  ASSERT_EQ(roster.members.size(), 2u);
  EXPECT_EQ(roster.members[0].pubkey_hex, holder_hex);
  ASSERT_TRUE(roster.members[0].address.has_value());
  // The address the meet gave is the seed holder's main endpoint.
  EXPECT_EQ((*roster.members[0].address)["node_id"], holder_hex);
  auto held = store::roster::load_from(holder_home / "identity" / "roster.json");
  ASSERT_EQ(held.members.size(), 2u);
  EXPECT_EQ(held.members[1].pubkey_hex, joiner_hex);
}

}  // namespace
}  // namespace zyl::testsupport
