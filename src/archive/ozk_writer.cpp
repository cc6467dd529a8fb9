// The archive writer: compression (in memory, streaming or parallel) and
// encryption into a new archive.
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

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

void check_preset(int preset) {
  if (preset < 0 || preset > 9) throw LzmaError(detail::lzma_error_text(LZMA_OPTIONS_ERROR));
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

 private:
  void run(const std::uint8_t* data, std::size_t size, lzma_action action, detail::ByteBuffer& out) {
    strm_.next_in = data;
    strm_.avail_in = size;
    for (;;) {
      out.ensure_room(std::size_t{1} << 16);
      const std::size_t room = out.capacity() - out.size();
      strm_.next_out = out.end();
      strm_.avail_out = room;
      lzma_ret rc = lzma_code(&strm_, action);
      out.grow_by(room - strm_.avail_out);
      if (rc == LZMA_STREAM_END) return;
      if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
      if (action == LZMA_RUN && strm_.avail_in == 0) return;
    }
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

// How compressed pieces are handed on.
enum class PieceOrder {
  // Batches of `workers` pieces: a batch is handed on only once every piece
  // of it is compressed and reported, and the next batch starts after that.
  whole_batches,
  // Each piece as soon as it and every piece before it are done; at most
  // `workers` pieces are in hand (being compressed or waiting) at a time.
  as_ready,
};

// Cuts the file `in` into pieces of `chunk_size` bytes and compresses each
// into one XZ stream on `workers` threads, handing the streams to `deliver`
// on the calling thread in piece order. The pieces run on to the first one
// that is not full, whatever `file_size` (used for progress only) says. The
// first error of a worker (compression, reading, its progress report) ends
// the run once every worker has stopped; so does an error of `deliver`.
void compress_pieces(File& in, std::uint64_t file_size, int preset, int workers, std::uint64_t chunk_size,
                     const ProgressCallback& progress_callback, std::string_view lang, PieceOrder order,
                     const std::function<void(ByteBuffer& stream)>& deliver) {
  if (chunk_size == 0) throw core::InvalidValueError("chunk_size must be positive");
  workers = std::max(1, workers);
  const std::uint64_t w = static_cast<std::uint64_t>(workers);
  const std::uint64_t total_est = std::max<std::uint64_t>(1, (file_size + chunk_size - 1) / chunk_size);

  struct Slot {
    ByteBuffer compressed;
    std::uint64_t bytes = 0;  // plain bytes read
    bool ready = false;       // compressed and reported
  };
  std::mutex lock;
  std::condition_variable work_cv;  // workers wait for a piece to take
  std::condition_variable done_cv;  // the driver waits for the next piece
  std::map<std::uint64_t, Slot> slots;  // taken, not yet handed on
  std::uint64_t next_claim = 0;
  std::uint64_t next_deliver = 0;
  std::uint64_t end = UINT64_MAX;  // piece count, once a piece came out short
  std::uint64_t completed = 0;
  std::atomic<bool> stop{false};
  std::exception_ptr first_error;

  auto claim_limit = [&]() {
    return order == PieceOrder::whole_batches ? next_deliver / w * w + w : next_deliver + w;
  };
  auto is_ready = [&](std::uint64_t k) {
    const auto it = slots.find(k);
    return it != slots.end() && it->second.ready;
  };
  auto deliverable = [&](std::uint64_t k) {
    if (order == PieceOrder::as_ready) return is_ready(k);
    const std::uint64_t batch_end = std::min(k / w * w + w, end);
    for (std::uint64_t j = k; j < batch_end; ++j) {
      if (!is_ready(j)) return false;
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

  // Reads piece `index` slice by slice at its own offset and compresses it;
  // a piece past the end yields no stream.
  auto compress_one = [&](std::uint64_t index, ByteBuffer& compressed) -> std::uint64_t {
    std::vector<std::uint8_t> slice(static_cast<std::size_t>(std::min<std::uint64_t>(kWorkerReadSlice, chunk_size)));
    const std::uint64_t start = index * chunk_size;
    std::uint64_t done = 0;
    std::optional<StreamEncoder> encoder;
    while (done < chunk_size) {
      if (stop.load(std::memory_order_relaxed)) throw WorkerStopped{};
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), chunk_size - done));
      const std::size_t got = in.pread_full(slice.data(), want, start + done);
      if (got == 0) break;
      if (!encoder) {
        encoder.emplace(preset);
        compressed.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size / 4 + 65536, std::uint64_t{64} << 20)));
      }
      encoder->feed(slice.data(), got, compressed);
      done += got;
      if (got < want) break;
    }
    if (encoder) encoder->finish(compressed);
    return done;
  };

  auto worker = [&]() {
    try {
      for (;;) {
        std::uint64_t index = 0;
        {
          std::unique_lock<std::mutex> guard(lock);
          work_cv.wait(guard, [&] { return stop.load() || next_claim >= end || next_claim < claim_limit(); });
          if (stop.load() || next_claim >= end) return;
          index = next_claim++;
          slots[index];
        }
        ByteBuffer compressed;
        const std::uint64_t bytes = compress_one(index, compressed);
        std::uint64_t done_now = 0;
        {
          std::lock_guard<std::mutex> guard(lock);
          if (bytes < chunk_size) end = std::min(end, bytes == 0 ? index : index + 1);
          if (bytes > 0) done_now = ++completed;
          Slot& slot = slots[index];
          slot.compressed = std::move(compressed);
          slot.bytes = bytes;
        }
        if (bytes > 0 && progress_callback) {
          const int percent = 15 + static_cast<int>(static_cast<double>(done_now) / static_cast<double>(total_est) * 35);
          const std::string message = ozk_get_text(lang, "Compressing in parallel: {done}/{total} chunks ({percent}%)",
                                                   {{"done", std::to_string(done_now)},
                                                    {"total", std::to_string(total_est)},
                                                    {"percent", std::to_string(done_now * 100 / total_est)}});
          progress_callback(std::min(percent, 50), message);
        }
        {
          std::lock_guard<std::mutex> guard(lock);
          slots[index].ready = true;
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

  // No more threads than the file (as it is now) has pieces, at least one.
  const std::uint64_t pieces_now = std::max<std::uint64_t>(1, (in.size() + chunk_size - 1) / chunk_size);
  const std::size_t thread_count = static_cast<std::size_t>(std::min(w, pieces_now));
  threads.reserve(thread_count);
  for (std::size_t i = 0; i < thread_count; ++i) threads.emplace_back(worker);

  for (;;) {
    ByteBuffer stream;
    {
      std::unique_lock<std::mutex> guard(lock);
      done_cv.wait(guard, [&] { return stop.load() || next_deliver >= end || deliverable(next_deliver); });
      if (stop.load() || next_deliver >= end) break;
      auto node = slots.extract(next_deliver);
      stream = std::move(node.mapped().compressed);
    }
    try {
      deliver(stream);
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
  // Per worker: the encoder, the worst-case compressed piece, a read slice.
  const std::uint64_t per_worker = encoder + lzma_stream_buffer_bound(chunk_size) + kWorkerReadSlice;
  const std::uint64_t fit = memory_budget / per_worker;
  return static_cast<int>(std::clamp<std::uint64_t>(fit, 1, static_cast<std::uint64_t>(requested)));
}

std::vector<std::uint8_t> compress_chunk(const std::uint8_t* data, std::size_t size, int preset) {
  check_preset(preset);
  std::vector<std::uint8_t> out(lzma_stream_buffer_bound(size));
  std::size_t out_pos = 0;
  lzma_ret rc = lzma_easy_buffer_encode(static_cast<std::uint32_t>(preset), LZMA_CHECK_CRC64, coder_allocator(), data,
                                        size, out.data(), &out_pos, out.size());
  if (rc != LZMA_OK) throw LzmaError(detail::lzma_error_text(rc));
  out.resize(out_pos);
  return out;
}

void compress_parallel_to_file(const std::filesystem::path& sql_path, const std::filesystem::path& compressed_path,
                               std::uint64_t file_size, int compression_preset, int max_workers,
                               const ProgressCallback& progress_callback, std::string_view lang,
                               std::uint64_t chunk_size, std::uint64_t memory_budget) {
  if (chunk_size == 0) throw core::InvalidValueError("chunk_size must be positive");
  const int workers = cap_workers_for_memory(max_workers, compression_preset, chunk_size, memory_budget);

  File out(compressed_path, File::Mode::write_truncate);
  File in(sql_path, File::Mode::read);
  check_preset(compression_preset);
  compress_pieces(in, file_size, compression_preset, workers, chunk_size, progress_callback, lang,
                  PieceOrder::whole_batches,
                  [&](ByteBuffer& stream) { out.write_all(stream.data(), stream.size()); });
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
  report.send(5, "SQL dump ready ({size} MB) — LZMA compression starting...",
              {{"size", num(std::max<std::uint64_t>(1, file_size / kMiB))}});

  // The archive is written under a part name and renamed over the output only
  // when complete, so a failure never leaves a truncated archive in its place.
  std::filesystem::path part_path = output_path;
  part_path += ".part";
  TempFileGuard part_guard(part_path);

  if (file_size < tuning.streaming_limit) {
    std::vector<std::uint8_t> compressed_vector;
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
      compressed_vector = compress_chunk(plain.data(), plain.size(), compression_preset);
      compressed = compressed_vector.data();
      compressed_size = compressed_vector.size();
    } else {
      report.send(10, "Compressing LZMA (preset {preset})...", {{"preset", preset_text}});
      check_preset(compression_preset);
      StreamEncoder encoder(compression_preset);
      File in(sql_path, File::Mode::read);
      const std::size_t read_size = std::max<std::size_t>(1, tuning.stream_read_size);
      std::vector<std::uint8_t> buffer(read_size);
      std::uint64_t bytes_read = 0;
      for (;;) {
        const std::size_t n = in.read_full(buffer.data(), buffer.size());
        if (n == 0) break;
        encoder.feed(buffer.data(), n, compressed_buffer);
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
    int workers = max_workers ? *max_workers : default_max_workers(std::thread::hardware_concurrency());
    workers = cap_workers_for_memory(workers, compression_preset, tuning.chunk_size, tuning.memory_budget);
    report.send(10, "Compressing LZMA in parallel (preset {preset}, {workers} threads)...",
                {{"preset", preset_text}, {"workers", std::to_string(workers)}});
    // The pieces are sealed as they come, in order, straight into the part
    // file; the layout (one block or records) follows from the final size.
    check_preset(compression_preset);
    File in(sql_path, File::Mode::read);
    File out(part_path, File::Mode::read_write_truncate);
    IncrementalSealer sealer(out, key_bytes, tuning.chunk_encrypt_threshold, tuning.chunk_plain_max);
    compress_pieces(in, file_size, compression_preset, workers, tuning.chunk_size, progress_callback, lang,
                    PieceOrder::as_ready, [&](ByteBuffer& stream) {
                      sealer.add(stream.data(), stream.size());
                      stream.release();
                    });
    in.close();
    sealer.finish();
    report.send(50, "Compression completed ({size} MB compressed)", {{"size", num(sealer.payload_size() / kMiB)}});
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
    out.close();
  }
  publish(part_path, output_path);
  part_guard.release();
  core::log_info("Utworzono archiwum .ozk (LZMA preset {}, AES-256-GCM): {}", compression_preset, output_path.string());
}

}  // namespace detail

void create_archive(const std::filesystem::path& sql_path, const std::filesystem::path& output_path,
                    const KeyInput& key, int compression_preset, const ProgressCallback& progress_callback,
                    std::optional<int> max_workers, std::string_view lang) {
  detail::create_archive(sql_path, output_path, key, compression_preset, progress_callback, max_workers, lang,
                         WriterTuning{});
}

}  // namespace quorvane::archive
