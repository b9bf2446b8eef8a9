// The seed-proof exchange on a new connection: shared subnets agreed, each seed proven both ways.
#include "zyl/daemon/seedproofx.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "zyl/platform/random.hpp"
#include "zyl/proto/identity.hpp"
#include "zyl/store/text.hpp"

namespace zyl::daemon::seedproofx {
namespace {

namespace sp = net::mesh::seedproof;
using Bytes = std::vector<std::uint8_t>;

// Most significant byte first: 258 goes out as 00 00 01 02. ByteReader::read_be and the length
// prefix in read_msg rely on this order.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// The 32-bit length goes ahead of the bytes so that read_bytes knows where the field ends; b must
// therefore be shorter than 2^32 bytes. An empty b still writes four zero bytes.
void put_bytes(Bytes& out, std::span<const std::uint8_t> b) {
  put_u32(out, static_cast<std::uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
void put_text(Bytes& out, std::string_view s) {
  put_bytes(out, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Cursor over a received body; a failed read leaves the position alone and
// fails the whole decode.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    // Compares with what is left instead of adding n to pos_: pos_ never passes the end, so the
    // subtraction cannot wrap, while a sum with a huge n could.
    if (n > data_.size() - pos_) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<std::uint32_t> read_u32() { return read_be<std::uint32_t>(); }
  std::optional<std::uint64_t> read_u64() { return read_be<std::uint64_t>(); }
  std::optional<std::span<const std::uint8_t>> read_bytes() {
    std::size_t start = pos_;
    auto n = read_u32();
    if (!n) return std::nullopt;
    auto b = take(*n);
    // The length was already consumed by read_u32, so a body shorter than its length has to put
    // the cursor back in front of the prefix.
    if (!b) pos_ = start;
    return b;
  }
  std::optional<std::string> read_string() {
    auto b = read_bytes();
    if (!b) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(b->data()), b->size());
    // One text that is not UTF-8 refuses the whole body, since both decoders give up on the first
    // field that fails.
    if (!store::text::is_utf8(text)) return std::nullopt;
    return std::string(text);
  }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  template <class T>
  std::optional<T> read_be() {
    auto b = take(sizeof(T));
    if (!b) return std::nullopt;
    T v = 0;
    // Shifts the earlier bytes up by eight and adds the next one: 00 00 01 02 gives 1, then 256 +
    // 2 = 258.
    for (auto c : *b) v = static_cast<T>((v << 8) | c);
    return v;
  }

  // A view, not a copy: the body must outlive the reader and the spans that take and read_bytes
  // return. The decoders copy what they keep into strings and vectors.
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// A read that fails once the peer has been silent past the half's bound.
Task<std::optional<std::size_t>> read_some_within(RecvHalf& recv, std::span<std::uint8_t> buf) {
  // A bound of zero or less means no silence limit here; such a read can still be ended by the
  // overall bound in within_bound.
  const auto bound = recv.silence();
  if (bound <= std::chrono::nanoseconds::zero()) co_return co_await recv.read_some(buf);
  auto reading = recv.read_some(buf);
  // The bound covers a single read and starts afresh with the next one, so it measures silence and
  // not the time a whole frame takes.
  auto r = co_await platform::within(bound, std::move(reading));
  if (!r) {
    // Noted on the half because the caller sees only a failed read; exchange_on_connection asks
    // for it later to tell silence from other failures and close the connection.
    recv.mark_silent();
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

Task<bool> read_exact(RecvHalf& recv, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await read_some_within(recv, buf);
    // A read may bring fewer bytes than asked for, hence the loop; zero bytes means the stream has
    // ended, and a buffer only partly filled counts as failure.
    if (!n || *n == 0) co_return false;
    buf = buf.subspan(*n);
  }
  co_return true;
}

Task<bool> send_message(SendHalf& send, const sp::SeedProofMessage& msg) {
  auto body = sp::encode_msg(msg);
  // Awaited here rather than handed on as a task: write_msg gets only a view of body, which has to
  // stay alive in this frame until the write is done.
  co_return co_await write_msg(send, body);
}

Task<std::optional<sp::SeedProofMessage>> read_message(RecvHalf& recv) {
  auto body = co_await read_msg(recv, kMaxFrame);
  if (!body) co_return std::nullopt;
  co_return sp::decode_msg(*body);
}

template <class T>
Task<std::optional<T>> read_message_of(RecvHalf& recv) {
  auto msg = co_await read_message(recv);
  if (!msg) co_return std::nullopt;
  // A message of another kind is a failure and is not put back or skipped, so both sides must send
  // their messages in exactly the order the other reads them.
  auto* m = std::get_if<T>(&*msg);
  if (!m) co_return std::nullopt;
  co_return std::move(*m);
}

// One SubnetProofs per agreed subnet, in order.
Task<bool> send_proofs(SendHalf& send, const std::vector<AgreedSubnet>& subnets, SeedProofRole own_role) {
  for (const auto& s : subnets) {
    sp::SubnetProofs mine{build_proofs(s, own_role)};
    if (!co_await send_message(send, mine)) co_return false;
  }
  co_return true;
}

// The n-th list read belongs to the n-th agreed subnet.
Task<std::optional<std::vector<ProofList>>> read_proofs(RecvHalf& recv, std::size_t count) {
  std::vector<ProofList> lists;
  lists.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // One missing or unreadable list drops them all, because the lists carry no subnet name here
    // and are matched by position alone.
    auto p = co_await read_message_of<sp::SubnetProofs>(recv);
    if (!p) co_return std::nullopt;
    lists.push_back(std::move(p->proofs));
  }
  co_return lists;
}

// True for a subnet the peer proved with either seed. Member rows are taken from both groups,
// whereas seeds are taken only for the accepted one.
bool in_exchange(const ExchangeVerdicts& v, const std::string& subnet) {
  return v.accepted.contains(subnet) ||
         std::find(v.previous_only.begin(), v.previous_only.end(), subnet) != v.previous_only.end();
}

// Drops rows for subnets the peer did not prove before the hook sees them, so a peer cannot slip
// in members of a subnet it merely names. The hook is called even when nothing is left.
void import_kept(const SeedProofHooks& hooks, const ExchangeVerdicts& verdicts, MemberLists lists) {
  std::vector<store::RosterEntry> entries;
  std::vector<store::Tombstone> tombstones;
  for (auto& e : lists.entries)
    if (in_exchange(verdicts, e.subnet)) entries.push_back(std::move(e));
  for (auto& t : lists.tombstones)
    if (in_exchange(verdicts, t.subnet)) tombstones.push_back(std::move(t));
  if (hooks.import_members) hooks.import_members(std::move(entries), std::move(tombstones));
}

// A seed is taken only from a peer that proved our current one. If we hold epoch 4 and the peer
// holds 5 with 4 as previous, its second proof matches our 4, so the subnet is accepted here and
// its seed for 5 is adopted. A peer that proved just our previous seed is behind us, and its
// updates are passed over.
void adopt_accepted(const SeedProofHooks& hooks, const ExchangeVerdicts& verdicts,
                    const std::vector<SeedUpdate>& updates) {
  if (!hooks.adopt_seed) return;
  for (const auto& u : updates)
    if (verdicts.accepted.contains(u.subnet)) hooks.adopt_seed(u.subnet, u.seed, u.epoch);
}

// The export hook is told only the accepted subnets, not those proved with the previous seed
// alone. Without a hook both lists are empty but still encode to eight bytes, two zero counts, so
// the peer gets the frame it waits for.
Bytes own_member_lists(const SeedProofHooks& hooks, const ExchangeVerdicts& verdicts, const json::Value& own_addr) {
  MemberLists mine;
  if (hooks.export_members) mine = hooks.export_members(verdicts.accepted, own_addr);
  return encode_member_lists(mine.entries, mine.tombstones);
}

Task<std::optional<MemberLists>> read_member_lists(RecvHalf& recv) {
  auto body = co_await read_msg(recv, kMaxFrame);
  if (!body) co_return std::nullopt;
  co_return decode_member_lists(*body);
}

Task<std::optional<std::vector<SeedUpdate>>> read_seed_updates(RecvHalf& recv) {
  auto body = co_await read_msg(recv, kMaxFrame);
  if (!body) co_return std::nullopt;
  co_return decode_seed_updates(*body);
}

// Both ends must build the same pair, or their proof inputs would differ. With A dialing B, A has
// own = A and gives {A, B}; B has own = B and, as acceptor, also gives {A, B}.
ExchangeKeys order_keys(const VerifyingKey& own, const VerifyingKey& peer, SeedProofRole role) {
  return role == SeedProofRole::Dialer ? ExchangeKeys{own, peer} : ExchangeKeys{peer, own};
}

// Opens or accepts the stream, then one side of the exchange on it; the
// stream is released with this frame.
Task<Outcome> exchange_on_connection(platform::quic::Connection conn, VerifyingKey own_key, VerifyingKey peer_key,
                                     SeedProofRole role, std::vector<SubnetMembership> memberships,
                                     std::optional<SeedProofHooks> hooks, json::Value own_addr,
                                     std::function<void()> first_frame, std::chrono::nanoseconds silence) {
  IoResult<std::pair<platform::quic::SendStream, platform::quic::RecvStream>> stream;
  if (role == SeedProofRole::Dialer) {
    // The dialer opens the one stream used. In QUIC the far side learns of a stream only when
    // something is sent on it, which the dialer's offer in initiate takes care of.
    stream = co_await conn.open_bi();
  } else {
    stream = co_await conn.accept_bi();
  }
  if (!stream) co_return std::nullopt;
  SendHalfOf<platform::quic::SendStream> send(stream->first);
  RecvHalfOf<platform::quic::RecvStream> recv(stream->second);
  recv.on_first_frame(std::move(first_frame));
  // Only the acceptor limits silence between reads; the dialer sets no such limit and is held by
  // the overall bound in run.
  if (role == SeedProofRole::Acceptor) recv.bound_silence(silence);
  auto out = co_await exchange(send, recv, own_key, peer_key, role, std::move(memberships), std::move(hooks),
                               std::move(own_addr));
  // Its place among those waiting goes to others at once.
  if (recv.went_silent())
    conn.close(kSilentCode, fmt::format("peer silent for {}", platform::format_duration(silence)));
  co_return out;
}

}  // namespace

IoError not_member_error() {
  return IoError(ErrorKind::Other, std::string(kNotMemberText));
}

// ---- framing -------------------------------------------------------------------

Task<bool> write_msg(SendHalf& send, std::span<const std::uint8_t> body) {
  // Refused before a byte is sent, because the four-byte prefix could not hold the length.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) co_return false;
  Bytes frame;
  frame.reserve(4 + body.size());
  // Prefix and body go out as one buffer: a body of 3 bytes becomes 00 00 00 03 followed by those
  // bytes.
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  co_return co_await send.write_all(frame);
}

Task<std::optional<std::vector<std::uint8_t>>> read_msg(RecvHalf& recv, std::size_t cap) {
  // Once the place of the next frame is lost, each later read fails at once. Callers such as the
  // acceptor's member-list step carry on after a failed read, so without this they would take
  // leftover bytes for a length.
  if (!recv.in_step()) co_return std::nullopt;
  std::array<std::uint8_t, 4> head{};
  if (!co_await read_exact(recv, head)) {
    recv.lose_step();
    co_return std::nullopt;
  }
  std::size_t len = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
  // A zero length is refused too, yet the stream stays in step: its four bytes were the whole
  // frame, so the next read starts at a frame boundary.
  if (len == 0 || len > cap) {
    // The body stays unread in the stream; nothing after it can be trusted
    // to start a frame.
    if (len != 0) recv.lose_step();
    co_return std::nullopt;
  }
  // Room is taken only after the length passed the cap, so a peer's prefix alone cannot ask for
  // more than cap bytes.
  Bytes body(len);
  if (!co_await read_exact(recv, body)) {
    recv.lose_step();
    co_return std::nullopt;
  }
  recv.frame_read();
  co_return body;
}

// ---- proofs and verdicts ----------------------------------------------------------

MembershipIndex index_memberships(const std::vector<SubnetMembership>& memberships) {
  MembershipIndex index;
  // When a name occurs twice, the later membership replaces the earlier one.
  for (const auto& m : memberships) index.insert_or_assign(m.name, m);
  return index;
}

// Binds one seed to this one exchange: the input carries the name, epoch, both keys in
// dialer-acceptor order and both nonces, while the key is derived from seed, name and epoch. Both
// sides must pass equal values for a proof to verify.
SeedBinding subnet_proof(std::span<const std::uint8_t> seed, const std::string& name, std::uint64_t epoch,
                         const ExchangeKeys& keys, const ExchangeNonces& nonces) {
  return SeedBinding{
      ProofInput{name, epoch, keys.dialer_key, keys.acceptor_key, nonces.dialer_nonce, nonces.acceptor_nonce},
      epoch, sp::mesh_key(seed, name, epoch)};
}

std::optional<std::vector<AgreedSubnet>> subnet_contexts(const std::vector<std::string>& names,
                                                         const MembershipIndex& index, const ExchangeKeys& keys,
                                                         const ExchangeNonces& nonces) {
  std::vector<AgreedSubnet> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = index.find(name);
    // An unknown name fails the whole list instead of being skipped, as a gap would shift every
    // later subnet against the peer's proof lists. Both callers pass only names found in the
    // index.
    if (it == index.end()) return std::nullopt;
    const auto& m = it->second;
    AgreedSubnet s{name, subnet_proof(m.seed, name, m.epoch, keys, nonces), std::nullopt};
    if (m.previous) s.previous = subnet_proof(m.previous->seed, name, m.previous->epoch, keys, nonces);
    out.push_back(std::move(s));
  }
  return out;
}

// Gives one pair, or two when a previous seed is kept, each under its own epoch. The sender's role
// goes into the proof and check_subnet verifies with the peer's role, so the two directions are
// kept apart.
ProofList build_proofs(const AgreedSubnet& subnet, SeedProofRole own_role) {
  ProofList list;
  list.push_back({subnet.current.epoch, sp::proof(subnet.current.input, subnet.current.mesh_key, own_role)});
  if (subnet.previous)
    list.push_back({subnet.previous->epoch, sp::proof(subnet.previous->input, subnet.previous->mesh_key, own_role)});
  return list;
}

// Tries each of our seeds against every pair the peer sent, looking only at pairs of the same
// epoch. If we hold 5 and 4 and the peer sends 4 and 3, only our previous seed can match: current
// is false, and previous is true if the proof for 4 verifies.
Checked check_subnet(const AgreedSubnet& subnet, const ProofList& peer_list, SeedProofRole peer_role) {
  auto proved = [&](const SeedBinding& b) {
    return std::any_of(peer_list.begin(), peer_list.end(), [&](const ProofPair& p) {
      return p.epoch == b.epoch && sp::verify(b.input, b.mesh_key, peer_role, p.proof);
    });
  };
  return Checked{proved(subnet.current), subnet.previous && proved(*subnet.previous)};
}

SubnetVerdict verdict(bool current_proved, bool previous_proved, std::optional<PeerStanding> standing) {
  // With no standing known, the peer is treated as AllowPrevious. Refuse wins over any proof, and
  // CurrentOnly makes a proof by the previous seed worthless.
  switch (standing.value_or(PeerStanding::AllowPrevious)) {
    case PeerStanding::Refuse:
      return SubnetVerdict::Rejected;
    case PeerStanding::CurrentOnly:
      return current_proved ? SubnetVerdict::Accepted : SubnetVerdict::Rejected;
    case PeerStanding::AllowPrevious:
      break;
  }
  // The current seed is looked at first, so a peer that proved both is accepted in full and is not
  // sent a seed update.
  if (current_proved) return SubnetVerdict::Accepted;
  return previous_proved ? SubnetVerdict::PreviousOnly : SubnetVerdict::Rejected;
}

ExchangeVerdicts evaluate_proofs(const std::vector<AgreedSubnet>& subnets, const std::vector<ProofList>& peer_lists,
                                 SeedProofRole peer_role, const std::string& peer_id_hex,
                                 const std::optional<SeedProofHooks>& hooks) {
  ExchangeVerdicts out;
  // The n-th list answers the n-th subnet; a subnet without a list gets no verdict and so lands in
  // neither group.
  std::size_t n = std::min(subnets.size(), peer_lists.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = subnets[i];
    auto checked = check_subnet(s, peer_lists[i], peer_role);
    std::optional<PeerStanding> standing;
    if (hooks && hooks->peer_standing) standing = hooks->peer_standing(s.name, peer_id_hex);
    switch (verdict(checked.current, checked.previous, standing)) {
      case SubnetVerdict::Accepted:
        out.accepted.insert(s.name);
        break;
      case SubnetVerdict::PreviousOnly:
        out.previous_only.push_back(s.name);
        break;
      case SubnetVerdict::Rejected:
        break;
    }
  }
  return out;
}

// Nothing proved gives no value, while a peer that proved only previous seeds gives a present but
// empty set. Callers must keep the two apart.
Outcome outcome(const ExchangeVerdicts& verdicts) {
  if (verdicts.accepted.empty() && verdicts.previous_only.empty()) return std::nullopt;
  return verdicts.accepted;
}

Nonce fresh_nonce() {
  return platform::random_array<sp::kNonceLen>();
}

// ---- the exchange --------------------------------------------------------------------

Task<Outcome> initiate(SendHalf& send, RecvHalf& recv, const VerifyingKey& dialer_key,
                       const VerifyingKey& acceptor_key, const std::vector<SubnetMembership>& memberships,
                       const MembershipIndex& index, const std::string& peer_id_hex,
                       const std::optional<SeedProofHooks>& hooks, const json::Value& own_addr) {
  ExchangeNonces nonces;
  nonces.dialer_nonce = fresh_nonce();
  sp::SubnetOffer offer{nonces.dialer_nonce, {}};
  offer.names.reserve(memberships.size());
  for (const auto& m : memberships) offer.names.push_back(m.name);
  if (!co_await send_message(send, offer)) co_return std::nullopt;

  auto answer = co_await read_message_of<sp::SubnetOffer>(recv);
  if (!answer) co_return std::nullopt;
  nonces.acceptor_nonce = answer->nonce;
  const auto& agreed = answer->names;
  // The acceptor picks the names, so each is checked against our own index before a proof is built
  // for it. An empty answer means that no subnet is shared.
  bool unknown = std::any_of(agreed.begin(), agreed.end(), [&](const std::string& n) { return !index.contains(n); });
  if (agreed.empty() || unknown) {
    co_await send.finish();
    co_return std::nullopt;
  }
  ExchangeKeys keys{dialer_key, acceptor_key};
  auto subnets = subnet_contexts(agreed, index, keys, nonces);
  if (!subnets) co_return std::nullopt;

  // The dialer sends first and then reads, and respond does the reverse. The two orders must stay
  // mirrored, or both sides would wait for each other.
  if (!co_await send_proofs(send, *subnets, SeedProofRole::Dialer)) co_return std::nullopt;
  auto theirs = co_await read_proofs(recv, subnets->size());
  if (!theirs) co_return std::nullopt;
  auto verdicts = evaluate_proofs(*subnets, *theirs, SeedProofRole::Acceptor, peer_id_hex, hooks);
  if (hooks) {
    // These steps return nothing, so a failure in them leaves the verdicts, and with them the
    // result, as they are. Member lists come before seed updates on both sides.
    co_await member_lists_as_dialer(send, recv, *hooks, verdicts, own_addr);
    co_await seed_updates_as_dialer(send, recv, *hooks, verdicts, index);
  }
  co_await send.finish();
  co_return outcome(verdicts);
}

Task<Outcome> respond(SendHalf& send, RecvHalf& recv, const VerifyingKey& dialer_key,
                      const VerifyingKey& acceptor_key, const std::vector<SubnetMembership>& /*memberships*/,
                      const MembershipIndex& index, const std::string& peer_id_hex,
                      const std::optional<SeedProofHooks>& hooks, const json::Value& own_addr) {
  auto offer = co_await read_message_of<sp::SubnetOffer>(recv);
  if (!offer) co_return std::nullopt;
  ExchangeNonces nonces;
  nonces.dialer_nonce = offer->nonce;

  // Byte order, each name once. The offer itself goes now: a stranger's
  // names, up to a frame of them, are not kept while it is waited for.
  std::set<std::string> held;
  for (auto& n : offer->names)
    if (index.contains(n)) held.insert(std::move(n));
  offer.reset();
  std::vector<std::string> agreed(held.begin(), held.end());
  held.clear();

  nonces.acceptor_nonce = fresh_nonce();
  // Sent even when no name is shared: the dialer is waiting for an answer and learns from the
  // empty list that it can stop.
  sp::SubnetOffer answer{nonces.acceptor_nonce, agreed};
  if (!co_await send_message(send, answer)) co_return std::nullopt;
  if (agreed.empty()) {
    co_await send.finish();
    co_return std::nullopt;
  }
  ExchangeKeys keys{dialer_key, acceptor_key};
  auto subnets = subnet_contexts(agreed, index, keys, nonces);
  if (!subnets) co_return std::nullopt;

  auto theirs = co_await read_proofs(recv, subnets->size());
  if (!theirs) co_return std::nullopt;
  // Sent whatever the dialer proved; judged only once both sides have sent.
  if (!co_await send_proofs(send, *subnets, SeedProofRole::Acceptor)) co_return std::nullopt;
  auto verdicts = evaluate_proofs(*subnets, *theirs, SeedProofRole::Dialer, peer_id_hex, hooks);
  if (hooks) {
    co_await member_lists_as_acceptor(send, recv, *hooks, verdicts, own_addr);
    co_await seed_updates_as_acceptor(send, recv, *hooks, verdicts, index);
  }
  co_await send.finish();
  co_return outcome(verdicts);
}

// Takes its arguments by value because initiate and respond hold references to them; they live in
// this coroutine's frame until the awaited side has finished.
Task<Outcome> exchange(SendHalf& send, RecvHalf& recv, VerifyingKey own_key, VerifyingKey peer_key,
                       SeedProofRole role, std::vector<SubnetMembership> memberships,
                       std::optional<SeedProofHooks> hooks, json::Value own_addr) {
  ExchangeKeys keys = order_keys(own_key, peer_key, role);
  auto index = index_memberships(memberships);
  auto peer_hex = proto::identity::public_key_hex(peer_key);
  if (role == SeedProofRole::Dialer)
    co_return co_await initiate(send, recv, keys.dialer_key, keys.acceptor_key, memberships, index, peer_hex, hooks,
                                own_addr);
  co_return co_await respond(send, recv, keys.dialer_key, keys.acceptor_key, memberships, index, peer_hex, hooks,
                             own_addr);
}

Task<Outcome> within_bound(std::chrono::nanoseconds bound, Task<Outcome> task) {
  auto r = co_await platform::within(bound, std::move(task));
  // Running out of time looks the same to the caller as an exchange in which nothing was proved.
  if (!r) co_return std::nullopt;  // a peer that went silent
  co_return std::move(*r);
}

Task<Outcome> run(platform::quic::Connection conn, VerifyingKey own_key, SeedProofRole role,
                  std::vector<SubnetMembership> memberships, std::optional<SeedProofHooks> hooks,
                  json::Value own_addr, std::chrono::nanoseconds bound, std::function<void()> first_frame,
                  std::chrono::nanoseconds silence) {
  auto remote = conn.remote_id();
  // The peer's key is taken from the connection, not from anything the peer says in the exchange,
  // so the proofs are tied to the identity that is really connected.
  auto peer_key = proto::identity::verifying_key_from_bytes(remote.bytes);
  if (!peer_key) co_return std::nullopt;
  auto task = exchange_on_connection(conn, own_key, *peer_key, role, std::move(memberships), std::move(hooks),
                                     std::move(own_addr), std::move(first_frame), silence);
  co_return co_await within_bound(bound, std::move(task));
}

// ---- member lists and seed updates -----------------------------------------------------

std::vector<std::uint8_t> encode_member_lists(const std::vector<store::RosterEntry>& entries,
                                              const std::vector<store::Tombstone>& tombstones) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put_text(out, e.pubkey_hex);
    put_text(out, e.subnet);
    put_text(out, e.label);
    put_text(out, e.machine_id);
    // An absent address is written as an empty field. JSON text is never empty, so the decoder can
    // tell the two apart by length alone.
    put_text(out, e.address ? json::dump(*e.address) : std::string());
    put_text(out, e.last_seen);
    put_u64(out, e.lease_epoch);
  }
  put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_text(out, t.pubkey_hex);
    put_text(out, t.subnet);
    put_text(out, t.stamp);
  }
  return out;
}

// Reads the fields in the order encode_member_lists writes them; a change to one must be made in
// the other. Any failure gives no lists at all, never the rows read so far.
std::optional<MemberLists> decode_member_lists(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  MemberLists out;
  auto entries = r.read_u32();
  if (!entries) return std::nullopt;
  // Nothing is reserved from the count: only entries actually read take room.
  for (std::uint32_t i = 0; i < *entries; ++i) {
    store::RosterEntry e;
    auto pubkey = r.read_string();
    // Each read runs only if the one before it succeeded, so the single check of address further
    // down covers all five fields.
    auto subnet = pubkey ? r.read_string() : std::nullopt;
    auto label = subnet ? r.read_string() : std::nullopt;
    auto machine = label ? r.read_string() : std::nullopt;
    auto address = machine ? r.read_bytes() : std::nullopt;
    if (!address) return std::nullopt;
    if (!address->empty()) {
      auto v = json::parse(std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
      if (!v) return std::nullopt;
      e.address = std::move(*v);
    }
    auto last_seen = r.read_string();
    auto lease = last_seen ? r.read_u64() : std::nullopt;
    if (!lease) return std::nullopt;
    e.pubkey_hex = std::move(*pubkey);
    e.subnet = std::move(*subnet);
    e.label = std::move(*label);
    e.machine_id = std::move(*machine);
    e.last_seen = std::move(*last_seen);
    e.lease_epoch = *lease;
    out.entries.push_back(std::move(e));
  }
  auto tombstones = r.read_u32();
  if (!tombstones) return std::nullopt;
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    auto pubkey = r.read_string();
    auto subnet = pubkey ? r.read_string() : std::nullopt;
    auto stamp = subnet ? r.read_string() : std::nullopt;
    if (!stamp) return std::nullopt;
    out.tombstones.push_back({std::move(*pubkey), std::move(*subnet), std::move(*stamp)});
  }
  // Bytes left over mean the body does not have the expected layout, so even rows that were read
  // without trouble are discarded.
  if (!r.at_end()) return std::nullopt;
  return out;
}

// Writes a count, then subnet, seed and epoch for each update. No updates still makes a body of
// four zero bytes, which read_msg accepts where it would refuse an empty frame.
std::vector<std::uint8_t> encode_seed_updates(const std::vector<SeedUpdate>& updates) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(updates.size()));
  for (const auto& u : updates) {
    put_text(out, u.subnet);
    put_bytes(out, u.seed);
    put_u64(out, u.epoch);
  }
  return out;
}

std::optional<std::vector<SeedUpdate>> decode_seed_updates(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  auto count = r.read_u32();
  if (!count) return std::nullopt;
  std::vector<SeedUpdate> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto subnet = r.read_string();
    auto seed = subnet ? r.read_bytes() : std::nullopt;
    auto epoch = seed ? r.read_u64() : std::nullopt;
    if (!epoch) return std::nullopt;
    out.push_back({std::move(*subnet), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

// Hands out the current seed and epoch, never the previous ones. Callers pass the names whose
// previous seed the peer proved, so it can catch up; a name missing from the index is skipped.
std::vector<SeedUpdate> seed_updates_for(const std::vector<std::string>& names, const MembershipIndex& index) {
  std::vector<SeedUpdate> out;
  for (const auto& name : names) {
    auto it = index.find(name);
    if (it != index.end()) out.push_back({name, it->second.seed, it->second.epoch});
  }
  return out;
}

Task<void> member_lists_as_dialer(SendHalf& send, RecvHalf& recv, const SeedProofHooks& hooks,
                                  const ExchangeVerdicts& verdicts, const json::Value& own_addr) {
  auto mine = own_member_lists(hooks, verdicts, own_addr);
  if (!co_await write_msg(send, mine)) co_return;
  auto theirs = co_await read_member_lists(recv);
  if (!theirs) co_return;
  import_kept(hooks, verdicts, std::move(*theirs));
}

Task<void> member_lists_as_acceptor(SendHalf& send, RecvHalf& recv, const SeedProofHooks& hooks,
                                    const ExchangeVerdicts& verdicts, const json::Value& own_addr) {
  // Reads before it writes, mirroring the dialer, and sends its own lists even if the peer's could
  // not be read. Import runs before the export hook is asked.
  auto theirs = co_await read_member_lists(recv);
  if (theirs) import_kept(hooks, verdicts, std::move(*theirs));
  auto mine = own_member_lists(hooks, verdicts, own_addr);
  (void)co_await write_msg(send, mine);
}

Task<void> seed_updates_as_dialer(SendHalf& send, RecvHalf& recv, const SeedProofHooks& hooks,
                                  const ExchangeVerdicts& verdicts, const MembershipIndex& index) {
  // Chosen from previous_only alone: accepted peers already have the current seed, and rejected
  // ones must not receive it.
  auto mine = encode_seed_updates(seed_updates_for(verdicts.previous_only, index));
  if (!co_await write_msg(send, mine)) co_return;
  auto theirs = co_await read_seed_updates(recv);
  if (theirs) adopt_accepted(hooks, verdicts, *theirs);
}

Task<void> seed_updates_as_acceptor(SendHalf& send, RecvHalf& recv, const SeedProofHooks& hooks,
                                    const ExchangeVerdicts& verdicts, const MembershipIndex& index) {
  auto theirs = co_await read_seed_updates(recv);
  if (theirs) adopt_accepted(hooks, verdicts, *theirs);
  // The seeds sent come from the index built when the exchange began, so a seed adopted just above
  // does not change what goes out.
  auto mine = encode_seed_updates(seed_updates_for(verdicts.previous_only, index));
  (void)co_await write_msg(send, mine);
}

}  // namespace zyl::daemon::seedproofx
