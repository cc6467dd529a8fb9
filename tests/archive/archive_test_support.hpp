// Helpers for the archive tests: a private scratch folder (also the process's
// temporary folder while a test runs), file helpers, and an independent
// sealer that builds archives byte by byte with OpenSSL.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::archive::testing {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A fixed 32-byte AES-256 key. Byte i is i * 7 + 1, from 1 up to 218 for i = 31, so no value
// wraps.
inline Bytes test_key() {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// Differs from test_key in the first byte only (0x01 becomes 0xfe), which is enough to make every
// tag check fail.
inline Bytes other_key() {
  Bytes k = test_key();
  k[0] ^= 0xff;
  return k;
}

inline void write_bytes(const fs::path& p, const Bytes& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as empty, so the result alone does not tell a missing file
// from an empty one.
inline Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

// SQL-like text that compresses but not absurdly well.
inline Bytes sample_sql(std::size_t size, unsigned seed = 1) {
  // The output sequence of mt19937 is fixed by the C++ standard, so the same size and seed give
  // the same bytes everywhere.
  std::mt19937 rng(seed);
  static const char* words[] = {"INSERT", "INTO", "orders", "VALUES", "Kowalski", "żółć", "2026-06-05", "NULL",
                                "'anna@example.com'", "42.50", "COPY", "public", "customers", "\n", "\t"};
  Bytes out;
  // One round adds at most 25 bytes (an 18-byte word, a space and six digits), so the 32 spare
  // bytes cover the overshoot without a reallocation.
  out.reserve(size + 32);
  while (out.size() < size) {
    const char* w = words[rng() % (sizeof words / sizeof *words)];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(' ');
    if (rng() % 5 == 0) {
      for (int i = 0; i < 6; ++i) out.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
    }
  }
  // Cuts to the exact size, which may split a multi-byte character such as those in "żółć"; treat
  // the result as bytes, not as valid UTF-8.
  out.resize(size);
  return out;
}

// AES-256-GCM in one go. The result is the ciphertext, as long as the plain text, followed by the
// 16-byte tag; the nonce is not included and callers write it in front themselves.
inline Bytes seal(const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The nonce length has to be set after the cipher is chosen and before the nonce is given, hence
  // the two init calls.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  Bytes out(plain.size() + 16);
  int len = 0;
  // Empty plain text skips the update and leaves len at 0, so the result is the tag alone, 16
  // bytes.
  if (!plain.empty()) EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  // For GCM this step writes no ciphertext; it completes the tag, which can be fetched only
  // afterwards.
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Decrypts a sealed block; empty optional when the tag fails.
inline std::optional<Bytes> unseal(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* sealed,
                                   std::size_t sealed_size) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce);
  // sealed_size includes the tag and must be at least 16, otherwise this unsigned subtraction
  // wraps.
  const std::size_t n = sealed_size - 16;
  // The 16 extra bytes keep the buffer non-empty for a block that holds only a tag; they are cut
  // off before returning.
  Bytes out(n + 16);
  int len = 0;
  if (n > 0) EVP_DecryptUpdate(ctx, out.data(), &len, sealed, static_cast<int>(n));
  // Copied because the OpenSSL control call takes a non-const pointer.
  Bytes tag(sealed + n, sealed + n + 16);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  // The tag is checked here. Until this returns 1 the bytes in out are unverified, so they are
  // dropped on any other result.
  const int ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &len);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  out.resize(n);
  return out;
}

inline Bytes random_nonce() {
  Bytes n(12);
  // A new nonce for each sealed block: GCM must never use the same nonce twice under one key.
  RAND_bytes(n.data(), 12);
  return n;
}

// Six bytes: four of magic, then version, then flags. Bit 4 of the flags marks a chunked archive,
// so the default 7 in chunked is the 3 of single_block plus that bit.
inline Bytes header(std::uint8_t flags, std::uint8_t version = 1) { return {'O', 'Z', 'K', 'A', version, flags}; }

// A single-block archive of `payload`.
inline Bytes single_block(const Bytes& key, const Bytes& payload, std::uint8_t flags = 3, std::uint8_t version = 1) {
  // The nonce follows the header at offset 6 and the sealed data starts at 18, so an archive is 34
  // bytes longer than its payload (6 + 12 + 16).
  Bytes out = header(flags, version);
  Bytes nonce = random_nonce();
  out.insert(out.end(), nonce.begin(), nonce.end());
  Bytes sealed = seal(key, nonce, payload);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

inline void append_record(Bytes& out, const Bytes& key, const Bytes& plain) {
  // The big-endian length counts ciphertext and tag but not the nonce. 300 plain bytes give 316,
  // written 00 00 01 3C, and the whole record takes 4 + 12 + 316 = 332 bytes.
  const std::uint32_t l = static_cast<std::uint32_t>(plain.size() + 16);
  out.push_back(static_cast<std::uint8_t>(l >> 24));
  out.push_back(static_cast<std::uint8_t>(l >> 16));
  out.push_back(static_cast<std::uint8_t>(l >> 8));
  out.push_back(static_cast<std::uint8_t>(l));
  Bytes nonce = random_nonce();
  out.insert(out.end(), nonce.begin(), nonce.end());
  Bytes sealed = seal(key, nonce, plain);
  out.insert(out.end(), sealed.begin(), sealed.end());
}

// A chunked archive whose payload is cut into records of `record` bytes.
inline Bytes chunked(const Bytes& key, const Bytes& payload, std::size_t record, std::uint8_t flags = 7) {
  Bytes out = header(flags);
  // Ten payload bytes with record 4 give records of 4, 4 and 2. An empty payload gives the header
  // alone, and record must not be 0 or the loop would never advance.
  for (std::size_t pos = 0; pos < payload.size(); pos += record) {
    const std::size_t n = std::min(record, payload.size() - pos);
    append_record(out, key, Bytes(payload.begin() + static_cast<long>(pos), payload.begin() + static_cast<long>(pos + n)));
  }
  return out;
}

inline Bytes xz(const Bytes& plain, int preset = 1) {
  // Sized for the worst case so that one call can encode everything; pos then holds the real
  // length.
  Bytes out(lzma_stream_buffer_bound(plain.size()));
  std::size_t pos = 0;
  lzma_easy_buffer_encode(static_cast<std::uint32_t>(preset), LZMA_CHECK_CRC64, nullptr, plain.data(), plain.size(),
                          out.data(), &pos, out.size());
  out.resize(pos);
  return out;
}

// One XZ stream of blocks of `block_size` bytes (the last one shorter), as
// the threaded writer makes them.
inline Bytes xz_blocks(const Bytes& plain, std::uint64_t block_size, int preset = 1) {
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = block_size;
  mt.preset = static_cast<std::uint32_t>(preset);
  mt.check = LZMA_CHECK_CRC64;
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK) return {};
  // The library's bound is for a single block, so each block gets 64 bytes more for its header,
  // padding, check and index entry. 10 bytes in blocks of 4 count as 10 / 4 + 1 = 3 blocks, or 192
  // extra bytes.
  Bytes out(lzma_stream_buffer_bound(plain.size()) + (plain.size() / block_size + 1) * 64);
  strm.next_in = plain.data();
  strm.avail_in = plain.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK) rc = lzma_code(&strm, LZMA_FINISH);
  // Anything but a complete stream is returned as an empty vector.
  out.resize(rc == LZMA_STREAM_END ? out.size() - strm.avail_out : 0);
  lzma_end(&strm);
  return out;
}

// One XZ stream of one block per part, empty parts giving empty blocks
// (which liblzma's encoders never write).
inline Bytes xz_of_blocks(const std::vector<Bytes>& parts) {
  // Builds the stream piece by piece in its file order: header, blocks, index, footer. The index
  // is collected while the blocks are written, because it records the sizes of each one.
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 1);
  // liblzma finds the end of a filter chain by the LZMA_VLI_UNKNOWN entry.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC64;
  Bytes out(LZMA_STREAM_HEADER_SIZE);
  if (lzma_stream_header_encode(&flags, out.data()) != LZMA_OK) return {};
  lzma_index* index = lzma_index_init(nullptr);
  for (const Bytes& part : parts) {
    lzma_block block{};
    block.version = 0;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    Bytes encoded(lzma_block_buffer_bound(part.size()));
    std::size_t pos = 0;
    if (lzma_block_buffer_encode(&block, nullptr, part.data(), part.size(), encoded.data(), &pos, encoded.size()) !=
        LZMA_OK) {
      lzma_index_end(index, nullptr);
      return {};
    }
    out.insert(out.end(), encoded.begin(), encoded.begin() + static_cast<long>(pos));
    // Has to follow the encoding, which fills in the sizes in block that the index entry is made
    // from.
    if (lzma_index_append(index, nullptr, lzma_block_unpadded_size(&block), block.uncompressed_size) != LZMA_OK) {
      lzma_index_end(index, nullptr);
      return {};
    }
  }
  const std::size_t index_at = out.size();
  out.resize(index_at + lzma_index_size(index));
  std::size_t pos = index_at;
  lzma_index_buffer_encode(index, out.data(), &pos, out.size());
  // The footer stores the size of the index so that a reader can find it from the end. It is taken
  // before the index is freed.
  flags.backward_size = lzma_index_size(index);
  lzma_index_end(index, nullptr);
  out.resize(pos + LZMA_STREAM_HEADER_SIZE);
  if (lzma_stream_footer_encode(&flags, out.data() + pos) != LZMA_OK) return {};
  return out;
}

// The single-stream `payload` with the index saying `delta` bytes more (or
// less) for block `which` than the block holds, the index's own check
// intact (its size must not change).
inline Bytes with_index_lying(const Bytes& payload, std::size_t which, std::int64_t delta) {
  lzma_stream_flags footer{};
  if (lzma_stream_footer_decode(&footer, payload.data() + payload.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return {};
  // The footer is the last part of the stream and the index lies directly before it, so its start
  // follows from the two sizes.
  const std::size_t index_at = payload.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  lzma_index* index = nullptr;
  std::uint64_t memlimit = UINT64_MAX;
  std::size_t in_pos = index_at;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, payload.data(), &in_pos, payload.size()) != LZMA_OK) return {};
  lzma_index* lying = lzma_index_init(nullptr);
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index);
  for (std::size_t b = 0; !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK); ++b) {
    // Signed arithmetic lets delta be negative. With blocks of 100 and 100, which = 1 and delta =
    // 5 give entries of 100 and 105; the unpadded sizes stay true.
    const std::int64_t size = static_cast<std::int64_t>(iter.block.uncompressed_size) + (b == which ? delta : 0);
    if (lzma_index_append(lying, nullptr, iter.block.unpadded_size, static_cast<lzma_vli>(size)) != LZMA_OK) {
      lzma_index_end(lying, nullptr);
      lzma_index_end(index, nullptr);
      return {};
    }
  }
  lzma_index_end(index, nullptr);
  Bytes out = payload;
  std::size_t out_pos = index_at;
  // Index numbers have variable length (127 takes one byte, 128 takes two), so a changed size can
  // make the index longer or shorter. It must fill its old place exactly, or the footer would no
  // longer point to it; otherwise the result is empty.
  const bool fits = lzma_index_buffer_encode(lying, out.data(), &out_pos, index_at + footer.backward_size) == LZMA_OK &&
                    out_pos == index_at + footer.backward_size;
  lzma_index_end(lying, nullptr);
  return fits ? out : Bytes{};
}

inline Bytes gzip(const Bytes& plain) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after the init, so it takes the chosen settings into account, and one
  // deflate call with Z_FINISH is enough.
  Bytes out(deflateBound(&zs, plain.size()) + 64);
  zs.next_in = const_cast<Bytef*>(plain.data());
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The decrypted payload of an archive (any form), via the independent unsealer.
inline Bytes payload_of(const Bytes& key, const Bytes& archive) {
  Bytes out;
  // The flags byte at offset 5 decides the form: without bit 4 everything after the 18 leading
  // bytes is one sealed block, otherwise records follow until the end.
  if ((archive[5] & 4) == 0) {
    auto p = unseal(key, archive.data() + 6, archive.data() + 18, archive.size() - 18);
    EXPECT_TRUE(p.has_value());
    return p.value_or(Bytes{});
  }
  std::size_t pos = 6;
  while (pos < archive.size()) {
    // Reads back what append_record writes: length at pos, nonce at pos + 4, sealed bytes at pos +
    // 16. A length of 316 moves pos on by 332.
    const std::uint32_t l = (std::uint32_t{archive[pos]} << 24) | (std::uint32_t{archive[pos + 1]} << 16) |
                            (std::uint32_t{archive[pos + 2]} << 8) | archive[pos + 3];
    auto p = unseal(key, archive.data() + pos + 4, archive.data() + pos + 16, l);
    EXPECT_TRUE(p.has_value());
    // A record that fails its tag has already failed the test; what was decrypted before it is
    // still returned.
    if (!p) return out;
    out.insert(out.end(), p->begin(), p->end());
    pos += 16 + l;
  }
  return out;
}

// Number of XZ streams in a payload (decoding each in turn).
inline int count_xz_streams(const Bytes& payload) {
  int streams = 0;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    lzma_stream s = LZMA_STREAM_INIT;
    // Without the LZMA_CONCATENATED flag the decoder stops at the end of one stream, which is what
    // lets the loop count them.
    if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK) return -1;
    s.next_in = payload.data() + pos;
    s.avail_in = payload.size() - pos;
    // Decoded data is overwritten on each pass, since only the end of the stream matters here.
    Bytes sink(1 << 20);
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK) {
      s.next_out = sink.data();
      s.avail_out = sink.size();
      rc = lzma_code(&s, LZMA_FINISH);
    }
    // The first unread byte is where the next stream must begin. Truncated input or other bytes
    // there end in -1, while an empty payload counts as 0 streams.
    pos = payload.size() - s.avail_in;
    lzma_end(&s);
    if (rc != LZMA_STREAM_END) return -1;
    ++streams;
  }
  return streams;
}

// The plain sizes of the blocks of each XZ stream of `payload`, read from
// the streams' indexes (walking back from the end) and checked against the
// sizes each block header records (unless `headers_hold_sizes` is false: the
// single-threaded streaming encoder writes none). Empty on any malformed
// stream.
inline std::vector<std::vector<std::uint64_t>> xz_stream_blocks(const Bytes& payload, bool headers_hold_sizes = true) {
  std::vector<std::vector<std::uint64_t>> streams;
  std::size_t end = payload.size();
  while (end > 0) {
    // Header and footer take 12 bytes each, so fewer than 24 remaining bytes cannot be a stream.
    if (end < 2 * LZMA_STREAM_HEADER_SIZE) return {};
    lzma_stream_flags footer{};
    if (lzma_stream_footer_decode(&footer, payload.data() + end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return {};
    const std::size_t index_at = end - LZMA_STREAM_HEADER_SIZE - static_cast<std::size_t>(footer.backward_size);
    lzma_index* index = nullptr;
    std::uint64_t memlimit = UINT64_MAX;
    std::size_t in_pos = index_at;
    if (lzma_index_buffer_decode(&index, &memlimit, nullptr, payload.data(), &in_pos, end - LZMA_STREAM_HEADER_SIZE) !=
        LZMA_OK) {
      return {};
    }
    // Covers header, blocks, index and footer, so it leads back to the start of the stream. With
    // end = 500 and a size of 200 the stream starts at 300, and the next round looks for a footer
    // ending there.
    const std::size_t stream_size = static_cast<std::size_t>(lzma_index_stream_size(index));
    if (stream_size > end) {
      lzma_index_end(index, nullptr);
      return {};
    }
    const std::size_t start = end - stream_size;
    std::vector<std::uint64_t> blocks;
    lzma_index_iter it;
    lzma_index_iter_init(&it, index);
    bool good = true;
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
      // The index describes this one stream, so its offsets count from the stream's start and not
      // from the payload's.
      const std::uint8_t* head = payload.data() + start + it.block.compressed_file_offset;
      lzma_filter filters[LZMA_FILTERS_MAX + 1];
      lzma_block block{};
      block.version = 0;
      block.check = LZMA_CHECK_CRC64;
      block.filters = filters;
      // liblzma needs the header size, the check type and the filter array set before it can
      // decode the header.
      block.header_size = lzma_block_header_size_decode(head[0]);
      if (lzma_block_header_decode(&block, nullptr, head) != LZMA_OK) {
        good = false;
        break;
      }
      // The decoder allocates the options of each filter with malloc, as no allocator is passed,
      // and leaves freeing them to the caller.
      for (std::size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) std::free(filters[i].options);
      if (headers_hold_sizes && block.uncompressed_size != it.block.uncompressed_size) good = false;
      blocks.push_back(it.block.uncompressed_size);
    }
    lzma_index_end(index, nullptr);
    if (!good) return {};
    // The walk goes from the last stream to the first, so inserting at the front restores file
    // order.
    streams.insert(streams.begin(), std::move(blocks));
    end = start;
  }
  return streams;
}

// A scratch folder per test that is also TMPDIR, so leftover staging files
// can be checked.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name make the folder unique, so tests running side by side do not share one.
    dir_ = fs::path(QV_BINARY_DIR) / "test-scratch" / "archive" /
           (std::string(info->test_suite_name()) + "." + info->name());
    // Clears what an earlier failed run left behind, since TearDown keeps the folder in that case.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // After a failure the files stay for inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path path(const std::string& name) const { return dir_ / name; }
  // Names left in the scratch and temporary folders, except those listed.
  std::vector<std::string> leftovers(std::initializer_list<std::string> expected = {}) const {
    std::vector<std::string> out;
    // Looks at the direct entries of both folders only and returns bare names, so the caller
    // cannot tell which folder a name came from.
    for (const auto& d : {dir_, dir_ / "tmp"}) {
      for (const auto& e : fs::directory_iterator(d)) {
        const std::string n = e.path().filename().string();
        if (n == "tmp") continue;
        if (std::find(expected.begin(), expected.end(), n) != expected.end()) continue;
        out.push_back(n);
      }
    }
    // Directory order is unspecified, so sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  // Empty when TMPDIR was not set before the test, in which case TearDown removes it instead of
  // setting it to an empty text.
  std::optional<std::string> old_tmpdir_;
};

}  // namespace quorvane::archive::testing
