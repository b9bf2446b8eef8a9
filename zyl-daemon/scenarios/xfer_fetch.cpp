// Fetch road end to end: B fetches a file that A serves, then a fetch of a
// path climbing out of A's root is refused on both sides.
#include <tuple>
#include <utility>

#include <fmt/ranges.h>

#include "xfer.hpp"
#include "xfer_checks.hpp"
#include "zyl/daemon/xfer.hpp"
#include "zyl/platform/files.hpp"
#include "zyl/platform/tempdir.hpp"
#include "zyl/store/xfer.hpp"

namespace zyl::daemon::tests::xfer {

namespace dx = zyl::daemon::xfer;
namespace fs = std::filesystem;

void fetch_lands_byte_identical_with_progress_both_ends() {
  // Setting up.
  auto nodes = start_two_nodes("zyl-scenario-fetch-");
  const fs::path t = nodes.dir.path();
  const std::string& name_a = nodes.name_a;
  const std::string& name_b = nodes.name_b;

  const fs::path root = t / "root";
  need(platform::files::create_folders(root / "notes", 0755), "root");
  const auto payload = seed_bytes();
  need(platform::files::create_with(root / "notes" / "plan.md", as_text(payload), {}),
       "seed file");
  const fs::path progress_a = t / "progress-a";
  const fs::path progress_b = t / "progress-b";
  const fs::path dest = t / "fetched" / "plan.md";

  auto brain_a = connect_brain(name_a);
  auto status_a = need(brain::net_status(brain_a), "a status");
  auto brain_b = connect_brain(name_b);
  auto status_b = need(brain::net_status(brain_b), "b status");
  if (!status_b.node_id_hex) fatal("node id");
  const std::string id_b = *status_b.node_id_hex;

  auto dialed = need(brain::net_dial(brain_b, status_a.addr, 1), "dial");
  step(fmt::format("B dialed A: conn {}", dialed.conn_id));

  // The fetch: B on a worker, A's brain here.
  using FetchDone = std::pair<std::uint64_t, brain::BrainClient>;
  Worker<FetchDone> fetcher(
      [client = std::move(brain_b), dest, progress_b, conn = dialed.conn_id]() mutable {
        auto n = need(dx::fetch(client, conn, "ling", "notes/plan.md", dest, "xfer1", 2, progress_b),
                      "fetch");
        return FetchDone(n, std::move(client));
      });

  auto s1 = wait_for_stream(brain_a);
  step(fmt::format("stream {} at A from {}", s1.stream_id, s1.remote_id_hex));
  check_eq("serve gate subject IS the QUIC handshake identity", s1.remote_id_hex, id_b);

  auto served =
      need(dx::serve(brain_a, s1.stream_id, "ling", s1.remote_id_hex, 0, root, progress_a), "serve");
  check_outcome("serve outcome", served, dx::XferOutcome::sent(kPayloadSize));

  auto [fetched, returned_b] = fetcher.join("fetch thread");
  check_eq("fetch byte count", fetched, kPayloadSize);

  auto landed = need(platform::files::read_all(dest), "dest");
  check_bytes("byte-identical across the wire", as_bytes(landed), payload);

  auto sent_rec = store::xfer::read_progress(progress_a, "xfer1", store::XferDirection::Send);
  if (!sent_rec) fatal("send progress");
  auto recv_rec = store::xfer::read_progress(progress_b, "xfer1", store::XferDirection::Recv);
  if (!recv_rec) fatal("recv progress");
  check_progress_done("send progress of xfer1", *sent_rec, kPayloadSize);
  check_progress_done("recv progress of xfer1", *recv_rec, kPayloadSize);
  step("fetch landed; progress done at both ends");

  // The refused fetch, on a second connection.
  auto status_a2 = need(brain::net_status(brain_a), "a");
  auto dialed2 = need(brain::net_dial(returned_b, status_a2.addr, 3), "dial2");
  step(fmt::format("B dialed A again: conn {}", dialed2.conn_id));

  Worker<std::string> thief([client = std::move(returned_b), stolen = t / "stolen.txt", progress_b,
                             conn = dialed2.conn_id]() mutable -> std::string {
    auto b = std::move(client);  // dropped when the thread ends
    auto r = dx::fetch(b, conn, "ling", "../effects.log", stolen, "xfer2", 4, progress_b);
    if (r) fatal("traversal must be refused");
    return r.error().message;
  });

  const std::uint64_t seen[] = {s1.stream_id};
  auto s2 = wait_for_stream_excluding(brain_a, seen);
  step(fmt::format("stream {} at A for the refused fetch", s2.stream_id));
  auto refused =
      need(dx::serve(brain_a, s2.stream_id, "ling", s2.remote_id_hex, 0, root, progress_a),
           "serve2");
  if (refused.kind != dx::XferOutcome::Kind::Failed) {
    fatal(fmt::format("refused, not served: {}", refused.debug()));
  }
  auto text = thief.join("fetch2 thread");
  if (text.find("refused") == std::string::npos) {
    fatal(fmt::format("operator sees the refusal: {}", text));
  }
  step(fmt::format("refused on both sides: {}", text));
}

void fetch_test_entry() { fetch_lands_byte_identical_with_progress_both_ends(); }

}  // namespace zyl::daemon::tests::xfer
