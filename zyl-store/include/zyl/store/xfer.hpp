// Transfer progress files: one small JSON object per transfer id and
// direction, "<sanitised id>.<send|recv>.json" directly in a folder the
// caller names, replaced atomically after every step of a transfer so that
// a reader sees one whole record or the one before it.
//
//   {"xfer_id":"xfer1","path":"notes/plan.md","bytes_done":65536,"bytes_total":150000,"state":"active"}
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zyl/proto/error.hpp"
#include "zyl/store/atomic.hpp"
#include "zyl/proto/json.hpp"

namespace zyl::store {

struct XferProgress {
  std::string xfer_id;
  std::string path;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string state;  // "active", "done" or "error"
  bool operator==(const XferProgress&) const = default;
};

enum class XferDirection { Send, Recv };

// What the brain serving a push knows of it, for a brain that serves the
// same stream after it dies: the stream, the push record's fields, how many
// bytes from 0 the part file holds that this transfer wrote (each write done
// before it is counted), and whether its commit began with every byte
// written (once the part file is gone, the destination holds it). Written on
// one boot, it is trusted on that boot only: a write that was never synced
// reads back until the machine goes down, not after.
struct XferResume {
  std::string xfer_id;
  std::string path;  // as the push record named it
  std::uint64_t total = 0;
  std::uint64_t stream_id = 0;
  std::string remote_id_hex;
  std::string boot_id;
  std::uint64_t held = 0;
  bool committed = false;
  bool operator==(const XferResume&) const = default;
};

namespace xfer {

// "send" or "recv".
std::string_view direction_word(XferDirection d);

// The id as a file-name part: every character (Unicode scalar value) but
// the ASCII letters, digits, "-" and "_" becomes one "_". Bytes that are not
// UTF-8 count one "_" each.
std::string sanitize_id(std::string_view id);

std::filesystem::path progress_path(const std::filesystem::path& progress_dir,
                                    std::string_view xfer_id, XferDirection direction);

// Creates the folder (and its ancestors) and replaces the record's file.
IoStatus write_progress(const std::filesystem::path& progress_dir, XferDirection direction,
                        const XferProgress& record);

// The record, or none when the file is missing, unreadable, not UTF-8, or
// not an object with the five keys once each and of their types (unknown
// keys are skipped).
std::optional<XferProgress> read_progress(const std::filesystem::path& progress_dir,
                                          std::string_view xfer_id, XferDirection direction);
// The record a file's text holds, by the same rules.
std::optional<XferProgress> parse_progress(std::string_view text);

// The file's bytes for a record: compact, keys in declaration order, no
// final line break.
std::string progress_text(const XferProgress& record);

// One transfer's progress file in one direction, replaced after every step
// at the least cost: the folder is made on the first write (and again only
// after a write that failed to make it), the names and the text's fixed part
// are worked out once, and a write allocates nothing once its buffer is big
// enough. The file holds what write_progress writes for the same record.
//
// The steps of a transfer go through post(), which hands the record to a
// thread of the file's own, so that the transfer never waits for the file
// system. A record posted while the one before is still being written takes
// its place: the file only ever shows the newest state, and never more
// bytes than were done when it was posted. write() waits for what was
// posted and then writes, so the last state written is the last one asked.
class ProgressFile {
 public:
  ProgressFile(std::filesystem::path progress_dir, XferDirection direction, std::string_view xfer_id,
               std::string_view path);
  ProgressFile(const ProgressFile&) = delete;
  ProgressFile& operator=(const ProgressFile&) = delete;
  // Writes what is still posted, then stops the thread.
  ~ProgressFile();

  IoStatus write(std::uint64_t bytes_done, std::uint64_t bytes_total, std::string_view state);
  void post(std::uint64_t bytes_done, std::uint64_t bytes_total, std::string_view state);

 private:
  struct Poster;

  IoStatus write_now(std::uint64_t bytes_done, std::uint64_t bytes_total, std::string_view state);
  void settle();

  std::filesystem::path dir_;
  std::string head_;  // the text up to the bytes_done value
  std::string text_;
  atomic::FrequentReplacer file_;
  bool folder_made_ = false;
  std::unique_ptr<Poster> poster_;  // started by the first post
};

// "<sanitised id>.recv.resume" in the progress folder.
std::filesystem::path resume_path(const std::filesystem::path& progress_dir, std::string_view xfer_id);
// The record, or none when it is missing or does not read as one.
std::optional<XferResume> read_resume(const std::filesystem::path& progress_dir, std::string_view xfer_id);

// One push's resume record, replaced as the part file grows (atomically, not
// forced to disk: it is only trusted on the boot that wrote it) and removed
// once the commit was echoed.
class ResumeFile {
 public:
  ResumeFile(std::filesystem::path progress_dir, std::string_view xfer_id);
  IoStatus write(const XferResume& record);
  void remove();

 private:
  std::filesystem::path dir_;
  atomic::FrequentReplacer file_;
  bool folder_made_ = false;
};

}  // namespace xfer
}  // namespace zyl::store

namespace zyl::json {

template <>
struct Record<store::XferProgress> {
  using R = store::XferProgress;
  static constexpr std::string_view name = "XferProgress";
  static constexpr auto fields =
      std::make_tuple(required("xfer_id", &R::xfer_id), required("path", &R::path),
                      required("bytes_done", &R::bytes_done), required("bytes_total", &R::bytes_total),
                      required("state", &R::state));
};

template <>
struct Record<store::XferResume> {
  using R = store::XferResume;
  static constexpr std::string_view name = "XferResume";
  static constexpr auto fields =
      std::make_tuple(required("xfer_id", &R::xfer_id), required("path", &R::path),
                      required("total", &R::total), required("stream_id", &R::stream_id),
                      required("remote_id_hex", &R::remote_id_hex), required("boot_id", &R::boot_id),
                      required("held", &R::held), required("committed", &R::committed));
};

}  // namespace zyl::json
