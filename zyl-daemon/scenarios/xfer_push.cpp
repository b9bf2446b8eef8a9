// Push road with the receiving brain's death: A's first brain writes the
// first chunk into the part file by hand and dies; a second brain serves the
// same stream from sequence 0, and the file is committed exactly once.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "xfer.hpp"
#include "xfer_checks.hpp"
#include "zyl/daemon/xfer.hpp"
#include "zyl/net/ndjson.hpp"
#include "zyl/net/xfer.hpp"
#include "zyl/platform/datafile.hpp"
#include "zyl/platform/files.hpp"
#include "zyl/platform/tempdir.hpp"
#include "zyl/proto/base64.hpp"
#include "zyl/store/xfer.hpp"

namespace zyl::daemon::tests::xfer {

namespace dx = zyl::daemon::xfer;
namespace fs = std::filesystem;

void push_first_life(brain::BrainClient& brain_a, std::uint64_t stream, const fs::path& root,
                     const fs::path& part, std::string_view want_path, std::uint64_t want_total) {
  need(brain::net_stream_subscribe(brain_a, stream, 0), "life1 subscribe");
  auto decoder = net::ndjson::new_decoder();
  for (;;) {
    auto event = need(brain::next_event(brain_a), "life1 event");
    if (auto* err = std::get_if<msg::ErrorEvent>(&event)) {
      fatal(fmt::format("life1 broker error: {}", err->message));
    }
    auto* data = std::get_if<msg::StreamDataChunk>(&event);
    if (data == nullptr || data->stream_id != stream) continue;
    for (auto& record : net::ndjson::decode_lines<net::xfer::XferRecord>(decoder, as_text(data->data))) {
      if (auto* push = std::get_if<net::xfer::Push>(&record.body)) {
        check_eq("push record (path, total)",
                 std::make_tuple(std::string_view(push->path), push->total),
                 std::make_tuple(want_path, want_total));
        need(platform::files::create_folders((root / want_path).parent_path(), 0755), "dir");
      } else if (auto* chunk = std::get_if<net::xfer::Chunk>(&record.body)) {
        auto bytes = base64::decode(chunk->data_b64);
        if (!bytes) fatal("chunk b64");
        auto file = need(platform::PartFile::open(part), "temp");
        need(file.write_at(chunk->offset, *bytes), "write");
        file.close();
        step(fmt::format("life1 wrote {} bytes at {} and dies", bytes->size(), chunk->offset));
        return;  // the rest of this event and of the stream is left unread
      }
    }
  }
}

void push_survives_target_brain_restart_exactly_once() {
  // Setting up.
  auto nodes = start_two_nodes("zyl-scenario-push-");
  const fs::path t = nodes.dir.path();
  const std::string& name_a = nodes.name_a;
  const std::string& name_b = nodes.name_b;

  const fs::path root = t / "root";
  need(platform::files::create_folders(root, 0755), "root");
  const fs::path progress_a = t / "progress-a";
  const fs::path progress_b = t / "progress-b";
  const fs::path local = t / "local.bin";
  const auto payload = seed_bytes();
  need(platform::files::create_with(local, as_text(payload), {}), "src");
  const fs::path part = root / "in" / "drop.bin.xferR.part";
  const fs::path final_file = root / "in" / "drop.bin";

  std::optional<brain::BrainClient> brain_a(connect_brain(name_a));
  auto status_a = need(brain::net_status(*brain_a), "a status");
  auto brain_b = connect_brain(name_b);
  auto dialed = need(brain::net_dial(brain_b, status_a.addr, 1), "dial");
  step(fmt::format("B dialed A: conn {}", dialed.conn_id));

  Worker<std::uint64_t> pusher(
      [client = std::move(brain_b), local, progress_b, conn = dialed.conn_id]() mutable {
        auto b = std::move(client);  // dropped when the thread ends
        return need(dx::push(b, conn, "ling", local, "in/drop.bin", "xferR", 2, progress_b),
                    "push");
      });

  auto s = wait_for_stream(*brain_a);
  step(fmt::format("stream {} at A from {}", s.stream_id, s.remote_id_hex));

  // The first life.
  push_first_life(*brain_a, s.stream_id, root, part);
  if (!fs::exists(part)) fatal("the dead life left a partial temp on disk at the crash point");
  brain_a.reset();  // the connection just ends: no unsubscribe, nothing to B

  // The second life replays the stream from its first read.
  auto brain_a2 = connect_brain(name_a);
  auto outcome = need(
      dx::serve(brain_a2, s.stream_id, "ling", s.remote_id_hex, 0, root, progress_a), "re-serve");
  check_outcome("re-serve outcome", outcome, dx::XferOutcome::received(kPayloadSize));

  auto pushed = pusher.join("push thread");
  check_eq("push byte count", pushed, kPayloadSize);

  auto landed = need(platform::files::read_all(final_file), "final");
  check_bytes("file byte-identical across the restart", as_bytes(landed), payload);
  if (fs::exists(part)) fatal("the commit consumed the temp");

  auto recv_rec = store::xfer::read_progress(progress_a, "xferR", store::XferDirection::Recv);
  if (!recv_rec) fatal("recv progress");
  check_progress_done("recv progress of xferR", *recv_rec, kPayloadSize);
  step("pushed file committed once after the restart");
}

void push_test_entry() { push_survives_target_brain_restart_exactly_once(); }

}  // namespace zyl::daemon::tests::xfer
