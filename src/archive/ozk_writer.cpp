// The archive writer: compression (in memory, streaming or parallel) and
// encryption into a new archive.
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "archive/ozk_archive.hpp"
#include "archive/ozk_io.hpp"
#include "core/log.hpp"

namespace quorvane::archive {

namespace {

using detail::ByteBuffer;
using detail::File;
using detail::IncrementalSealer;
using detail::ozk_get_text;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::size_t kCipherSlice = std::size_t{8} << 20;
constexpr std::size_t kWorkerReadSlice = std::size_t{4} << 20;
// Read and output slice of the threaded stream encoder (its own block
// buffers hold what is in flight).
constexpr std::size_t kThreadedSlice = std::size_t{1} << 20;
// Encoder memory from which the threaded encoder's coders take huge pages.
constexpr std::uint64_t kHugePageCoderMemory = std::uint64_t{32} << 20;
// Where the final block of an SQL of `size` bytes starts when its last
// `final_block` bytes are a block of their own (an SQL more than twice as
// long); UINT64_MAX: it has none. A restore reads the dump's last line (the
// attributes a backup records for its database) from that small block
// instead of a block of the body. A file that grew after it was measured
// still makes a whole archive; only its final block is longer.
std::uint64_t final_block_start(std::uint64_t size, std::uint64_t final_block) {
  return final_block != 0 && size > 0 && final_block <= (size - 1) / 2 ? size - final_block : UINT64_MAX;
}

// Internal signal of a worker that stopped because another one failed.
struct WorkerStopped {};

class Reporter {
 public:
  Reporter(const ProgressCallback& callback, std::string_view lang) : callback_(callback), lang_(lang) {}
  bool active() const { return static_cast<bool>(callback_); }
  void send(int percent, std::string_view key, const MessageArgs& args = {}) const {
    if (callback_) callback_(percent, detail::ozk_get_text(lang_, key, args));
  }
  const ProgressCallback& callback() const { return callback_; }
  std::string_view lang() const { return lang_; }

 private:
  const ProgressCallback& callback_;
  std::string_view lang_;
};

std::string num(std::uint64_t v) { return std::to_string(v); }

// A file size as the logs show it: "0 B", "512 B", "163 KB", "1.25 MB".
std::string size_text(std::uint64_t bytes) {
  if (bytes == 0) return "0 B";
  const double kb = static_cast<double>(bytes) / 1024.0;
  if (kb >= 1048576.0) return fmt::format("{:.2f} GB", kb / 1048576.0);
  if (kb >= 1024.0) return fmt::format("{:.2f} MB", kb / 1024.0);
  if (kb >= 1.0) return fmt::format("{} KB", static_cast<std::uint64_t>(kb));
  return fmt::format("{} B", bytes);
}

void check_preset(int preset) {
  if (preset < 0 || preset > 9) throw LzmaError(detail::lzma_error_text(LZMA_OPTIONS_ERROR));
}

// Runs an encoder over `size` bytes (or to its end, for LZMA_FINISH),
// appending its output to `out`.
void code_into(lzma_stream& strm, const std::uint8_t* data, std::size_t size, lzma_action action,
               detail::ByteBuffer& out) {
  strm.next_in = data;
  strm.avail_in = size;
  for (;;) {
    out.ensure_room(std::size_t{1} << 16);
    const std::size_t room = out.capacity() - out.size();
    strm.next_out = out.end();
    strm.avail_out = room;
    const lzma_ret rc = lzma_code(&strm, action);
    out.grow_by(room - strm.avail_out);
    if (rc == LZMA_STREAM_END) return;
    if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
    if (action == LZMA_RUN && strm.avail_in == 0) return;
  }
}

// An XZ encoder writing one stream (LZMA2 at a preset, CRC64) into a growing
// buffer.
class StreamEncoder {
 public:
  explicit StreamEncoder(int preset) {
    strm_.allocator = detail::coder_allocator();
    lzma_ret rc = lzma_easy_encoder(&strm_, static_cast<std::uint32_t>(preset), LZMA_CHECK_CRC64);
    if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
  }
  ~StreamEncoder() { lzma_end(&strm_); }
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  void feed(const std::uint8_t* data, std::size_t size, detail::ByteBuffer& out) { run(data, size, LZMA_RUN, out); }
  void finish(detail::ByteBuffer& out) { run(nullptr, 0, LZMA_FINISH, out); }
  // Ends the current block; what follows starts a new one.
  void end_block(detail::ByteBuffer& out) { run(nullptr, 0, LZMA_FULL_FLUSH, out); }
  // Feeds `size` bytes of a stream at `offset`, ending the block before the
  // byte at `cut` (UINT64_MAX: never).
  void feed_at(const std::uint8_t* data, std::size_t size, std::uint64_t offset, std::uint64_t cut,
               detail::ByteBuffer& out) {
    if (cut >= offset && cut < offset + size) {
      const std::size_t first = static_cast<std::size_t>(cut - offset);
      if (first > 0) feed(data, first, out);
      if (cut > 0) end_block(out);
      feed(data + first, size - first, out);
      return;
    }
    feed(data, size, out);
  }

 private:
  void run(const std::uint8_t* data, std::size_t size, lzma_action action, detail::ByteBuffer& out) {
    code_into(strm_, data, size, action, out);
  }
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

// Writes the archive body for a payload read from `read` (total `size`
// bytes) into `out`, whose MAGIC and VERSION are already written. `read`
// fills a buffer and returns the count.
template <typename ReadFn>
void write_encrypted_body(detail::File& out, std::uint64_t size, ReadFn&& read, const std::vector<std::uint8_t>& key,
                          int preset, const Reporter& report, std::uint64_t threshold, std::uint64_t plain_max) {
  std::vector<std::uint8_t> slice;
  auto seal_stream = [&](std::uint64_t length, const std::uint8_t* nonce) {
    detail::GcmCipher cipher(key, nonce, NONCE_SIZE, detail::GcmCipher::Direction::encrypt);
    std::uint64_t left = length;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCipherSlice));
      std::uint8_t* p = read(n, slice);
      cipher.update(p, p, n);
      out.write_all(p, n);
      left -= n;
    }
    std::uint8_t tag[TAG_SIZE];
    cipher.finish_encrypt(tag);
    out.write_all(tag, TAG_SIZE);
  };
  if (size <= threshold) {
    report.send(60, "Encrypting AES-256-GCM...");
    report.send(80, "Encrypting AES-256-GCM (single block)...");
    std::uint8_t head[1 + NONCE_SIZE];
    head[0] = FLAG_COMPRESSED | FLAG_LZMA;
    detail::random_bytes(head + 1, NONCE_SIZE);
    out.write_all(head, sizeof head);
    seal_stream(size, head + 1);
  } else {
    const std::uint8_t flags = FLAG_COMPRESSED | FLAG_LZMA | FLAG_CHUNKED;
    out.write_all(&flags, 1);
    const std::uint64_t total = std::max<std::uint64_t>(1, (size + plain_max - 1) / plain_max);
    std::uint64_t index = 0;
    std::uint64_t left = size;
    while (left > 0) {
      const std::uint64_t piece = std::min(left, plain_max);
      const std::uint64_t sealed = piece + TAG_SIZE;
      std::uint8_t head[4 + NONCE_SIZE];
      head[0] = static_cast<std::uint8_t>(sealed >> 24);
      head[1] = static_cast<std::uint8_t>(sealed >> 16);
      head[2] = static_cast<std::uint8_t>(sealed >> 8);
      head[3] = static_cast<std::uint8_t>(sealed);
      detail::random_bytes(head + 4, NONCE_SIZE);
      out.write_all(head, sizeof head);
      seal_stream(piece, head + 4);
      left -= piece;
      ++index;
      if (report.active()) {
        const int percent = std::min(60 + static_cast<int>(static_cast<double>(index) / static_cast<double>(total) * 40), 100);
        report.send(percent, "Encrypting AES-256-GCM (chunk {current}/{total})...",
                    {{"current", num(index)}, {"total", num(total)}});
      }
    }
  }
  report.send(100, "LZMA (preset {preset}) and AES-256-GCM encryption completed", {{"preset", std::to_string(preset)}});
}

void write_header_start(detail::File& out) {
  std::uint8_t head[5] = {static_cast<std::uint8_t>(MAGIC[0]), static_cast<std::uint8_t>(MAGIC[1]),
                          static_cast<std::uint8_t>(MAGIC[2]), static_cast<std::uint8_t>(MAGIC[3]), VERSION};
  out.write_all(head, sizeof head);
}

// Encrypts a compressed buffer (in place) into `output_path`.
void encrypt_from_memory(std::uint8_t* compressed, std::uint64_t size, const std::filesystem::path& output_path,
                         const std::vector<std::uint8_t>& key, int preset, const Reporter& report,
                         const WriterTuning& tuning) {
  detail::File out(output_path, detail::File::Mode::write_truncate);
  write_header_start(out);
  std::uint64_t pos = 0;
  auto read = [&](std::size_t n, std::vector<std::uint8_t>&) {
    std::uint8_t* p = compressed + pos;
    pos += n;
    return p;
  };
  write_encrypted_body(out, size, read, key, preset, report, tuning.chunk_encrypt_threshold, tuning.chunk_plain_max);
  out.close();
}

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{4} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Renames the finished part file over the output.
void publish(const std::filesystem::path& part, const std::filesystem::path& output) {
  if (std::rename(part.c_str(), output.c_str()) != 0) {
    throw core::os_error_from_errno("Cannot rename '" + part.string() + "' to '" + output.string() + "'");
  }
}

// The block size of the parallel compressor at `preset`: half the LZMA2
// dictionary, at least 1 MiB, never more than a piece (4 MiB at preset 6).
// xz's threads take three dictionaries; half of one costs about 2 % of size
// on SQL and lets a restore decode the block after the one it reads whole,
// in little memory, while that one streams.
std::uint64_t parallel_block_size(int preset, std::uint64_t chunk_size) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, static_cast<std::uint32_t>(std::clamp(preset, 0, 9)))) {
    throw LzmaError(detail::lzma_error_text(LZMA_OPTIONS_ERROR));
  }
  const std::uint64_t block = std::max<std::uint64_t>(options.dict_size / 2, kMiB);
  return std::max<std::uint64_t>(1, std::min(block, chunk_size));
}

// liblzma's threaded encoder for one XZ stream (LZMA2 at a preset, CRC64)
// cut into blocks of `block_size` that `threads` workers compress at once;
// the stream it writes is one stream like the single-threaded encoder's, with
// more blocks in it.
lzma_mt threaded_options(int preset, int threads, std::uint64_t block_size) {
  lzma_mt mt{};
  mt.flags = 0;
  mt.threads = static_cast<std::uint32_t>(std::max(1, threads));
  mt.block_size = block_size;
  mt.timeout = 0;
  mt.preset = static_cast<std::uint32_t>(preset);
  mt.filters = nullptr;
  mt.check = LZMA_CHECK_CRC64;
  return mt;
}

// The largest thread count, at most `requested`, whose threaded encoder
// (blocks in flight included) fits `memory_budget` (0: a quarter of physical
// memory) beside `held` bytes of the caller's own buffers.
int cap_stream_threads_for_memory(int requested, int preset, std::uint64_t block_size, std::uint64_t memory_budget,
                                  std::uint64_t held) {
  if (memory_budget == 0) memory_budget = physical_memory() / 4;
  int threads = std::max(1, requested);
  while (threads > 1) {
    const lzma_mt mt = threaded_options(preset, threads, block_size);
    const std::uint64_t need = lzma_stream_encoder_mt_memusage(&mt);
    if (need != UINT64_MAX && need + held <= memory_budget) break;
    --threads;
  }
  return threads;
}

// Compresses the file read by `in` (to its end, even when it grew since it
// was measured) into one XZ stream on `threads` threads, handing the
// compressed bytes to `sink` as they come. The file is read in units of
// `read_unit` bytes (in slices of at most 1 MiB); `on_unit` is told the
// running count of bytes read after each unit, the last (shorter) one
// included, as a reader of whole units would see them. A block ends before
// the byte at `cut` (UINT64_MAX: only where the block size says).
template <typename Sink, typename OnUnit>
void compress_stream_threaded(File& in, int preset, int threads, std::uint64_t block_size, std::uint64_t read_unit,
                              std::uint64_t cut, Sink&& sink, OnUnit&& on_unit) {
  lzma_stream strm = LZMA_STREAM_INIT;
  // Huge pages pay for the large match finders of the higher presets; for
  // the small ones they would only round every block buffer up to 2 MiB
  // pages that stay resident.
  if (lzma_easy_encoder_memusage(static_cast<std::uint32_t>(preset)) >= kHugePageCoderMemory) {
    strm.allocator = detail::coder_allocator();
  }
  const lzma_mt mt = threaded_options(preset, threads, block_size);
  lzma_ret rc = lzma_stream_encoder_mt(&strm, &mt);
  if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
  struct Ender {
    lzma_stream* s;
    ~Ender() { lzma_end(s); }
  } ender{&strm};
  read_unit = std::max<std::uint64_t>(1, read_unit);
  const std::size_t slice_size = static_cast<std::size_t>(std::min<std::uint64_t>(read_unit, kThreadedSlice));
  std::vector<std::uint8_t> slice(slice_size);
  std::vector<std::uint8_t> out(kThreadedSlice);
  std::uint64_t bytes_read = 0;
  std::uint64_t told = 0;
  lzma_action action = LZMA_RUN;
  bool cut_done = cut == 0 || cut == UINT64_MAX;
  for (;;) {
    if (strm.avail_in == 0 && action == LZMA_RUN && !cut_done && bytes_read == cut) {
      // Everything before the cut is in: its block ends here.
      action = LZMA_FULL_FLUSH;
      cut_done = true;
    }
    if (strm.avail_in == 0 && action == LZMA_RUN) {
      // A read never runs past the end of the unit it is in, nor past the
      // cut.
      const std::uint64_t unit_left = read_unit - bytes_read % read_unit;
      std::uint64_t limit = std::min<std::uint64_t>(slice_size, unit_left);
      if (!cut_done) limit = std::min(limit, cut - bytes_read);
      const std::size_t want = static_cast<std::size_t>(limit);
      const std::size_t n = in.read_full(slice.data(), want);
      bytes_read += n;
      if (n < want) action = LZMA_FINISH;
      if (bytes_read != told && (bytes_read % read_unit == 0 || action == LZMA_FINISH)) {
        told = bytes_read;
        on_unit(bytes_read);
      }
      strm.next_in = slice.data();
      strm.avail_in = n;
    }
    strm.next_out = out.data();
    strm.avail_out = out.size();
    rc = lzma_code(&strm, action);
    const std::size_t produced = out.size() - strm.avail_out;
    if (produced > 0) sink(out.data(), produced);
    if (rc == LZMA_STREAM_END && action == LZMA_FULL_FLUSH) {
      action = LZMA_RUN;
      continue;
    }
    if (rc == LZMA_STREAM_END) return;
    if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
  }
}

// Encodes XZ blocks (LZMA2 at a preset, CRC64) one after another; the
// coder's memory is kept from one block to the next.
class BlockEncoder {
 public:
  explicit BlockEncoder(int preset) {
    if (lzma_lzma_preset(&options_, static_cast<std::uint32_t>(preset))) {
      throw LzmaError(detail::lzma_error_text(LZMA_OPTIONS_ERROR));
    }
    filters_[0] = {LZMA_FILTER_LZMA2, &options_};
    filters_[1] = {LZMA_VLI_UNKNOWN, nullptr};
    strm_.allocator = detail::coder_allocator();
  }
  ~BlockEncoder() { lzma_end(&strm_); }
  BlockEncoder(const BlockEncoder&) = delete;
  BlockEncoder& operator=(const BlockEncoder&) = delete;

  // Starts a block of at most `max_plain` bytes at the end of `out`: room
  // for its header (which will hold both sizes) is kept at its front.
  void begin(std::uint64_t max_plain, ByteBuffer& out) {
    start_ = out.size();
    block_ = lzma_block{};
    block_.version = 0;
    block_.check = LZMA_CHECK_CRC64;
    block_.filters = filters_;
    block_.compressed_size = lzma_block_buffer_bound(static_cast<std::size_t>(max_plain));
    block_.uncompressed_size = max_plain;
    lzma_ret rc = lzma_block_header_size(&block_);
    if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
    header_size_ = block_.header_size;
    block_.compressed_size = LZMA_VLI_UNKNOWN;
    block_.uncompressed_size = LZMA_VLI_UNKNOWN;
    rc = lzma_block_encoder(&strm_, &block_);
    if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
    out.reserve(start_ + static_cast<std::size_t>(lzma_block_buffer_bound(static_cast<std::size_t>(max_plain))));
    out.grow_by(header_size_);
  }
  void feed(const std::uint8_t* data, std::size_t size, ByteBuffer& out) { run(data, size, LZMA_RUN, out); }
  // Ends the block and writes its header; returns its index entry.
  std::pair<lzma_vli, lzma_vli> finish(ByteBuffer& out) {
    run(nullptr, 0, LZMA_FINISH, out);
    block_.header_size = header_size_;
    lzma_ret rc = lzma_block_header_encode(&block_, out.data() + start_);
    if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
    return {lzma_block_unpadded_size(&block_), block_.uncompressed_size};
  }

 private:
  void run(const std::uint8_t* data, std::size_t size, lzma_action action, ByteBuffer& out) {
    code_into(strm_, data, size, action, out);
  }
  lzma_options_lzma options_{};
  lzma_filter filters_[2]{};
  lzma_block block_{};
  std::size_t start_ = 0;
  std::uint32_t header_size_ = 0;
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

// The XZ stream of one piece, put together from its blocks as they are
// handed on: stream header, blocks, index, stream footer.
class StreamAssembler {
 public:
  using Emit = std::function<void(std::uint8_t* data, std::size_t size)>;
  explicit StreamAssembler(const Emit& emit) : emit_(emit) {}
  ~StreamAssembler() {
    if (index_ != nullptr) lzma_index_end(index_, detail::coder_allocator());
  }
  StreamAssembler(const StreamAssembler&) = delete;
  StreamAssembler& operator=(const StreamAssembler&) = delete;

  bool open() const { return index_ != nullptr; }
  void start() {
    index_ = lzma_index_init(detail::coder_allocator());
    if (index_ == nullptr) throw LzmaError(detail::lzma_error_text(LZMA_MEM_ERROR));
    std::uint8_t head[LZMA_STREAM_HEADER_SIZE];
    const lzma_stream_flags header = flags();
    const lzma_ret rc = lzma_stream_header_encode(&header, head);
    if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
    emit_(head, sizeof head);
  }
  void block(ByteBuffer& bytes, std::pair<lzma_vli, lzma_vli> entry) {
    written(entry);
    emit_(bytes.data(), bytes.size());
  }
  // A block the caller has put in place of the stream itself.
  void written(std::pair<lzma_vli, lzma_vli> entry) {
    const lzma_ret rc = lzma_index_append(index_, detail::coder_allocator(), entry.first, entry.second);
    if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
  }
  void finish() {
    const lzma_vli index_size = lzma_index_size(index_);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(index_size) + LZMA_STREAM_HEADER_SIZE);
    std::size_t pos = 0;
    lzma_ret rc = lzma_index_buffer_encode(index_, tail.data(), &pos, static_cast<std::size_t>(index_size));
    if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
    lzma_stream_flags footer = flags();
    footer.backward_size = index_size;
    rc = lzma_stream_footer_encode(&footer, tail.data() + pos);
    if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
    lzma_index_end(index_, detail::coder_allocator());
    index_ = nullptr;
    emit_(tail.data(), tail.size());
  }

 private:
  // Stream header and footer fields: format version 0, CRC-64 checks.
  static lzma_stream_flags flags() {
    lzma_stream_flags f{};
    f.version = 0;
    f.check = LZMA_CHECK_CRC64;
    return f;
  }
  const Emit& emit_;
  lzma_index* index_ = nullptr;
};

// One XZ stream of `size` bytes in memory, a block up to `cut` and one from
// it (or one block when `cut` is past the end), each header with both sizes,
// written straight into `out` (its room reserved once).
void compress_in_memory(const std::uint8_t* data, std::size_t size, int preset, std::uint64_t cut, ByteBuffer& out) {
  const std::size_t first = cut < size ? static_cast<std::size_t>(cut) : size;
  const std::pair<std::size_t, std::size_t> parts[] = {{0, first}, {first, size - first}};
  // The stream header, index and footer, each block's bound and the margin
  // the coder asks to have free before it writes.
  std::size_t room = 2 * LZMA_STREAM_HEADER_SIZE + 4096;
  for (const auto& [from, length] : parts) {
    if (length > 0) room += lzma_block_buffer_bound(length) + (std::size_t{1} << 16);
  }
  out.reserve(out.size() + room);
  const StreamAssembler::Emit emit = [&out](std::uint8_t* p, std::size_t n) {
    out.ensure_room(n);
    std::memcpy(out.end(), p, n);
    out.grow_by(n);
  };
  StreamAssembler stream(emit);
  BlockEncoder encoder(preset);
  stream.start();
  for (const auto& [from, length] : parts) {
    if (length == 0) continue;
    encoder.begin(length, out);
    encoder.feed(data + from, length, out);
    stream.written(encoder.finish(out));
  }
  stream.finish();
}

// A file that another process is still writing. `wait(want, stopped)`
// returns once the file holds at least `want` bytes or is whole, with its size
// then and whether it is whole; it throws WorkerStopped once `stopped()` says
// so, and its own error when the file will never be whole.
struct Growth {
  std::function<std::pair<std::uint64_t, bool>(std::uint64_t want, const std::function<bool()>& stopped)> wait;
};

// The progress of the parallel compressor once `done` of `total` pieces are
// compressed.
std::pair<int, std::string> piece_progress(std::string_view lang, std::uint64_t done, std::uint64_t total) {
  const int percent = 15 + static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 35);
  return {std::min(percent, 50), ozk_get_text(lang, "Compressing in parallel: {done}/{total} chunks ({percent}%)",
                                              {{"done", std::to_string(done)},
                                               {"total", std::to_string(total)},
                                               {"percent", std::to_string(done * 100 / total)}})};
}

// How compressed pieces are handed on.
enum class PieceOrder {
  // Batches of `workers` pieces: a batch is handed on only once every piece
  // of it is compressed and reported, and the next batch starts after that.
  whole_batches,
  // Each block as soon as it and every block before it are done; at most
  // two blocks per worker are in hand (being compressed or waiting).
  as_ready,
};

// Cuts the file `in` into pieces of `chunk_size` bytes and compresses each
// into one XZ stream, handing the streams' bytes to `emit` on the calling
// thread in piece order. A piece's stream is made of blocks of `block_size`
// bytes (the last one shorter), which `workers` threads compress in file
// order whatever piece they belong to, so that no thread waits for another
// one's piece. The pieces run on to the first one that is not full, whatever
// `file_size` (used for progress only) says; a piece is reported when all of
// its blocks are compressed. The first error of a worker (compression,
// reading, its progress report) ends the run once every worker has stopped;
// so does an error of `emit`. With `growth`, the file is still being written:
// a block is compressed once the file holds it and the final block's length
// beyond it, or is whole, so that the final block follows from the final size.
void compress_pieces(File& in, std::uint64_t file_size, int preset, int workers, std::uint64_t chunk_size,
                     std::uint64_t block_size, std::uint64_t final_block, const ProgressCallback& progress_callback,
                     std::string_view lang, PieceOrder order, const StreamAssembler::Emit& emit,
                     const Growth* growth = nullptr) {
  if (chunk_size == 0) throw core::InvalidValueError("chunk_size must be positive");
  block_size = std::max<std::uint64_t>(1, std::min(block_size, chunk_size));
  workers = std::max(1, workers);
  const std::uint64_t w = static_cast<std::uint64_t>(workers);
  const std::uint64_t total_est = std::max<std::uint64_t>(1, (file_size + chunk_size - 1) / chunk_size);
  // Blocks are numbered over the whole file; block u is block u % per_piece
  // of piece u / per_piece.
  const std::uint64_t per_piece = (chunk_size + block_size - 1) / block_size;
  auto block_length = [&](std::uint64_t u) {
    return std::min(block_size, chunk_size - (u % per_piece) * block_size);
  };

  struct Unit {
    ByteBuffer compressed;
    std::pair<lzma_vli, lzma_vli> entry{0, 0};
    // The file's final block, when this unit holds its start.
    ByteBuffer final_compressed;
    std::pair<lzma_vli, lzma_vli> final_entry{0, 0};
    bool compressed_done = false;  // compressed (its bytes are in `compressed`)
    bool ready = false;            // and its piece reported, when it was the last
  };
  std::mutex lock;
  std::condition_variable work_cv;  // workers wait for a block to take
  std::condition_variable done_cv;  // the driver waits for the next block
  std::map<std::uint64_t, Unit> units;  // taken, not yet handed on
  std::set<std::uint64_t> reported;  // pieces whose progress call has been made
  std::uint64_t next_claim = 0;
  std::uint64_t next_deliver = 0;
  std::uint64_t handed = 0;  // blocks the driver has taken out of `units`
  std::uint64_t end = UINT64_MAX;  // block count, once a block came out short
  std::uint64_t completed = 0;     // pieces
  // Progress calls are made one at a time and in the order of the count:
  // a worker that finished a piece reports every count not yet told.
  std::mutex tell_lock;
  std::uint64_t told = 0;  // pieces whose count has been reported (under tell_lock)
  std::atomic<bool> stop{false};
  std::exception_ptr first_error;

  const std::uint64_t batch_units = w * per_piece;
  auto claim_limit = [&]() {
    return order == PieceOrder::whole_batches ? next_deliver / batch_units * batch_units + batch_units
                                              : next_deliver + 2 * w;
  };
  auto is_ready = [&](std::uint64_t k) {
    const auto it = units.find(k);
    return it != units.end() && it->second.ready;
  };
  // A batch is handed on when every block of it is ready, those taken past
  // the end included (one of them may be reporting the last piece).
  auto deliverable = [&](std::uint64_t k) {
    if (order == PieceOrder::as_ready) return is_ready(k);
    const std::uint64_t batch_end = k / batch_units * batch_units + batch_units;
    for (std::uint64_t j = k; j < batch_end; ++j) {
      const auto it = units.find(j);
      if (j < end ? (it == units.end() || !it->second.ready) : (it != units.end() && !it->second.ready)) return false;
    }
    return true;
  };
  // Blocks piece `p` has, as far as is known now.
  auto piece_blocks = [&](std::uint64_t p) {
    const std::uint64_t first = p * per_piece;
    return end == UINT64_MAX ? per_piece : std::min(per_piece, end > first ? end - first : 0);
  };
  // True when every block of piece `p` below the end is compressed (taken by
  // the driver counts as compressed, also before it is handed on).
  auto piece_complete = [&](std::uint64_t p) {
    const std::uint64_t blocks = piece_blocks(p);
    if (blocks == 0) return false;
    for (std::uint64_t k = p * per_piece; k < p * per_piece + blocks; ++k) {
      if (k < handed) continue;
      const auto it = units.find(k);
      if (it == units.end() || !it->second.compressed_done) return false;
    }
    return true;
  };
  auto fail = [&](std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!first_error) first_error = std::move(error);
      stop.store(true);
    }
    work_cv.notify_all();
    done_cv.notify_all();
  };

  // The file's final bytes are a block of their own (as far as its size now
  // says).
  const std::uint64_t size_now = in.size();
  const std::uint64_t final_start = final_block_start(size_now, final_block);
  auto worker = [&]() {
    try {
      std::optional<BlockEncoder> encoder;
      std::vector<std::uint8_t> slice;
      for (;;) {
        std::uint64_t u = 0;
        {
          std::unique_lock<std::mutex> guard(lock);
          work_cv.wait(guard, [&] { return stop.load() || next_claim >= end || next_claim < claim_limit(); });
          if (stop.load() || next_claim >= end) return;
          u = next_claim++;
          units[u];
        }
        // Read the block slice by slice at its own offset and compress it; a
        // block past the end yields nothing.
        const std::uint64_t length = block_length(u);
        const std::uint64_t start = (u / per_piece) * chunk_size + (u % per_piece) * block_size;
        if (slice.empty()) {
          slice.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWorkerReadSlice, block_size)));
        }
        ByteBuffer compressed, final_compressed;
        std::pair<lzma_vli, lzma_vli> entry{0, 0}, final_entry{0, 0};
        std::uint64_t done = 0;
        bool short_read = false;
        // Compresses the next `part` bytes of the unit into one block.
        const auto encode = [&](std::uint64_t part, ByteBuffer& out) {
          std::pair<lzma_vli, lzma_vli> made{0, 0};
          std::uint64_t part_done = 0;
          bool begun = false;
          while (part_done < part) {
            if (stop.load(std::memory_order_relaxed)) throw WorkerStopped{};
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), part - part_done));
            const std::size_t got = in.pread_full(slice.data(), want, start + done);
            if (got == 0) {
              short_read = true;
              break;
            }
            if (!begun) {
              if (!encoder) encoder.emplace(preset);
              encoder->begin(part, out);
              begun = true;
            }
            encoder->feed(slice.data(), got, out);
            done += got;
            part_done += got;
            if (got < want) {
              short_read = true;
              break;
            }
          }
          if (begun) made = encoder->finish(out);
          return made;
        };
        std::uint64_t unit_final = final_start;
        if (growth != nullptr) {
          const auto [size, whole] = growth->wait(start + length + final_block, [&] { return stop.load(); });
          unit_final = whole ? final_block_start(size, final_block) : UINT64_MAX;
        }
        const bool holds_final = unit_final > start && unit_final - start < length;
        const std::uint64_t first_part = holds_final ? unit_final - start : length;
        entry = encode(first_part, compressed);
        if (holds_final && !short_read) final_entry = encode(length - first_part, final_compressed);

        const std::uint64_t piece = u / per_piece;
        std::uint64_t done_now = 0;
        bool piece_finished = false;
        {
          std::lock_guard<std::mutex> guard(lock);
          if (done < length) end = std::min(end, done == 0 ? u : u + 1);
          Unit& unit = units[u];
          unit.compressed = std::move(compressed);
          unit.entry = entry;
          unit.final_compressed = std::move(final_compressed);
          unit.final_entry = final_entry;
          unit.compressed_done = true;
          // This block may be the last one of its piece to be compressed, or
          // (when it found the end) may make the piece's other blocks its last.
          // Blocks past the end never count, and a piece is reported once.
          if (piece_complete(piece) && reported.insert(piece).second) {
            piece_finished = true;
            done_now = ++completed;
          }
        }
        if (piece_finished && progress_callback) {
          std::lock_guard<std::mutex> telling(tell_lock);
          std::uint64_t upto = done_now;
          {
            std::lock_guard<std::mutex> guard(lock);
            upto = completed;
          }
          while (told < upto) {
            ++told;
            const auto [percent, message] = piece_progress(lang, told, total_est);
            progress_callback(percent, message);
          }
        }
        {
          std::lock_guard<std::mutex> guard(lock);
          units[u].ready = true;
        }
        done_cv.notify_one();
        work_cv.notify_all();
      }
    } catch (const WorkerStopped&) {
    } catch (...) {
      fail(std::current_exception());
    }
  };

  // Workers are stopped and joined on every way out of this function.
  std::vector<std::thread> threads;
  struct Joiner {
    std::vector<std::thread>& threads;
    std::atomic<bool>& stop;
    std::mutex& lock;
    std::condition_variable& work_cv;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> guard(lock);
        stop.store(true);
      }
      work_cv.notify_all();
      for (auto& t : threads) t.join();
    }
  } joiner{threads, stop, lock, work_cv};

  // No more threads than the file (as it is now) has blocks, at least one.
  const std::uint64_t blocks_now =
      std::max<std::uint64_t>(1, size_now / chunk_size * per_piece + (size_now % chunk_size + block_size - 1) / block_size);
  const std::size_t thread_count = static_cast<std::size_t>(growth != nullptr ? w : std::min(w, blocks_now));
  threads.reserve(thread_count);
  for (std::size_t i = 0; i < thread_count; ++i) threads.emplace_back(worker);

  StreamAssembler stream(emit);
  for (;;) {
    Unit unit;
    {
      std::unique_lock<std::mutex> guard(lock);
      done_cv.wait(guard, [&] { return stop.load() || next_deliver >= end || deliverable(next_deliver); });
      if (stop.load()) break;
      if (next_deliver >= end) {
        guard.unlock();
        try {
          if (stream.open()) stream.finish();
        } catch (...) {
          fail(std::current_exception());
        }
        break;
      }
      auto node = units.extract(next_deliver);
      handed = next_deliver + 1;
      unit = std::move(node.mapped());
    }
    try {
      if (next_deliver % per_piece == 0) stream.start();
      stream.block(unit.compressed, unit.entry);
      unit.compressed.release();
      if (unit.final_entry.second != 0) {
        stream.block(unit.final_compressed, unit.final_entry);
        unit.final_compressed.release();
      }
      if (next_deliver % per_piece == per_piece - 1) stream.finish();
    } catch (...) {
      fail(std::current_exception());
      break;
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      ++next_deliver;
    }
    work_cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    stop.store(true);
  }
  work_cv.notify_all();
  for (auto& t : threads) t.join();
  threads.clear();
  if (first_error) std::rethrow_exception(first_error);
}
// The encryption messages of a payload that was sealed as it came, the same
// ones the encryption of a finished payload sends.
void report_sealed(const Reporter& report, const IncrementalSealer& sealer, const std::string& preset_text) {
  if (!sealer.chunked()) {
    report.send(60, "Encrypting AES-256-GCM...");
    report.send(80, "Encrypting AES-256-GCM (single block)...");
  } else if (report.active()) {
    const std::uint64_t total = sealer.records();
    for (std::uint64_t index = 1; index <= total; ++index) {
      const int percent =
          std::min(60 + static_cast<int>(static_cast<double>(index) / static_cast<double>(total) * 40), 100);
      report.send(percent, "Encrypting AES-256-GCM (chunk {current}/{total})...",
                  {{"current", num(index)}, {"total", num(total)}});
    }
  }
  report.send(100, "LZMA (preset {preset}) and AES-256-GCM encryption completed", {{"preset", preset_text}});
}

}  // namespace

namespace detail {

int default_max_workers(unsigned reported_processors) {
  const unsigned n = reported_processors == 0 ? 2 : reported_processors;
  return std::max(1, static_cast<int>(n) - 1);
}

int cap_workers_for_memory(int requested, int preset, std::uint64_t chunk_size, std::uint64_t memory_budget) {
  requested = std::max(1, requested);
  if (memory_budget == 0) memory_budget = physical_memory() / 4;
  std::uint64_t encoder = lzma_easy_encoder_memusage(static_cast<std::uint32_t>(std::clamp(preset, 0, 9)));
  if (encoder == UINT64_MAX) encoder = 0;
  // Per worker: the encoder, a read slice, and the larger of the worst-case
  // compressed piece (a batch holds one per worker) and two worst-case blocks
  // (the writer keeps at most two per worker in hand).
  const std::uint64_t block = parallel_block_size(preset, chunk_size);
  const std::uint64_t held = std::max<std::uint64_t>(lzma_stream_buffer_bound(chunk_size),
                                                     2 * lzma_block_buffer_bound(static_cast<std::size_t>(block)));
  const std::uint64_t per_worker = encoder + held + kWorkerReadSlice;
  const std::uint64_t fit = memory_budget / per_worker;
  return static_cast<int>(std::clamp<std::uint64_t>(fit, 1, static_cast<std::uint64_t>(requested)));
}

void compress_parallel_to_file(const std::filesystem::path& sql_path, const std::filesystem::path& compressed_path,
                               std::uint64_t file_size, int compression_preset, int max_workers,
                               const ProgressCallback& progress_callback, std::string_view lang,
                               std::uint64_t chunk_size, std::uint64_t memory_budget, std::uint64_t block_size) {
  if (chunk_size == 0) throw core::InvalidValueError("chunk_size must be positive");
  const int workers = cap_workers_for_memory(max_workers, compression_preset, chunk_size, memory_budget);

  File out(compressed_path, File::Mode::write_truncate);
  File in(sql_path, File::Mode::read);
  check_preset(compression_preset);
  if (block_size == 0) block_size = parallel_block_size(compression_preset, chunk_size);
  compress_pieces(in, file_size, compression_preset, workers, chunk_size, block_size, FINAL_BLOCK_SIZE,
                  progress_callback, lang, PieceOrder::whole_batches,
                  [&](std::uint8_t* data, std::size_t size) { out.write_all(data, size); });
  in.close();
  out.close();
}

void write_encrypted_ozk_from_file(const std::filesystem::path& compressed_path,
                                   const std::filesystem::path& output_path, const std::vector<std::uint8_t>& key_bytes,
                                   int compression_preset, const ProgressCallback& progress_callback,
                                   std::string_view lang, std::uint64_t chunk_encrypt_threshold,
                                   std::uint64_t chunk_plain_max) {
  if (chunk_plain_max == 0) throw core::InvalidValueError("chunk_plain_max must be positive");
  const Reporter report(progress_callback, lang);
  File in(compressed_path, File::Mode::read);
  const std::uint64_t size = in.size();
  File out(output_path, File::Mode::write_truncate);
  write_header_start(out);
  auto read = [&](std::size_t n, std::vector<std::uint8_t>& slice) {
    if (slice.size() < n) slice.resize(std::max(n, kCipherSlice));
    if (in.read_full(slice.data(), n) != n) {
      throw core::OsError("'" + compressed_path.string() + "' ended early while it was being encrypted");
    }
    return slice.data();
  };
  write_encrypted_body(out, size, read, key_bytes, compression_preset, report, chunk_encrypt_threshold,
                       chunk_plain_max);
  in.close();
  out.close();
}

void create_archive(const std::filesystem::path& sql_path, const std::filesystem::path& output_path,
                    const KeyInput& key, int compression_preset, const ProgressCallback& progress_callback,
                    std::optional<int> max_workers, std::string_view lang, const WriterTuning& tuning) {
  const std::vector<std::uint8_t> key_bytes = ensure_key(key);
  const std::uint64_t file_size = file_size_of(sql_path);
  const Reporter report(progress_callback, lang);
  const std::string preset_text = std::to_string(compression_preset);
  report.send(5, "SQL dump ready ({size}) — LZMA compression starting...", {{"size", size_text(file_size)}});

  // The archive is written under a part name and renamed over the output only
  // when complete, so a failure never leaves a truncated archive in its place.
  std::filesystem::path part_path = output_path;
  part_path += ".part";
  TempFileGuard part_guard(part_path);

  const bool serial_path = file_size < tuning.streaming_limit;
  const bool in_memory_path = file_size < tuning.in_memory_limit;
  const std::uint64_t block_size =
      tuning.block_size != 0 ? tuning.block_size : parallel_block_size(compression_preset, tuning.chunk_size);
  int workers = max_workers ? *max_workers : default_max_workers(std::thread::hardware_concurrency());
  int stream_threads = 1;
  if (serial_path && workers >= 2 && file_size > block_size) {
    check_preset(compression_preset);
    stream_threads = cap_stream_threads_for_memory(workers, compression_preset, block_size, tuning.memory_budget,
                                                   2 * kThreadedSlice + kCipherSlice);
    if (stream_threads < workers) {
      core::log_warning("Kompresja LZMA: {} wątków zamiast {} (limit pamięci)", stream_threads, workers);
    }
  }

  if (serial_path && stream_threads >= 2) {
    // One XZ stream whose blocks are compressed on several threads, sealed
    // as it comes; the messages are those of the single-threaded path.
    report.send(in_memory_path ? 30 : 10, "Compressing LZMA (preset {preset})...", {{"preset", preset_text}});
    File in(sql_path, File::Mode::read);
    File out(part_path, File::Mode::read_write_truncate);
    IncrementalSealer sealer(out, key_bytes, tuning.chunk_encrypt_threshold, tuning.chunk_plain_max);
    compress_stream_threaded(
        in, compression_preset, stream_threads, block_size, tuning.stream_read_size,
        final_block_start(file_size, tuning.final_block),
        [&](std::uint8_t* data, std::size_t size) { sealer.add(data, size); },
        [&](std::uint64_t bytes_read) {
          // The streaming path tells its progress once per read unit.
          if (in_memory_path || !report.active()) return;
          const double share = file_size == 0 ? 1.0 : static_cast<double>(bytes_read) / static_cast<double>(file_size);
          const int percent = std::min(10 + static_cast<int>(share * 40), 50);
          report.send(percent, "Compressing LZMA: {current} MB / {total} MB",
                      {{"current", num(bytes_read / kMiB)}, {"total", num(file_size / kMiB)}});
        });
    in.close();
    sealer.finish();
    report_sealed(report, sealer, preset_text);
    out.close();
  } else if (serial_path) {
    ByteBuffer compressed_buffer;
    std::uint8_t* compressed = nullptr;
    std::uint64_t compressed_size = 0;
    if (file_size < tuning.in_memory_limit) {
      File in(sql_path, File::Mode::read);
      std::vector<std::uint8_t> plain(static_cast<std::size_t>(file_size));
      plain.resize(in.read_full(plain.data(), plain.size()));
      // A file that grew since it was measured is still read to its end.
      for (std::uint8_t extra[65536];;) {
        const std::size_t n = in.read_full(extra, sizeof extra);
        if (n == 0) break;
        plain.insert(plain.end(), extra, extra + n);
      }
      in.close();
      report.send(30, "Compressing LZMA (preset {preset})...", {{"preset", preset_text}});
      check_preset(compression_preset);
      compress_in_memory(plain.data(), plain.size(), compression_preset,
                         final_block_start(plain.size(), tuning.final_block), compressed_buffer);
      std::vector<std::uint8_t>().swap(plain);
      compressed = compressed_buffer.data();
      compressed_size = compressed_buffer.size();
    } else {
      report.send(10, "Compressing LZMA (preset {preset})...", {{"preset", preset_text}});
      check_preset(compression_preset);
      StreamEncoder encoder(compression_preset);
      File in(sql_path, File::Mode::read);
      const std::size_t read_size = std::max<std::size_t>(1, tuning.stream_read_size);
      std::vector<std::uint8_t> buffer(read_size);
      std::uint64_t bytes_read = 0;
      const std::uint64_t cut = final_block_start(file_size, tuning.final_block);
      for (;;) {
        const std::size_t n = in.read_full(buffer.data(), buffer.size());
        if (n == 0) break;
        encoder.feed_at(buffer.data(), n, bytes_read, cut, compressed_buffer);
        bytes_read += n;
        if (report.active()) {
          const double share = file_size == 0 ? 1.0 : static_cast<double>(bytes_read) / static_cast<double>(file_size);
          const int percent = std::min(10 + static_cast<int>(share * 40), 50);
          report.send(percent, "Compressing LZMA: {current} MB / {total} MB",
                      {{"current", num(bytes_read / kMiB)}, {"total", num(file_size / kMiB)}});
        }
      }
      encoder.finish(compressed_buffer);
      in.close();
      compressed = compressed_buffer.data();
      compressed_size = compressed_buffer.size();
    }
    encrypt_from_memory(compressed, compressed_size, part_path, key_bytes, compression_preset, report, tuning);
  } else {
    workers = cap_workers_for_memory(workers, compression_preset, tuning.chunk_size, tuning.memory_budget);
    report.send(10, "Compressing LZMA in parallel (preset {preset}, {workers} threads)...",
                {{"preset", preset_text}, {"workers", std::to_string(workers)}});
    // The pieces are sealed as they come, in order, straight into the part
    // file; the layout (one block or records) follows from the final size.
    check_preset(compression_preset);
    File in(sql_path, File::Mode::read);
    File out(part_path, File::Mode::read_write_truncate);
    IncrementalSealer sealer(out, key_bytes, tuning.chunk_encrypt_threshold, tuning.chunk_plain_max);
    compress_pieces(in, file_size, compression_preset, workers, tuning.chunk_size, block_size, tuning.final_block,
                    progress_callback, lang, PieceOrder::as_ready,
                    [&](std::uint8_t* data, std::size_t size) { sealer.add(data, size); });
    in.close();
    sealer.finish();
    report.send(50, "Compression completed ({size} MB compressed)", {{"size", num(sealer.payload_size() / kMiB)}});
    report_sealed(report, sealer, preset_text);
    out.close();
  }
  publish(part_path, output_path);
  part_guard.release();
  core::log_info("Utworzono archiwum .ozk (LZMA preset {}, AES-256-GCM): {}", compression_preset, output_path.string());
}

namespace {

// The size of a file another process writes; nothing while it does not exist.
std::optional<std::uint64_t> current_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// How often a wait for a growing file looks at its size.
constexpr auto kGrowthPoll = std::chrono::milliseconds(5);
// How often finish() asks whether the run was stopped.
constexpr auto kFinishStopPoll = std::chrono::milliseconds(100);

}  // namespace

struct GrowingArchive::State {
  std::filesystem::path sql_path;
  std::filesystem::path output_path;
  std::filesystem::path part_path;
  std::vector<std::uint8_t> key_bytes;
  int preset = 6;
  std::optional<int> max_workers;
  bool expect_large = false;
  WriterTuning tuning;
  int workers = 1;  // the parallel compressor's, held to the memory budget

  std::mutex lock;
  std::condition_variable changed;
  bool complete = false;   // nothing more comes to the SQL file
  bool abandoned = false;  // the work is to stop
  bool following = false;  // the blocks are being compressed as the file grows
  bool done = false;       // the thread has ended
  std::uint64_t final_size = 0;
  std::uint64_t pieces_done = 0;
  std::exception_ptr error;

  TempFileGuard part_guard;
  std::optional<File> out;
  std::optional<IncrementalSealer> sealer;
  std::thread thread;

  void run();
};

void GrowingArchive::State::run() {
  try {
    {
      std::unique_lock<std::mutex> guard(lock);
      // The parallel path is certain once the file is past its threshold.
      for (;;) {
        if (abandoned || complete) break;
        const auto size = current_size(sql_path);
        if (size && (expect_large || *size >= tuning.streaming_limit)) break;
        changed.wait_for(guard, kGrowthPoll);
      }
      if (abandoned || (complete && final_size < tuning.streaming_limit)) {
        done = true;
        changed.notify_all();
        return;
      }
      following = true;
      changed.notify_all();
    }
    check_preset(preset);
    const std::uint64_t block_size =
        tuning.block_size != 0 ? tuning.block_size : parallel_block_size(preset, tuning.chunk_size);
    const Growth growth{[this](std::uint64_t want, const std::function<bool()>& stopped) {
      std::unique_lock<std::mutex> guard(lock);
      for (;;) {
        if (abandoned) throw core::RuntimeFailure("the SQL file was left unfinished");
        if (stopped()) throw WorkerStopped{};
        if (complete) return std::pair<std::uint64_t, bool>{final_size, true};
        const std::uint64_t size = current_size(sql_path).value_or(0);
        if (size >= want) return std::pair<std::uint64_t, bool>{size, false};
        changed.wait_for(guard, kGrowthPoll);
      }
    }};
    File in(sql_path, File::Mode::read);
    part_guard.reset(part_path);
    out.emplace(part_path, File::Mode::read_write_truncate);
    sealer.emplace(*out, key_bytes, tuning.chunk_encrypt_threshold, tuning.chunk_plain_max);
    // The pieces are only counted here: finish() words their progress once
    // the file's size is known.
    const ProgressCallback count = [this](int, const std::string&) {
      {
        std::lock_guard<std::mutex> guard(lock);
        ++pieces_done;
      }
      changed.notify_all();
    };
    compress_pieces(in, 0, preset, workers, tuning.chunk_size, block_size, tuning.final_block, count, "en",
                    PieceOrder::as_ready, [this](std::uint8_t* data, std::size_t size) { sealer->add(data, size); },
                    &growth);
    in.close();
    sealer->finish();
  } catch (...) {
    std::lock_guard<std::mutex> guard(lock);
    error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  changed.notify_all();
}

GrowingArchive::GrowingArchive(const std::filesystem::path& sql_path, const std::filesystem::path& output_path,
                               const KeyInput& key, int compression_preset, std::optional<int> max_workers,
                               bool expect_large, const WriterTuning& tuning)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.key_bytes = ensure_key(key);
  st.sql_path = sql_path;
  st.output_path = output_path;
  st.part_path = output_path;
  st.part_path += ".part";
  st.preset = compression_preset;
  st.max_workers = max_workers;
  st.expect_large = expect_large;
  st.tuning = tuning;
  const int requested = max_workers ? *max_workers : default_max_workers(std::thread::hardware_concurrency());
  st.workers = cap_workers_for_memory(requested, compression_preset, tuning.chunk_size, tuning.memory_budget);
  st.thread = std::thread([&st] { st.run(); });
}

GrowingArchive::~GrowingArchive() {
  State& st = *state_;
  {
    std::lock_guard<std::mutex> guard(st.lock);
    st.abandoned = true;
  }
  st.changed.notify_all();
  if (st.thread.joinable()) st.thread.join();
}

void GrowingArchive::input_complete() {
  State& st = *state_;
  {
    std::lock_guard<std::mutex> guard(st.lock);
    st.final_size = current_size(st.sql_path).value_or(0);
    st.complete = true;
  }
  st.changed.notify_all();
}

void GrowingArchive::finish(const ProgressCallback& progress_callback, std::string_view lang,
                            const std::function<void()>& check_stop) {
  State& st = *state_;
  {
    std::unique_lock<std::mutex> guard(st.lock);
    st.changed.wait(guard, [&] { return st.following || st.done; });
  }
  if (!st.following || st.final_size < st.tuning.streaming_limit) {
    // A file that ended below the parallel path's threshold is made as
    // create_archive makes it, whatever was begun for it.
    {
      std::lock_guard<std::mutex> guard(st.lock);
      st.abandoned = true;
    }
    st.changed.notify_all();
    st.thread.join();
    st.sealer.reset();
    st.out.reset();
    if (!st.part_guard.path().empty()) {
      remove_quietly(st.part_path);
      st.part_guard.release();
    }
    create_archive(st.sql_path, st.output_path, st.key_bytes, st.preset, progress_callback, st.max_workers, lang,
                   st.tuning);
    return;
  }
  const Reporter report(progress_callback, lang);
  const std::string preset_text = std::to_string(st.preset);
  const std::uint64_t file_size = st.final_size;
  const std::uint64_t chunk_size = std::max<std::uint64_t>(1, st.tuning.chunk_size);
  const std::uint64_t total = std::max<std::uint64_t>(1, (file_size + chunk_size - 1) / chunk_size);
  try {
    report.send(5, "SQL dump ready ({size}) — LZMA compression starting...", {{"size", size_text(file_size)}});
    report.send(10, "Compressing LZMA in parallel (preset {preset}, {workers} threads)...",
                {{"preset", preset_text}, {"workers", std::to_string(st.workers)}});
    for (std::uint64_t told = 0;;) {
      if (check_stop) check_stop();
      std::uint64_t now = 0;
      bool ended = false;
      {
        std::unique_lock<std::mutex> guard(st.lock);
        const auto moved = [&] { return st.done || st.pieces_done > told; };
        // A stop is asked after at most kFinishStopPoll, not only between
        // pieces (a piece may take seconds).
        if (check_stop) {
          st.changed.wait_for(guard, kFinishStopPoll, moved);
        } else {
          st.changed.wait(guard, moved);
        }
        now = st.pieces_done;
        ended = st.done;
      }
      for (; told < now; ++told) {
        if (!progress_callback) continue;
        const auto [percent, message] = piece_progress(lang, told + 1, total);
        progress_callback(percent, message);
      }
      if (ended) break;
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> guard(st.lock);
      st.abandoned = true;
    }
    st.changed.notify_all();
    st.thread.join();
    throw;
  }
  st.thread.join();
  if (st.error) std::rethrow_exception(st.error);
  report.send(50, "Compression completed ({size} MB compressed)", {{"size", num(st.sealer->payload_size() / kMiB)}});
  report_sealed(report, *st.sealer, preset_text);
  st.out->close();
  publish(st.part_path, st.output_path);
  st.part_guard.release();
  core::log_info("Utworzono archiwum .ozk (LZMA preset {}, AES-256-GCM): {}", st.preset, st.output_path.string());
}

}  // namespace detail

void create_archive(const std::filesystem::path& sql_path, const std::filesystem::path& output_path,
                    const KeyInput& key, int compression_preset, const ProgressCallback& progress_callback,
                    std::optional<int> max_workers, std::string_view lang) {
  detail::create_archive(sql_path, output_path, key, compression_preset, progress_callback, max_workers, lang,
                         WriterTuning{});
}

}  // namespace quorvane::archive
