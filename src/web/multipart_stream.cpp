// Streamed multipart form reader (see multipart_stream.hpp).
#include "web/multipart_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::web {

namespace {

// Turns the pieces of a multipart form body into one file on disk and a list of plain fields.
// feed() appends a piece to pending_, and step() runs a state machine over it until more bytes are
// needed: preamble, then delimiter, headers and data for each part, then done. start_part()
// decides where a part's bytes go, emit() sends them there and end_part() completes it. finish()
// must come after the last feed(), since it alone reports a body that was cut short.
constexpr std::size_t kMaxPartHeaders = 16 * 1024;
// What each kept field costs beyond its name and value, so that many empty
// fields are bounded as well.
constexpr std::size_t kFieldOverhead = 64;

// The value of `key` in a header's parameters (`name="x"`, `filename=y`);
// a quoted value may hold ';' and backslash escapes.
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    const std::size_t eq = header.find_first_of("=;", pos);
    if (eq == std::string_view::npos) return std::nullopt;
    // A segment without '=' is skipped: in `form-data; name="x"` the search stops at ';' first, so
    // reading resumes at ` name="x"`.
    if (header[eq] == ';') {
      pos = eq + 1;
      continue;
    }
    const std::string name = core::ascii_lower(core::trim(std::string(header.substr(pos, eq - pos))));
    std::size_t i = eq + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      // Looked for from the closing quote on, so a ';' inside the quotes does not split the value:
      // `name="a;b"` gives a;b.
      const std::size_t semi = header.find(';', i);
      pos = semi == std::string_view::npos ? header.size() : semi + 1;
    } else {
      const std::size_t semi = header.find(';', i);
      value = core::trim(std::string(header.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)));
      pos = semi == std::string_view::npos ? header.size() : semi + 1;
    }
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string type = core::ascii_lower(core::trim(std::string(content_type.substr(0, content_type.find(';')))));
  if (type != "multipart/form-data") return std::nullopt;
  std::optional<std::string> b = header_param(content_type, "boundary");
  // 70 characters is the longest boundary the multipart standard allows; it also bounds the tail
  // that step() holds back.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

// pending_ starts with a line end because the first delimiter may open the body with no line
// before it; without those two bytes "--" plus the boundary at offset 0 would not match
// delimiter_.
StagedMultipartReader::StagedMultipartReader(std::string boundary, std::string file_path, std::string file_field,
                                             std::size_t max_field_bytes)
    : delimiter_("\r\n--" + boundary),
      file_path_(std::move(file_path)),
      file_field_(std::move(file_field)),
      max_field_bytes_(max_field_bytes),
      pending_("\r\n") {}

StagedMultipartReader::~StagedMultipartReader() {
  // Reached with an open descriptor when the upload broke off inside the file part. The file
  // itself stays at file_path_.
  if (fd_ >= 0) ::close(fd_);
}

void StagedMultipartReader::feed(std::string_view data) {
  if (state_ == State::done) return;  // the epilogue is ignored
  pending_.append(data);
  step();
}

void StagedMultipartReader::finish() {
  if (state_ != State::done) throw MultipartError(400, "Niekompletne dane formularza");
  if (fd_ >= 0) {
    const int fd = fd_;
    // Cleared before close(), so that the destructor does not close the same number again when
    // this throws.
    fd_ = -1;
    if (::close(fd) != 0) throw core::os_error_from_errno("close " + file_path_);
  }
}

void StagedMultipartReader::step() {
  for (;;) {
    switch (state_) {
      case State::preamble: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // A delimiter may be split between two pieces, so its length less one byte is kept. With
          // boundary "XY" the delimiter has 6 bytes and the last 5 stay.
          if (pending_.size() >= delimiter_.size()) pending_.erase(0, pending_.size() - (delimiter_.size() - 1));
          return;
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        break;
      }
      case State::after_delimiter: {
        // Two bytes are needed to tell the closing "--" from a line end.
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::done;
          pending_.clear();
          return;
        }
        // Transport padding (blanks) may stand before the line end.
        const std::size_t eol = pending_.find("\r\n");
        if (eol == std::string::npos) {
          if (pending_.size() > 256) throw MultipartError(400, "Nieprawidłowe dane formularza");
          return;
        }
        // Also refuses a longer word that merely begins with the boundary: for "XY", a line
        // "--XYZ" leaves "Z" here.
        if (!core::trim(pending_.substr(0, eol)).empty()) throw MultipartError(400, "Nieprawidłowe dane formularza");
        pending_.erase(0, eol + 2);
        state_ = State::headers;
        break;
      }
      case State::headers: {
        if (pending_.size() < 2) return;
        // Tested first because the blank line follows the delimiter line directly here, so the
        // search for a double line end would run on into the part's data.
        if (pending_.compare(0, 2, "\r\n") == 0) {  // a part without headers
          start_part({});
          pending_.erase(0, 2);
          state_ = State::data;
          break;
        }
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (pending_.size() > kMaxPartHeaders) throw MultipartError(400, "Nieprawidłowe dane formularza");
          return;
        }
        // The view points into pending_, so start_part() has to finish before the erase. It keeps
        // the last header's own line end (end + 2); the erase also takes the blank line (end + 4).
        start_part(std::string_view(pending_).substr(0, end + 2));
        pending_.erase(0, end + 4);
        state_ = State::data;
        break;
      }
      case State::data: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          if (pending_.size() >= delimiter_.size()) {
            const std::size_t keep = delimiter_.size() - 1;
            // With a 6-byte delimiter and 100 bytes pending, 95 go out and 5 wait, as they may be
            // the start of the delimiter.
            emit(std::string_view(pending_).substr(0, pending_.size() - keep));
            pending_.erase(0, pending_.size() - keep);
          }
          return;
        }
        emit(std::string_view(pending_).substr(0, at));
        pending_.erase(0, at + delimiter_.size());
        end_part();
        state_ = State::after_delimiter;
        break;
      }
      case State::done:
        return;
    }
  }
}

void StagedMultipartReader::start_part(std::string_view headers) {
  std::optional<std::string> name, filename;
  std::string type;
  std::size_t pos = 0;
  while (pos < headers.size()) {
    const std::size_t eol = headers.find("\r\n", pos);
    const std::string_view line = headers.substr(pos, eol - pos);
    pos = eol == std::string_view::npos ? headers.size() : eol + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = core::ascii_lower(core::trim(std::string(line.substr(0, colon))));
    const std::string_view value = line.substr(colon + 1);
    if (key == "content-disposition") {
      name = header_param(value, "name");
      filename = header_param(value, "filename");
    } else if (key == "content-type") {
      type = core::trim(std::string(value));
    }
  }
  // Bytes of a part that matches no case below are dropped by emit().
  part_ = Part::none;
  // The presence of the parameter decides, not its content: `filename=""` is a file part too.
  if (filename) {
    if (name && *name == file_field_ && !file_seen_) {
      const int fd = ::open(file_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) throw core::os_error_from_errno("open " + file_path_);
      fd_ = fd;
      // Set only after open() succeeded, so has_file() stays false when the file could not be
      // created.
      file_seen_ = true;
      filename_ = *filename;
      content_type_ = type;
      part_ = Part::file;
    }
    return;
  }
  if (name) {
    field_name_ = *name;
    field_value_.clear();
    // Charged before any value arrives. At the default limit of 1048576, empty fields with
    // one-letter names cost 65 each, so 16131 fit and the next one is refused.
    field_bytes_ += field_name_.size() + kFieldOverhead;
    if (field_bytes_ > max_field_bytes_) throw MultipartError(413, "Za duże pola formularza");
    part_ = Part::field;
  }
}

void StagedMultipartReader::emit(std::string_view bytes) {
  if (bytes.empty()) return;
  if (part_ == Part::file) {
    std::size_t off = 0;
    // write() may take fewer bytes than asked or be interrupted by a signal; the loop goes on from
    // off until the piece is out.
    while (off < bytes.size()) {
      const ssize_t w = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw core::os_error_from_errno("write " + file_path_);
      }
      off += static_cast<std::size_t>(w);
    }
  } else if (part_ == Part::field) {
    field_bytes_ += bytes.size();
    // Checked before the append, so the kept value never grows past the limit.
    if (field_bytes_ > max_field_bytes_) throw MultipartError(413, "Za duże pola formularza");
    field_value_.append(bytes);
  }
}

void StagedMultipartReader::end_part() {
  // Fields keep their order of arrival, and a repeated name gives a second entry. start_part()
  // refills both moved strings before their next use.
  if (part_ == Part::field) fields_.emplace_back(std::move(field_name_), std::move(field_value_));
  if (part_ == Part::file && fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw core::os_error_from_errno("close " + file_path_);
  }
  part_ = Part::none;
}

}  // namespace quorvane::web
