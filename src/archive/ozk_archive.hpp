// Backup archives (.ozk).
//
// A backup is one .ozk file: the SQL dump compressed with XZ and encrypted
// with AES-256-GCM under a 32-byte archive key. The file opens with a 6-byte
// header ("OZKA", a version byte, a flags byte); the body is either one
// sealed block (nonce, ciphertext, tag) or, for payloads above 256 MiB, a
// sequence of records of at most 1 GiB each (big-endian length, nonce,
// ciphertext and tag). The payload is one or more XZ streams laid end to end;
// older archives may hold gzip or the plain SQL text.
//
// The writer compresses in memory, through one streaming compressor, or in
// parallel (one XZ stream per 150 MiB piece, each encrypted into the archive
// as soon as it and the pieces before it are done), and always writes to
// "<output>.part", renamed over the output only once the archive is whole.
// The readers check every length against the bytes left before they read,
// and never release plaintext before it has been authenticated.
//
// Every function here may be called from any number of threads at once; the
// module keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/expansion_limit.hpp"
#include "core/errors.hpp"

namespace quorvane::archive {

// ---- Constants ------------------------------------------------------------

inline constexpr char MAGIC[4] = {'O', 'Z', 'K', 'A'};
inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::uint8_t FLAG_COMPRESSED = 1;
inline constexpr std::uint8_t FLAG_LZMA = 2;
inline constexpr std::uint8_t FLAG_CHUNKED = 4;
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::uint64_t CHUNK_ENCRYPT_THRESHOLD = 268435456;  // 256 MiB
inline constexpr std::uint64_t CHUNK_PLAIN_MAX = 1073741824;         // 1 GiB

// Writer path thresholds and the parallel piece size.
inline constexpr std::uint64_t IN_MEMORY_LIMIT = 104857600;   // below: in memory
inline constexpr std::uint64_t STREAMING_LIMIT = 209715200;   // below: streaming
inline constexpr std::uint64_t PARALLEL_CHUNK_SIZE = 157286400;  // 150 MiB
inline constexpr std::size_t STREAM_READ_SIZE = 67108864;     // 64 MiB
inline constexpr std::uint64_t FINAL_BLOCK_SIZE = 1048576;        // 1 MiB
inline constexpr std::size_t DECODE_CHUNK_SIZE = 8388608;     // 8 MiB
inline constexpr std::uint64_t READER_SINGLE_BLOCK_IN_MEMORY = 8388608;  // 8 MiB
inline constexpr std::size_t READER_DECRYPT_SEGMENT = 1048576;          // 1 MiB

// ---- Types ----------------------------------------------------------------

// An archive key as callers hold it: none, base64 text, or raw bytes.
using KeyInput = std::variant<std::monostate, std::string, std::vector<std::uint8_t>>;

// Progress report: percent (0-100) and a translated message. May be called
// from compression worker threads; may throw to cancel the operation.
using ProgressCallback = std::function<void(int percent, const std::string& message)>;

// Named values for a progress message's placeholders.
using MessageArgs = std::vector<std::pair<std::string, std::string>>;

// XZ data that cannot be decoded (damaged, truncated, not XZ).
class LzmaError : public core::RuntimeFailure {
 public:
  explicit LzmaError(const std::string& message) : core::RuntimeFailure(message) {}
};

// gzip data that cannot be decoded.
class GzipError : public core::RuntimeFailure {
 public:
  explicit GzipError(const std::string& message) : core::RuntimeFailure(message) {}
};

// The cipher's authentication failure (wrong key or altered data). Carries
// no text of its own.
class InvalidTag : public core::RuntimeFailure {
 public:
  InvalidTag() : core::RuntimeFailure("") {}
};

// A read told to stop by its caller (ReaderTuning::should_stop).
class ReadStopped : public core::RuntimeFailure {
 public:
  ReadStopped() : core::RuntimeFailure("Odczyt archiwum został przerwany.") {}
};

// What an archive holds, as measure_decompressed_size reports it.
struct ArchiveSizes {
  std::uint64_t ozk_bytes = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t sql_bytes = 0;
  bool chunked = false;
};

// Sizes the writer works with. The defaults are the format's; tests shrink
// them so that small files take every path.
struct WriterTuning {
  std::uint64_t in_memory_limit = IN_MEMORY_LIMIT;
  std::uint64_t streaming_limit = STREAMING_LIMIT;
  std::uint64_t chunk_size = PARALLEL_CHUNK_SIZE;
  std::size_t stream_read_size = STREAM_READ_SIZE;
  std::uint64_t chunk_encrypt_threshold = CHUNK_ENCRYPT_THRESHOLD;
  std::uint64_t chunk_plain_max = CHUNK_PLAIN_MAX;
  // Memory the parallel compressor may use for its workers; 0 means a
  // quarter of physical memory.
  std::uint64_t memory_budget = 0;
  // Block size inside each piece's stream in the parallel path; 0 means the
  // preset's (half its dictionary, at least 1 MiB).
  std::uint64_t block_size = 0;
  // The SQL's last `final_block` bytes are an XZ block of their own when the
  // SQL is more than twice as long (0: no such block), so that its end reads
  // without decoding a block of the body.
  std::uint64_t final_block = FINAL_BLOCK_SIZE;
};

// Sizes the readers work with.
struct ReaderTuning {
  // Largest single sealed block decrypted in memory; a larger one is
  // decrypted through a temporary file, so that what a reader holds does not
  // grow with the archive.
  std::uint64_t single_block_in_memory = READER_SINGLE_BLOCK_IN_MEMORY;
  // XZ streams decoded at once; 0: the processors less one (at least 2).
  int workers = 0;
  // Folder of the private temporary files; empty: the system's.
  std::filesystem::path temp_dir;
  // Language of the text of an extraction stopped by its bound.
  std::string lang = "en";
  // Asked before each decoded piece is written or handed on (an extraction
  // to a file, a streamed read), and by an extraction between the segments
  // it decrypts: true ends the read with ReadStopped, and an extraction
  // leaves no part of its output. Empty: never stops.
  std::function<bool()> should_stop;
  // What one thread decrypts at once of a sealed unit read from an archive
  // file (a multiple of 16); a unit shorter than four of them is decrypted
  // as it is read.
  std::size_t decrypt_segment = READER_DECRYPT_SEGMENT;
};

// The bytes of an archive, read once from the start to the end: a
// repository download, a file. The readers trust no length written in the
// archive beyond size(), and read each byte once.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  // The archive's length in bytes, as its store states it.
  virtual std::uint64_t size() const = 0;
  // Up to `n` of the next bytes into `buffer`; 0 at the end. Throws what
  // the store throws (a failed, cut or stopped download).
  virtual std::size_t read(std::uint8_t* buffer, std::size_t n) = 0;
};

// ---- Keys and names -------------------------------------------------------

// The 32 raw key bytes from any accepted form: raw bytes of length 32, or
// text holding (URL-safe or standard, padded or not) base64 of 32 bytes.
// Throws core::InvalidValueError for a missing key, text that is not base64,
// or a key of the wrong length.
std::vector<std::uint8_t> ensure_key(const KeyInput& key);

// A new archive key: 43 characters of unpadded URL-safe base64.
std::string generate_key();

// True when the path, lower-cased, ends with ".ozk" (the file is not opened).
bool is_ozk_file(std::string_view filepath);

// ---- Writer ---------------------------------------------------------------

// Compresses and encrypts `sql_path` into the archive `output_path`
// (replaced only once complete). Throws the errors of ensure_key before
// touching any file, core::OsError for file failures, LzmaError for
// compression failures, and whatever the progress callback throws.
void create_archive(const std::filesystem::path& sql_path, const std::filesystem::path& output_path,
                    const KeyInput& key, int compression_preset = 6, const ProgressCallback& progress_callback = {},
                    std::optional<int> max_workers = std::nullopt, std::string_view lang = "en");

namespace detail {

// An archive begun while another process still writes its SQL file: once
// the file is past the size from which the writer compresses in parallel
// (or from the start when `expect_large` says it will be), its blocks are
// compressed and sealed as the file grows, on a thread of the object's own.
// finish() then ends the archive as create_archive would have made it of
// the whole file: the same layout, the same progress, the output replaced
// only once the archive is whole. A file that ends below that size is
// archived by create_archive at finish(). Destroying the object without
// finish() stops the work and removes what it wrote.
class GrowingArchive {
 public:
  // Throws the errors of ensure_key before anything starts.
  GrowingArchive(const std::filesystem::path& sql_path, const std::filesystem::path& output_path, const KeyInput& key,
                 int compression_preset, std::optional<int> max_workers, bool expect_large,
                 const WriterTuning& tuning = {});
  ~GrowingArchive();
  GrowingArchive(const GrowingArchive&) = delete;
  GrowingArchive& operator=(const GrowingArchive&) = delete;

  // Nothing more will be written to the SQL file.
  void input_complete();
  // Waits for the archive and publishes it at the output, sending the
  // progress create_archive sends; throws as create_archive. Once only,
  // after input_complete(). `check_stop`, when given, is called at least
  // every 100 ms while the compression goes on; what it throws ends the
  // work (nothing is published) and comes out of finish().
  void finish(const ProgressCallback& progress_callback = {}, std::string_view lang = "en",
              const std::function<void()>& check_stop = {});

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace detail

// ---- Readers --------------------------------------------------------------

// Decrypts and decompresses `archive_path` into `output_path`. Throws the
// errors of ensure_key, core::InvalidValueError with the archive's refusal
// texts, LzmaError / GzipError for bad payloads, core::OsError for files.
// Nothing is written to `output_path` unless every block authenticates: a
// large single-block XZ archive is decoded while it is still being
// decrypted, and its output is made once its tag has verified.
void extract_archive(const std::filesystem::path& archive_path, const std::filesystem::path& output_path,
                     const KeyInput& key);

// Receives the SQL of an archive as it is decoded, in order.
using SqlSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Decrypts and decompresses `archive_path` into `sink`, in order, without
// writing the SQL anywhere: the payload is decrypted and authenticated first
// (through a private temporary file of the compressed payload when it is
// large), then its XZ streams are decoded on a few threads at once. `sink`
// may throw to stop early (a cancel, a client that ended): the decoders stop
// and its error passes through. Throws as extract_archive otherwise. Memory:
// a few decoders and their pieces, whatever the archive's size.
void stream_archive(const std::filesystem::path& archive_path, const KeyInput& key, const SqlSink& sink);

// Sizes of the archive file, its decrypted payload and the SQL it holds,
// without writing the SQL anywhere. Throws as extract_archive, with the
// measurement's own refusal texts and InvalidTag for a failed decryption.
ArchiveSizes measure_decompressed_size(const std::filesystem::path& archive_path, const KeyInput& key);

namespace detail {

// A progress message for `key` in `lang`, filled from `args`; falls back to
// the English key (filled) when the translation lookup fails.
std::string ozk_get_text(std::string_view lang, std::string_view key, const MessageArgs& args = {});

// The writer with its sizes given explicitly.
void create_archive(const std::filesystem::path& sql_path, const std::filesystem::path& output_path,
                    const KeyInput& key, int compression_preset, const ProgressCallback& progress_callback,
                    std::optional<int> max_workers, std::string_view lang, const WriterTuning& tuning);

// The readers with their sizes given explicitly.
void extract_archive(const std::filesystem::path& archive_path, const std::filesystem::path& output_path,
                     const KeyInput& key, const ReaderTuning& tuning);
ArchiveSizes measure_decompressed_size(const std::filesystem::path& archive_path, const KeyInput& key,
                                       const ReaderTuning& tuning);
void stream_archive(const std::filesystem::path& archive_path, const KeyInput& key, const SqlSink& sink,
                    const ReaderTuning& tuning);

// Receives the end of an archive's SQL once the archive has authenticated,
// before the first byte reaches the sink: `tail` holds the last bytes (at
// most the number asked for), `whole` says that they are all of the SQL;
// nothing when the end cannot be read without decoding everything (gzip,
// an unusual XZ layout) or when no bytes were asked for.
using SqlTailSink = std::function<void(const std::optional<std::string>& tail, bool whole)>;

// stream_archive with a look at the end first: once the payload has
// authenticated, the last blocks of its last XZ stream are decoded (about
// `tail_bytes` of SQL, never the whole body unless it is one block) and
// handed to `on_tail`, then the body streams to `sink` as usual.
void stream_archive(const std::filesystem::path& archive_path, const KeyInput& key, const SqlSink& sink,
                    const ReaderTuning& tuning, std::size_t tail_bytes, const SqlTailSink& on_tail);

// An archive's payload once decrypted and authenticated: in memory (a small
// single block) or in a private temporary file (0600, in the tuning's temp
// folder) that is removed when the object ends. Movable, not copyable; any
// number of threads may read it at once.
class DecryptedArchive {
 public:
  struct State;
  DecryptedArchive();
  explicit DecryptedArchive(std::unique_ptr<State> state);
  ~DecryptedArchive();
  DecryptedArchive(DecryptedArchive&&) noexcept;
  DecryptedArchive& operator=(DecryptedArchive&&) noexcept;

  // The header's flags (FLAG_COMPRESSED, FLAG_LZMA, FLAG_CHUNKED).
  std::uint8_t flags() const;
  // The decrypted payload's length.
  std::uint64_t payload_size() const;
  // The temporary payload file; empty when the payload is in memory.
  const std::filesystem::path& payload_file() const;
  const State& state() const { return *state_; }
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Decrypts and authenticates the whole of `source` under `key`, record by
// record as its bytes arrive, into the payload: nothing of a record is
// written before its bytes have arrived and nothing is handed on before
// every record has authenticated. Throws as stream_archive for the archive
// and what the source throws; on any failure the payload file is removed.
DecryptedArchive decrypt_archive(ArchiveSource& source, const KeyInput& key, const ReaderTuning& tuning);

// The same under the first of `keys` that opens the archive, every key
// tried in the one pass over the source: the first sealed unit is
// authenticated under each key (its ciphertext goes into the private payload
// file as it arrives and is decrypted there in place once a key has opened
// it), the rest under the key that opened it. `chosen`, when given, is set
// to that key's index. Throws the errors of ensure_key for any key (before
// the first byte is read), the decryption failure when no key opens the
// archive, and otherwise as decrypt_archive.
DecryptedArchive decrypt_archive(ArchiveSource& source, const std::vector<KeyInput>& keys,
                                 const ReaderTuning& tuning, std::size_t* chosen = nullptr);

// stream_archive over a payload decrypted before (it may be streamed more
// than once).
void stream_decrypted(const DecryptedArchive& payload, const SqlSink& sink, const ReaderTuning& tuning,
                      std::size_t tail_bytes, const SqlTailSink& on_tail);

// extract_archive over a payload decrypted before, which it uses up.
void extract_decrypted(DecryptedArchive&& payload, const std::filesystem::path& output_path,
                       const ReaderTuning& tuning);

// Compresses `sql_path` into concatenated XZ streams, one per `chunk_size`
// piece, in piece order, into `compressed_path`; each stream is made of
// blocks of `block_size` bytes (0: the preset's, see WriterTuning), which the
// workers share out. Workers report progress 15-50, a piece when all of its
// blocks are done; the first error of any worker (or of its progress
// callback) is raised after all workers have ended.
void compress_parallel_to_file(const std::filesystem::path& sql_path, const std::filesystem::path& compressed_path,
                               std::uint64_t file_size, int compression_preset, int max_workers,
                               const ProgressCallback& progress_callback = {}, std::string_view lang = "en",
                               std::uint64_t chunk_size = PARALLEL_CHUNK_SIZE, std::uint64_t memory_budget = 0,
                               std::uint64_t block_size = 0);

// Encrypts an XZ file into an archive at `output_path` (written directly).
// The writer's own parallel path does not go through a compressed file: it
// seals each piece's stream as soon as the pieces before it are sealed.
void write_encrypted_ozk_from_file(const std::filesystem::path& compressed_path,
                                   const std::filesystem::path& output_path, const std::vector<std::uint8_t>& key_bytes,
                                   int compression_preset, const ProgressCallback& progress_callback = {},
                                   std::string_view lang = "en",
                                   std::uint64_t chunk_encrypt_threshold = CHUNK_ENCRYPT_THRESHOLD,
                                   std::uint64_t chunk_plain_max = CHUNK_PLAIN_MAX);

// Decoders of concatenated XZ streams and of gzip data.
// `max_threads` caps the streams decoded at once (0: the processors less
// one); their output is written at its place, so memory depends on the
// thread count, not on the payload.
// With `bound`, the output file's growth is held to it (File::bound_growth);
// with `stop`, each write asks it first (File::stop_when).
void stream_lzma_to_file(const std::vector<std::uint8_t>& compressed, const std::filesystem::path& output_path,
                         std::size_t chunk_size = DECODE_CHUNK_SIZE, unsigned max_threads = 0,
                         const config::ExpansionGuard* bound = nullptr, const std::function<bool()>* stop = nullptr);
void stream_lzma_file_to_file(const std::filesystem::path& compressed_path, const std::filesystem::path& output_path,
                              std::size_t chunk_size = DECODE_CHUNK_SIZE, unsigned max_threads = 0,
                              const config::ExpansionGuard* bound = nullptr,
                              const std::function<bool()>* stop = nullptr);
void stream_gzip_to_file(const std::vector<std::uint8_t>& compressed, const std::filesystem::path& output_path,
                         std::size_t chunk_size = DECODE_CHUNK_SIZE, const config::ExpansionGuard* bound = nullptr,
                         const std::function<bool()>* stop = nullptr);
std::uint64_t stream_lzma_file_count_bytes(const std::filesystem::path& compressed_path,
                                           std::size_t chunk_size = DECODE_CHUNK_SIZE);

// Workers the parallel compressor runs at once for `requested` workers,
// given the memory each needs at `preset` and the budget (0: a quarter of
// physical memory).
int cap_workers_for_memory(int requested, int preset, std::uint64_t chunk_size, std::uint64_t memory_budget);

// The worker count used when none is given: processors - 1, at least 1
// (2 processors assumed when the count is unknown).
int default_max_workers(unsigned reported_processors);

}  // namespace detail

}  // namespace quorvane::archive
