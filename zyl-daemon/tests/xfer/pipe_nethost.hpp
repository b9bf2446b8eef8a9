// The broker's in-memory host with a working loopback connection: a stream
// opened on it is a pair joined both ways, so that what one brain sends on
// its end arrives at the other end's subscriber as "net-stream-data" (cut
// into reads of at most read_size bytes, as a real stream cuts records) and
// a finish arrives as "net-stream-eof". The peer's end is listed once data
// or the end reached it. before_send, when set, sees every send first, on
// the sending brain's broker thread.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "../brain/fake_nethost.hpp"

namespace zyl::testsupport {

class PipeNetHost : public FakeNetHost {
 public:
  std::size_t read_size = 65536;

  IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) override {
    std::unique_lock lk(mu);
    if (loopback == 0 || conn_id != loopback) {
      lk.unlock();
      return FakeNetHost::open_stream(conn_id);
    }
    const std::uint64_t mine = next_stream++;
    const std::uint64_t theirs = next_stream++;
    streams[mine] = Stream{conn_id, kOwnId};
    streams[theirs] = Stream{conn_id, kOwnId};
    peer_of[mine] = theirs;
    peer_of[theirs] = mine;
    local.insert(mine);
    return mine;
  }

  std::function<void(std::uint64_t stream_id, std::span<const std::uint8_t> bytes)> before_send;

  IoStatus send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) override {
    if (before_send) before_send(stream_id, bytes);
    std::lock_guard lk(mu);
    ++sends;
    auto it = streams.find(stream_id);
    if (it == streams.end()) return io_error(ErrorKind::NotFound, fmt::format("no such stream {}", stream_id));
    if (it->second.send_finished)
      return io_error(ErrorKind::BrokenPipe, fmt::format("stream {} is finished for sending", stream_id));
    it->second.sent.append(bytes.begin(), bytes.end());
    it->second.send_finished = finish;
    auto p = peer_of.find(stream_id);
    if (p == peer_of.end()) return {};
    Stream& peer = streams[p->second];
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
      const auto piece = bytes.subspan(at, std::min(read_size, bytes.size() - at));
      const std::uint64_t seq = peer.backlog.size();
      peer.backlog.emplace_back(piece.begin(), piece.end());
      if (peer.subscriber)
        daemon::broker::send_to_client(peer.subscriber,
                                       daemon::msg::net_stream_data_envelope(p->second, seq, piece));
    }
    if (finish) {
      peer.finished = true;
      if (peer.subscriber)
        daemon::broker::send_to_client(peer.subscriber,
                                       daemon::msg::net_stream_eof_envelope(p->second, peer.backlog.size()));
    }
    return {};
  }

  std::vector<daemon::msg::NetStreamInfo> list_streams() override {
    std::lock_guard lk(mu);
    std::vector<daemon::msg::NetStreamInfo> out;
    for (const auto& [id, s] : streams) {
      const bool mine = local.count(id) != 0;
      if (!mine && s.backlog.empty() && !s.finished) continue;
      out.push_back({id, s.conn_id, s.remote, s.backlog.size(), s.finished, mine});
    }
    return out;
  }

  std::map<std::uint64_t, std::uint64_t> peer_of;
  std::set<std::uint64_t> local;
};

}  // namespace zyl::testsupport
