// Nodes for network host tests: a broker bound with a real network host on
// loopback, brains talking to it over its local socket, and a bare QUIC
// endpoint for playing a peer that misbehaves.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/sockdir.hpp"
#include "zyl/daemon/brain.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/nethost_host.hpp"
#include "zyl/platform/runtime.hpp"
#include "zyl/proto/fatal.hpp"

namespace zyl::testsupport {

using namespace std::chrono_literals;
namespace nh = daemon::nethost;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline nh::NetHostOptions loopback_options() {
  nh::NetHostOptions o;
  o.relay = nh::RelayChoice::disabled();
  o.bind = nh::BindMode::loopback();
  o.no_address_lookup = true;
  return o;
}

// Keeps a host until the process ends, as the daemon does: the teardown of
// one with hundreds of streams can leave the heap corrupt for the next case
// run in the same process.
inline std::shared_ptr<nh::Host> keep_until_exit(std::shared_ptr<nh::Host> h) {
  new std::shared_ptr<nh::Host>(h);
  return h;
}

// A broker with a network host. Brokers and hosts are never stopped, as in
// the daemon: they live until the test process ends.
struct Node {
  std::shared_ptr<nh::Host> host;
  daemon::broker::SharedBroker broker;
  std::string name;

  static Node start(std::optional<std::filesystem::path> journal = std::nullopt,
                    nh::NetHostOptions options = loopback_options()) {
    auto h = nh::start(std::move(options));
    if (!h) fatal("host start: " + h.error().message);
    return on(*h, std::move(journal));
  }

  // A broker with its brains' socket in front of a host already started.
  static Node on(std::shared_ptr<nh::Host> host, std::optional<std::filesystem::path> journal = std::nullopt) {
    Node n;
    n.host = std::move(host);
    n.name = socket_name("nh");
    auto path = journal ? *journal : temp_dir("nh") / "effects.log";
    auto b = daemon::broker::bind_default(n.name, path, n.host);
    if (!b) fatal("broker bind: " + b.error().message);
    n.broker = *b;
    spawn_detached([b = n.broker] { (void)daemon::broker::serve(b); });
    return n;
  }

  // A brain whose reads give up after `timeout` instead of hanging the test;
  // one that reads `read_ahead` bytes ahead of its caller at most (one frame
  // always) stalls its node as soon as its caller does.
  daemon::brain::BrainClient brain(std::chrono::seconds timeout = 30s,
                                   std::size_t read_ahead = daemon::brain::kReadAheadBytes) const {
    auto s = daemon::transport::connect(name);
    if (!s) fatal("connect: " + s.error().message);
    auto c = daemon::brain::connect_threaded(std::move(*s), 1, read_ahead);
    if (!c) fatal("hello: " + c.error().message);
    c->request_timeout = timeout;
    return std::move(*c);
  }
};

// Reads until an event of type T arrives (other events are dropped).
template <class T>
T next_of(daemon::brain::BrainClient& c) {
  for (;;) {
    auto e = daemon::brain::next_event_until(c, daemon::brain::request_deadline(c));
    if (!e) fatal("next event: " + e.error().message);
    if (auto* v = std::get_if<T>(&*e)) return std::move(*v);
    if (auto* err = std::get_if<daemon::msg::ErrorEvent>(&*e)) fatal("error event: " + err->message);
  }
}

// The next frame, whatever it is, as "kind payload"; hot events rebuilt.
inline daemon::frame::Envelope next_frame(daemon::brain::BrainClient& c) {
  auto f = daemon::brain::recv_frame(c, daemon::brain::request_deadline(c));
  if (!f) fatal("next frame: " + f.error().message);
  return std::move(*f);
}

// A bare QUIC endpoint on its own runtime; kept until the process ends like
// the hosts it talks to.
struct RawPeer {
  std::unique_ptr<platform::Runtime> rt;
  platform::quic::Endpoint ep;

  static RawPeer& bind(std::vector<std::string> alpns = {"zyl-core/net/0"},
                       std::shared_ptr<const platform::quic::TransportConfig> transport = nullptr) {
    auto& p = *new RawPeer;
    p.rt = platform::Runtime::start().value();
    platform::quic::EndpointOptions o;
    o.secret_key = platform::quic::SecretKey::generate();
    o.alpns = std::move(alpns);
    o.bind = platform::quic::BindMode::loopback();
    o.transport = std::move(transport);
    p.ep = platform::quic::Endpoint::bind(p.rt->executor(), std::move(o)).value();
    return p;
  }
  platform::quic::Connection connect(const nh::Host& to, std::string alpn = "zyl-core/net/0") {
    auto addr = to.local_addr();
    auto task = ep.connect(std::move(addr), alpn);
    return platform::block_on(*rt, std::move(task)).value();
  }
  template <class T>
  T run(platform::Task<T> t) {
    return platform::block_on(*rt, std::move(t));
  }
};

}  // namespace zyl::testsupport
