// A dialer that never finishes a handshake: from a UDP socket of its own it
// sends a client's captured first flight, answers the acceptor's Retry as a
// client would (the same ClientHello, protected again for the new
// connection id, with the token), and reads nothing else. Each attempt
// costs it a few bytes, so one test can keep thousands going.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "fixture.hpp"

namespace zyl::platform::quic::testing {

// Genuine first flights, each for a connection id of its own: what a dial
// sends first, caught by a socket that never answers.
inline Task<std::vector<Bytes>> first_flights(Endpoint& client, const EndpointId& id, std::size_t n,
                                              const std::string& alpn) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    // A catcher of its own: the abandoned dial's close goes to the old one.
    Sink catcher(ex);
    EndpointAddr to{id, std::nullopt, {catcher.address()}};
    auto r = co_await (client.connect(to, alpn) || catcher.next());
    if (r.index() == 1) out.push_back(std::move(std::get<1>(r)));
  }
  co_return out;
}

// Initial packet protection of QUIC version 1, client side.
class InitialKeys {
 public:
  explicit InitialKeys(std::span<const std::uint8_t> dcid) {
    static constexpr std::uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    std::uint8_t initial[32], client[32];
    gnutls_datum_t ikm{const_cast<std::uint8_t*>(dcid.data()), static_cast<unsigned>(dcid.size())};
    gnutls_datum_t salt{const_cast<std::uint8_t*>(kSalt), sizeof kSalt};
    gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial);
    expand(initial, "client in", client, 32);
    expand(client, "quic key", key_.data(), 16);
    expand(client, "quic iv", iv_.data(), 12);
    expand(client, "quic hp", hp_.data(), 16);
  }

  // The mask for header protection from a 16-byte sample.
  std::array<std::uint8_t, 16> mask(const std::uint8_t* sample) const {
    std::array<std::uint8_t, 16> out{}, zero{};
    gnutls_cipher_hd_t h;
    gnutls_datum_t k{const_cast<std::uint8_t*>(hp_.data()), 16};
    gnutls_datum_t iv{zero.data(), 16};
    gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, &iv);  // one block: ECB
    gnutls_cipher_encrypt2(h, sample, 16, out.data(), 16);
    gnutls_cipher_deinit(h);
    return out;
  }

  // Seals (or opens) `in` as the payload of packet `pn` under `aad`.
  std::optional<Bytes> seal(bool open, std::uint64_t pn, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> in) const {
    std::array<std::uint8_t, 12> nonce = iv_;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
    gnutls_aead_cipher_hd_t h;
    gnutls_datum_t k{const_cast<std::uint8_t*>(key_.data()), 16};
    if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) return std::nullopt;
    Bytes out(in.size() + 16);
    std::size_t n = out.size();
    const int rv = open ? gnutls_aead_cipher_decrypt(h, nonce.data(), 12, aad.data(), aad.size(), 16, in.data(),
                                                     in.size(), out.data(), &n)
                        : gnutls_aead_cipher_encrypt(h, nonce.data(), 12, aad.data(), aad.size(), 16, in.data(),
                                                     in.size(), out.data(), &n);
    gnutls_aead_cipher_deinit(h);
    if (rv != 0) return std::nullopt;
    out.resize(n);
    return out;
  }

 private:
  static void expand(const std::uint8_t* secret, const std::string& label, std::uint8_t* out, std::size_t len) {
    const std::string full = "tls13 " + label;
    Bytes info{0, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);
    gnutls_datum_t prk{const_cast<std::uint8_t*>(secret), 32};
    gnutls_datum_t in{info.data(), static_cast<unsigned>(info.size())};
    gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk, &in, out, len);
  }

  std::array<std::uint8_t, 16> key_{}, hp_{};
  std::array<std::uint8_t, 12> iv_{};
};

// A client's first Initial, taken apart.
struct Flight {
  Bytes dcid, scid;
  std::uint64_t pn = 0;
  std::size_t pn_len = 1;
  Bytes payload;  // the frames, unprotected

  static std::optional<Flight> parse(const Bytes& d) {
    if (d.size() < 7 || (d[0] & 0xf0) != 0xc0) return std::nullopt;
    Flight f;
    std::size_t p = 5;
    auto take_cid = [&](Bytes& out) {
      const std::size_t n = d[p++];
      out.assign(d.begin() + p, d.begin() + p + n);
      p += n;
    };
    take_cid(f.dcid);
    take_cid(f.scid);
    if (d[p++] != 0) return std::nullopt;  // a token: not a first flight
    std::uint64_t len = 0;
    p = varint(d, p, len);
    const std::size_t pn_off = p;
    InitialKeys keys(f.dcid);
    Bytes hdr(d.begin(), d.begin() + pn_off + 4);
    const auto m = keys.mask(d.data() + pn_off + 4);
    hdr[0] ^= m[0] & 0x0f;
    f.pn_len = (hdr[0] & 0x03) + 1;
    hdr.resize(pn_off + f.pn_len);
    for (std::size_t i = 0; i < f.pn_len; ++i) {
      hdr[pn_off + i] ^= m[1 + i];
      f.pn = (f.pn << 8) | hdr[pn_off + i];
    }
    const std::size_t body = pn_off + f.pn_len;
    auto plain = keys.seal(true, f.pn, hdr, std::span(d).subspan(body, len - f.pn_len));
    if (!plain) return std::nullopt;
    // Its frames without the padding (a dialer on loopback pads to 64 KB):
    // the copies are padded to the 1,200 bytes a first flight needs.
    const Bytes& pl = *plain;
    std::size_t end = 0;
    for (std::size_t q = 0; q < pl.size();) {
      const std::uint8_t type = pl[q];
      if (type == 0x00) {
        ++q;
      } else if (type == 0x01) {
        end = ++q;
      } else if (type == 0x06) {
        std::uint64_t off = 0, n = 0;
        q = varint(pl, q + 1, off);
        q = varint(pl, q, n);
        end = q += n;
      } else {
        return std::nullopt;
      }
    }
    f.payload.assign(pl.begin(), pl.begin() + end);
    return f;
  }

  // The same packet for destination id `dcid`, carrying `token`.
  Bytes build(std::span<const std::uint8_t> new_dcid, std::span<const std::uint8_t> token) const {
    Bytes h{static_cast<std::uint8_t>(0xc0 | (pn_len - 1)), 0, 0, 0, 1};
    h.push_back(static_cast<std::uint8_t>(new_dcid.size()));
    h.insert(h.end(), new_dcid.begin(), new_dcid.end());
    h.push_back(static_cast<std::uint8_t>(scid.size()));
    h.insert(h.end(), scid.begin(), scid.end());
    put_varint(h, token.size());
    h.insert(h.end(), token.begin(), token.end());
    Bytes frames = payload;
    const std::size_t fixed = h.size() + 2 + pn_len + 16;
    if (fixed + frames.size() < 1200) frames.resize(1200 - fixed, 0);
    const std::size_t len = pn_len + frames.size() + 16;
    h.push_back(static_cast<std::uint8_t>(0x40 | (len >> 8)));
    h.push_back(static_cast<std::uint8_t>(len & 0xff));
    const std::size_t pn_off = h.size();
    for (std::size_t i = 0; i < pn_len; ++i) h.push_back(static_cast<std::uint8_t>(pn >> (8 * (pn_len - 1 - i))));
    InitialKeys keys(new_dcid);
    auto sealed = keys.seal(false, pn, h, frames);
    Bytes out = h;
    out.insert(out.end(), sealed->begin(), sealed->end());
    const auto m = keys.mask(out.data() + pn_off + 4);
    out[0] ^= m[0] & 0x0f;
    for (std::size_t i = 0; i < pn_len; ++i) out[pn_off + i] ^= m[1 + i];
    return out;
  }

  static std::size_t varint(const Bytes& d, std::size_t p, std::uint64_t& v) {
    const std::size_t n = std::size_t{1} << (d[p] >> 6);
    v = d[p] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | d[p + i];
    return p + n;
  }
  static void put_varint(Bytes& out, std::uint64_t v) {
    if (v < 64) {
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
      out.push_back(static_cast<std::uint8_t>(v & 0xff));
    }
  }
};

// Dials that stay half-open, from one loopback address. Everything runs on
// the executor given (a strand), and stops once stop() is called.
class Forger : public std::enable_shared_from_this<Forger> {
 public:
  Forger(Executor ex, std::array<std::uint8_t, 4> ip, SocketAddress to, std::vector<Flight> flights)
      : sock_(ex), keep_alive_(ex), flights_(std::move(flights)) {
    sock_.open(asio::ip::udp::v4());
    sock_.bind(asio::ip::udp::endpoint(asio::ip::address_v4(ip), 0));
    to_ = asio::ip::udp::endpoint(asio::ip::address_v4({to.ip[0], to.ip[1], to.ip[2], to.ip[3]}), to.port);
    for (std::size_t i = 0; i < flights_.size(); ++i) by_scid_[flights_[i].scid] = i;
  }

  // Answers Retries; with `every`, also sends each attempt's latest packet
  // again that often (the acceptor takes it as a repeated Initial).
  void start(std::optional<std::chrono::nanoseconds> every) {
    kept_alive_ = every.has_value();
    asio::co_spawn(sock_.get_executor(), read_loop(shared_from_this()), asio::detached);
    if (every) asio::co_spawn(sock_.get_executor(), replay_loop(shared_from_this(), *every), asio::detached);
  }

  // Starts one more attempt.
  void dial() {
    const Flight& f = flights_[next_++ % flights_.size()];
    Bytes pkt = f.build(f.dcid, {});
    send(pkt);
    if (kept_alive_) latest_[f.dcid] = std::move(pkt);
  }

  void stop() {
    stopped_ = true;
    keep_alive_.cancel();
    std::error_code ec;
    sock_.close(ec);
  }

  std::size_t retries_answered() const { return answered_; }

 private:
  static Task<void> read_loop(std::shared_ptr<Forger> self) {
    Bytes buf(2048);
    while (!self->stopped_) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await self->sock_.async_receive_from(asio::buffer(buf), from,
                                                              asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      self->on_packet(std::span(buf).first(n));
    }
  }

  static Task<void> replay_loop(std::shared_ptr<Forger> self, std::chrono::nanoseconds every) {
    while (!self->stopped_) {
      self->keep_alive_.expires_after(every);
      auto [ec] = co_await self->keep_alive_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec || self->stopped_) co_return;
      for (const auto& [id, pkt] : self->latest_) self->send(pkt);
    }
  }

  void on_packet(std::span<const std::uint8_t> d) {
    // Retry: long header of type 3, our id, a new id for the acceptor, the
    // token, and a 16-byte integrity tag.
    if (d.size() < 7 + 16 || (d[0] & 0xf0) != 0xf0) return;
    std::size_t p = 5;
    const std::size_t dl = d[p++];
    Bytes ours(d.begin() + p, d.begin() + p + dl);
    p += dl;
    const std::size_t sl = d[p++];
    Bytes theirs(d.begin() + p, d.begin() + p + sl);
    p += sl;
    if (p + 16 > d.size()) return;
    auto it = by_scid_.find(ours);
    if (it == by_scid_.end()) return;
    Bytes pkt = flights_[it->second].build(theirs, d.subspan(p, d.size() - 16 - p));
    send(pkt);
    ++answered_;
    if (kept_alive_) latest_[theirs] = std::move(pkt);
  }

  void send(std::span<const std::uint8_t> pkt) {
    std::error_code ec;
    sock_.send_to(asio::buffer(pkt.data(), pkt.size()), to_, 0, ec);
  }

  asio::ip::udp::socket sock_;
  asio::steady_timer keep_alive_;
  asio::ip::udp::endpoint to_;
  std::vector<Flight> flights_;
  std::map<Bytes, std::size_t> by_scid_;
  std::map<Bytes, Bytes> latest_;  // by the acceptor's id: the attempts kept alive
  std::size_t next_ = 0;
  std::size_t answered_ = 0;
  bool kept_alive_ = false;
  bool stopped_ = false;
};

}  // namespace zyl::platform::quic::testing
