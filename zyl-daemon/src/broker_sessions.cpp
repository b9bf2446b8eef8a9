// Session operations of a broker that cannot host terminal sessions yet:
// each kind is answered with one "error" event.
#include "zyl/daemon/broker.hpp"

namespace zyl::daemon::broker {
namespace {
std::string unavailable(std::string_view kind) { return std::string(kind) + " is not available on this broker"; }
}  // namespace

OpId op_spawn(BrokerState&, const frame::Envelope&, const ClientRef&) { return std::unexpected(unavailable("spawn")); }
OpId op_subscribe(BrokerState&, const frame::Envelope&, const ClientRef&) {
  return std::unexpected(unavailable("subscribe"));
}
OpStatus op_unsubscribe(BrokerState&, const frame::Envelope&, const ClientRef&) {
  return std::unexpected(unavailable("unsubscribe"));
}
OpStatus op_input(BrokerState&, const frame::Envelope&, const ClientRef&) {
  return std::unexpected(unavailable("input"));
}
OpStatus op_resize(BrokerState&, const frame::Envelope&, const ClientRef&) {
  return std::unexpected(unavailable("resize"));
}
OpStatus op_kill(BrokerState&, const frame::Envelope&) { return std::unexpected(unavailable("kill")); }
OpStatus op_endpoint_input(BrokerState&, const frame::Envelope&, const ClientRef&) {
  return std::unexpected(unavailable("endpoint-input"));
}

}  // namespace zyl::daemon::broker
