// Building blocks of the archive readers and writer: whole-read/whole-write
// file handles, private temporary files, streaming AES-256-GCM and the XZ and
// gzip decoders.
//
// Internal to the archive module; the public surface is ozk_archive.hpp.
#pragma once

#include <lzma.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ozk_archive.hpp"
#include "config/expansion_limit.hpp"

namespace quorvane::archive::detail {

// ---- Files ----------------------------------------------------------------

// An open file descriptor, closed on destruction. Every failure is a
// core::OsError naming the path.
class File {
 public:
  // read_write_truncate: created or emptied, open for positional reads and
  // writes alike.
  enum class Mode { read, write_truncate, read_write_truncate };
  File(const std::filesystem::path& path, Mode mode);
  // Takes over an already open descriptor.
  File(int fd, std::filesystem::path path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;

  // Reads until `size` bytes or the end of the file; returns the count read.
  std::size_t read_full(void* buffer, std::size_t size);
  // Positional read: same, from `offset`, without moving the file position.
  std::size_t pread_full(void* buffer, std::size_t size, std::uint64_t offset);
  void write_all(const void* data, std::size_t size);
  // Positional write at `offset`; safe from several threads at once.
  void pwrite_all(const void* data, std::size_t size, std::uint64_t offset);
  // True for a regular file (positional writes are possible).
  bool is_regular() const;
  std::uint64_t size() const;
  // Empties the file and moves to its start.
  void rewind_truncate();
  // Closes now, reporting a failed close (a late write error).
  void close();
  const std::filesystem::path& path() const { return path_; }
  // Bounds what the writes make of the file: a write that would end past
  // `bound`'s limit, or one made while the file system keeps less than its
  // reserve free, throws config::ExpansionLimitError before it is made.
  // `bound` must outlive the writes; nullptr lifts the bound.
  void bound_growth(const config::ExpansionGuard* bound) { bound_ = bound; }
  // Each write asks `stop` first and throws ReadStopped, writing nothing,
  // once it answers true. `stop` must outlive the writes; nullptr (or an
  // empty function) never stops.
  void stop_when(const std::function<bool()>* stop) { stop_ = stop != nullptr && *stop ? stop : nullptr; }

 private:
  void check_growth(std::uint64_t end);

  int fd_ = -1;
  std::filesystem::path path_;
  const config::ExpansionGuard* bound_ = nullptr;
  const std::function<bool()>* stop_ = nullptr;
  std::uint64_t position_ = 0;                  // of the sequential writes
  std::atomic<std::uint64_t> space_checked_{0};  // the end at the last free-space check
};

// Size of a file in bytes (core::OsError when it cannot be read).
std::uint64_t file_size_of(const std::filesystem::path& path);

// Removes a file, ignoring every failure.
void remove_quietly(const std::filesystem::path& path) noexcept;

// Removes a file as remove_quietly does, its name at once and its blocks
// (a large file's take a noticeable time to free) on a short thread of its
// own that holds only its last descriptor.
void remove_off_path(const std::filesystem::path& path) noexcept;

// Creates a new private (0600) file "<prefix><random><suffix>" in the
// process's temporary directory, exclusively, and returns its path.
std::filesystem::path make_temp_file(const std::string& prefix, const std::string& suffix,
                                     const std::filesystem::path& dir = {});

// Removes the file at a path on destruction unless released.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) remove_quietly(path_);
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void reset(std::filesystem::path path) { path_ = std::move(path); }
  void release() { path_.clear(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- Buffers --------------------------------------------------------------

// A growable byte buffer whose new room is left uninitialised (a vector
// would clear it on every resize).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void reserve(std::size_t n);
  // Room for at least `n` more bytes past size().
  void ensure_room(std::size_t n);
  std::uint8_t* end() { return bytes_.get() + size_; }
  void grow_by(std::size_t n) { size_ += n; }
  void release();

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// ---- Coder memory ---------------------------------------------------------

// The allocator given to every XZ coder: large blocks (the dictionary and
// the match finder's tables, tens of MiB that are read at random) are
// aligned to and advised for transparent huge pages, which spares the coder
// most of its TLB misses; small ones come from malloc.
const lzma_allocator* coder_allocator();

// The allocator of the decoders: large blocks (the dictionary) are mapped
// from the system, aligned to and advised for huge pages like the coders',
// and unmapped when the decoder lets them go, so that a decoder's memory
// leaves the process with it, however malloc has come to keep its freed
// memory; small ones come from malloc.
const lzma_allocator* decoder_allocator();
// What the decoders hold of such blocks at this moment, in bytes.
std::uint64_t decoder_mapped_bytes();

// `bytes` of zeroed memory mapped from the system (rounded up to whole
// pages; with `huge_pages`, to huge pages, aligned and advised for them).
// Throws std::bad_alloc.
void* map_pages(std::size_t bytes, bool huge_pages);
// Gives back what map_pages(bytes, huge_pages) returned.
void unmap_pages(void* p, std::size_t bytes, bool huge_pages) noexcept;

// A fixed block of memory mapped on construction and given back on
// destruction, outside malloc's heaps. Throws std::bad_alloc.
class MappedBytes {
 public:
  explicit MappedBytes(std::size_t size) : size_(size), data_(static_cast<std::uint8_t*>(map_pages(size, false))) {}
  ~MappedBytes() { unmap_pages(data_, size_, false); }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::uint8_t* data_;
};

// ---- AES-256-GCM ----------------------------------------------------------

// Secure random bytes.
void random_bytes(std::uint8_t* out, std::size_t size);

// Streaming AES-256-GCM with empty associated data. `update` may work in
// place (out == in).
class GcmCipher {
 public:
  enum class Direction { encrypt, decrypt };
  GcmCipher(const std::vector<std::uint8_t>& key, const std::uint8_t* nonce, std::size_t nonce_size,
            Direction direction);
  ~GcmCipher();
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;

  void update(const std::uint8_t* in, std::uint8_t* out, std::size_t size);
  // Encryption: the 16-byte tag.
  void finish_encrypt(std::uint8_t* tag_out);
  // Decryption: true when the tag verifies.
  bool finish_decrypt(const std::uint8_t* tag);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Reads `size` ciphertext bytes of a sealed unit from `offset` (counted from
// its first ciphertext byte) into `buffer`, all of them or throws.
using SealedRead = std::function<void(std::uint64_t offset, std::size_t size, std::uint8_t* buffer)>;
// Receives `size` decrypted bytes that belong at `offset` of the unit's
// plaintext; called from several threads at once, in no particular order.
using OpenedWrite = std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t size)>;

// The counter block of plaintext block `block` of a sealed unit under its
// 96-bit `nonce` (the unit's first block has counter 2), from which plain
// counter mode decrypts any stretch of the unit on its own.
void gcm_counter_block(const std::uint8_t* nonce, std::uint64_t block, std::uint8_t out[16]);

// The longest unit open_sealed_in_segments takes: well below the 2^32
// counter blocks after which GCM's counter would wrap.
inline constexpr std::uint64_t kSegmentedUnitMax = std::uint64_t{1} << 35;

// Decrypts and authenticates one AES-256-GCM unit (empty associated data,
// a 12-byte nonce) of `length` ciphertext bytes, below kSegmentedUnitMax,
// whose tag is `tag`, on up to `threads` threads at once: the ciphertext is
// taken in segments of `segment_size` bytes (a multiple of 16), each read
// once through `read`, hashed towards the tag and decrypted in the same
// buffer, and its plaintext handed to `write`. The segments' hashes are
// joined into the one tag a single pass over the unit gives, so the answer
// is the single pass's: true when the tag verifies. What `write` received
// must not be trusted before. An error of `read` or `write` passes through
// once every thread has ended. Memory: a segment per thread.
// The segments are taken in order, or in the order `pick` gives: called by
// the threads between segments (several at once), it returns the index of the next segment
// to open, each of them once, and the segment count once none is left (a
// segment given twice or never is a RuntimeFailure, never a verdict).
// `stop` is asked before each segment: true ends the opening with
// ReadStopped. Either may be empty.
using SegmentPick = std::function<std::uint64_t()>;
bool open_sealed_in_segments(const std::vector<std::uint8_t>& key, const std::uint8_t* nonce, std::uint64_t length,
                             const std::uint8_t* tag, const SealedRead& read, const OpenedWrite& write,
                             unsigned threads, std::size_t segment_size, const SegmentPick& pick = {},
                             const std::function<bool()>* stop = nullptr);

// Seals a payload whose length is not known in advance into a complete
// archive (header and body) in `out`, an empty file open for reading and
// writing, as the payload arrives. The layout is the one the final length
// calls for: one sealed block while the payload stays within `threshold`
// bytes, records of `plain_max` plaintext bytes (the last one shorter) once
// it grows beyond. Until that is known the bytes are written as one block;
// the first time the payload passes `threshold` the part already written is
// moved 4 bytes on to make room for the first record's length, and the same
// cipher stream carries on as that record. Plaintext that would lie past the
// first record in the block form is held in memory until the form is known;
// there is none when `threshold` <= `plain_max`, as with the archive's own
// sizes. Memory: that held part and nothing else.
class IncrementalSealer {
 public:
  IncrementalSealer(File& out, const std::vector<std::uint8_t>& key, std::uint64_t threshold,
                    std::uint64_t plain_max);
  ~IncrementalSealer();
  IncrementalSealer(const IncrementalSealer&) = delete;
  IncrementalSealer& operator=(const IncrementalSealer&) = delete;

  // Appends payload bytes. The buffer is used as scratch space: its bytes
  // are encrypted in place.
  void add(std::uint8_t* data, std::size_t size);
  // Writes the last tag (and the last record's length). Nothing may be added
  // afterwards.
  void finish();

  std::uint64_t payload_size() const { return total_; }
  bool chunked() const { return chunked_; }
  // Records written (chunked form, after finish).
  std::uint64_t records() const { return records_; }

 private:
  void seal_append(std::uint8_t* data, std::size_t size);
  void switch_to_records();
  void open_record();
  void close_record();
  void write_at(const void* data, std::size_t size, std::uint64_t offset);

  File& out_;
  std::vector<std::uint8_t> key_;
  std::uint64_t threshold_;
  std::uint64_t plain_max_;
  std::unique_ptr<GcmCipher> cipher_;  // the open block or record
  bool chunked_ = false;
  bool finished_ = false;
  std::uint64_t end_ = 0;           // file offset of the next byte
  std::uint64_t total_ = 0;         // payload bytes added
  std::uint64_t in_cipher_ = 0;     // bytes under the open block or record
  std::uint64_t length_at_ = 0;     // offset of the open record's length field
  std::uint64_t records_ = 0;
  ByteBuffer held_;                 // block-form plaintext past `plain_max`
};

// ---- Decoders -------------------------------------------------------------

// Receives decoded bytes as they come.
using ByteSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Decodes concatenated XZ streams from memory, one decoder per stream, each
// fed at most `chunk_size` bytes at a time.
void decode_lzma_memory(const std::uint8_t* data, std::size_t size, const ByteSink& sink, std::size_t chunk_size);
// The same from a file read `chunk_size` bytes at a time.
void decode_lzma_file(const std::filesystem::path& path, const ByteSink& sink, std::size_t chunk_size);
// Decodes gzip data (one or more members, checked by CRC-32 and length)
// from `read_input`, which fills a buffer and returns 0 at the end; output
// reaches `sink` in pieces of at most `chunk_size` bytes. Throws GzipError.
void decode_gzip(const std::function<std::size_t(std::uint8_t* buffer, std::size_t size)>& read_input,
                 const ByteSink& sink, std::size_t chunk_size);

// Reads `size` bytes at `offset` of a payload into `out` (all of them, or
// throws).
using ReadAt = std::function<void(std::uint64_t offset, std::size_t size, std::uint8_t* out)>;

// Where each XZ stream of a payload lies, found from the stream footers and
// indexes backwards from the end.
struct XzStreamSpan {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t uncompressed = 0;
};

// The streams of a payload of `total` bytes, or nothing when the payload is
// not a plain sequence of well-formed XZ streams (padding, legacy LZMA,
// damage): the sequential decoder then gives the exact error.
std::optional<std::vector<XzStreamSpan>> locate_xz_streams(std::uint64_t total, const ReadAt& read_at);

// Where one XZ block lies, as its stream's index gives it.
struct XzBlockSpan {
  std::uint64_t offset = 0;        // of the block header in the payload
  std::uint64_t size = 0;          // header, data, padding and check
  std::uint64_t unpadded = 0;      // the index's unpadded size
  std::uint64_t uncompressed = 0;  // what the block decodes to
  lzma_check check = LZMA_CHECK_NONE;  // the stream's check
};

// The blocks of the stream `span`, in order, from its index; nothing when
// the index cannot be read or places a block outside the stream.
std::optional<std::vector<XzBlockSpan>> locate_xz_stream_blocks(const XzStreamSpan& span, const ReadAt& read_at);

// The blocks of every stream of a payload, in payload order; nothing as for
// locate_xz_streams, or when a stream's index cannot be read.
std::optional<std::vector<XzBlockSpan>> locate_xz_blocks(std::uint64_t total, const ReadAt& read_at);

// The last bytes (about `want`, more when a block is larger) of what the XZ
// stream `span` decodes to, from its last blocks only, found through the
// stream's index; `whole` is set when they are all of its output. Nothing
// when the stream's index or block headers cannot be read. Throws LzmaError
// for blocks that do not decode.
std::optional<std::string> decode_xz_stream_tail(const XzStreamSpan& span, const ReadAt& read_at, std::size_t want,
                                                 bool& whole);

// Receives decoded bytes to be stored at `offset` of the output; called
// from several threads at once.
using PositionalSink = std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t size)>;

// Decodes the streams on several threads at once, each stream's output going
// to its own place in the output (known from the stream indexes). Returns
// false, having done nothing, when the payload does not lend itself to it
// (one stream, unusual layout, too little memory). A decoding failure is an
// LzmaError raised after every thread has ended; the sink's own errors pass
// through the same way. Memory per thread: one decoder and two slices.
bool decode_lzma_parallel(std::uint64_t total, const ReadAt& read_at, const PositionalSink& sink,
                          std::size_t chunk_size, unsigned max_threads, std::uint64_t memory_budget = 0);

// Decodes the blocks of the streams on several threads at once and hands
// their output to `sink` in order, from the calling thread. The block the
// consumer is on streams through a few output pieces; blocks decoded ahead
// of it wait in a shared look-ahead of about `lookahead_bytes` (at least one
// piece), and each worker keeps one decoder (and its dictionary) from block
// to block until it ends, so that memory is a decoder per worker, the
// look-ahead and a few pieces, however many blocks or streams there are;
// every other buffer is allocated once, before the decoding starts. Each
// worker reads its block in slices of in_order_slice(chunk_size, workers),
// and the blocks under way (decoding or waiting) are one per worker and a
// few spare (as many as the workers up to four of them, one from nine
// on). With a look-ahead as large as a block, two workers decode about
// twice as fast as one. Returns false, having done nothing, when the payload
// does not lend itself to it (a single block, unusual layout). A decoding failure is an
// LzmaError raised once every thread has ended (what was handed on before it
// is a prefix of the output); an error of `sink` stops the decoders and
// passes through the same way. The workers are no more than `memory_budget`
// (default_memory_budget() when 0) holds decoders for; a budget of fewer
// than two returns false as well.
bool decode_lzma_in_order(std::uint64_t total, const ReadAt& read_at, const ByteSink& sink, std::size_t chunk_size,
                          unsigned max_threads, std::size_t lookahead_bytes = 0, std::uint64_t memory_budget = 0);

// What each of `threads` in-order workers reads of its block at once: at
// most `chunk_size` (DECODE_CHUNK_SIZE when 0), and no more than a share of
// a bound on all their slices together, though never less than 64 KiB.
std::size_t in_order_slice(std::size_t chunk_size, unsigned threads);

// Memory the parallel decoder may use when none is given: a quarter of
// physical memory.
std::uint64_t default_memory_budget();

// The text of a liblzma return code.
std::string lzma_error_text(int code);

}  // namespace quorvane::archive::detail
