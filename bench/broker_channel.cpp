// Broker channel costs: frame encode+decode, a broker round trip against a
// raw local-socket ping-pong of the same sizes, and a journalled no-op
// effect against a raw write+fdatasync loop in the same folder.
//
// Every figure is the median of several batches; the two sides of each ratio
// run in alternating batches so that drift of the machine hits both alike.
// The round trips run on one fixed placement (paired.hpp) and print the pair
// whose ratio is the median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "paired.hpp"
#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/codec.hpp"
#include "zyl/daemon/effect.hpp"
#include "zyl/daemon/transport.hpp"
#include "zyl/platform/appendfile.hpp"
#include "zyl/platform/localsock.hpp"
#include "zyl/proto/base64.hpp"
#include "zyl/proto/fatal.hpp"

using namespace zyl;
using namespace zyl::daemon;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::exit(1);
}

// Nanoseconds per iteration of `body`, one batch.
double batch_ns(int iters, const std::function<void()>& body) {
  auto t0 = Clock::now();
  for (int i = 0; i < iters; ++i) body();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / iters;
}

fs::path private_dir(const char* prefix) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, ec);
      return p;
    }
  }
  die("no temporary folder");
}

void frame_codec() {
  std::vector<std::uint8_t> bytes(64 * 1024);
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  json::Value out = json::Value::object();
  json::push_member(out, "session_id", 1);
  json::push_member(out, "seq", 12345);
  json::push_member(out, "data_b64", base64::encode(bytes));
  const frame::Envelope output = frame::Envelope::make("output", out);

  json::Value small = json::Value::object();
  json::push_member(small, "session_id", 3);
  json::push_member(small, "data_b64", "bHMgLWxhCg==");
  json::push_member(small, "op_id", 77);
  json::push_member(small, "ack", true);
  const frame::Envelope input = frame::Envelope::make("input", small);

  struct Case {
    const char* name;
    const frame::Envelope* env;
    int iters;
  };
  for (const Case& c : {Case{"output_64k", &output, 200}, Case{"small_request", &input, 100000}}) {
    const std::size_t frame_bytes = codec::encode_frame(*c.env)->size();
    std::vector<double> enc, dec, both;
    std::string encoded = *codec::encode_frame(*c.env);
    for (int b = 0; b < 9; ++b) {
      enc.push_back(batch_ns(c.iters, [&] {
        auto f = codec::encode_frame(*c.env);
        if (!f) die("encode");
      }));
      dec.push_back(batch_ns(c.iters, [&] {
        auto e = codec::decode_body(std::string_view(encoded).substr(4));
        if (!e) die("decode");
      }));
      both.push_back(batch_ns(c.iters, [&] {
        auto f = codec::encode_frame(*c.env);
        auto e = codec::decode_body(std::string_view(*f).substr(4));
        if (!e) die("round trip");
      }));
    }
    const double mb = static_cast<double>(frame_bytes) / 1e6;
    std::printf(
        "frame %-14s %8zu bytes  encode %10.0f ns (%7.1f MB/s)  decode %10.0f ns (%7.1f MB/s)  "
        "encode+decode %10.0f ns (%7.1f MB/s)\n",
        c.name, frame_bytes, bench::median(enc), mb / (bench::median(enc) * 1e-9), bench::median(dec),
        mb / (bench::median(dec) * 1e-9), bench::median(both), mb / (bench::median(both) * 1e-9));
  }
}

void roundtrip(const fs::path& dir) {
  // Servers are started while this thread sits on the server CPU, so their
  // threads (and the broker's connection threads) inherit it.
  const bench::Placement at = bench::choose_placement();
  bench::pin_to(at.server);
  platform::localsock::set_runtime_dir(dir / "sock");
  auto broker = broker::bind_default("bench-broker", dir / "effects.log", nullptr);
  if (!broker) die(broker.error().message);
  spawn_detached([b = *broker] { (void)broker::serve(b); });

  const std::string request = *codec::encode_frame(frame::Envelope::make("sessions", nullptr));
  const std::string reply = *codec::encode_frame(
      frame::Envelope::make("sessions-reply", json::write_record(msg::SessionsReply{})));

  // The raw reference: like the broker, a thread per connection, answering a
  // request of the same size with a reply of the same size, without framing
  // or JSON.
  auto raw_listener = platform::localsock::Listener::bind("bench-raw");
  if (!raw_listener) die(raw_listener.error().message);
  spawn_detached([l = std::make_shared<platform::localsock::Listener>(std::move(*raw_listener)),
                  &request, &reply] {
    for (;;) {
      auto s = l->accept();
      if (!s) return;
      spawn_detached([s = std::make_shared<platform::localsock::Stream>(std::move(*s)), &request,
                      &reply] {
        std::string buf(request.size(), '\0');
        while (s->read_exact(buf.data(), buf.size()) && s->write_all(reply.data(), reply.size())) {
        }
      });
    }
  });

  bench::pin_to(at.client);

  // The same client work on both sides: write the request, read the prefix,
  // read the body.
  std::string in(1024, '\0');
  auto ping = [&](platform::localsock::Stream& s) {
    if (!s.write_all(request.data(), request.size())) die("write");
    unsigned char p[4];
    if (!s.read_exact(p, 4)) die("read");
    std::size_t n =
        std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    if (n > in.size() || !s.read_exact(in.data(), n)) die("read body");
  };
  // Each batch runs on fresh connections, so that one unlucky placement of
  // a serving thread does not decide the whole run.
  auto batch = [&](bool through_broker) {
    auto s = platform::localsock::connect(through_broker ? "bench-broker" : "bench-raw");
    if (!s) die(s.error().message);
    if (through_broker && !transport::send_hello(*s, frame::Role::Brain)) die("hello");
    for (int i = 0; i < 200; ++i) ping(*s);
    double ns = batch_ns(500, [&] { ping(*s); });
    if (through_broker && in.substr(0, reply.size() - 4) != reply.substr(4))
      die("unexpected broker reply");
    return ns;
  };

  std::vector<double> b_ns, r_ns;
  for (int b = 0; b < 31; ++b) {
    b_ns.push_back(batch(true));
    r_ns.push_back(batch(false));
  }
  const auto pair = bench::median_pair(b_ns, r_ns);
  std::printf(
      "roundtrip broker \"sessions\" %8.0f ns   raw unix ping-pong %8.0f ns   (median pair of %zu, client on cpu %d, "
      "servers on cpu %d; %zu + %zu bytes)\n",
      pair.ours, pair.reference, b_ns.size(), at.client, at.server, request.size(), reply.size());
  std::printf("RATIO broker_roundtrip_vs_raw_unix %.2f <=2.0\n", pair.ratio());
}

void journal(const fs::path& dir) {
  auto j = effect::EffectJournal::open(dir / "journal" / "effects.log");
  if (!j) die(j.error().message);
  auto raw = platform::AppendFile::open(dir / "journal" / "raw.log");
  if (!raw) die(raw.error().message);

  std::uint64_t op = 0, n = 0;
  auto apply = [&] {
    auto r = (*j)->apply(0, ++op, effect::EffectKind::NetDial, [] { return IoStatus{}; });
    if (!r || *r != effect::ApplyOutcome::AppliedNow) die("apply");
  };
  // One durable record per iteration: the least a journalled effect needs.
  auto raw_line = [&] {
    std::string line = "DONE 0 " + std::to_string(++n) + "\n";
    if (!raw->append(line) || !raw->sync_data()) die("raw write");
  };
  for (int i = 0; i < 20; ++i) apply(), raw_line();

  // An apply writes two durable records (PENDING, DONE); the raw loop one.
  std::vector<double> a_ns, r_ns;
  for (int b = 0; b < 21; ++b) {
    a_ns.push_back(batch_ns(25, apply));
    r_ns.push_back(batch_ns(25, raw_line));
  }
  const auto pair = bench::median_pair(a_ns, r_ns);
  std::printf("journal apply (no-op, durable) %10.0f ns   raw write+fdatasync %10.0f ns   (median pair of %zu)\n",
              pair.ours, pair.reference, a_ns.size());
  std::printf("RATIO journal_apply_vs_raw_fdatasync %.2f <=2.2\n", pair.ratio());
}

}  // namespace

int main() {
  const fs::path dir = private_dir("zyl-bench-broker");
  frame_codec();
  roundtrip(dir);
  journal(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  std::_Exit(0);  // the broker's threads are still serving
}
