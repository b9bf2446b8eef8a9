// Session lifecycle: spawn, subscribe, resize, kill, unsubscribe and the
// exit watcher.
#include <fmt/format.h>

#include "zyl/daemon/broker.hpp"
#include "zyl/daemon/codec.hpp"
#include "zyl/platform/stderr.hpp"
#include "zyl/proto/fatal.hpp"
#include "zyl/term/winprog.hpp"

namespace zyl::daemon::broker {
namespace {

// Whether the exit watcher has already been through the table for this
// session. Read and written only under the table lock, so spawn's insertion
// and the watcher's removal are ordered: whichever comes second sees the
// other.
struct ExitMark {
  bool exited = false;
};

struct Watch {
  term::SharedSurface pty;
  SharedSession session;
  std::shared_ptr<SessionTable> table;
  std::shared_ptr<effect::EffectJournal> journal;
  std::uint64_t id;
  std::shared_ptr<ExitMark> mark;
};

void exit_watcher(Watch w) {
  auto status = term::pty::wait(*w.pty);
  // Input to an ended program goes nowhere: a writer waiting for room in a
  // terminal that nobody reads gives up now.
  term::pty::close_input(*w.pty);
  // The entry leaves the table before anyone hears of the exit: a subscriber
  // that stopped reading must not keep an ended session listed, killable or
  // taking input.
  std::shared_ptr<SessionEntry> gone;  // released after the table lock
  {
    auto table = w.table->lock(kSessionTablePoisoned);
    w.mark->exited = true;
    if (auto it = table->find(w.id); it != table->end()) {
      gone = std::move(it->second);
      table->erase(it);
    }
  }
  gone.reset();
  w.pty.reset();
  // Input can no longer reach the session, and its id is never given again:
  // the op_ids it was sent need no remembering.
  w.journal->end_scope(w.id);
  if (!status) return;
  auto frame = codec::encode_frame(msg::exit_envelope(w.id, status->code));
  if (!frame) zyl::fatal("ExitEvent serializes");
  // "exit" follows the last output in each subscriber's own queue, so it
  // neither overtakes output nor waits for a brain that stopped reading.
  auto s = w.session->lock(kSessionPoisoned);
  s->exit_frame = std::make_shared<const std::string>(std::move(*frame));
  auto ended = s->output_end;
  ended->wait_for(s.raw(), kExitOutputGrace, [&] { return s->output_ended; });
  queue_exit(*s);
}

// Tells the session when the output reader has passed on its last chunk:
// the reader thread drops its callback, and with it this, as it ends.
struct OutputEnd {
  SharedSession session;
  explicit OutputEnd(SharedSession s) : session(std::move(s)) {}
  OutputEnd(const OutputEnd&) = delete;
  OutputEnd& operator=(const OutputEnd&) = delete;
  ~OutputEnd() {
    if (auto s = session->lock_unpoisoned()) end_output(**s);
  }
};

std::string no_session(std::uint64_t id) { return fmt::format("no such session {}", id); }

}  // namespace

term::PtyResult<term::SharedSurface> spawn_pty(const std::string& program, const std::vector<std::string>& args,
                                               term::PtySize size, const std::optional<std::string>& cwd,
                                               const std::map<std::string, std::string>& env) {
  auto resolved = term::winprog::resolve_command(program);
  term::PtyCommand cmd(resolved.program);
  for (const auto& a : resolved.prefix_args) cmd.arg(a);
  for (const auto& a : args) cmd.arg(a);
  if (cwd) cmd.cwd(*cwd);
  for (const auto& [name, value] : env) cmd.env(name, value);  // ascending name order
  return term::pty::spawn(cmd, size);
}

OpId op_spawn(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = json::read_record<msg::SpawnReq>(env.payload);
  if (!req) return std::unexpected(fmt::format("bad spawn payload: {}", req.error()));
  // The endpoint comes back in every listing and information file path.
  if (req->endpoint.size() > kMaxEndpoint)
    return std::unexpected(
        fmt::format("spawn refused: endpoint of {} bytes is longer than {}", req->endpoint.size(), kMaxEndpoint));

  auto surface = spawn_pty(req->program, req->args, term::pty::pack_size(req->rows, req->cols), req->cwd, req->env);
  if (!surface) return std::unexpected(fmt::format("spawn failed: {}", surface.error()));
  const std::uint64_t id = b.next_session_id.fetch_add(1, std::memory_order_relaxed);
  const auto pid = term::pty::process_id(**surface);
  // A thread the system refused: the program would run with nobody to
  // serve it, so it is ended.
  auto refuse = [&](const std::string& why) {
    term::pty::kill(**surface);
    term::pty::close_input(**surface);
    return std::unexpected(fmt::format("spawn failed: {}", why));
  };

  auto input = build_input_pipeline(*surface, req->endpoint);
  if (!input) return refuse(input.error());
  auto session =
      std::make_shared<Guarded<Session>>(std::in_place, new_session(id, b.backlog_limit, req->endpoint, req->rows, req->cols));
  {
    auto s = session->lock(kSessionPoisoned);
    if (auto r = attach_controller(*s, conn, std::nullopt, 0); !r) return refuse(r.error());
  }
  auto end = std::make_shared<OutputEnd>(session);
  auto reader = term::reader::start(
      **surface, [session, end = std::move(end)](const term::Chunk& c) { on_pty_output(session, c.bytes()); });
  if (!reader) return std::unexpected(fmt::format("drain failed: {}", reader.error()));

  auto mark = std::make_shared<ExitMark>();
  if (auto t = try_spawn_detached([w = Watch{*surface, session, b.sessions, b.journal, id, mark}]() mutable {
        exit_watcher(std::move(w));
      });
      !t)
    return refuse(t.error());

  std::shared_ptr<TranslationHandle> translation;
  if (req->translation_binary)
    translation = start_translation(*req->translation_binary, req->endpoint, raw_injector(*input));

  {
    auto table = b.sessions->lock(kSessionTablePoisoned);
    // A program that has already exited leaves no entry: its watcher has
    // been through the table and would never come back to remove it.
    if (!mark->exited)
      table->emplace(id, std::make_shared<SessionEntry>(SessionEntry{
                             req->endpoint, session, *surface, *input,
                             std::make_shared<term::ReaderHandle>(std::move(*reader)), translation}));
  }
  send_to_client(conn, msg::spawned_envelope(id, pid));
  return id;
}

OpId op_subscribe(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = json::read_record<msg::SubscribeReq>(env.payload);
  if (!req) return std::unexpected(fmt::format("bad subscribe payload: {}", req.error()));
  if (req->by && req->by->size() > kMaxBy)
    return std::unexpected(
        fmt::format("subscribe refused: by of {} bytes is longer than {}", req->by->size(), kMaxBy));
  SharedSession session;
  {
    auto table = b.sessions->lock(kSessionTablePoisoned);
    auto it = table->find(req->session_id);
    if (it == table->end()) return std::unexpected(no_session(req->session_id));
    session = it->second->session;
  }
  std::expected<msg::SubscribeOutcome, std::string> outcome;
  {
    auto s = session->lock(kSessionPoisoned);
    outcome = apply_subscribe(*s, conn, req->from_seq, req->intent, req->by);
  }
  if (!outcome) return std::unexpected(fmt::format("subscribe failed: {}", outcome.error()));
  send_to_client(conn, msg::subscribed_envelope(req->session_id, std::move(*outcome)));
  return req->session_id;
}

OpStatus op_unsubscribe(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = json::read_record<msg::UnsubscribeReq>(env.payload);
  if (!req) return std::unexpected(fmt::format("bad unsubscribe payload: {}", req.error()));
  SharedSession session;
  {
    auto table = b.sessions->lock(kSessionTablePoisoned);
    auto it = table->find(req->session_id);
    if (it == table->end()) {
      platform::write_stderr(fmt::format("DBG unsubscribe: no session {}\n", req->session_id));
      return {};
    }
    session = it->second->session;
  }
  auto s = session->lock(kSessionPoisoned);
  detach_connection(*s, conn);
  return {};
}

OpStatus op_resize(BrokerState& b, const frame::Envelope& env, const ClientRef& conn) {
  auto req = json::read_record<msg::ResizeReq>(env.payload);
  if (!req) return std::unexpected(fmt::format("bad resize payload: {}", req.error()));
  SharedSession session;
  term::SharedSurface surface;
  {
    auto table = b.sessions->lock(kSessionTablePoisoned);
    auto it = table->find(req->session_id);
    if (it == table->end()) return std::unexpected(no_session(req->session_id));
    session = it->second->session;
    surface = it->second->pty;
  }
  {
    auto s = session->lock(kSessionPoisoned);
    if (!is_controller(*s, conn))
      return std::unexpected(
          std::string("resize is controller-exclusive: only the interactive controller may resize"));
  }
  if (auto r = term::pty::resize(*surface, term::pty::pack_size(req->rows, req->cols)); !r)
    return std::unexpected(fmt::format("resize failed: {}", r.error()));
  auto s = session->lock(kSessionPoisoned);
  broadcast_size(*s, req->rows, req->cols);
  return {};
}

OpStatus op_kill(BrokerState& b, const frame::Envelope& env) {
  auto req = json::read_record<msg::KillReq>(env.payload);
  if (!req) return std::unexpected(fmt::format("bad kill payload: {}", req.error()));
  auto table = b.sessions->lock(kSessionTablePoisoned);
  auto it = table->find(req->session_id);
  if (it == table->end()) return std::unexpected(no_session(req->session_id));
  term::pty::kill(*it->second->pty);
  return {};
}

}  // namespace zyl::daemon::broker
