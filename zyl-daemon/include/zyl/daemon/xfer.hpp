// File transfer between nodes, driven from the brain side over a
// BrainClient: serve (the side that owns the root), fetch and push (the
// requesting side), the receive session that writes a part file and
// commits it, and the serve gate and path check.
//
// Records are half-duplex on one stream: the requester sends everything it
// has (a fetch; or a push, its chunks and a done) before it reads, and the
// server reads the whole request before it sends. Every driver uses its
// client exclusively for the length of its call and drops events that are
// not for its stream; none has threads, locks or deadlines of its own.
//
// A part file is "<destination name>.<sanitised id>.part" beside the
// destination, opened without truncation, so that a new brain replaying a
// stream from sequence 0 rewrites the same file in place and the commit
// happens once. A chunk may start at most at the end of what the part file
// holds and may not pass an announced total. Only a session that wrote every
// byte from 0 to the total itself commits its part file (cut to the total):
// bytes an earlier session left are never taken on trust. The session holds
// an exclusive lock on its part file, so two sessions never write one file.
//
// On the serving side the served file, the part file and the folders made
// for it are opened beneath the root: a link may lead anywhere beneath it,
// never out of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zyl/daemon/brain.hpp"
#include "zyl/platform/datafile.hpp"
#include "zyl/proto/error.hpp"
#include "zyl/store/xfer.hpp"

namespace zyl::daemon::xfer {

// How one serve call ended.
struct XferOutcome {
  enum class Kind {
    Refused,   // the gate refused the peer; the stream was finished without a record
    Sent,      // a fetch was served; bytes = the file's length
    Received,  // a push was committed and echoed; bytes = the done record's total
    Failed,    // refused path, open failure, or an err record either way; message
    Detached,  // the stream's incoming side ended first; serve finished its side
  };
  Kind kind = Kind::Detached;
  std::uint64_t bytes = 0;  // Sent and Received only
  std::string message;      // Failed only

  static XferOutcome refused() { return {Kind::Refused, 0, {}}; }
  static XferOutcome sent(std::uint64_t n) { return {Kind::Sent, n, {}}; }
  static XferOutcome received(std::uint64_t n) { return {Kind::Received, n, {}}; }
  static XferOutcome failed(std::string m) { return {Kind::Failed, 0, std::move(m)}; }
  static XferOutcome detached() { return {Kind::Detached, 0, {}}; }

  // Same kind, and the payload that kind carries.
  bool operator==(const XferOutcome& o) const;
  // "Refused", "Sent { bytes: 150000 }", "Failed(\"refused empty path\")", ...
  std::string debug() const;
};

// ---- receive session ----

struct RecvSession {
  std::optional<platform::PartFile> file;  // none once a commit took it
  std::optional<platform::Folder> folder;  // the destination's folder, held open
  std::string xfer_id;
  std::string path;  // as named in the records; for progress only
  std::filesystem::path final_path;
  std::filesystem::path temp_path;
  std::uint64_t total = 0;    // announced by a push; 0 for a fetch
  std::uint64_t written = 0;  // highest end offset written in this session
  std::uint64_t held = 0;     // bytes the part file holds (earlier sessions' included)
  bool announced = false;     // total came from a push record and bounds every chunk
  std::map<std::uint64_t, std::uint64_t> wrote;  // ranges [start, end) written in this session, merged
};

// The text a session that is refused because another one holds its part file
// gives, and the peer receives.
inline constexpr std::string_view kInProgress = "transfer in progress";

// final_path's folder / "<final name>.<sanitised id>.part".
std::filesystem::path temp_path(const std::filesystem::path& final_path, std::string_view xfer_id);

// Creates final_path's folders and opens the part file for writing, created
// when missing and never truncated. A push gives its announced total; a
// fetch gives none (it learns the total from the done record). A part file
// that is not a regular file is refused ("not a regular file"), one that a
// live session holds gives WouldBlock kInProgress.
IoResult<RecvSession> open_temp(std::string_view xfer_id, std::string_view path,
                                const std::filesystem::path& final_path,
                                std::optional<std::uint64_t> total);
// The same for the destination rel (as check_relative gives it) beneath
// root: folders and part file are opened beneath root, and a link that
// leads out of it gives platform::kLeavesFolder.
IoResult<RecvSession> open_temp_beneath(std::string_view xfer_id, std::string_view path,
                                        const std::filesystem::path& root,
                                        const std::filesystem::path& rel,
                                        std::optional<std::uint64_t> total);

// What serve tells the peer when the file or part file for `path` does not
// open: the not-root-relative refusal for a link out of the root,
// kInProgress for a part file in use, else "open {path}: {error}".
std::string open_failure_text(std::string_view path, const IoError& e);

// Why a chunk must not be written: it starts beyond what the part file
// holds, or (when the session knows a total) it ends beyond the total.
std::optional<std::string> chunk_refusal(const RecvSession& s, std::uint64_t offset,
                                         std::size_t len);

// Writes the bytes at offset. "chunk after commit" once committed; a chunk
// that chunk_refusal refuses fails with kind InvalidData and that text.
IoStatus write_chunk(RecvSession& s, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// Takes the part file out of the session and flushes it. When this session
// wrote every byte from 0 to total, cuts the part file to total and renames
// it onto the destination; otherwise, when no part file is left and the
// destination holds total bytes (committed before), succeeds; otherwise
// "incomplete transfer {id}: temp holds neither {total} bytes nor a
// committed final", and the part file stays for a resume. A part file whose
// name leads to another file by now is never renamed.
IoStatus commit(RecvSession& s, std::uint64_t total);

// ---- progress ----

store::XferProgress progress_record(std::string_view xfer_id, std::string_view path,
                                    std::uint64_t bytes_done, std::uint64_t bytes_total,
                                    std::string_view state);

// ---- gate and path ----

// The hex node id of the store's node key when node.key exists and loads;
// never creates a key.
std::optional<std::string> own_node_id();

// True when the peer must be refused: not the node itself, and either the
// access list is unusable, or its first entry for the endpoint does not
// name the peer. An endpoint the list does not name is open.
// An unusable list is also reported in an ACCESS_LIST_UNUSABLE marker line,
// once until it is usable again.
bool access_denied(std::string_view endpoint, std::string_view remote_id_hex);
// When the access list cannot be used: "access list {path}: {why}; every
// peer but this node is refused until it is mended".
std::optional<std::string> access_list_problem();

// root joined with a root-relative path ("\" and "/" both separate; "."
// skipped), or the refusal text: "refused path {}: must be root-relative"
// for a drive, share, device or root prefix or "..", "refused path {}:
// contains NUL" for a NUL byte, "refused empty path" when no name remains.
// Purely textual: links are not resolved.
std::expected<std::filesystem::path, std::string> check_path(const std::filesystem::path& root,
                                                             std::string_view path);
// The root-relative part of what check_path joins, or its refusal text.
std::expected<std::filesystem::path, std::string> check_relative(std::string_view path);

// ---- drivers ----

// Sends an err record {xfer_id, message} with finish on stream_id and gives
// Failed with the message, or the send's error.
IoResult<XferOutcome> fail_with_err(brain::BrainClient& client, std::uint64_t stream_id,
                                    std::string_view xfer_id, std::string message);

// Serves one transfer on an incoming stream, replayed from from_seq. The
// gate uses `endpoint` and `remote_id_hex` (the peer's handshake identity),
// never the record's own endpoint field. A local failure once a transfer has
// begun (a read, a write, a commit) is sent to the peer as an err record
// with finish before serve returns it, so that the peer never waits for an
// answer that cannot come; the part file stays for a resume.
IoResult<XferOutcome> serve(brain::BrainClient& client, std::uint64_t stream_id,
                            std::string_view endpoint, std::string_view remote_id_hex,
                            std::uint64_t from_seq, const std::filesystem::path& root,
                            const std::filesystem::path& progress_dir);

// Copies remote_path under the peer's served root to dest_path over a new
// stream on conn_id (opened with op_id). Gives the done record's total. A
// local failure after the request was sent is also sent to the peer as an
// err record with finish.
IoResult<std::uint64_t> fetch(brain::BrainClient& client, std::uint64_t conn_id,
                              std::string_view endpoint, std::string_view remote_path,
                              const std::filesystem::path& dest_path, std::string_view xfer_id,
                              std::uint64_t op_id, const std::filesystem::path& progress_dir);

// How long a pusher waits for the commit echo once its node took every
// record it sent: silence of the stream past this fails the push with
// TimedOut "push {id}: no brain answered at the peer within 20 s of the last
// send" (a read of the stream starts the wait anew).
inline constexpr std::chrono::seconds kEchoSilence{20};

// Copies local_path to remote_path under the peer's served root over a new
// stream on conn_id (opened with op_id); returns on the peer's commit echo
// with the file's length, or fails kEchoSilence after its last send with no
// answer.
IoResult<std::uint64_t> push(brain::BrainClient& client, std::uint64_t conn_id,
                             std::string_view endpoint, const std::filesystem::path& local_path,
                             std::string_view remote_path, std::string_view xfer_id,
                             std::uint64_t op_id, const std::filesystem::path& progress_dir);

}  // namespace zyl::daemon::xfer
