// Streamed multipart form reader: the upload body of one request, read as it
// arrives, with the file part written straight to a staged file.
//
// The server feeds the body in pieces of any size; the reader keeps at most
// one piece plus the delimiter's length in memory. The first part named
// `file_field` that carries a file name is written to `file_path` (created
// 0600, never replaced); other parts with a file name are skipped; plain
// fields are kept up to `max_field_bytes` in all.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::web {

// A body that cannot be taken: its HTTP status (400 malformed, 413 fields
// too large) and a short text.
class MultipartError : public std::runtime_error {
 public:
  MultipartError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The boundary of a "multipart/form-data" content type, or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class StagedMultipartReader {
 public:
  StagedMultipartReader(std::string boundary, std::string file_path, std::string file_field = "file",
                        std::size_t max_field_bytes = 1 << 20);
  ~StagedMultipartReader();
  StagedMultipartReader(const StagedMultipartReader&) = delete;
  StagedMultipartReader& operator=(const StagedMultipartReader&) = delete;

  // Takes the next bytes of the body. Throws MultipartError, or core::OsError
  // when the staged file cannot be written.
  void feed(std::string_view data);
  // The body ended: throws MultipartError(400) unless the closing delimiter
  // came; closes the staged file (core::OsError when that fails).
  void finish();

  bool has_file() const { return file_seen_; }
  const std::string& filename() const { return filename_; }
  const std::string& content_type() const { return content_type_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  enum class State { preamble, after_delimiter, headers, data, done };
  void step();
  void start_part(std::string_view headers);
  void emit(std::string_view bytes);
  void end_part();

  std::string delimiter_;  // "\r\n--" + boundary
  std::string file_path_;
  std::string file_field_;
  std::size_t max_field_bytes_;
  std::size_t field_bytes_ = 0;
  std::string pending_;
  State state_ = State::preamble;
  enum class Part { none, file, field } part_ = Part::none;
  std::string field_name_;
  std::string field_value_;
  bool file_seen_ = false;
  std::string filename_;
  std::string content_type_;
  std::vector<std::pair<std::string, std::string>> fields_;
  int fd_ = -1;
};

}  // namespace quorvane::web
