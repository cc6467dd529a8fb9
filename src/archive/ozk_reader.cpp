// The archive readers: extraction and size measurement.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <openssl/evp.h>

#include "archive/ozk_archive.hpp"
#include "archive/ozk_io.hpp"
#include "core/log.hpp"

namespace quorvane::archive {

namespace {

using detail::File;

// What the decryption reads, decrypts and writes at once: large enough for
// whole-block speed, small next to the decoders' memory.
constexpr std::size_t kCipherSlice = std::size_t{1} << 20;
// What a streamed read decodes at once, how much decoded output may wait
// ahead of the consumer, and how many blocks decode at a time: the consumer
// (a client program importing SQL) is about as fast as one decoder and a
// half, so two decoders keep up with it when the block after the one it
// reads can wait whole (the writer's blocks are 4 MiB at preset 6).
constexpr std::size_t kStreamSlice = std::size_t{256} << 10;
constexpr std::size_t kStreamLookahead = std::size_t{4} << 20;
constexpr unsigned kStreamWorkers = 2;
// An extraction to a file: what each worker reads at once, and the decoded
// output allowed to wait per worker.
constexpr std::size_t kExtractSlice = std::size_t{1} << 20;
constexpr std::size_t kExtractLookahead = std::size_t{8} << 20;

constexpr const char* kTooShort = "Plik .ozk jest za krótki lub uszkodzony";
constexpr const char* kNoMagic = "Nieprawidłowy format pliku .ozk (brak nagłówka OZKA)";
constexpr const char* kBadFormat = "Nieprawidłowy format pliku .ozk";
constexpr const char* kChunkHeader = "Plik .ozk uszkodzony (niepełny nagłówek fragmentu)";
constexpr const char* kChunkSize = "Plik .ozk uszkodzony (nieprawidłowy rozmiar fragmentu)";
constexpr const char* kChunkCut = "Plik .ozk uszkodzony (ucięty fragment)";
constexpr const char* kDamaged = "Plik .ozk uszkodzony";
constexpr const char* kDecryptFailed = "Błąd odszyfrowania (nieprawidłowy klucz lub uszkodzony plik)";

// How the two readers word their refusals and report failed decryption.
struct ReaderStyle {
  const char* too_short;
  const char* no_magic;
  const char* chunk_header;
  const char* chunk_size;  // nullptr: no test of its own
  const char* chunk_cut;
  bool wrap_decrypt_error;
};

constexpr ReaderStyle kExtractStyle{kTooShort, kNoMagic, kChunkHeader, kChunkSize, kChunkCut, true};
constexpr ReaderStyle kMeasureStyle{kBadFormat, kBadFormat, kDamaged, nullptr, kDamaged, false};

[[noreturn]] void fail_decrypt(const ReaderStyle& style) {
  if (!style.wrap_decrypt_error) throw InvalidTag();
  try {
    throw InvalidTag();
  } catch (...) {
    std::throw_with_nested(core::InvalidValueError(kDecryptFailed));
  }
}

// The open archive (a file, or a source read once) with the bytes still
// unread, so that no length read from the archive is trusted beyond what the
// archive holds.
struct ArchiveInput {
  std::optional<File> file;
  ArchiveSource* source = nullptr;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  explicit ArchiveInput(const std::filesystem::path& path) : file(std::in_place, path, File::Mode::read) {
    size = file->size();
  }
  explicit ArchiveInput(ArchiveSource& from) : source(&from), size(from.size()) {}
  std::uint64_t left() const { return size > pos ? size - pos : 0; }
  // Fills `buffer` unless the archive ends first.
  std::size_t read(void* buffer, std::size_t n) {
    std::size_t got = 0;
    if (file) {
      got = file->pread_full(buffer, n, pos);
    } else {
      auto* out = static_cast<std::uint8_t*>(buffer);
      while (got < n) {
        const std::size_t m = source->read(out + got, n - got);
        if (m == 0) break;
        got += m;
      }
    }
    pos += got;
    return got;
  }
  void close() {
    if (file) file->close();
  }
};

struct Header {
  std::uint8_t flags = 0;
};

Header read_header(ArchiveInput& in, const ReaderStyle& style) {
  std::uint8_t head[6];
  if (in.read(head, sizeof head) < sizeof head) throw core::InvalidValueError(style.too_short);
  if (std::memcmp(head, MAGIC, 4) != 0) throw core::InvalidValueError(style.no_magic);
  return Header{head[5]};
}

// Decrypts `length` sealed bytes (ciphertext then tag) from the archive under
// `nonce`, handing verified-later plaintext to `sink` slice by slice. The
// caller must not release the plaintext until this returns.
template <typename Sink>
void decrypt_stream(ArchiveInput& in, std::uint64_t sealed_length, const std::uint8_t* nonce, std::size_t nonce_size,
                    const std::vector<std::uint8_t>& key, const ReaderStyle& style, std::vector<std::uint8_t>& slice,
                    Sink&& sink) {
  detail::GcmCipher cipher(key, nonce, nonce_size, detail::GcmCipher::Direction::decrypt);
  std::uint64_t left = sealed_length - TAG_SIZE;
  if (slice.size() < kCipherSlice) slice.resize(kCipherSlice);
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, slice.size()));
    if (in.read(slice.data(), n) != n) throw core::InvalidValueError(style.chunk_cut);
    cipher.update(slice.data(), slice.data(), n);
    sink(slice.data(), n);
    left -= n;
  }
  std::uint8_t tag[TAG_SIZE];
  if (in.read(tag, TAG_SIZE) != TAG_SIZE) throw core::InvalidValueError(style.chunk_cut);
  if (!cipher.finish_decrypt(tag)) fail_decrypt(style);
}

// How the units of an archive file are decrypted: on how many threads, a
// segment of how many bytes at a time.
struct DecryptSplit {
  unsigned threads = 0;
  std::size_t segment = 0;
  // Asked between segments: true ends the decryption with ReadStopped.
  const std::function<bool()>* stop = nullptr;
};

// Whether a unit of `length` ciphertext bytes of an archive file is
// decrypted a segment at a time as `split` says.
bool splits_into_segments(const DecryptSplit& split, std::uint64_t length) {
  return split.threads >= 2 && split.segment != 0 && split.segment % 16 == 0 && length / 4 >= split.segment &&
         length < detail::kSegmentedUnitMax;
}

// Decrypts and authenticates one sealed unit (`sealed_length` bytes:
// ciphertext, then tag) under `nonce` into `out` from its offset `at`. A
// unit of a file of four `segment`s or more is read and decrypted a segment
// at a time on up to `threads` threads at once, each byte read once; a
// source's, or a smaller unit, as it comes. Refuses a cut unit or a tag
// that does not verify as decrypt_stream does; `out` then holds plaintext
// that must not be used.
void open_unit_into(ArchiveInput& in, std::uint64_t sealed_length, const std::uint8_t* nonce,
                    const std::vector<std::uint8_t>& key, const ReaderStyle& style, const DecryptSplit& split,
                    std::vector<std::uint8_t>& slice, File& out, std::uint64_t at) {
  const std::uint64_t length = sealed_length - TAG_SIZE;
  if (!in.file || !splits_into_segments(split, length)) {
    decrypt_stream(in, sealed_length, nonce, NONCE_SIZE, key, style, slice, [&](const std::uint8_t* p, std::size_t n) {
      out.pwrite_all(p, n, at);
      at += n;
    });
    return;
  }
  const std::uint64_t start = in.pos;
  if (in.left() < sealed_length) throw core::InvalidValueError(style.chunk_cut);
  std::uint8_t tag[TAG_SIZE];
  if (in.file->pread_full(tag, TAG_SIZE, start + length) != TAG_SIZE) throw core::InvalidValueError(style.chunk_cut);
  File& archive = *in.file;
  const bool authentic = detail::open_sealed_in_segments(
      key, nonce, length, tag,
      [&](std::uint64_t offset, std::size_t n, std::uint8_t* buffer) {
        if (archive.pread_full(buffer, n, start + offset) != n) throw core::InvalidValueError(style.chunk_cut);
      },
      [&](std::uint64_t offset, const std::uint8_t* p, std::size_t n) { out.pwrite_all(p, n, at + offset); },
      split.threads, split.segment, {}, split.stop);
  in.pos += sealed_length;
  if (!authentic) fail_decrypt(style);
}

// Decrypts a sealed block held in memory, in place; returns false when the
// tag does not verify. The plaintext is the first size - 16 bytes.
bool open_sealed_in_place(std::vector<std::uint8_t>& sealed, const std::uint8_t* nonce, std::size_t nonce_size,
                          const std::vector<std::uint8_t>& key) {
  detail::GcmCipher cipher(key, nonce, nonce_size, detail::GcmCipher::Direction::decrypt);
  const std::size_t n = sealed.size() - TAG_SIZE;
  cipher.update(sealed.data(), sealed.data(), n);
  const bool ok = cipher.finish_decrypt(sealed.data() + n);
  sealed.resize(n);
  return ok;
}

// The decrypted payload: in memory, or in a private temporary file.
struct Payload {
  std::vector<std::uint8_t> memory;
  bool in_file = false;
  std::uint64_t size = 0;
};

// Where one sealed record's ciphertext lies in the archive and which stretch
// of the payload it holds.
struct SealedSpan {
  std::uint64_t file_offset = 0;     // first ciphertext byte
  std::uint64_t payload_offset = 0;  // first plaintext byte it holds
  std::uint64_t length = 0;          // plaintext bytes
  std::uint8_t nonce[NONCE_SIZE] = {};
};

// Reads the chunk records one after the other, handing each one's sealed
// bytes to `unit(sealed_length, nonce)`, which decrypts and authenticates
// them, and tells `on_record` where each one lies.
template <typename Unit, typename OnRecord>
void walk_records(ArchiveInput& in, const ReaderStyle& style, Unit&& unit, OnRecord&& on_record) {
  std::uint64_t payload_offset = 0;
  for (;;) {
    std::uint8_t len_bytes[4];
    const std::size_t got = in.read(len_bytes, sizeof len_bytes);
    if (got == 0) break;
    if (got < sizeof len_bytes) throw core::InvalidValueError(style.chunk_header);
    const std::uint64_t length = (std::uint64_t{len_bytes[0]} << 24) | (std::uint64_t{len_bytes[1]} << 16) |
                                 (std::uint64_t{len_bytes[2]} << 8) | std::uint64_t{len_bytes[3]};
    if (length < TAG_SIZE) {
      if (style.chunk_size != nullptr) throw core::InvalidValueError(style.chunk_size);
      // Measurement: such a record cannot authenticate.
      if (in.left() < NONCE_SIZE + length) throw core::InvalidValueError(style.chunk_cut);
      throw InvalidTag();
    }
    // A length that runs past the end of the file is refused before any
    // memory is reserved or any byte is read for it.
    if (in.left() < NONCE_SIZE + length) throw core::InvalidValueError(style.chunk_cut);
    SealedSpan span;
    if (in.read(span.nonce, NONCE_SIZE) != NONCE_SIZE) throw core::InvalidValueError(style.chunk_cut);
    span.file_offset = in.pos;
    span.payload_offset = payload_offset;
    span.length = length - TAG_SIZE;
    unit(length, static_cast<const std::uint8_t*>(span.nonce));
    payload_offset += span.length;
    on_record(span);
  }
}

// The same, decrypting each record under `key` through `sink`.
template <typename Sink, typename OnRecord>
void walk_chunks(ArchiveInput& in, const std::vector<std::uint8_t>& key, const ReaderStyle& style, Sink&& sink,
                 OnRecord&& on_record) {
  std::vector<std::uint8_t> slice;
  walk_records(
      in, style,
      [&](std::uint64_t length, const std::uint8_t* nonce) {
        decrypt_stream(in, length, nonce, NONCE_SIZE, key, style, slice, sink);
      },
      on_record);
}

// Decrypts one sealed unit (`sealed_length` bytes: ciphertext, then tag)
// into `out` from its offset `at` (its current end) under the first of
// `keys` that authenticates it, every key tried in the same pass over the
// input: the ciphertext is written as it arrives and, once a key has
// authenticated it, decrypted there in place. Returns that key's index.
// Throws the decryption failure when no key authenticates it.
std::size_t decrypt_unit_trying_keys(ArchiveInput& in, std::uint64_t sealed_length, const std::uint8_t* nonce,
                                     const std::vector<std::vector<std::uint8_t>>& keys, const ReaderStyle& style,
                                     std::vector<std::uint8_t>& slice, File& out, std::uint64_t at) {
  std::vector<std::unique_ptr<detail::GcmCipher>> ciphers;
  for (const auto& key : keys)
    ciphers.push_back(
        std::make_unique<detail::GcmCipher>(key, nonce, NONCE_SIZE, detail::GcmCipher::Direction::decrypt));
  if (slice.size() < kCipherSlice) slice.resize(kCipherSlice);
  std::vector<std::uint8_t> discarded(slice.size());
  const std::uint64_t length = sealed_length - TAG_SIZE;
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, slice.size()));
    if (in.read(slice.data(), n) != n) throw core::InvalidValueError(style.chunk_cut);
    for (auto& cipher : ciphers) cipher->update(slice.data(), discarded.data(), n);
    out.write_all(slice.data(), n);
    left -= n;
  }
  std::uint8_t tag[TAG_SIZE];
  if (in.read(tag, TAG_SIZE) != TAG_SIZE) throw core::InvalidValueError(style.chunk_cut);
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < ciphers.size() && !chosen; ++i)
    if (ciphers[i]->finish_decrypt(tag)) chosen = i;
  if (!chosen) fail_decrypt(style);
  detail::GcmCipher cipher(keys[*chosen], nonce, NONCE_SIZE, detail::GcmCipher::Direction::decrypt);
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, slice.size()));
    if (out.pread_full(slice.data(), n, at + done) != n) throw core::InvalidValueError(style.chunk_cut);
    cipher.update(slice.data(), slice.data(), n);
    out.pwrite_all(slice.data(), n, at + done);
    done += n;
  }
  // The bytes read back are the bytes that authenticated.
  if (!cipher.finish_decrypt(tag)) fail_decrypt(style);
  return *chosen;
}

// Reads the chunk records into the file `payload_path`, each one split as
// `split` says (see open_unit_into).
void decrypt_chunks_to_file(ArchiveInput& in, const std::filesystem::path& payload_path,
                            const std::vector<std::uint8_t>& key, const ReaderStyle& style, const DecryptSplit& split,
                            Payload& payload) {
  File out(payload_path, File::Mode::write_truncate);
  std::vector<std::uint8_t> slice;
  walk_records(
      in, style,
      [&](std::uint64_t length, const std::uint8_t* nonce) {
        open_unit_into(in, length, nonce, key, style, split, slice, out, payload.size);
        payload.size += length - TAG_SIZE;
      },
      [](const SealedSpan&) {});
  out.close();
  payload.in_file = true;
}

// Reads the single sealed block: in memory when it is of a size the writer
// makes, else through the file `payload_path` (created on demand by
// `make_payload_file`), split as `split` says (see open_unit_into).
template <typename MakeFile>
void decrypt_single_block(ArchiveInput& in, const std::vector<std::uint8_t>& key, const ReaderStyle& style,
                          bool check_size, std::uint64_t in_memory_limit, const DecryptSplit& split,
                          MakeFile&& make_payload_file, Payload& payload) {
  std::uint8_t nonce[NONCE_SIZE];
  const std::size_t nonce_size = in.read(nonce, NONCE_SIZE);
  const std::uint64_t sealed_size = in.left();
  if (nonce_size < NONCE_SIZE || sealed_size < TAG_SIZE) {
    if (check_size) throw core::InvalidValueError(style.too_short);
    if (nonce_size < 8) throw core::InvalidValueError("Nonce must be between 8 and 128 bytes");
    throw InvalidTag();
  }
  if (sealed_size <= in_memory_limit) {
    std::vector<std::uint8_t> sealed(static_cast<std::size_t>(sealed_size));
    if (in.read(sealed.data(), sealed.size()) != sealed.size()) throw core::InvalidValueError(style.too_short);
    if (!open_sealed_in_place(sealed, nonce, NONCE_SIZE, key)) fail_decrypt(style);
    payload.size = sealed.size();
    payload.memory = std::move(sealed);
    return;
  }
  const std::filesystem::path& path = make_payload_file();
  File out(path, File::Mode::write_truncate);
  std::vector<std::uint8_t> slice;
  ReaderStyle cut_style = style;
  cut_style.chunk_cut = style.too_short;
  open_unit_into(in, sealed_size, nonce, key, cut_style, split, slice, out, 0);
  payload.size = sealed_size - TAG_SIZE;
  out.close();
  payload.in_file = true;
}

unsigned reader_threads(const ReaderTuning& tuning) {
  return tuning.workers > 0 ? static_cast<unsigned>(tuning.workers) : 0;
}

// How a unit of an archive file is decrypted: on the workers asked for,
// else on as many as the decoders would take; between its segments it asks
// `stop` (nullptr: never stops).
DecryptSplit decrypt_split(const ReaderTuning& tuning, const std::function<bool()>* stop = nullptr) {
  DecryptSplit split;
  split.stop = stop;
  const int workers = tuning.workers > 0 ? tuning.workers
                                         : std::max(2, detail::default_max_workers(std::thread::hardware_concurrency()));
  split.threads = static_cast<unsigned>(workers);
  split.segment = tuning.decrypt_segment;
  return split;
}

void write_memory_to(const std::vector<std::uint8_t>& data, const std::filesystem::path& output_path) {
  File out(output_path, File::Mode::write_truncate);
  out.write_all(data.data(), data.size());
  out.close();
}

void gzip_file_to_sink(const std::filesystem::path& path, const detail::ByteSink& sink) {
  File in(path, File::Mode::read);
  detail::decode_gzip([&](std::uint8_t* buf, std::size_t n) { return in.read_full(buf, n); }, sink, DECODE_CHUNK_SIZE);
}

void gzip_memory_to_sink(const std::vector<std::uint8_t>& data, const detail::ByteSink& sink, std::size_t chunk_size) {
  std::size_t pos = 0;
  detail::decode_gzip(
      [&](std::uint8_t* buf, std::size_t n) {
        const std::size_t m = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, m);
        pos += m;
        return m;
      },
      sink, chunk_size);
}

// Reads stretches of an authenticated payload straight from the archive.
// GCM is counter mode underneath, so any stretch of a record decrypts on its
// own from the counter of its first block (a record's first plaintext block
// has counter 2 under a 96-bit nonce).
class PayloadWindow {
 public:
  PayloadWindow(File& file, const std::vector<SealedSpan>& spans, const std::vector<std::uint8_t>& key)
      : file_(file), spans_(spans), key_(key), ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
  }
  ~PayloadWindow() { EVP_CIPHER_CTX_free(ctx_); }
  PayloadWindow(const PayloadWindow&) = delete;
  PayloadWindow& operator=(const PayloadWindow&) = delete;

  void read_at(std::uint64_t offset, std::size_t n, std::uint8_t* out) {
    while (n > 0) {
      auto it = std::upper_bound(spans_.begin(), spans_.end(), offset,
                                 [](std::uint64_t o, const SealedSpan& s) { return o < s.payload_offset; });
      if (it == spans_.begin()) throw LzmaError("Truncated LZMA stream in .ozk archive");
      const SealedSpan& span = *std::prev(it);
      const std::uint64_t rel = offset - span.payload_offset;
      if (rel >= span.length) throw LzmaError("Truncated LZMA stream in .ozk archive");
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, span.length - rel));
      const std::uint64_t block = rel / 16;
      const std::size_t skip = static_cast<std::size_t>(rel % 16);
      buffer_.resize(skip + take);
      if (file_.pread_full(buffer_.data(), buffer_.size(), span.file_offset + block * 16) != buffer_.size()) {
        throw core::InvalidValueError(kDamaged);
      }
      std::uint8_t iv[16];
      detail::gcm_counter_block(span.nonce, block, iv);
      int out_len = 0;
      if (EVP_DecryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key_.data(), iv) != 1 ||
          EVP_DecryptUpdate(ctx_, buffer_.data(), &out_len, buffer_.data(), static_cast<int>(buffer_.size())) != 1 ||
          static_cast<std::size_t>(out_len) != buffer_.size()) {
        throw core::RuntimeFailure("AES-CTR decryption failed");
      }
      std::memcpy(out, buffer_.data() + skip, take);
      out += take;
      offset += take;
      n -= take;
    }
  }

 private:
  File& file_;
  const std::vector<SealedSpan>& spans_;
  const std::vector<std::uint8_t>& key_;
  EVP_CIPHER_CTX* ctx_;
  std::vector<std::uint8_t> buffer_;
};

// Below this a record's counter cannot pass 2^32 blocks, where GCM's 32-bit
// counter and the plain counter mode above would part ways.
constexpr std::uint64_t kWindowRecordMax = std::uint64_t{1} << 35;

// The SQL size of an XZ archive from the streams' own indexes: every record
// is decrypted and authenticated as the other readers do, nothing of it is
// kept, and then only the stream footers and indexes are decrypted again and
// read. Gives nothing, having refused nothing, when the payload is small
// enough for memory or is not a plain run of XZ streams; the caller then
// decodes it. Throws the measurement's refusals as the caller would.
std::optional<ArchiveSizes> sizes_from_xz_indexes(const std::filesystem::path& archive_path,
                                                  const std::vector<std::uint8_t>& key, const ReaderTuning& tuning) {
  ArchiveInput in(archive_path);
  const Header header = read_header(in, kMeasureStyle);
  if (!(header.flags & FLAG_COMPRESSED) || !(header.flags & FLAG_LZMA)) return std::nullopt;
  std::vector<SealedSpan> spans;
  auto discard = [](const std::uint8_t*, std::size_t) {};
  if (header.flags & FLAG_CHUNKED) {
    walk_chunks(in, key, kMeasureStyle, discard, [&](const SealedSpan& span) {
      if (span.length > 0) spans.push_back(span);
    });
  } else {
    SealedSpan span;
    const std::size_t nonce_size = in.read(span.nonce, NONCE_SIZE);
    const std::uint64_t sealed_size = in.left();
    if (nonce_size < NONCE_SIZE || sealed_size < TAG_SIZE) return std::nullopt;
    if (sealed_size <= tuning.single_block_in_memory) return std::nullopt;
    span.file_offset = in.pos;
    span.length = sealed_size - TAG_SIZE;
    std::vector<std::uint8_t> slice;
    ReaderStyle cut_style = kMeasureStyle;
    cut_style.chunk_cut = kMeasureStyle.too_short;
    decrypt_stream(in, sealed_size, span.nonce, NONCE_SIZE, key, cut_style, slice, discard);
    spans.push_back(span);
  }
  ArchiveSizes sizes;
  sizes.chunked = header.flags & FLAG_CHUNKED;
  for (const SealedSpan& span : spans) {
    if (span.length >= kWindowRecordMax) return std::nullopt;
    sizes.compressed_bytes += span.length;
  }
  if (sizes.compressed_bytes == 0) return std::nullopt;
  PayloadWindow window(*in.file, spans, key);
  const auto located = detail::locate_xz_streams(
      sizes.compressed_bytes, [&](std::uint64_t offset, std::size_t n, std::uint8_t* out) { window.read_at(offset, n, out); });
  if (!located) return std::nullopt;
  for (const detail::XzStreamSpan& stream : *located) sizes.sql_bytes += stream.uncompressed;
  return sizes;
}

// The same for a payload already in memory.
std::optional<std::uint64_t> sql_size_from_xz_indexes(const std::vector<std::uint8_t>& payload) {
  if (payload.empty()) return std::nullopt;
  const auto located =
      detail::locate_xz_streams(payload.size(), [&](std::uint64_t offset, std::size_t n, std::uint8_t* out) {
        std::memcpy(out, payload.data() + offset, n);
      });
  if (!located) return std::nullopt;
  std::uint64_t total = 0;
  for (const detail::XzStreamSpan& stream : *located) total += stream.uncompressed;
  return total;
}

// Decrypts and authenticates the payload of an archive, as the extraction
// words its refusals: into memory when it is a single block of a size the
// writer makes, else into a private temporary file that `payload_guard`
// takes (named with `prefix`). A unit decrypted in segments asks `stop`
// between them. Returns the header's flags.
std::uint8_t decrypt_payload(ArchiveInput& in, const std::vector<std::uint8_t>& key_bytes, const ReaderTuning& tuning,
                             const char* prefix, detail::TempFileGuard& payload_guard, Payload& payload,
                             const std::function<bool()>* stop = nullptr) {
  const Header header = read_header(in, kExtractStyle);
  auto make_payload_file = [&]() -> const std::filesystem::path& {
    payload_guard.reset(detail::make_temp_file(prefix, ".bin", tuning.temp_dir));
    return payload_guard.path();
  };
  if (header.flags & FLAG_CHUNKED) {
    make_payload_file();
    decrypt_chunks_to_file(in, payload_guard.path(), key_bytes, kExtractStyle, decrypt_split(tuning, stop), payload);
  } else {
    decrypt_single_block(in, key_bytes, kExtractStyle, true, tuning.single_block_in_memory,
                         decrypt_split(tuning, stop), make_payload_file, payload);
  }
  in.close();
  return header.flags;
}

// decrypt_payload under the first of several keys that opens the archive,
// all of them tried in one pass over it: the first sealed unit under every
// key, the rest under the one that opened it. Returns the header's flags;
// `chosen` is that key's index.
std::uint8_t decrypt_payload_trying_keys(ArchiveInput& in, const std::vector<std::vector<std::uint8_t>>& keys,
                                         const ReaderTuning& tuning, const char* prefix,
                                         detail::TempFileGuard& payload_guard, Payload& payload, std::size_t& chosen) {
  if (keys.size() == 1) {
    chosen = 0;
    return decrypt_payload(in, keys[0], tuning, prefix, payload_guard, payload);
  }
  const ReaderStyle& style = kExtractStyle;
  const Header header = read_header(in, style);
  std::vector<std::uint8_t> slice;
  if (header.flags & FLAG_CHUNKED) {
    payload_guard.reset(detail::make_temp_file(prefix, ".bin", tuning.temp_dir));
    File out(payload_guard.path(), File::Mode::read_write_truncate);
    std::optional<std::size_t> found;
    walk_records(
        in, style,
        [&](std::uint64_t length, const std::uint8_t* nonce) {
          if (!found) {
            found = decrypt_unit_trying_keys(in, length, nonce, keys, style, slice, out, payload.size);
            payload.size += length - TAG_SIZE;
            return;
          }
          decrypt_stream(in, length, nonce, NONCE_SIZE, keys[*found], style, slice,
                         [&](const std::uint8_t* p, std::size_t n) {
                           out.write_all(p, n);
                           payload.size += n;
                         });
        },
        [](const SealedSpan&) {});
    out.close();
    payload.in_file = true;
    chosen = found.value_or(0);
  } else {
    std::uint8_t nonce[NONCE_SIZE];
    const std::size_t nonce_size = in.read(nonce, NONCE_SIZE);
    const std::uint64_t sealed_size = in.left();
    if (nonce_size < NONCE_SIZE || sealed_size < TAG_SIZE) throw core::InvalidValueError(style.too_short);
    if (sealed_size <= tuning.single_block_in_memory) {
      std::vector<std::uint8_t> sealed(static_cast<std::size_t>(sealed_size));
      if (in.read(sealed.data(), sealed.size()) != sealed.size()) throw core::InvalidValueError(style.too_short);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        std::vector<std::uint8_t> copy = sealed;
        if (open_sealed_in_place(copy, nonce, NONCE_SIZE, keys[i])) {
          chosen = i;
          payload.size = copy.size();
          payload.memory = std::move(copy);
          in.close();
          return header.flags;
        }
      }
      fail_decrypt(style);
    }
    payload_guard.reset(detail::make_temp_file(prefix, ".bin", tuning.temp_dir));
    File out(payload_guard.path(), File::Mode::read_write_truncate);
    ReaderStyle cut_style = style;
    cut_style.chunk_cut = style.too_short;
    chosen = decrypt_unit_trying_keys(in, sealed_size, nonce, keys, cut_style, slice, out, 0);
    payload.size = sealed_size - TAG_SIZE;
    out.close();
    payload.in_file = true;
  }
  in.close();
  return header.flags;
}

}  // namespace

namespace detail {

namespace {

// Decodes an XZ payload on several threads when it can: its blocks on every
// worker, handed on in order, a decoded piece a write, into `out`, with a
// look-ahead of a few blocks per worker so that no one block sets the pace;
// a payload whose blocks cannot be listed, stream by stream, each stream
// written at its place. On any failure the output is emptied; a decoding
// failure then returns false, so that the sequential decoder runs again from
// the start and reports the failure exactly where it lies, with the output
// written up to that point.
bool decode_in_parallel_or_rewind(std::uint64_t total, const ReadAt& read_at, std::size_t chunk_size, File& out,
                                  unsigned max_threads) {
  if (!out.is_regular()) return false;
  if (max_threads == 0) max_threads = std::max(2, detail::default_max_workers(std::thread::hardware_concurrency()));
  const PositionalSink sink = [&](std::uint64_t offset, const std::uint8_t* p, std::size_t n) {
    out.pwrite_all(p, n, offset);
  };
  // The decoded pieces go to the file as they are handed on, each in one
  // write: copying them together first would only slow the one thread that
  // hands them on.
  const ByteSink in_order = [&](const std::uint8_t* p, std::size_t n) { out.write_all(p, n); };
  try {
    if (decode_lzma_in_order(total, read_at, in_order, kExtractSlice, max_threads, max_threads * kExtractLookahead)) {
      return true;
    }
    return decode_lzma_parallel(total, read_at, sink, chunk_size, max_threads);
  } catch (const LzmaError&) {
  } catch (const std::bad_alloc&) {
  } catch (...) {
    try {
      out.rewind_truncate();
    } catch (const core::OsError&) {
    }
    throw;
  }
  out.rewind_truncate();
  return false;
}

}  // namespace

void stream_lzma_to_file(const std::vector<std::uint8_t>& compressed, const std::filesystem::path& output_path,
                         std::size_t chunk_size, unsigned max_threads, const config::ExpansionGuard* bound,
                         const std::function<bool()>* stop) {
  File out(output_path, File::Mode::write_truncate);
  out.bound_growth(bound);
  out.stop_when(stop);
  const ByteSink sink = [&](const std::uint8_t* p, std::size_t n) { out.write_all(p, n); };
  const ReadAt read_at = [&](std::uint64_t offset, std::size_t n, std::uint8_t* dest) {
    std::memcpy(dest, compressed.data() + offset, n);
  };
  if (!decode_in_parallel_or_rewind(compressed.size(), read_at, chunk_size, out, max_threads)) {
    decode_lzma_memory(compressed.data(), compressed.size(), sink, chunk_size);
  }
  out.close();
}

void stream_lzma_file_to_file(const std::filesystem::path& compressed_path, const std::filesystem::path& output_path,
                              std::size_t chunk_size, unsigned max_threads, const config::ExpansionGuard* bound,
                              const std::function<bool()>* stop) {
  File probe(compressed_path, File::Mode::read);  // the input must exist before the output is made
  probe.close();
  File out(output_path, File::Mode::write_truncate);
  out.bound_growth(bound);
  out.stop_when(stop);
  const ByteSink sink = [&](const std::uint8_t* p, std::size_t n) { out.write_all(p, n); };
  File in(compressed_path, File::Mode::read);
  const std::uint64_t total = in.size();
  const ReadAt read_at = [&](std::uint64_t offset, std::size_t n, std::uint8_t* dest) {
    if (in.pread_full(dest, n, offset) != n) throw LzmaError("Truncated LZMA stream in .ozk archive");
  };
  const bool done = decode_in_parallel_or_rewind(total, read_at, chunk_size, out, max_threads);
  in.close();
  if (!done) decode_lzma_file(compressed_path, sink, chunk_size);
  out.close();
}

void stream_gzip_to_file(const std::vector<std::uint8_t>& compressed, const std::filesystem::path& output_path,
                         std::size_t chunk_size, const config::ExpansionGuard* bound, const std::function<bool()>* stop) {
  File out(output_path, File::Mode::write_truncate);
  out.bound_growth(bound);
  out.stop_when(stop);
  gzip_memory_to_sink(compressed, [&](const std::uint8_t* p, std::size_t n) { out.write_all(p, n); }, chunk_size);
  out.close();
}

std::uint64_t stream_lzma_file_count_bytes(const std::filesystem::path& compressed_path, std::size_t chunk_size) {
  std::uint64_t total = 0;
  decode_lzma_file(compressed_path, [&](const std::uint8_t*, std::size_t n) { total += n; }, chunk_size);
  return total;
}

}  // namespace detail

void extract_archive(const std::filesystem::path& archive_path, const std::filesystem::path& output_path,
                     const KeyInput& key) {
  detail::extract_archive(archive_path, output_path, key, ReaderTuning{});
}

ArchiveSizes measure_decompressed_size(const std::filesystem::path& archive_path, const KeyInput& key) {
  return detail::measure_decompressed_size(archive_path, key, ReaderTuning{});
}

struct detail::DecryptedArchive::State {
  std::uint8_t flags = 0;
  Payload payload;
  detail::TempFileGuard file;
};

detail::DecryptedArchive::DecryptedArchive() : state_(std::make_unique<State>()) {}
detail::DecryptedArchive::DecryptedArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
detail::DecryptedArchive::~DecryptedArchive() = default;
detail::DecryptedArchive::DecryptedArchive(DecryptedArchive&&) noexcept = default;
detail::DecryptedArchive& detail::DecryptedArchive::operator=(DecryptedArchive&&) noexcept = default;
std::uint8_t detail::DecryptedArchive::flags() const { return state_->flags; }
std::uint64_t detail::DecryptedArchive::payload_size() const { return state_->payload.size; }
const std::filesystem::path& detail::DecryptedArchive::payload_file() const { return state_->file.path(); }

namespace {

// Which segments of a sealed unit are decrypted while its plaintext is
// already being read, and the unit's verdict. The segments are handed to the
// decryption the last ones first (an XZ payload's stream footer and index
// lie there), then those a reader waits for, then the others from the start
// in order; a reader of a stretch waits until each segment under it is
// decrypted, and is refused once the unit cannot authenticate.
class SegmentSchedule {
 public:
  // What a reader is told once the unit has failed (its decryption ended in
  // an error, or its tag did not verify).
  struct Abandoned {};

  SegmentSchedule(std::uint64_t length, std::size_t segment)
      : segment_(segment), count_(length == 0 ? 0 : (length - 1) / segment + 1), state_(count_, kWaiting) {
    // The last segment, and the one before it when the last is short.
    constexpr std::uint64_t kTailCover = std::uint64_t{64} << 10;
    tail_next_ = count_ == 0 ? 0 : count_ - 1;
    if (count_ >= 2 && length - (count_ - 1) * segment < kTailCover) tail_next_ = count_ - 2;
  }

  // The next segment for the decryption; the count once none is left.
  std::uint64_t pick() {
    std::lock_guard<std::mutex> guard(lock_);
    while (tail_next_ < count_)
      if (const std::uint64_t j = tail_next_++; take(j)) return j;
    while (!wanted_.empty()) {
      const std::uint64_t j = wanted_.front();
      wanted_.pop_front();
      if (take(j)) return j;
    }
    while (cursor_ < count_)
      if (const std::uint64_t j = cursor_++; take(j)) return j;
    return count_;
  }

  // The plaintext of the segment at `offset` is in place.
  void opened(std::uint64_t offset) {
    std::lock_guard<std::mutex> guard(lock_);
    state_[static_cast<std::size_t>(offset / segment_)] = kOpened;
    changed_.notify_all();
  }

  // The decryption has ended: the tag verified or not, or `error`.
  void finish(bool authentic, std::exception_ptr error) {
    std::lock_guard<std::mutex> guard(lock_);
    over_ = true;
    error_ = std::move(error);
    authentic_ = authentic && !error_;
    changed_.notify_all();
  }

  // Waits until the `n` bytes at `offset` are decrypted (asking for their
  // segments first); throws Abandoned once the unit has failed.
  void wait_for(std::uint64_t offset, std::size_t n) {
    if (n == 0 || count_ == 0) return;
    std::uint64_t first = std::min(offset / segment_, count_ - 1);
    const std::uint64_t last = std::min((offset + n - 1) / segment_, count_ - 1);
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      if (over_ && !authentic_) throw Abandoned{};
      while (first <= last && state_[static_cast<std::size_t>(first)] == kOpened) ++first;
      if (first > last) return;
      for (std::uint64_t j = first; j <= last; ++j) {
        if (state_[static_cast<std::size_t>(j)] != kWaiting) continue;
        state_[static_cast<std::size_t>(j)] = kWanted;
        wanted_.push_back(j);
      }
      changed_.wait(guard);
    }
  }

  // Waits for the verdict: true once the tag has verified.
  bool verdict() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return over_; });
    return authentic_;
  }
  // The decryption's error, once it has ended.
  std::exception_ptr error() {
    std::lock_guard<std::mutex> guard(lock_);
    return error_;
  }

 private:
  enum State : std::uint8_t { kWaiting, kWanted, kTaken, kOpened };
  bool take(std::uint64_t j) {
    State& state = state_[static_cast<std::size_t>(j)];
    if (state == kTaken || state == kOpened) return false;
    state = kTaken;
    return true;
  }

  const std::uint64_t segment_;
  const std::uint64_t count_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<State> state_;
  std::deque<std::uint64_t> wanted_;
  std::uint64_t tail_next_ = 0;
  std::uint64_t cursor_ = 0;
  bool over_ = false;
  bool authentic_ = false;
  std::exception_ptr error_;
};

// Joins a thread on every way out of a scope.
struct JoinOnExit {
  std::thread& thread;
  ~JoinOnExit() {
    if (thread.joinable()) thread.join();
  }
};

// Extracts an archive file that is one large sealed XZ unit to
// `output_path`, its decryption and its decoding at once: the unit is
// decrypted in segments into a private temporary file (see SegmentSchedule)
// while the blocks are decoded from what is decrypted, on as many threads
// each as the extraction has workers. Nothing decoded goes further before
// the tag has verified: the output is made then, and the pieces decoded
// meanwhile wait in the decoders' bounded look-ahead. A unit that does not
// authenticate is the decryption failure whatever the decoders met, and
// leaves the output path as it was; a decoding failure of an authentic
// payload is reported as the sequential decoder finds it, with nothing left.
// Returns false, having read only the header, for any other archive.
bool extract_while_decrypting(ArchiveInput& in, const std::vector<std::uint8_t>& key, const ReaderTuning& tuning,
                              const std::filesystem::path& output_path) {
  const Header header = read_header(in, kExtractStyle);
  if (!(header.flags & FLAG_COMPRESSED) || !(header.flags & FLAG_LZMA) || (header.flags & FLAG_CHUNKED)) return false;
  std::uint8_t nonce[NONCE_SIZE];
  if (in.read(nonce, NONCE_SIZE) != NONCE_SIZE) return false;
  const std::uint64_t sealed_size = in.left();
  if (sealed_size < TAG_SIZE || sealed_size <= tuning.single_block_in_memory) return false;
  // Two threads decrypt far faster than the decoders read, and each holds
  // a segment's buffer while the decoders hold theirs.
  constexpr unsigned kDecryptThreads = 2;
  DecryptSplit split = decrypt_split(tuning, &tuning.should_stop);
  split.threads = std::min(split.threads, kDecryptThreads);
  const std::uint64_t length = sealed_size - TAG_SIZE;
  if (!splits_into_segments(split, length)) return false;
  // An output that is not a file (a device, a pipe) takes the decoded SQL
  // as it comes, once the payload has authenticated.
  std::error_code ec;
  if (const auto status = std::filesystem::status(output_path, ec);
      std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return false;
  }

  const std::uint64_t start = in.pos;
  std::uint8_t tag[TAG_SIZE];
  if (in.file->pread_full(tag, TAG_SIZE, start + length) != TAG_SIZE) throw core::InvalidValueError(kTooShort);
  detail::TempFileGuard payload_guard(detail::make_temp_file("qv_ozk_lz_", ".bin", tuning.temp_dir));
  File payload(payload_guard.path(), File::Mode::read_write_truncate);
  File& archive = *in.file;
  SegmentSchedule schedule(length, split.segment);

  std::thread decryption([&] {
    bool authentic = false;
    std::exception_ptr error;
    try {
      authentic = detail::open_sealed_in_segments(
          key, nonce, length, tag,
          [&](std::uint64_t offset, std::size_t n, std::uint8_t* buffer) {
            if (archive.pread_full(buffer, n, start + offset) != n) throw core::InvalidValueError(kTooShort);
          },
          [&](std::uint64_t offset, const std::uint8_t* p, std::size_t n) {
            payload.pwrite_all(p, n, offset);
            schedule.opened(offset);
          },
          split.threads, split.segment, [&] { return schedule.pick(); }, split.stop);
    } catch (...) {
      error = std::current_exception();
    }
    schedule.finish(authentic, std::move(error));
  });
  JoinOnExit join_decryption{decryption};

  // The output and its bound (the free-space reserve of its folder) are
  // made once the payload has authenticated.
  std::optional<config::ExpansionGuard> bound;
  const auto make_bound = [&] {
    const std::filesystem::path folder = output_path.has_parent_path() ? output_path.parent_path() : ".";
    bound.emplace(folder, std::numeric_limits<std::uint64_t>::max(), length, tuning.lang);
  };
  std::optional<File> out;
  bool output_made = false;  // only an output this run made or emptied is removed on a failure
  const auto open_output = [&] {
    if (!bound) make_bound();
    output_made = true;
    out.emplace(output_path, File::Mode::write_truncate);
    out->bound_growth(&*bound);
    out->stop_when(&tuning.should_stop);
  };
  // The first piece waits for the verdict.
  const detail::ByteSink in_order = [&](const std::uint8_t* p, std::size_t n) {
    if (!out) {
      if (!schedule.verdict()) throw SegmentSchedule::Abandoned{};
      open_output();
    }
    out->write_all(p, n);
  };
  const detail::ReadAt read_at = [&](std::uint64_t offset, std::size_t n, std::uint8_t* dest) {
    schedule.wait_for(offset, n);
    if (payload.pread_full(dest, n, offset) != n) throw LzmaError("Truncated LZMA stream in .ozk archive");
  };
  unsigned threads = reader_threads(tuning);
  if (threads == 0) threads = static_cast<unsigned>(std::max(2, detail::default_max_workers(std::thread::hardware_concurrency())));
  bool decoded = false;
  bool undecodable = false;
  std::exception_ptr failure;
  try {
    decoded = detail::decode_lzma_in_order(length, read_at, in_order, kExtractSlice, threads,
                                           threads * kExtractLookahead);
  } catch (const LzmaError&) {
    undecodable = true;
  } catch (const std::bad_alloc&) {
    undecodable = true;
  } catch (...) {
    failure = std::current_exception();
  }
  decryption.join();
  // The unit's verdict comes before anything the decoders met.
  if (!schedule.verdict()) {
    if (const std::exception_ptr error = schedule.error()) std::rethrow_exception(error);
    fail_decrypt(kExtractStyle);
  }
  in.close();
  try {
    if (failure) std::rethrow_exception(failure);
    if (undecodable) {
      // Decoded again from the start, the failure is reported where it lies.
      if (out) {
        out->rewind_truncate();
      } else {
        open_output();
      }
      detail::decode_lzma_file(
          payload_guard.path(), [&](const std::uint8_t* p, std::size_t n) { out->write_all(p, n); },
          DECODE_CHUNK_SIZE);
    } else if (!decoded) {
      // A payload whose blocks cannot be listed.
      payload.close();
      if (!bound) make_bound();
      output_made = true;
      detail::stream_lzma_file_to_file(payload_guard.path(), output_path, DECODE_CHUNK_SIZE, threads, &*bound,
                                       &tuning.should_stop);
    } else if (!out) {
      open_output();  // blocks that decode to nothing
    }
    if (out) out->close();
  } catch (...) {
    out.reset();
    // A damaged stream or a full disk leaves no part behind; an output never
    // opened (its folder's free space refused first) stays as it was.
    if (output_made) detail::remove_quietly(output_path);
    throw;
  }
  // The payload's blocks are freed off the caller's path.
  payload.close();
  detail::remove_off_path(payload_guard.path());
  payload_guard.release();
  return true;
}

detail::DecryptedArchive decrypt_input(ArchiveInput& in, const KeyInput& key, const ReaderTuning& tuning,
                                       const char* prefix, const std::function<bool()>* stop = nullptr) {
  const std::vector<std::uint8_t> key_bytes = ensure_key(key);
  auto state = std::make_unique<detail::DecryptedArchive::State>();
  state->flags = decrypt_payload(in, key_bytes, tuning, prefix, state->file, state->payload, stop);
  return detail::DecryptedArchive(std::move(state));
}

}  // namespace

detail::DecryptedArchive detail::decrypt_archive(ArchiveSource& source, const KeyInput& key,
                                                 const ReaderTuning& tuning) {
  ensure_key(key);  // a bad key is refused before the first byte is read
  ArchiveInput in(source);
  return decrypt_input(in, key, tuning, "qv_ozk_st_");
}

detail::DecryptedArchive detail::decrypt_archive(ArchiveSource& source, const std::vector<KeyInput>& keys,
                                                 const ReaderTuning& tuning, std::size_t* chosen) {
  if (keys.empty()) throw core::InvalidValueError("Brak klucza szyfrowania archiwum.");
  std::vector<std::vector<std::uint8_t>> key_bytes;
  for (const KeyInput& key : keys) key_bytes.push_back(ensure_key(key));
  ArchiveInput in(source);
  auto state = std::make_unique<detail::DecryptedArchive::State>();
  std::size_t index = 0;
  state->flags = decrypt_payload_trying_keys(in, key_bytes, tuning, "qv_ozk_st_", state->file, state->payload, index);
  if (chosen != nullptr) *chosen = index;
  return detail::DecryptedArchive(std::move(state));
}

void detail::extract_archive(const std::filesystem::path& archive_path, const std::filesystem::path& output_path,
                             const KeyInput& key, const ReaderTuning& tuning) {
  const std::vector<std::uint8_t> key_bytes = ensure_key(key);
  {
    ArchiveInput in(archive_path);
    if (extract_while_decrypting(in, key_bytes, tuning, output_path)) {
      core::log_info("Rozpakowano archiwum .ozk do: {}", output_path.string());
      return;
    }
  }
  ArchiveInput in(archive_path);
  extract_decrypted(decrypt_input(in, key, tuning, "qv_ozk_lz_", &tuning.should_stop), output_path, tuning);
}

void detail::extract_decrypted(DecryptedArchive&& decrypted, const std::filesystem::path& output_path,
                               const ReaderTuning& tuning) {
  {
    DecryptedArchive held(std::move(decrypted));
    DecryptedArchive::State& state = held.state();
    const Payload& payload = state.payload;
    detail::TempFileGuard& payload_guard = state.file;
    const std::uint8_t flags = state.flags;
    const bool compressed = flags & FLAG_COMPRESSED;
    const bool lzma = flags & FLAG_LZMA;
    // A compressed payload is held to the free-space reserve of the output's
    // folder; gzip also to Deflate's greatest ratio (XZ has no such ceiling).
    std::optional<config::ExpansionGuard> bound;
    if (compressed) {
      const std::filesystem::path folder = output_path.has_parent_path() ? output_path.parent_path() : ".";
      bound.emplace(folder,
                    lzma ? std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()) : std::nullopt,
                    payload.size, tuning.lang);
    }
    const config::ExpansionGuard* held_to = bound ? &*bound : nullptr;
    try {
      if (!payload.in_file) {
        if (compressed && lzma) {
          detail::stream_lzma_to_file(payload.memory, output_path, DECODE_CHUNK_SIZE, reader_threads(tuning), held_to,
                                      &tuning.should_stop);
        } else if (compressed) {
          detail::stream_gzip_to_file(payload.memory, output_path, DECODE_CHUNK_SIZE, held_to, &tuning.should_stop);
        } else {
          write_memory_to(payload.memory, output_path);
        }
      } else if (compressed && lzma) {
        detail::stream_lzma_file_to_file(payload_guard.path(), output_path, DECODE_CHUNK_SIZE, reader_threads(tuning),
                                         held_to, &tuning.should_stop);
      } else if (compressed) {
        File out(output_path, File::Mode::write_truncate);
        out.bound_growth(held_to);
        out.stop_when(&tuning.should_stop);
        gzip_file_to_sink(payload_guard.path(), [&](const std::uint8_t* p, std::size_t n) { out.write_all(p, n); });
        out.close();
      }
    } catch (...) {
      remove_quietly(output_path);  // a damaged stream or a full disk leaves no part behind
      throw;
    }
    if (!compressed && payload.in_file) {
      if (std::rename(payload_guard.path().c_str(), output_path.c_str()) != 0) {
        throw core::os_error_from_errno("Cannot move '" + payload_guard.path().string() + "' to '" +
                                        output_path.string() + "'");
      }
      payload_guard.release();
    }
  }
  core::log_info("Rozpakowano archiwum .ozk do: {}", output_path.string());
}

void stream_archive(const std::filesystem::path& archive_path, const KeyInput& key, const SqlSink& sink) {
  detail::stream_archive(archive_path, key, sink, ReaderTuning{});
}

void detail::stream_archive(const std::filesystem::path& archive_path, const KeyInput& key, const SqlSink& sink,
                            const ReaderTuning& tuning) {
  detail::stream_archive(archive_path, key, sink, tuning, 0, {});
}

void detail::stream_archive(const std::filesystem::path& archive_path, const KeyInput& key, const SqlSink& sink,
                            const ReaderTuning& tuning, std::size_t tail_bytes, const SqlTailSink& on_tail) {
  ensure_key(key);
  ArchiveInput in(archive_path);
  const DecryptedArchive decrypted = decrypt_input(in, key, tuning, "qv_ozk_st_");
  stream_decrypted(decrypted, sink, tuning, tail_bytes, on_tail);
}

void detail::stream_decrypted(const DecryptedArchive& decrypted, const SqlSink& sink, const ReaderTuning& tuning,
                              std::size_t tail_bytes, const SqlTailSink& on_tail) {
  const Payload& payload = decrypted.state().payload;
  const std::filesystem::path& payload_path = decrypted.payload_file();
  const std::uint8_t flags = decrypted.flags();
  const bool compressed = flags & FLAG_COMPRESSED;
  const bool lzma = flags & FLAG_LZMA;
  const unsigned workers = tuning.workers > 0 ? static_cast<unsigned>(tuning.workers) : kStreamWorkers;
  const detail::ByteSink out = [&](const std::uint8_t* p, std::size_t n) {
    if (tuning.should_stop && tuning.should_stop()) throw ReadStopped();
    sink(p, n);
  };
  // The end of the SQL first, from the last blocks of the last stream.
  const auto tell_tail = [&](const detail::ReadAt& read_at, std::uint64_t total) {
    if (!on_tail) return;
    std::optional<std::string> tail;
    bool whole = false;
    if (tail_bytes > 0 && compressed && lzma) {
      // From the last stream backwards, as far as the bytes asked for reach.
      if (const auto spans = detail::locate_xz_streams(total, read_at); spans && !spans->empty()) {
        std::string gathered;
        bool all = true;
        std::size_t k = spans->size();
        while (k > 0 && gathered.size() < tail_bytes) {
          bool stream_whole = false;
          auto part = detail::decode_xz_stream_tail((*spans)[--k], read_at, tail_bytes - gathered.size(), stream_whole);
          if (!part) {
            all = false;
            gathered.clear();
            break;
          }
          gathered.insert(0, *part);
          if (!stream_whole) {
            all = false;
            break;
          }
        }
        if (!gathered.empty() || all) tail = std::move(gathered);
        whole = all && k == 0;
      }
    } else if (tail_bytes > 0 && !compressed) {
      const std::uint64_t take = std::min<std::uint64_t>(total, tail_bytes);
      tail.emplace(static_cast<std::size_t>(take), '\0');
      read_at(total - take, tail->size(), reinterpret_cast<std::uint8_t*>(tail->data()));
      whole = take == total;
    }
    on_tail(tail, whole);
  };
  if (!payload.in_file) {
    tell_tail(
        [&](std::uint64_t offset, std::size_t n, std::uint8_t* dest) {
          if (offset > payload.memory.size() || n > payload.memory.size() - offset)
            throw LzmaError("Truncated LZMA stream in .ozk archive");
          std::memcpy(dest, payload.memory.data() + offset, n);
        },
        payload.memory.size());
    if (compressed && lzma) {
      const detail::ReadAt read_at = [&](std::uint64_t offset, std::size_t n, std::uint8_t* dest) {
        std::memcpy(dest, payload.memory.data() + offset, n);
      };
      if (!detail::decode_lzma_in_order(payload.memory.size(), read_at, out, kStreamSlice, workers, kStreamLookahead)) {
        detail::decode_lzma_memory(payload.memory.data(), payload.memory.size(), out, kStreamSlice);
      }
    } else if (compressed) {
      gzip_memory_to_sink(payload.memory, out, kStreamSlice);
    } else if (!payload.memory.empty()) {
      out(payload.memory.data(), payload.memory.size());
    }
    return;
  }
  {
    File data(payload_path, File::Mode::read);
    tell_tail(
        [&](std::uint64_t offset, std::size_t n, std::uint8_t* dest) {
          if (data.pread_full(dest, n, offset) != n) throw LzmaError("Truncated LZMA stream in .ozk archive");
        },
        data.size());
    data.close();
  }
  if (compressed && lzma) {
    File data(payload_path, File::Mode::read);
    const std::uint64_t total = data.size();
    const detail::ReadAt read_at = [&](std::uint64_t offset, std::size_t n, std::uint8_t* dest) {
      if (data.pread_full(dest, n, offset) != n) throw LzmaError("Truncated LZMA stream in .ozk archive");
    };
    const bool done = detail::decode_lzma_in_order(total, read_at, out, kStreamSlice, workers, kStreamLookahead);
    data.close();
    if (!done) detail::decode_lzma_file(payload_path, out, kStreamSlice);
  } else if (compressed) {
    gzip_file_to_sink(payload_path, out);
  } else {
    File data(payload_path, File::Mode::read);
    std::vector<std::uint8_t> piece(kStreamSlice);
    while (const std::size_t n = data.read_full(piece.data(), piece.size())) out(piece.data(), n);
  }
}

ArchiveSizes detail::measure_decompressed_size(const std::filesystem::path& archive_path, const KeyInput& key,
                                               const ReaderTuning& tuning) {
  const std::vector<std::uint8_t> key_bytes = ensure_key(key);
  const std::uint64_t ozk_bytes = detail::file_size_of(archive_path);
  if (auto indexed = sizes_from_xz_indexes(archive_path, key_bytes, tuning)) {
    indexed->ozk_bytes = ozk_bytes;
    return *indexed;
  }
  ArchiveSizes sizes;
  sizes.ozk_bytes = ozk_bytes;
  detail::TempFileGuard payload_guard;
  ArchiveInput in(archive_path);
  const Header header = read_header(in, kMeasureStyle);
  sizes.chunked = header.flags & FLAG_CHUNKED;
  Payload payload;
  auto make_payload_file = [&]() -> const std::filesystem::path& {
    payload_guard.reset(detail::make_temp_file("qv_ozk_sz_", ".bin", tuning.temp_dir));
    return payload_guard.path();
  };
  if (sizes.chunked) {
    make_payload_file();
    decrypt_chunks_to_file(in, payload_guard.path(), key_bytes, kMeasureStyle, decrypt_split(tuning), payload);
  } else {
    decrypt_single_block(in, key_bytes, kMeasureStyle, false, tuning.single_block_in_memory, decrypt_split(tuning),
                         make_payload_file, payload);
  }
  in.close();
  sizes.compressed_bytes = payload.size;

  const bool compressed = header.flags & FLAG_COMPRESSED;
  const bool lzma = header.flags & FLAG_LZMA;
  std::uint64_t count = 0;
  auto counter = [&](const std::uint8_t*, std::size_t n) { count += n; };
  if (!compressed) {
    count = payload.size;
  } else if (payload.in_file) {
    if (lzma) {
      count = detail::stream_lzma_file_count_bytes(payload_guard.path());
    } else {
      gzip_file_to_sink(payload_guard.path(), counter);
    }
  } else if (lzma) {
    if (auto indexed = sql_size_from_xz_indexes(payload.memory)) {
      count = *indexed;
    } else {
      detail::decode_lzma_memory(payload.memory.data(), payload.memory.size(), counter, DECODE_CHUNK_SIZE);
    }
  } else {
    gzip_memory_to_sink(payload.memory, counter, DECODE_CHUNK_SIZE);
  }
  sizes.sql_bytes = count;
  return sizes;
}

}  // namespace quorvane::archive
