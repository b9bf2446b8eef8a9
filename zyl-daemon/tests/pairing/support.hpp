// What the pairing host tests share: a home folder of their own, a ceremony
// clock they set, a subnet written into the home, and two bare pairing
// endpoints on one runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/sockdir.hpp"
#include "zyl/daemon/pairhost.hpp"
#include "zyl/net/endpoint.hpp"
#include "zyl/net/pairing/ntp.hpp"
#include "zyl/net/pairing/wire.hpp"
#include "zyl/platform/files.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/store/perch.hpp"
#include "zyl/store/subnet.hpp"

namespace zyl::testsupport {

namespace ntp = net::pairing::ntp;
namespace wire = net::pairing::wire;
namespace ep = net::endpoint;
namespace ph = daemon::pairhost;
using namespace std::chrono_literals;

inline const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f10111213";
// 5 s into its step: a test has 25 s before the code rotates.
inline constexpr std::uint64_t kClockStart = 1'700'000'015;

inline wire::Seed seed_of(const std::string& hex) {
  wire::Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return s;
}
inline std::string code_at(std::uint64_t step, const std::string& seed_hex = kSeedHex) {
  return wire::code_text(seed_of(seed_hex), step);
}
// A code that is none of the three around `step`.
inline std::string wrong_code(std::uint64_t step) {
  for (int c = 0;; ++c) {
    auto s = fmt::format("{:06}", c);
    if (s != code_at(step - 1) && s != code_at(step) && s != code_at(step + 1)) return s;
  }
}

// A ceremony clock standing at `secs` until the test moves it, with no SNTP.
struct TestClock {
  std::shared_ptr<std::atomic<std::uint64_t>> secs = std::make_shared<std::atomic<std::uint64_t>>(kClockStart);
  std::shared_ptr<ntp::CeremonyClock> clock;

  TestClock() {
    ntp::ClockHooks h;
    auto s = secs;
    h.system_clock = [s] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
    h.monotonic = [] { return std::chrono::steady_clock::now(); };
    h.server_setting = [] { return std::optional<std::string>("off"); };
    clock = std::make_shared<ntp::CeremonyClock>(std::move(h));
  }
  std::uint64_t step() const { return secs->load() / 30; }
};

// A home folder of the test's own; the store reads ZYL_HOME on every call.
class PairingHome : public ::testing::Test {
 protected:
  std::filesystem::path home = temp_dir("pairing-home");
  TestClock tclock;

  void SetUp() override {
    ::setenv("ZYL_HOME", home.c_str(), 1);
    ::setenv("COMPUTERNAME", "test-box", 1);
    ph::set_clock(tclock.clock);
  }
  void TearDown() override { ph::set_clock(nullptr); }

  static store::SubnetRecord record(std::string name, std::string seed_hex, std::uint64_t epoch) {
    store::SubnetRecord r;
    r.name = std::move(name);
    r.seed_hex = std::move(seed_hex);
    r.epoch = epoch;
    r.created = "1700000000";
    return r;
  }
  static void hold_subnet(const std::string& name, const std::string& seed_hex = kSeedHex, std::uint64_t epoch = 3) {
    auto s = store::subnet::load();
    s.subnets.push_back(record(name, seed_hex, epoch));
    ASSERT_TRUE(store::subnet::save(s).has_value());
  }
  // A document too large to be read whole: what it holds is unknown.
  static std::string write_unreadable(const std::filesystem::path& p) {
    const std::string text(platform::files::kMaxReadBytes + 1, ' ');
    write_file(p, text);
    return text;
  }
  static void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

// Two pairing endpoints on one runtime, kept until the process ends.
struct Endpoints {
  std::unique_ptr<platform::Runtime> rt = platform::Runtime::start().value();
  ep::QuicEndpoint joiner = bind();
  ep::QuicEndpoint responder = bind();

  ep::QuicEndpoint bind() {
    auto e = platform::block_on(*rt, ep::bind(proto::identity::generate_key(), ep::RelayChoice::disabled(), true,
                                              {"zyl-core/pair/0"}, ep::BindMode::loopback()));
    if (!e) throw std::runtime_error(e.error().fmt());
    return *e;
  }

  // The next connection the responder's endpoint takes.
  platform::Task<std::optional<ep::Connection>> accept_one() {
    auto inc = co_await ep::accept_next(responder);
    if (!inc) co_return std::nullopt;
    auto connecting = inc->accept();
    if (!connecting) co_return std::nullopt;
    auto conn = co_await connecting->established();
    if (!conn) co_return std::nullopt;
    co_return *conn;
  }
  platform::Task<std::optional<ep::Connection>> dial() {
    auto addr = ep::local_addr(responder);
    auto c = co_await ep::connect(joiner, addr, "zyl-core/pair/0");
    if (!c) co_return std::nullopt;
    co_return *c;
  }
};

// Waits (polling a captured standard error) until `text` appears.
template <class Capture>
bool wait_for_text(const Capture& cap, const std::string& text, std::chrono::seconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cap.text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits (polling) until `pred` holds.
template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace zyl::testsupport
