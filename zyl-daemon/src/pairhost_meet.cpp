// The meet supervisor: one meet responder per attached subnet and step, so joiners can find this
// node.
#include "zyl/daemon/pairhost_meet.hpp"
#include "zyl/daemon/pairhost.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "nethost_room.hpp"
#include "zyl/net/pairing/meet.hpp"
#include "zyl/net/pairing/ntp.hpp"
#include "zyl/net/pairing/totp.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/proto/marker.hpp"
#include "zyl/store/subnet.hpp"

namespace zyl::daemon::pairhost {

namespace ep = net::endpoint;

namespace {

void print_line(const std::string& line) { platform::write_stderr(line + "\n"); }

}  // namespace

// Detachment is what gets recorded, so a subnet the attachment store has never heard of counts as
// attached.
bool is_attached(const store::AttachmentStore& attachment, std::string_view subnet) {
  return !attachment.is_detached(subnet);
}

// Both stores are loaded on each call. The supervisor calls this once a round, so a subnet added
// or detached takes effect at the next step without a restart.
std::vector<std::string> attached_subnets() {
  const auto attachment = store::attachment::load();
  const auto subnets = store::subnet::load();
  std::vector<std::string> out;
  for (const auto& r : store::subnet::records_iter(subnets))
    if (is_attached(attachment, r.name)) out.push_back(r.name);
  return out;
}

// With a kStepSecs of 30, for instance, 65 gives the boundary (2 + 1) * 30 = 90 and a sleep of 25
// s. A time exactly on a boundary, such as 60, waits a full step.
std::chrono::seconds sleep_to_boundary(std::uint64_t unix_secs) {
  const std::uint64_t boundary = (unix_secs / kStepSecs + 1) * kStepSecs;
  // The guard covers a sum that wraps near the top of the range: the gap becomes 0 instead of a
  // huge number.
  const std::uint64_t gap = boundary > unix_secs ? boundary - unix_secs : 0;
  // The minimum keeps the supervisor from spinning just before a boundary, at the price of waking
  // slightly after it.
  return std::max(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(gap)), kShortestSleep);
}

// The supervisor reaches the clock, sleep, subnet list and responders through these hooks alone,
// so replacing them drives its loop without real time or network.
SupervisorHooks SupervisorHooks::real() {
  SupervisorHooks h;
  // The pairing host's clock, which the joining side and the ceremonies read too.
  h.now = [] { return pairhost::now(); };
  h.sleep = [](std::chrono::seconds d) { return platform::sleep_for(d); };
  h.subnets = [] { return attached_subnets(); };
  h.responder = [](MeetSettings s, std::string subnet, std::uint64_t step, ep::EndpointAddr addr) {
    return run_meet_responder(std::move(s), std::move(subnet), step, std::move(addr));
  };
  return h;
}

void spawn_meet_supervisor(platform::Runtime& rt, ep::QuicEndpoint main_endpoint, ep::RelayChoice relay,
                           bool no_address_lookup, ep::BindMode bind) {
  // A meet endpoint never takes the host's fixed port.
  if (bind.kind == ep::BindKind::Port) bind = ep::BindMode::default_mode();
  rt.spawn(meet_supervisor(std::move(main_endpoint), MeetSettings{std::move(relay), no_address_lookup, bind}));
}

// Runs until its task is cancelled. Each round starts one responder per attached subnet for the
// current step and keeps the previous round's alive, so a joiner whose clock is slightly behind
// still finds this node.
platform::Task<void> meet_supervisor(ep::QuicEndpoint main_endpoint, MeetSettings settings, SupervisorHooks hooks) {
  auto ex = co_await asio::this_coro::executor;
  // Dropping a set aborts the responders still in it.
  std::unique_ptr<platform::TaskSet<void>> previous;
  for (;;) {
    const std::uint64_t step = net::pairing::totp::step(co_await hooks.now()).first;
    auto current = std::make_unique<platform::TaskSet<void>>(ex);
    // Each responder gets a copy of the settings, but the windows in it are shared pointers, so
    // lines from all subnets and steps are limited together.
    for (auto& name : hooks.subnets()) current->spawn(hooks.responder(settings, name, step, ep::local_addr(main_endpoint)));
    // The time is read again because starting the responders took some; sleeping from the earlier
    // reading would overshoot the boundary.
    const std::uint64_t t = co_await hooks.now();
    co_await hooks.sleep(sleep_to_boundary(t));
    // At the end of step 10 this drops the responders of step 9 and keeps those of 10, which then
    // run beside the new ones of 11.
    previous = std::move(current);
  }
}

// A failed bind ends this responder alone. The other subnets are unaffected, and the supervisor's
// next round binds anew for the next step.
platform::Task<void> run_meet_responder(MeetSettings settings, std::string subnet, std::uint64_t step,
                                        ep::EndpointAddr main_addr) {
  const std::string shown = marker::escape(subnet);
  auto bound = co_await net::pairing::meet::bind_meet_endpoint(subnet, step, settings.relay,
                                                               settings.no_address_lookup, settings.bind);
  if (!bound) {
    print_line(fmt::format("PAIR_MEET_BIND_FAIL:{}: {}", shown, marker::escape(bound.error().fmt())));
    co_return;
  }
  const auto meet_ep = std::move(*bound);
  print_line(fmt::format("PAIR_MEET_UP:{} step={} id={} addr={}", shown, step, ep::endpoint_id_hex(meet_ep),
                     platform::quic::addr_debug_string(ep::local_addr(meet_ep))));
  auto serving = serve_probes(std::move(settings), meet_ep, std::move(subnet), step, std::move(main_addr));
  co_await std::move(serving);
}

namespace {

// One incoming probe, from its handshake to its end, in a place of the
// responder's room.
platform::Task<void> serve_one(MeetSettings settings, ep::Incoming incoming,
                               std::shared_ptr<nethost::detail::WaitingRoom> room, std::string shown, std::uint64_t step,
                               ep::EndpointAddr main_addr) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const std::string& why) {
    tell_windowed(settings.failed, fmt::format("PAIR_MEET_SERVE_ERR:{}: {}\n", shown, told_text(why)), ex);
  };
  // The handshake is awaited in this task, so a slow dialler does not hold up the accept loop.
  auto connecting = incoming.accept();
  if (!connecting) {
    fail(net::pairing::meet::MeetError::protocol(fmt::format("accept: {}", connecting.error().message)).text());
    co_return;
  }
  auto conn = co_await connecting->established();
  if (!conn) {
    fail(net::pairing::meet::MeetError::protocol(fmt::format("connecting: {}", conn.error().message)).text());
    co_return;
  }
  // The place is taken only after the handshake, as the room works on established connections, and
  // is held until this coroutine ends.
  auto seat = room->take(*conn);
  // The answer carries the main endpoint's address, because the ceremony takes place there and not
  // on the meet endpoint.
  auto r = co_await net::pairing::meet::answer_connection(*conn, main_addr);
  if (r) {
    tell_windowed(settings.answered, fmt::format("PAIR_MEET_ANSWERED:{} step={}\n", shown, step), ex);
  } else {
    fail(r.error().text());
  }
}

}  // namespace

// Never returns by itself; it ends when the supervisor drops the set that holds its responder.
platform::Task<void> serve_probes(MeetSettings settings, ep::QuicEndpoint meet_ep, std::string subnet,
                                  std::uint64_t step, ep::EndpointAddr main_addr) {
  const std::string shown = marker::escape(subnet);
  auto ex = co_await asio::this_coro::executor;
  // Each probe on a task of its own, so none waits behind another; a full
  // room sheds the oldest of the source holding most, never the newcomer.
  auto room = std::make_shared<nethost::detail::WaitingRoom>(kMaxProbesServed);
  for (;;) {
    auto incoming = co_await ep::accept_next(meet_ep);
    if (!incoming) {
      const auto closed = net::pairing::meet::MeetError::from_endpoint(ep::EndpointError::bind("meet endpoint closed"));
      tell_windowed(settings.failed, fmt::format("PAIR_MEET_SERVE_ERR:{}: {}\n", shown, told_text(closed.text())), ex);
      // Without the pause, a closed endpoint, which gives nothing at once, would make this a busy
      // loop.
      co_await platform::sleep_for(kServeErrorPause);
      continue;
    }
    // The task gets copies and a share of the room, so it does not lean on this frame, which may
    // be gone before the probe is finished.
    platform::detail::launch(ex, serve_one(settings, std::move(*incoming), room, shown, step, main_addr),
                             &platform::detail::report_task_end);
  }
}

}  // namespace zyl::daemon::pairhost
