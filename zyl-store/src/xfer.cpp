// Transfer progress files: names, reads and atomic replacement after every step.
#include "zyl/store/xfer.hpp"

#include <charconv>
#include <mutex>
#include <system_error>

#include "zyl/proto/asked_job.hpp"
#include "zyl/store/atomic.hpp"
#include "zyl/store/document.hpp"
#include "zyl/store/text.hpp"

namespace zyl::store::xfer {

std::string_view direction_word(XferDirection d) {
  return d == XferDirection::Send ? "send" : "recv";
}

// Each character outside the allowed set becomes one underscore, however many bytes it takes:
// "a/é" gives "a__", not "a___". No dot or slash is left, so the id cannot lead to another folder.
std::string sanitize_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    const char c = id[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
      ++i;
      continue;
    }
    out += '_';
    const std::size_t n = text::scalar_length(id, i);
    // A length of 0 must still move on by one byte, or the loop would not end.
    i += n == 0 ? 1 : n;
  }
  return out;
}

// An id "t 1" being received gives "t_1.recv.json".
std::filesystem::path progress_path(const std::filesystem::path& progress_dir, std::string_view xfer_id,
                                    XferDirection direction) {
  std::string name = sanitize_id(xfer_id);
  name += '.';
  name += direction_word(direction);
  name += ".json";
  return progress_dir / name;
}

std::string progress_text(const XferProgress& record) {
  return json::dump(json::write_record(record));
}

// The one-off form, which builds everything anew on each call. ProgressFile keeps the path and the
// fixed part of the text between writes.
IoStatus write_progress(const std::filesystem::path& progress_dir, XferDirection direction,
                        const XferProgress& record) {
  if (auto r = document::create_folders(progress_dir); !r) return r;
  return atomic::write_atomic(progress_path(progress_dir, record.xfer_id, direction), progress_text(record),
                              atomic::kFrequent);
}

namespace {

// A string as the generic writer gives it.
void append_json_string(std::string& out, std::string_view s) {
  // Printable ASCII without quotes or backslashes needs no escaping and is copied as it is. The
  // first other byte hands the whole string to the generic writer; nothing has been appended by
  // then, so no half-written string stays in the output.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      json::dump_append(json::Value(std::string(s)), out);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void append_number(std::string& out, std::uint64_t v) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars always has room and
  // its error code needs no check.
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

}  // namespace

// The newest state posted, and the job that writes it.
struct ProgressFile::Poster {
  // The job keeps a reference to the ProgressFile, which must therefore stay at its address for as
  // long as the Poster lives.
  explicit Poster(ProgressFile& f) : job([this, &f] { write(f); }) {}

  void write(ProgressFile& f) {
    std::uint64_t d, t;
    {
      // The lock covers only the copying. The disk write runs after it is released, so a post does
      // not wait for the disk here.
      std::lock_guard lk(mu);
      d = done;
      t = total;
      // A copy, not a swap: a post that came after the ask was taken asks
      // for one more run, which must find the newest state still here.
      writing_state.assign(state);
    }
    // Progress never changes the course of a transfer.
    (void)f.write_now(d, t, writing_state);
  }

  std::mutex mu;
  std::uint64_t done = 0;     // guarded by mu
  std::uint64_t total = 0;    // guarded by mu
  std::string state;          // guarded by mu
  std::string writing_state;  // the job's own
  AskedJob job;               // last: its thread may run at once
};

// The id and path do not change, so their part of the JSON is built once, up to the value of
// bytes_done. The path for file_ is made from dir_, as progress_dir has been moved from by then,
// so dir_ must be declared before file_.
ProgressFile::ProgressFile(std::filesystem::path progress_dir, XferDirection direction, std::string_view xfer_id,
                           std::string_view path)
    : dir_(std::move(progress_dir)), file_(progress_path(dir_, xfer_id, direction)) {
  head_ = "{\"xfer_id\":";
  append_json_string(head_, xfer_id);
  head_ += ",\"path\":";
  append_json_string(head_, path);
  head_ += ",\"bytes_done\":";
  text_.reserve(head_.size() + 64);
}

// The Poster goes first, while the members its job writes through still exist.
ProgressFile::~ProgressFile() { poster_.reset(); }

// Only the newest state is kept: after posts of 10, 20 and 30 bytes in quick succession, the file
// may see 30 alone. Write errors are dropped. The first call sets poster_ without a lock, so posts
// must not race each other.
void ProgressFile::post(std::uint64_t bytes_done, std::uint64_t bytes_total, std::string_view state) {
  if (!poster_) {
    try {
      poster_ = std::make_unique<Poster>(*this);
    } catch (const std::system_error&) {
      // No thread to be had: the step waits for its write instead.
      (void)write_now(bytes_done, bytes_total, state);
      return;
    }
  }
  {
    std::lock_guard lk(poster_->mu);
    poster_->done = bytes_done;
    poster_->total = bytes_total;
    poster_->state.assign(state);
  }
  // Asked only once the new state is stored, so the run that follows finds it.
  poster_->job.ask();
}

void ProgressFile::settle() {
  if (poster_) poster_->job.settle();
}

// Settles the job first, because write_now uses text_, file_ and folder_made_ without a lock, and
// an older posted state must not land on top of this one. Unlike post, it returns the error.
IoStatus ProgressFile::write(std::uint64_t bytes_done, std::uint64_t bytes_total, std::string_view state) {
  settle();
  return write_now(bytes_done, bytes_total, state);
}

// Runs on the job's thread, or on the caller's after settle or when no Poster could be made. The
// result reads like {"xfer_id":"t1","path":"f","bytes_done":5,"bytes_total":9,"state":"x"}.
IoStatus ProgressFile::write_now(std::uint64_t bytes_done, std::uint64_t bytes_total, std::string_view state) {
  if (!folder_made_) {
    if (auto r = document::create_folders(dir_); !r) return r;
    folder_made_ = true;
  }
  text_ = head_;
  append_number(text_, bytes_done);
  text_ += ",\"bytes_total\":";
  append_number(text_, bytes_total);
  text_ += ",\"state\":";
  append_json_string(text_, state);
  text_ += '}';
  auto r = file_.replace(text_);
  // The folder went away since: make it again, once.
  if (!r && r.error().kind == ErrorKind::NotFound) {
    if (auto made = document::create_folders(dir_); !made) return made;
    r = file_.replace(text_);
  }
  return r;
}

// A missing file, a failed read and malformed content all give nothing, so the caller cannot tell
// them apart.
std::optional<XferProgress> read_progress(const std::filesystem::path& progress_dir, std::string_view xfer_id,
                                          XferDirection direction) {
  auto text = text::read_utf8(progress_path(progress_dir, xfer_id, direction));
  if (!text) return std::nullopt;
  return parse_progress(*text);
}

std::optional<XferProgress> parse_progress(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto r = json::read_record<XferProgress>(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The ending differs from ".recv.json", so the resume record and the progress of one transfer can
// share a folder.
std::filesystem::path resume_path(const std::filesystem::path& progress_dir, std::string_view xfer_id) {
  return progress_dir / (sanitize_id(xfer_id) + ".recv.resume");
}

std::optional<XferResume> read_resume(const std::filesystem::path& progress_dir, std::string_view xfer_id) {
  auto text = text::read_utf8(resume_path(progress_dir, xfer_id));
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto r = json::read_record<XferResume>(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

ResumeFile::ResumeFile(std::filesystem::path progress_dir, std::string_view xfer_id)
    : dir_(std::move(progress_dir)), file_(resume_path(dir_, xfer_id)) {}

// The folder is made before the first write only; later failures come back from replace as they
// are.
IoStatus ResumeFile::write(const XferResume& record) {
  if (!folder_made_) {
    if (auto r = document::create_folders(dir_); !r) return r;
    folder_made_ = true;
  }
  return file_.replace(json::dump(json::write_record(record)));
}

// The error code form does not throw, and a file that is already gone is no error.
void ResumeFile::remove() {
  std::error_code ec;
  std::filesystem::remove(file_.target(), ec);
}

}  // namespace zyl::store::xfer
