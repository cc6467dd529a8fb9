// The SQL of an archive as a stream for a client program.
//
// A restore feeds the client's standard input straight from the archive's
// decoder: SqlArchiveStream decodes the archive on a thread of its own
// (archive::stream_archive, trying the archive keys in turn, or the payload
// of an archive decrypted as it downloaded from a repository) into a small
// bounded hand-off, from which the client's feed pulls. No plain SQL is
// written anywhere; the archive's own temporary payload file, when it has
// one, lies in the folder the caller names (a run's private staging). The
// decoder starts at once, so the target can be prepared while the first
// blocks are decoded; wait_ready() says when the archive has authenticated
// (a wrong key or a damaged archive fails there, before the target is
// touched). A stop, or the end of the object, ends the decoder too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/ozk_archive.hpp"

namespace quorvane::pipelines {

class SqlArchiveStream {
 public:
  // ---- Constructors ----

  // Starts decoding `archive` with the first of `keys` that opens it; its
  // temporary files go into `temp_dir`. `tail_bytes` of the SQL's end are
  // read first (0: none). At most `buffer_bytes` decoded bytes wait.
  SqlArchiveStream(std::filesystem::path archive, std::vector<std::string> keys, std::filesystem::path temp_dir,
                   std::size_t tail_bytes, std::size_t buffer_bytes = kDefaultBuffer);
  // Starts decoding a payload decrypted before (an archive read from a
  // repository as it downloaded); it is ready once the tail is read.
  SqlArchiveStream(std::shared_ptr<const archive::detail::DecryptedArchive> payload, std::size_t tail_bytes,
                   std::size_t buffer_bytes = kDefaultBuffer);
  // Stops the decoder and waits for its thread.
  ~SqlArchiveStream();
  SqlArchiveStream(const SqlArchiveStream&) = delete;
  SqlArchiveStream& operator=(const SqlArchiveStream&) = delete;

  // ---- Functions ----

  // Waits until the archive has authenticated (or the decoding ended) and
  // returns the end of the SQL that was asked for (nothing when it could not
  // be read cheaply). Throws the decoder's failure when it failed first.
  std::optional<std::string> wait_ready();
  // Fills `buffer` with up to `size` bytes of SQL in order; 0 at the end of
  // the SQL. Throws the decoder's failure, or core::RuntimeFailure once
  // stopped (never a quiet end, so that a client never takes a cut script
  // for a whole one).
  std::size_t read(char* buffer, std::size_t size);
  // Ends the decoder; reads from here on throw.
  void stop();

  // ---- Getters ----

  // True when the tail given by wait_ready() is the whole SQL.
  bool tail_is_whole() const;

  static constexpr std::size_t kDefaultBuffer = std::size_t{2} << 20;

 private:
  // Decodes the SQL into the sink, telling the tail first.
  using Decode = std::function<void(const archive::SqlSink&, const archive::detail::SqlTailSink&)>;
  void run(const Decode& decode);

  // The hand-off: a ring of fixed size, allocated once.
  std::vector<char> ring_;
  std::size_t head_ = 0;      // first byte waiting
  std::size_t buffered_ = 0;  // bytes waiting
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool ended_ = false;
  bool stopped_ = false;
  bool tail_whole_ = false;
  std::optional<std::string> tail_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace quorvane::pipelines
