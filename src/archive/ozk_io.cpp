#include "archive/ozk_io.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/block_hold.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quorvane::archive::detail {

// ---- Files ----------------------------------------------------------------

File::File(const std::filesystem::path& path, Mode mode) : path_(path) {
  int flags = O_RDONLY;
  if (mode == Mode::write_truncate) flags = O_WRONLY | O_CREAT;
  if (mode == Mode::read_write_truncate) flags = O_RDWR | O_CREAT;
  if (mode == Mode::read) {
    // An archive is read only from a regular file: a fifo or a device at
    // its name is refused without waiting on it.
    fd_ = core::open_regular_file(path, O_RDONLY);
    return;
  }
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd_ < 0) throw core::os_error_from_errno("Cannot open '" + path.string() + "'");
  // Only a regular file that holds something is emptied: ext4 takes a
  // truncation to zero for a file about to be replaced and starts writing
  // it out when it is closed, which for a private temporary file made
  // empty a moment before is only a cost (and disk traffic for data that
  // is removed next).
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd_, 0) != 0)) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    errno = err;
    throw core::os_error_from_errno("Cannot open '" + path.string() + "'");
  }
}

File::File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      bound_(other.bound_),
      stop_(other.stop_),
      position_(other.position_),
      space_checked_(other.space_checked_.load()) {
  other.fd_ = -1;
}

void File::check_growth(std::uint64_t end) {
  // The free space is asked once per 16 MiB of growth, the limit every time.
  constexpr std::uint64_t kSpaceStep = std::uint64_t{16} << 20;
  std::uint64_t checked = space_checked_.load();
  if (end >= checked + kSpaceStep && space_checked_.compare_exchange_strong(checked, end)) {
    bound_->check(end);
  } else {
    bound_->check_written(end);
  }
}

std::size_t File::read_full(void* buffer, std::size_t size) {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd_, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::os_error_from_errno("Cannot read '" + path_.string() + "'");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t File::pread_full(void* buffer, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::os_error_from_errno("Cannot read '" + path_.string() + "'");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void File::write_all(const void* data, std::size_t size) {
  if (stop_ != nullptr && (*stop_)()) throw ReadStopped();
  if (bound_ != nullptr) check_growth(position_ + size);
  position_ += size;
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::os_error_from_errno("Cannot write '" + path_.string() + "'");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void File::pwrite_all(const void* data, std::size_t size, std::uint64_t offset) {
  if (stop_ != nullptr && (*stop_)()) throw ReadStopped();
  if (bound_ != nullptr) check_growth(offset + size);
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::os_error_from_errno("Cannot write '" + path_.string() + "'");
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
}

bool File::is_regular() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw core::os_error_from_errno("Cannot stat '" + path_.string() + "'");
  return static_cast<std::uint64_t>(st.st_size);
}

void File::rewind_truncate() {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    throw core::os_error_from_errno("Cannot truncate '" + path_.string() + "'");
  }
  position_ = 0;
  space_checked_ = 0;
}

void File::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw core::os_error_from_errno("Cannot close '" + path_.string() + "'");
}

std::uint64_t file_size_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw core::os_error_from_errno("Cannot stat '" + path.string() + "'");
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_quietly(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void remove_off_path(const std::filesystem::path& path) noexcept {
  core::BlockHold blocks;
  blocks.hold(path);
  remove_quietly(path);
}

std::filesystem::path make_temp_file(const std::string& prefix, const std::string& suffix,
                                     const std::filesystem::path& in_dir) {
  std::error_code ec;
  std::filesystem::path dir = in_dir.empty() ? std::filesystem::temp_directory_path(ec) : in_dir;
  if (ec) dir = "/tmp";
  std::string templ = (dir / (prefix + "XXXXXX" + suffix)).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) throw core::os_error_from_errno("Cannot create a temporary file in '" + dir.string() + "'");
  ::close(fd);
  return std::filesystem::path(buf.data());
}

// ---- Buffers --------------------------------------------------------------

void ByteBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[n]);
  if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
  bytes_ = std::move(bigger);
  capacity_ = n;
}

void ByteBuffer::ensure_room(std::size_t n) {
  if (capacity_ - size_ >= n) return;
  reserve(std::max(size_ + n, std::max<std::size_t>(capacity_ * 2, std::size_t{1} << 20)));
}

void ByteBuffer::release() {
  bytes_.reset();
  size_ = capacity_ = 0;
}

// ---- Coder memory ---------------------------------------------------------

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

void* coder_alloc(void*, std::size_t nmemb, std::size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
  const std::size_t bytes = nmemb * size;
  if (bytes < kHugePage) return std::malloc(bytes == 0 ? 1 : bytes);
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (rounded < bytes) return nullptr;
  void* p = nullptr;
  if (::posix_memalign(&p, kHugePage, rounded) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#endif
  return p;
}

void coder_free(void*, void* ptr) { std::free(ptr); }

const lzma_allocator kCoderAllocator = {coder_alloc, coder_free, nullptr};

// Mappings made for large decoder blocks, so that a release knows which
// pointers to unmap and by how much.
class DecoderMappings {
 public:
  void add(void* p, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    live_.emplace_back(p, bytes);
  }
  // The size of the mapping at `p`, taken off the list; 0 when `p` is not one.
  std::size_t take(void* p) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->first != p) continue;
      const std::size_t bytes = it->second;
      *it = live_.back();
      live_.pop_back();
      return bytes;
    }
    return 0;
  }
  std::uint64_t bytes() {
    std::lock_guard<std::mutex> guard(lock_);
    std::uint64_t sum = 0;
    for (const auto& [p, n] : live_) sum += n;
    return sum;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<void*, std::size_t>> live_;
};

DecoderMappings& decoder_mappings() {
  static DecoderMappings mappings;
  return mappings;
}

constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

void* decoder_alloc(void*, std::size_t nmemb, std::size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
  const std::size_t bytes = nmemb * size;
  if (bytes < kMappedFrom) return std::malloc(bytes == 0 ? 1 : bytes);
  try {
    void* p = map_pages(bytes, true);
    decoder_mappings().add(p, bytes);
    return p;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void decoder_free(void*, void* ptr) {
  if (ptr == nullptr) return;
  if (const std::size_t bytes = decoder_mappings().take(ptr)) {
    unmap_pages(ptr, bytes, true);
  } else {
    std::free(ptr);
  }
}

const lzma_allocator kDecoderAllocator = {decoder_alloc, decoder_free, nullptr};

}  // namespace

const lzma_allocator* coder_allocator() { return &kCoderAllocator; }

const lzma_allocator* decoder_allocator() { return &kDecoderAllocator; }

std::uint64_t decoder_mapped_bytes() { return decoder_mappings().bytes(); }

namespace {

std::size_t page_rounded(std::size_t bytes, bool huge_pages) {
  const std::size_t unit = huge_pages ? kHugePage : static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX - 2 * unit) throw std::bad_alloc();
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace

void* map_pages(std::size_t bytes, bool huge_pages) {
  const std::size_t rounded = page_rounded(bytes, huge_pages);
  if (!huge_pages) {
    void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  // Room to start on a huge-page boundary; the slack either side goes back.
  void* raw = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (base + kHugePage - 1) / kHugePage * kHugePage;
  if (start > base) ::munmap(raw, start - base);
  const std::size_t after = base + rounded + kHugePage - (start + rounded);
  if (after > 0) ::munmap(reinterpret_cast<void*>(start + rounded), after);
  void* p = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
  ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#endif
  return p;
}

void unmap_pages(void* p, std::size_t bytes, bool huge_pages) noexcept {
  if (p == nullptr) return;
  ::munmap(p, page_rounded(bytes, huge_pages));
}

// ---- AES-256-GCM ----------------------------------------------------------

void random_bytes(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) throw core::RuntimeFailure("secure random source unavailable");
}

GcmCipher::GcmCipher(const std::vector<std::uint8_t>& key, const std::uint8_t* nonce, std::size_t nonce_size,
                     Direction direction) {
  if (key.size() != KEY_SIZE) throw core::InvalidValueError("AESGCM key must be 256 bits");
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) throw core::RuntimeFailure("cipher context unavailable");
  const int enc = direction == Direction::encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nonce, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    throw core::RuntimeFailure("cipher set-up failed");
  }
}

GcmCipher::~GcmCipher() {
  if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
}

void GcmCipher::update(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  // EVP takes int lengths: feed large buffers in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  while (size > 0) {
    const std::size_t n = size < kSlice ? size : kSlice;
    int out_len = 0;
    if (EVP_CipherUpdate(ctx_, out, &out_len, in, static_cast<int>(n)) != 1 || static_cast<std::size_t>(out_len) != n) {
      throw core::RuntimeFailure("cipher update failed");
    }
    in += n;
    out += n;
    size -= n;
  }
}

void GcmCipher::finish_encrypt(std::uint8_t* tag_out) {
  int out_len = 0;
  std::uint8_t dummy[16];
  if (EVP_CipherFinal_ex(ctx_, dummy, &out_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE), tag_out) != 1) {
    throw core::RuntimeFailure("cipher finish failed");
  }
}

bool GcmCipher::finish_decrypt(const std::uint8_t* tag) {
  std::uint8_t tag_copy[TAG_SIZE];
  std::memcpy(tag_copy, tag, TAG_SIZE);
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE), tag_copy) != 1) return false;
  int out_len = 0;
  std::uint8_t dummy[16];
  return EVP_CipherFinal_ex(ctx_, dummy, &out_len) == 1;
}

// ---- Opening a sealed unit in segments -----------------------------------

void gcm_counter_block(const std::uint8_t* nonce, std::uint64_t block, std::uint8_t out[16]) {
  std::memcpy(out, nonce, NONCE_SIZE);
  const auto counter = static_cast<std::uint32_t>(2 + block);
  out[12] = static_cast<std::uint8_t>(counter >> 24);
  out[13] = static_cast<std::uint8_t>(counter >> 16);
  out[14] = static_cast<std::uint8_t>(counter >> 8);
  out[15] = static_cast<std::uint8_t>(counter);
}

namespace {

// An element of GF(2^128) as GCM writes it: bit 0 is the top bit of the
// first byte; `hi` holds bytes 0-7, `lo` bytes 8-15, both big-endian.
struct Gf128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

Gf128 gf_load(const std::uint8_t* b) {
  Gf128 x;
  for (int i = 0; i < 8; ++i) {
    x.hi = (x.hi << 8) | b[i];
    x.lo = (x.lo << 8) | b[8 + i];
  }
  return x;
}

void gf_store(const Gf128& x, std::uint8_t* b) {
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(x.hi >> (56 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(x.lo >> (56 - 8 * i));
  }
}

Gf128 gf_xor(const Gf128& a, const Gf128& b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

// The product in GCM's field (x^128 + x^7 + x^2 + x + 1, bits reflected),
// bit by bit and without branches on the operands.
Gf128 gf_mul(const Gf128& x, const Gf128& y) {
  Gf128 z;
  Gf128 v = y;
  for (int i = 0; i < 128; ++i) {
    const std::uint64_t bit = i < 64 ? (x.hi >> (63 - i)) & 1 : (x.lo >> (127 - i)) & 1;
    const std::uint64_t take = 0 - bit;
    z.hi ^= v.hi & take;
    z.lo ^= v.lo & take;
    const std::uint64_t carry = 0 - (v.lo & 1);
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ ((std::uint64_t{0xE1} << 56) & carry);
  }
  return z;
}

Gf128 gf_pow(Gf128 base, std::uint64_t e) {
  Gf128 r{std::uint64_t{1} << 63, 0};  // the field's one
  while (e > 0) {
    if (e & 1) r = gf_mul(r, base);
    base = gf_mul(base, base);
    e >>= 1;
  }
  return r;
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherContext() {
    if (ctx == nullptr) throw core::RuntimeFailure("cipher context unavailable");
  }
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
};

// Feeds `size` bytes to an EVP update (which takes int lengths) in slices.
template <typename Update>
void update_in_slices(std::size_t size, Update&& update) {
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(size - done, kSlice);
    if (!update(done, static_cast<int>(n))) throw core::RuntimeFailure("cipher update failed");
    done += n;
  }
}

}  // namespace

bool open_sealed_in_segments(const std::vector<std::uint8_t>& key, const std::uint8_t* nonce, std::uint64_t length,
                             const std::uint8_t* tag, const SealedRead& read, const OpenedWrite& write,
                             unsigned threads, std::size_t segment_size, const SegmentPick& pick,
                             const std::function<bool()>* stop_asked) {
  if (key.size() != KEY_SIZE) throw core::InvalidValueError("AESGCM key must be 256 bits");
  if (segment_size == 0 || segment_size % 16 != 0 || length >= kSegmentedUnitMax) {
    throw core::InvalidValueError("unusable segment layout");
  }
  // The hash key H (the cipher of the zero block) and the cipher of the
  // first counter block, which masks the tag.
  std::uint8_t blocks[32] = {};
  std::memcpy(blocks + 16, nonce, NONCE_SIZE);
  blocks[31] = 1;
  {
    CipherContext ecb;
    int out_len = 0;
    if (EVP_EncryptInit_ex(ecb.ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ecb.ctx, 0) != 1 ||
        EVP_EncryptUpdate(ecb.ctx, blocks, &out_len, blocks, sizeof blocks) != 1 || out_len != sizeof blocks) {
      throw core::RuntimeFailure("cipher set-up failed");
    }
  }
  const Gf128 h = gf_load(blocks);
  const Gf128 mask = gf_load(blocks + 16);
  OPENSSL_cleanse(blocks, sizeof blocks);

  // Per segment, its share: the hash of its ciphertext blocks from a zero
  // state times H. GCM hashing a segment as associated data with no
  // ciphertext gives that share plus its length block times H, masked.
  const std::uint64_t count = length == 0 ? 0 : (length - 1) / segment_size + 1;
  std::vector<Gf128> shares(static_cast<std::size_t>(count));
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::exception_ptr first_error;
  // The segments a caller's order has handed out: each once, all of them,
  // or the shares would not make the unit's hash.
  std::vector<std::uint8_t> given(pick ? static_cast<std::size_t>(count) : 0, 0);
  std::uint64_t given_count = 0;
  const auto next_segment = [&]() -> std::uint64_t {
    if (stop_asked != nullptr && *stop_asked && (*stop_asked)()) throw ReadStopped();
    if (!pick) return next.fetch_add(1);
    const std::uint64_t j = pick();
    if (j >= count) return count;
    std::lock_guard<std::mutex> guard(lock);
    if (given[static_cast<std::size_t>(j)] != 0) throw core::RuntimeFailure("segment opened twice");
    given[static_cast<std::size_t>(j)] = 1;
    ++given_count;
    return j;
  };
  auto worker = [&]() {
    try {
      MappedBytes buffer(segment_size);
      CipherContext hash, ctr;
      if (EVP_EncryptInit_ex(hash.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
          EVP_DecryptInit_ex(ctr.ctx, EVP_aes_256_ctr(), nullptr, key.data(), nullptr) != 1) {
        throw core::RuntimeFailure("cipher set-up failed");
      }
      for (;;) {
        if (stop.load()) return;
        const std::uint64_t j = next_segment();
        if (j >= count || stop.load()) return;
        const std::uint64_t offset = j * segment_size;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(segment_size, length - offset));
        std::uint8_t* data = buffer.data();
        read(offset, n, data);
        int out_len = 0;
        std::uint8_t share[16];
        if (EVP_EncryptInit_ex(hash.ctx, nullptr, nullptr, nullptr, nonce) != 1) {
          throw core::RuntimeFailure("cipher set-up failed");
        }
        update_in_slices(n, [&](std::size_t at, int m) {
          return EVP_EncryptUpdate(hash.ctx, nullptr, &out_len, data + at, m) == 1;
        });
        if (EVP_EncryptFinal_ex(hash.ctx, share, &out_len) != 1 ||
            EVP_CIPHER_CTX_ctrl(hash.ctx, EVP_CTRL_GCM_GET_TAG, 16, share) != 1) {
          throw core::RuntimeFailure("cipher finish failed");
        }
        const Gf128 length_block{std::uint64_t{n} * 8, 0};
        shares[static_cast<std::size_t>(j)] = gf_xor(gf_xor(gf_load(share), mask), gf_mul(length_block, h));
        // The plaintext: counter mode from the segment's first block.
        std::uint8_t iv[16];
        gcm_counter_block(nonce, offset / 16, iv);
        if (EVP_DecryptInit_ex(ctr.ctx, nullptr, nullptr, nullptr, iv) != 1) {
          throw core::RuntimeFailure("cipher set-up failed");
        }
        update_in_slices(n, [&](std::size_t at, int m) {
          return EVP_DecryptUpdate(ctr.ctx, data + at, &out_len, data + at, m) == 1 && out_len == m;
        });
        write(offset, data, n);
      }
    } catch (...) {
      stop.store(true);
      std::lock_guard<std::mutex> guard(lock);
      if (!first_error) first_error = std::current_exception();
    }
  };
  const unsigned pool_size = static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, count)));
  std::vector<std::thread> pool;
  try {
    for (unsigned i = 1; i < pool_size; ++i) pool.emplace_back(worker);
  } catch (...) {
    stop.store(true);
    for (auto& t : pool) t.join();
    throw;
  }
  worker();
  for (auto& t : pool) t.join();
  if (first_error) std::rethrow_exception(first_error);
  if (pick && given_count != count) throw core::RuntimeFailure("segment never opened");

  // The hash of the whole unit, the shares joined: each one moved on by the
  // blocks that follow it, then the unit's length block.
  const std::uint64_t full_blocks = segment_size / 16;
  const Gf128 h_full = gf_pow(h, full_blocks);
  Gf128 sum;
  for (std::uint64_t j = 0; j < count; ++j) {
    if (j > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(segment_size, length - j * segment_size);
      const std::uint64_t n_blocks = (n + 15) / 16;
      sum = gf_mul(sum, n_blocks == full_blocks ? h_full : gf_pow(h, n_blocks));
    }
    sum = gf_xor(sum, shares[static_cast<std::size_t>(j)]);
  }
  const Gf128 unit_length{0, length * 8};
  std::uint8_t expected[16];
  gf_store(gf_xor(gf_xor(sum, gf_mul(unit_length, h)), mask), expected);
  return CRYPTO_memcmp(expected, tag, TAG_SIZE) == 0;
}

// ---- Incremental sealing -------------------------------------------------

namespace {

constexpr std::size_t kSealSlice = std::size_t{8} << 20;
constexpr std::uint64_t kBlockStart = 6 + NONCE_SIZE;  // first ciphertext byte of the block form

void put_be32(std::uint8_t* out, std::uint64_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

IncrementalSealer::IncrementalSealer(File& out, const std::vector<std::uint8_t>& key, std::uint64_t threshold,
                                     std::uint64_t plain_max)
    : out_(out), key_(key), threshold_(threshold), plain_max_(plain_max) {
  if (plain_max == 0) throw core::InvalidValueError("chunk_plain_max must be positive");
  if (plain_max > std::uint64_t{UINT32_MAX} - TAG_SIZE) throw core::InvalidValueError("chunk_plain_max too large");
  std::uint8_t head[kBlockStart] = {static_cast<std::uint8_t>(MAGIC[0]), static_cast<std::uint8_t>(MAGIC[1]),
                                    static_cast<std::uint8_t>(MAGIC[2]), static_cast<std::uint8_t>(MAGIC[3]), VERSION,
                                    FLAG_COMPRESSED | FLAG_LZMA};
  random_bytes(head + 6, NONCE_SIZE);
  cipher_ = std::make_unique<GcmCipher>(key_, head + 6, NONCE_SIZE, GcmCipher::Direction::encrypt);
  write_at(head, sizeof head, 0);
  end_ = kBlockStart;
}

IncrementalSealer::~IncrementalSealer() = default;

void IncrementalSealer::write_at(const void* data, std::size_t size, std::uint64_t offset) {
  out_.pwrite_all(data, size, offset);
}

void IncrementalSealer::seal_append(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = std::min(size, kSealSlice);
    cipher_->update(data, data, n);
    write_at(data, n, end_);
    end_ += n;
    in_cipher_ += n;
    data += n;
    size -= n;
  }
}

void IncrementalSealer::add(std::uint8_t* data, std::size_t size) {
  if (finished_) throw core::RuntimeFailure("sealer already finished");
  while (size > 0) {
    if (!chunked_) {
      if (size > threshold_ - std::min(threshold_, total_)) {
        switch_to_records();
        continue;
      }
      std::size_t n = size;
      if (held_.size() == 0 && in_cipher_ < plain_max_) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(size, plain_max_ - in_cipher_));
        seal_append(data, n);
      } else {
        held_.ensure_room(n);
        std::memcpy(held_.end(), data, n);
        held_.grow_by(n);
      }
      total_ += n;
      data += n;
      size -= n;
      continue;
    }
    if (cipher_ && in_cipher_ == plain_max_) close_record();
    if (!cipher_) open_record();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, plain_max_ - in_cipher_));
    seal_append(data, n);
    total_ += n;
    data += n;
    size -= n;
  }
}

// The payload has outgrown the block form: the nonce and the ciphertext
// written so far move 4 bytes on, behind the first record's length field,
// and the open cipher stream becomes the first record.
void IncrementalSealer::switch_to_records() {
  const std::uint64_t begin = 6;
  std::uint64_t left = end_ - begin;  // nonce and ciphertext
  std::vector<std::uint8_t> slice(static_cast<std::size_t>(std::min<std::uint64_t>(left, kSealSlice)));
  while (left > 0) {  // backwards, so that nothing is overwritten before it is moved
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, slice.size()));
    const std::uint64_t from = begin + left - n;
    if (out_.pread_full(slice.data(), n, from) != n) {
      throw core::OsError("'" + out_.path().string() + "' ended early while it was being written");
    }
    write_at(slice.data(), n, from + 4);
    left -= n;
  }
  const std::uint8_t flags = FLAG_COMPRESSED | FLAG_LZMA | FLAG_CHUNKED;
  write_at(&flags, 1, 5);
  length_at_ = begin;
  end_ += 4;
  chunked_ = true;
  // What the block form held back goes on through the records.
  ByteBuffer held = std::move(held_);
  held_ = ByteBuffer();
  total_ -= held.size();
  if (held.size() > 0) add(held.data(), held.size());
}

void IncrementalSealer::open_record() {
  std::uint8_t head[4 + NONCE_SIZE] = {};
  random_bytes(head + 4, NONCE_SIZE);
  cipher_ = std::make_unique<GcmCipher>(key_, head + 4, NONCE_SIZE, GcmCipher::Direction::encrypt);
  length_at_ = end_;
  write_at(head, sizeof head, end_);
  end_ += sizeof head;
  in_cipher_ = 0;
}

void IncrementalSealer::close_record() {
  std::uint8_t tag[TAG_SIZE];
  cipher_->finish_encrypt(tag);
  cipher_.reset();
  write_at(tag, TAG_SIZE, end_);
  end_ += TAG_SIZE;
  std::uint8_t length[4];
  put_be32(length, in_cipher_ + TAG_SIZE);
  write_at(length, sizeof length, length_at_);
  ++records_;
}

void IncrementalSealer::finish() {
  if (finished_) return;
  if (!chunked_) {
    if (held_.size() > 0) seal_append(held_.data(), held_.size());
    held_.release();
    std::uint8_t tag[TAG_SIZE];
    cipher_->finish_encrypt(tag);
    cipher_.reset();
    write_at(tag, TAG_SIZE, end_);
    end_ += TAG_SIZE;
  } else if (cipher_) {
    close_record();
  }
  finished_ = true;
}

// ---- Decoders -------------------------------------------------------------

std::string lzma_error_text(int code) {
  switch (static_cast<lzma_ret>(code)) {
    case LZMA_MEM_ERROR:
      return "Memory allocation failed";
    case LZMA_MEMLIMIT_ERROR:
      return "Memory usage limit exceeded";
    case LZMA_FORMAT_ERROR:
      return "Input format not supported by decoder";
    case LZMA_OPTIONS_ERROR:
      return "Invalid or unsupported options";
    case LZMA_DATA_ERROR:
      return "Corrupt input data";
    case LZMA_BUF_ERROR:
      return "Insufficient buffer space";
    case LZMA_UNSUPPORTED_CHECK:
      return "Unsupported integrity check";
    case LZMA_PROG_ERROR:
      return "Internal error";
    default:
      return "Unrecognized error from liblzma: " + std::to_string(code);
  }
}

namespace {

constexpr const char* kTruncated = "Truncated LZMA stream in .ozk archive";

// Bytes written as a bytes literal (b'..'), as gzip readers name a bad magic.
constexpr std::size_t kDecodeOut = std::size_t{256} << 10;
// What the tail reader reads of a block at once.
constexpr std::size_t kTailSlice = std::size_t{256} << 10;

// One XZ (or legacy LZMA) decoder for one stream.
class StreamDecoder {
 public:
  StreamDecoder() {
    strm_.allocator = decoder_allocator();
    lzma_ret rc = lzma_auto_decoder(&strm_, UINT64_MAX, 0);
    if (rc != LZMA_OK) throw LzmaError(lzma_error_text(rc));
  }
  ~StreamDecoder() { lzma_end(&strm_); }
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Feeds `size` bytes; passes all output to `sink`. Returns the number of
  // input bytes consumed, which is less than `size` only when the stream
  // ended inside this input.
  std::size_t feed(const std::uint8_t* data, std::size_t size, const ByteSink& sink, std::vector<std::uint8_t>& out) {
    strm_.next_in = data;
    strm_.avail_in = size;
    for (;;) {
      strm_.next_out = out.data();
      strm_.avail_out = out.size();
      lzma_ret rc = lzma_code(&strm_, LZMA_RUN);
      const std::size_t produced = out.size() - strm_.avail_out;
      if (produced > 0) sink(out.data(), produced);
      if (rc == LZMA_STREAM_END) {
        ended_ = true;
        return size - strm_.avail_in;
      }
      if (rc != LZMA_OK) {
        // No progress with input exhausted: the stream simply needs more.
        if (rc == LZMA_BUF_ERROR && strm_.avail_in == 0) return size;
        throw LzmaError(lzma_error_text(rc));
      }
      if (strm_.avail_in == 0 && strm_.avail_out != 0) return size;
    }
  }
  bool ended() const { return ended_; }

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

}  // namespace

void decode_lzma_memory(const std::uint8_t* data, std::size_t size, const ByteSink& sink, std::size_t chunk_size) {
  if (chunk_size == 0) chunk_size = DECODE_CHUNK_SIZE;
  std::vector<std::uint8_t> out(kDecodeOut);
  std::size_t start = 0;  // start of the remaining input
  while (start < size) {
    StreamDecoder decoder;
    std::size_t pos = start;
    while (pos < size && !decoder.ended()) {
      const std::size_t n = std::min(chunk_size, size - pos);
      const std::size_t used = decoder.feed(data + pos, n, sink, out);
      pos += used;
    }
    if (!decoder.ended()) throw LzmaError(kTruncated);
    start = pos;
  }
}

void decode_lzma_file(const std::filesystem::path& path, const ByteSink& sink, std::size_t chunk_size) {
  if (chunk_size == 0) chunk_size = DECODE_CHUNK_SIZE;
  File in(path, File::Mode::read);
  std::vector<std::uint8_t> buffer(chunk_size);
  std::vector<std::uint8_t> out(kDecodeOut);
  std::size_t have = 0;  // bytes in buffer not yet consumed, starting at `offset`
  std::size_t offset = 0;
  for (;;) {
    StreamDecoder decoder;
    bool fed_any = false;
    while (!decoder.ended()) {
      if (have == 0) {
        offset = 0;
        have = in.read_full(buffer.data(), chunk_size);
        if (have == 0) {
          if (!fed_any) return;
          throw LzmaError(kTruncated);
        }
      }
      fed_any = true;
      const std::size_t used = decoder.feed(buffer.data() + offset, have, sink, out);
      offset += used;
      have -= used;
    }
    if (have == 0) {
      // The stream ended exactly at the end of a read: look one byte ahead.
      offset = 0;
      have = in.read_full(buffer.data(), 1);
      if (have == 0) return;
    }
  }
}

void decode_gzip(const std::function<std::size_t(std::uint8_t* buffer, std::size_t size)>& read_input,
                 const ByteSink& sink, std::size_t chunk_size) {
  if (chunk_size == 0) chunk_size = DECODE_CHUNK_SIZE;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw GzipError("zlib initialisation failed");
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&zs};
  std::vector<std::uint8_t> in(std::size_t{1} << 20);
  std::vector<std::uint8_t> out(chunk_size);
  bool in_member = false;   // inside a member that has not ended
  bool had_member = false;  // at least one member has ended
  bool input_done = false;
  std::size_t avail = 0;
  const std::uint8_t* next = in.data();
  for (;;) {
    if (avail == 0 && !input_done) {
      avail = read_input(in.data(), in.size());
      next = in.data();
      if (avail == 0) input_done = true;
    }
    if (avail == 0 && input_done) {
      if (in_member) throw GzipError("Compressed file ended before the end-of-stream marker was reached");
      return;
    }
    if (!in_member) {
      if (had_member) {
        // Zero bytes may pad the data after a member; they are skipped.
        while (avail > 0 && *next == 0) {
          ++next;
          --avail;
        }
        if (avail == 0) continue;
      }
      // A new member must open with the gzip magic.
      if (next[0] != 0x1f || (avail >= 2 && next[1] != 0x8b)) {
        throw GzipError("Not a gzipped file (" + core::python_bytes_repr(std::string_view(reinterpret_cast<const char*>(next), std::min<std::size_t>(avail, 2))) + ")");
      }
      in_member = true;
    }
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = static_cast<uInt>(avail);
    int rc = Z_OK;
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        throw GzipError(zs.msg != nullptr ? zs.msg : "invalid gzip data");
      }
      const std::size_t produced = out.size() - zs.avail_out;
      if (produced > 0) sink(out.data(), produced);
      if (rc == Z_BUF_ERROR) break;
    } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
    next = zs.next_in;
    avail = zs.avail_in;
    if (rc == Z_STREAM_END) {
      in_member = false;
      had_member = true;
      if (inflateReset(&zs) != Z_OK) throw GzipError("zlib reset failed");
    }
  }
}

}  // namespace quorvane::archive::detail

// ---- Parallel XZ decoding -------------------------------------------------

namespace quorvane::archive::detail {

namespace {

constexpr std::uint64_t kDecoderAllowance = std::uint64_t{80} << 20;  // dictionary and state per decoder
// A stream index larger than this, or one that needs more memory once read,
// is not read for the streams' places: the sequential decoder reads such a
// payload instead. Real indexes take a few bytes per block.
constexpr std::uint64_t kIndexMax = std::uint64_t{1} << 20;
constexpr std::uint64_t kIndexMemory = std::uint64_t{16} << 20;
// More blocks than this (2 TiB of SQL in the writer's 4 MiB blocks) are not
// listed: their list would cost more than the decoders.
constexpr std::size_t kBlocksMax = std::size_t{1} << 19;

// Decodes one located stream, handing its output to `emit` in full pieces
// of `out_size` bytes (the last one shorter) with the offset of the piece
// inside the stream's output: emit(at, out, n) may point `out` at another
// buffer of `out_size` bytes for what follows. The stream must fill exactly
// its span and produce exactly the size its index announces. Returns early,
// with nothing more emitted, once `stop` is set. The stream's decoder lives
// as long as the stream: its dictionary (mapped, see decoder_allocator)
// leaves the process when the stream ends, so that a worker waiting ahead
// of the consumer holds only the few pages it has decoded into.
template <typename Emit>
void decode_span(const XzStreamSpan& span, const ReadAt& read_at, std::uint8_t* slice, std::size_t slice_size,
                 std::uint8_t*& out, std::size_t out_size, const std::atomic<bool>& stop, Emit&& emit) {
  lzma_stream strm = LZMA_STREAM_INIT;
  strm.allocator = decoder_allocator();
  lzma_ret rc = lzma_stream_decoder(&strm, UINT64_MAX, 0);
  if (rc != LZMA_OK) throw LzmaError(lzma_error_text(rc));
  struct Ender {
    lzma_stream* s;
    ~Ender() { lzma_end(s); }
  } ender{&strm};
  std::uint64_t pos = 0;      // input read
  std::uint64_t written = 0;  // output handed on
  std::size_t fill = 0;       // output waiting in `out`
  bool ended = false;
  while (!ended) {
    if (stop.load(std::memory_order_relaxed)) return;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice_size, span.size - pos));
    if (n == 0) throw LzmaError("Truncated LZMA stream in .ozk archive");
    read_at(span.offset + pos, n, slice);
    pos += n;
    strm.next_in = slice;
    strm.avail_in = n;
    for (;;) {
      strm.next_out = out + fill;
      strm.avail_out = out_size - fill;
      rc = lzma_code(&strm, LZMA_RUN);
      fill = out_size - strm.avail_out;
      if (fill > span.uncompressed - written) throw LzmaError(lzma_error_text(LZMA_DATA_ERROR));
      if (rc == LZMA_STREAM_END) {
        ended = true;
        break;
      }
      if (rc != LZMA_OK && !(rc == LZMA_BUF_ERROR && strm.avail_in == 0)) throw LzmaError(lzma_error_text(rc));
      if (fill == out_size) {
        emit(written, out, fill);
        written += fill;
        fill = 0;
        if (stop.load(std::memory_order_relaxed)) return;
        continue;
      }
      if (strm.avail_in == 0) break;
    }
  }
  if (strm.avail_in != 0 || pos != span.size || written + fill != span.uncompressed) {
    throw LzmaError(lzma_error_text(LZMA_DATA_ERROR));
  }
  lzma_end(&strm);  // the dictionary goes before the last piece waits
  strm = LZMA_STREAM_INIT;
  if (fill > 0) emit(written, out, fill);
}

}  // namespace

std::uint64_t default_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4;
}

namespace {

using OwnedIndex = std::unique_ptr<lzma_index, void (*)(lzma_index*)>;

// A stream's index, decoded, and its footer's flags.
struct StreamIndex {
  OwnedIndex index{nullptr, [](lzma_index* i) { lzma_index_end(i, nullptr); }};
  lzma_stream_flags footer{};
};

// The index of the stream that ends at `end` of the payload; nothing when
// its footer or index cannot be read (or the index is too large).
std::optional<StreamIndex> read_stream_index(std::uint64_t end, const ReadAt& read_at) {
  if (end < 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  std::uint8_t field[LZMA_STREAM_HEADER_SIZE];
  read_at(end - LZMA_STREAM_HEADER_SIZE, LZMA_STREAM_HEADER_SIZE, field);
  StreamIndex out;
  if (lzma_stream_footer_decode(&out.footer, field) != LZMA_OK) return std::nullopt;
  const std::uint64_t index_size = out.footer.backward_size;
  if (index_size > end - 2 * LZMA_STREAM_HEADER_SIZE || index_size > kIndexMax) return std::nullopt;
  std::vector<std::uint8_t> index_bytes(static_cast<std::size_t>(index_size));
  read_at(end - LZMA_STREAM_HEADER_SIZE - index_size, index_bytes.size(), index_bytes.data());
  lzma_index* index = nullptr;
  std::uint64_t memlimit = kIndexMemory;
  std::size_t in_pos = 0;
  const lzma_ret rc =
      lzma_index_buffer_decode(&index, &memlimit, nullptr, index_bytes.data(), &in_pos, index_bytes.size());
  out.index.reset(index);
  if (rc != LZMA_OK || in_pos != index_bytes.size()) return std::nullopt;
  if (lzma_index_stream_flags(index, &out.footer) != LZMA_OK) return std::nullopt;
  return out;
}

// Adds the blocks that `index` lists for the stream at `span` to `out`;
// false when one lies outside the stream or `out` would pass kBlocksMax.
bool append_blocks(const StreamIndex& stream, const XzStreamSpan& span, std::vector<XzBlockSpan>& out) {
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, stream.index.get());
  while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
    const std::uint64_t at = iter.block.compressed_file_offset;
    const std::uint64_t size = iter.block.total_size;
    if (at > span.size || size > span.size - at || size < 8 || out.size() >= kBlocksMax) return false;
    out.push_back({span.offset + at, size, iter.block.unpadded_size, iter.block.uncompressed_size,
                   stream.footer.check});
  }
  return true;
}

// Walks a payload of `total` bytes from its end, one XZ stream after
// another (the last first): on_stream(span, index) for each, its header
// checked against its footer. False, having stopped, when the payload is not
// a plain sequence of well-formed streams or on_stream returns false.
template <typename OnStream>
bool walk_xz_streams(std::uint64_t total, const ReadAt& read_at, OnStream&& on_stream) {
  std::uint8_t field[LZMA_STREAM_HEADER_SIZE];
  for (std::uint64_t end = total; end > 0;) {
    const auto stream = read_stream_index(end, read_at);
    if (!stream) return false;
    const std::uint64_t stream_size = lzma_index_stream_size(stream->index.get());
    if (stream_size > end || stream_size < 2 * LZMA_STREAM_HEADER_SIZE) return false;
    const std::uint64_t start = end - stream_size;
    read_at(start, LZMA_STREAM_HEADER_SIZE, field);
    lzma_stream_flags header{};
    if (lzma_stream_header_decode(&header, field) != LZMA_OK ||
        lzma_stream_flags_compare(&header, &stream->footer) != LZMA_OK) {
      return false;
    }
    if (!on_stream(XzStreamSpan{start, stream_size, lzma_index_uncompressed_size(stream->index.get())}, *stream)) {
      return false;
    }
    end = start;
  }
  return true;
}

}  // namespace

std::optional<std::vector<XzStreamSpan>> locate_xz_streams(std::uint64_t total, const ReadAt& read_at) {
  std::vector<XzStreamSpan> spans;
  if (!walk_xz_streams(total, read_at, [&](const XzStreamSpan& span, const StreamIndex&) {
        spans.push_back(span);
        return true;
      })) {
    return std::nullopt;
  }
  std::reverse(spans.begin(), spans.end());
  return spans;
}

std::optional<std::vector<XzBlockSpan>> locate_xz_stream_blocks(const XzStreamSpan& span, const ReadAt& read_at) {
  if (span.size < 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  const auto stream = read_stream_index(span.offset + span.size, read_at);
  // The blocks fill the stream between its header and its index.
  if (!stream || lzma_index_stream_size(stream->index.get()) != span.size) return std::nullopt;
  std::vector<XzBlockSpan> blocks;
  if (!append_blocks(*stream, span, blocks)) return std::nullopt;
  return blocks;
}

std::optional<std::vector<XzBlockSpan>> locate_xz_blocks(std::uint64_t total, const ReadAt& read_at) {
  // Each stream's index is read once; the streams come last first.
  std::vector<XzBlockSpan> blocks;
  std::vector<std::size_t> stream_starts;  // where each stream's blocks begin in `blocks`
  if (!walk_xz_streams(total, read_at, [&](const XzStreamSpan& span, const StreamIndex& stream) {
        stream_starts.push_back(blocks.size());
        return append_blocks(stream, span, blocks);
      })) {
    return std::nullopt;
  }
  std::vector<XzBlockSpan> ordered;
  ordered.reserve(blocks.size());
  for (std::size_t k = stream_starts.size(); k-- > 0;) {
    const std::size_t to = k + 1 < stream_starts.size() ? stream_starts[k + 1] : blocks.size();
    ordered.insert(ordered.end(), blocks.begin() + static_cast<std::ptrdiff_t>(stream_starts[k]),
                   blocks.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return ordered;
}

namespace {

// A block decoder (the decoder allocator's). liblzma keeps a pointer to
// `block` for the decoder's whole life, so both live and end together.
// Opened again on the next block, it keeps its dictionary when the block
// asks for no larger one, so that a worker maps and faults in its
// dictionary once, not once per block.
class BlockDecoder {
 public:
  BlockDecoder() = default;
  ~BlockDecoder() { lzma_end(&strm); }
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // Starts on the block `blk`, its header read and held against the index.
  // Returns LZMA_OK with the header's length in `header_size`, or liblzma's
  // code for a header it refuses (LZMA_DATA_ERROR for one that disagrees
  // with the index, or a decoder that does not start); `unreadable` tells
  // the headers that cannot be read at all from those.
  lzma_ret open(const XzBlockSpan& blk, const ReadAt& read_at, std::uint64_t& header_size, bool& unreadable) {
    unreadable = true;
    std::uint8_t head[LZMA_BLOCK_HEADER_SIZE_MAX];
    read_at(blk.offset, 1, head);
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    block = lzma_block{};
    block.version = 1;
    block.check = blk.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(head[0]);
    if (head[0] == 0 || block.header_size > blk.size) return LZMA_DATA_ERROR;
    read_at(blk.offset, block.header_size, head);
    if (const lzma_ret rc = lzma_block_header_decode(&block, nullptr, head); rc != LZMA_OK) return rc;
    const auto free_filters = [&] {
      for (std::size_t f = 0; filters[f].id != LZMA_VLI_UNKNOWN; ++f) std::free(filters[f].options);
    };
    if (lzma_block_compressed_size(&block, blk.unpadded) != LZMA_OK) {
      free_filters();
      return LZMA_DATA_ERROR;
    }
    unreadable = false;
    if (block.uncompressed_size != LZMA_VLI_UNKNOWN && block.uncompressed_size != blk.uncompressed) {
      free_filters();
      return LZMA_DATA_ERROR;
    }
    block.uncompressed_size = blk.uncompressed;
    strm.allocator = decoder_allocator();
    const lzma_ret rc = lzma_block_decoder(&strm, &block);
    free_filters();
    block.filters = nullptr;  // read by the decoder's start only
    header_size = block.header_size;
    return rc;
  }
  // Ends the decoder now (its dictionary leaves the process).
  void end() {
    lzma_end(&strm);
    strm = LZMA_STREAM_INIT;
  }

  lzma_stream strm = LZMA_STREAM_INIT;

 private:
  lzma_block block{};
};

// Decodes the block `blk`: output in full pieces of `out_size` bytes
// through emit(at, out, n, last), which may point `out` at another piece
// for what follows. The last call (last = true, n possibly 0) comes once the
// block has ended and its check verified; a block whose output fills its
// last piece exactly hands that piece on only then. The block is decoded by
// `reuse`, which stays open for the next block, or else by a decoder of its
// own ended before that last call.
// Nothing more is emitted once `stop` is set. An empty block needs no
// piece (`out` may be null for it). The block must use exactly its size and
// produce exactly what the index announces. A header that cannot be read at
// all is an LzmaError, or, when `unreadable` is given, sets it and emits
// nothing.
template <typename Emit>
void decode_block(const XzBlockSpan& blk, const ReadAt& read_at, std::uint8_t* slice, std::size_t slice_size,
                  std::uint8_t*& out, std::size_t out_size, const std::atomic<bool>& stop, Emit&& emit,
                  bool* unreadable = nullptr, BlockDecoder* reuse = nullptr) {
  std::optional<BlockDecoder> own;
  BlockDecoder& decoder = reuse != nullptr ? *reuse : own.emplace();
  lzma_stream& strm = decoder.strm;
  std::uint64_t at = 0;  // next input byte of the block
  bool header_unreadable = false;
  if (const lzma_ret rc = decoder.open(blk, read_at, at, header_unreadable); rc != LZMA_OK) {
    if (header_unreadable && unreadable != nullptr) {
      *unreadable = true;
      return;
    }
    throw LzmaError(lzma_error_text(rc));
  }
  std::uint64_t written = 0;  // output handed on
  std::size_t fill = 0;       // output waiting in `out`
  // An empty block is read without room for output (and needs no piece).
  const std::size_t room = blk.uncompressed == 0 ? 0 : out_size;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return;
    if (strm.avail_in == 0 && at < blk.size) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice_size, blk.size - at));
      read_at(blk.offset + at, n, slice);
      at += n;
      strm.next_in = slice;
      strm.avail_in = n;
    }
    strm.next_out = room == 0 ? nullptr : out + fill;
    strm.avail_out = room - fill;
    const lzma_ret rc = lzma_code(&strm, at == blk.size ? LZMA_FINISH : LZMA_RUN);
    fill = room - strm.avail_out;
    if (fill > blk.uncompressed - written) throw LzmaError(lzma_error_text(LZMA_DATA_ERROR));
    if (rc == LZMA_STREAM_END) break;
    // No progress: more data than the block announces, or too little.
    if (rc == LZMA_BUF_ERROR) throw LzmaError(lzma_error_text(LZMA_DATA_ERROR));
    if (rc != LZMA_OK) throw LzmaError(lzma_error_text(rc));
    // A full piece goes on unless it is the block's last: the block's end
    // (and its check) is read without room for output.
    if (room != 0 && fill == room && written + fill < blk.uncompressed) {
      emit(written, out, fill, false);
      written += fill;
      fill = 0;
    }
  }
  if (strm.avail_in != 0 || at != blk.size || written + fill != blk.uncompressed) {
    throw LzmaError(lzma_error_text(LZMA_DATA_ERROR));
  }
  if (reuse == nullptr) decoder.end();  // the dictionary goes before the last piece waits
  emit(written, out, fill, true);
}

}  // namespace

std::optional<std::string> decode_xz_stream_tail(const XzStreamSpan& span, const ReadAt& read_at, std::size_t want,
                                                 bool& whole) {
  whole = false;
  auto located = locate_xz_stream_blocks(span, read_at);
  if (!located) return std::nullopt;
  // The blocks that hold output, last first, until they hold `want` bytes.
  std::vector<XzBlockSpan> blocks;
  for (const XzBlockSpan& blk : *located)
    if (blk.uncompressed > 0) blocks.push_back(blk);
  std::size_t first = blocks.size();
  std::uint64_t gathered = 0;
  while (first > 0 && gathered < want) gathered += blocks[--first].uncompressed;
  whole = first == 0;
  std::string out;
  std::vector<std::uint8_t> in(kTailSlice), piece(kDecodeOut);
  const std::atomic<bool> never{false};
  BlockDecoder decoder;
  for (std::size_t b = first; b < blocks.size(); ++b) {
    std::uint8_t* p = piece.data();
    bool unreadable = false;
    decode_block(
        blocks[b], read_at, in.data(), in.size(), p, piece.size(), never,
        [&](std::uint64_t, std::uint8_t*& q, std::size_t n, bool) {
          out.append(reinterpret_cast<const char*>(q), n);
          // A large block keeps only its end.
          if (out.size() > 2 * want + piece.size()) {
            out.erase(0, out.size() - want);
            whole = false;
          }
        },
        &unreadable, &decoder);
    if (unreadable) return std::nullopt;
  }
  return out;
}

bool decode_lzma_parallel(std::uint64_t total, const ReadAt& read_at, const PositionalSink& sink,
                          std::size_t chunk_size, unsigned max_threads, std::uint64_t memory_budget) {
  if (chunk_size == 0) chunk_size = DECODE_CHUNK_SIZE;
  if (max_threads < 2 || total == 0) return false;
  const auto located = locate_xz_streams(total, read_at);
  if (!located || located->size() < 2) return false;
  const std::vector<XzStreamSpan>& spans = *located;
  if (memory_budget == 0) memory_budget = default_memory_budget();
  const std::uint64_t per_thread = kDecoderAllowance + chunk_size + kDecodeOut;
  const unsigned threads = static_cast<unsigned>(
      std::min<std::uint64_t>({memory_budget / per_thread, max_threads, static_cast<std::uint64_t>(spans.size())}));
  if (threads < 2) return false;

  // Where each stream's output begins.
  std::vector<std::uint64_t> out_offset(spans.size());
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    out_offset[k] = sum;
    if (spans[k].uncompressed > UINT64_MAX - sum) return false;
    sum += spans[k].uncompressed;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::exception_ptr first_error;

  auto worker = [&]() {
    try {
      std::vector<std::uint8_t> slice(chunk_size);
      std::vector<std::uint8_t> out_buffer(kDecodeOut);
      std::uint8_t* out = out_buffer.data();
      for (;;) {
        const std::size_t k = next.fetch_add(1);
        if (k >= spans.size() || stop.load()) return;
        decode_span(spans[k], read_at, slice.data(), slice.size(), out, out_buffer.size(), stop,
                    [&](std::uint64_t at, std::uint8_t*& p, std::size_t n) { sink(out_offset[k] + at, p, n); });
      }
    } catch (...) {
      stop.store(true);
      std::lock_guard<std::mutex> guard(lock);
      if (!first_error) first_error = std::current_exception();
    }
  };

  std::vector<std::thread> pool;
  try {
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  } catch (...) {
    stop.store(true);
    for (auto& t : pool) t.join();
    throw;
  }
  for (auto& t : pool) t.join();
  if (first_error) std::rethrow_exception(first_error);
  return true;
}

namespace {

// Unwinds a decoder that waits to hand on output once the decoding stops.
struct DecodeStopped {};

// The input slices of all in-order workers together, and the least slice
// that bound leaves one: a worker reads its block in slices, so that many
// workers at once hold about what a few would, at the cost of a few more
// reads per block.
constexpr std::size_t kInOrderSlices = std::size_t{2} << 20;
constexpr std::size_t kInOrderSliceLeast = std::size_t{64} << 10;

}  // namespace

std::size_t in_order_slice(std::size_t chunk_size, unsigned threads) {
  if (chunk_size == 0) chunk_size = DECODE_CHUNK_SIZE;
  if (threads == 0) return chunk_size;
  const std::size_t share = kInOrderSlices / threads / kInOrderSliceLeast * kInOrderSliceLeast;
  return std::min(chunk_size, std::max(share, kInOrderSliceLeast));
}

bool decode_lzma_in_order(std::uint64_t total, const ReadAt& read_at, const ByteSink& sink, std::size_t chunk_size,
                          unsigned max_threads, std::size_t lookahead_bytes, std::uint64_t memory_budget) {
  if (chunk_size == 0) chunk_size = DECODE_CHUNK_SIZE;
  if (max_threads < 2 || total == 0) return false;
  // As many decoders as the memory holds, each with its dictionary, slice
  // and piece.
  if (memory_budget == 0) memory_budget = default_memory_budget();
  const std::uint64_t per_thread = kDecoderAllowance + chunk_size + kDecodeOut;
  max_threads = static_cast<unsigned>(std::min<std::uint64_t>(memory_budget / per_thread, max_threads));
  if (max_threads < 2) return false;
  const auto located = locate_xz_blocks(total, read_at);
  if (!located || located->size() < 2) return false;
  const std::vector<XzBlockSpan>& units = *located;
  const unsigned threads = static_cast<unsigned>(std::min<std::uint64_t>(max_threads, units.size()));
  chunk_size = in_order_slice(chunk_size, threads);

  // The buffers are allocated here, once: per worker its input slice (its
  // share of kInOrderSlices), and one pool of output pieces: one in each
  // worker's hands, a reserve that only the block being handed on may take
  // (so that it never waits behind blocks decoded ahead of it), and the
  // look-ahead. A worker ahead of the consumer takes a piece only while
  // more than the reserve is free, so what waits is bounded whatever the
  // number of blocks; while they decode, only each worker's decoder (its
  // dictionary mapped on its first block, kept for the next ones and
  // unmapped when the worker ends) and the lanes' few entries are allocated.
  constexpr std::size_t kReserve = 2;
  // The look-ahead in pieces, and room for the ones the consumer and the
  // block it is on hold meanwhile, so that a block ahead as large as the
  // look-ahead is decoded whole.
  const std::size_t ahead = std::max<std::size_t>(1, (lookahead_bytes + kDecodeOut - 1) / kDecodeOut) + kReserve;
  const std::size_t piece_count = threads + kReserve + ahead;
  MappedBytes memory(chunk_size * threads + piece_count * kDecodeOut);

  struct Piece {
    std::uint8_t* data;
    std::size_t size;
  };
  // A lane per block in flight (block k in lane k % window): its decoded
  // pieces in order. A worker starts block k only once block k - window has
  // been handed on: the blocks under way are one per worker and a few
  // spare, as many as the workers for up to four of them (a worker done
  // with its block goes on with another while the one before it is handed
  // on) and fewer beyond, down to one from nine workers on, so that
  // what waits decoded ahead stays about a block per worker however many
  // workers run in step (they finish their blocks together) and whatever the
  // number of blocks.
  struct Lane {
    std::deque<Piece> pieces;
    bool done = false;
  };
  const std::size_t spare = std::clamp<std::size_t>(16 / threads, 1, threads);
  const std::size_t window = std::size_t{threads} + spare;
  std::vector<Lane> lanes(window);
  std::vector<std::uint8_t*> free_pieces;
  free_pieces.reserve(piece_count);
  for (std::size_t i = 0; i < piece_count; ++i)
    free_pieces.push_back(memory.data() + chunk_size * threads + i * kDecodeOut);
  std::mutex lock;
  std::condition_variable changed;
  std::size_t head = 0;  // the block being handed on (under `lock`)
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr first_error;
  auto halt = [&](std::exception_ptr error) {
    std::lock_guard<std::mutex> guard(lock);
    if (error && !first_error) first_error = error;
    stop.store(true);
    changed.notify_all();
  };

  auto worker = [&](unsigned w) {
    try {
      std::uint8_t* slice = memory.data() + chunk_size * w;
      std::uint8_t* out = nullptr;  // the piece in hand
      BlockDecoder decoder;         // the worker's, from block to block
      // A piece for block k: the block being handed on takes any free one,
      // a block ahead only one beyond the reserve.
      const auto take = [&](std::unique_lock<std::mutex>& guard, std::size_t k) {
        changed.wait(guard, [&] { return stop.load() || free_pieces.size() > (k == head ? 0 : kReserve); });
        if (stop.load()) throw DecodeStopped{};
        std::uint8_t* p = free_pieces.back();
        free_pieces.pop_back();
        return p;
      };
      for (;;) {
        const std::size_t k = next.fetch_add(1);
        if (k >= units.size() || stop.load()) return;
        {
          std::unique_lock<std::mutex> guard(lock);
          changed.wait(guard, [&] { return stop.load() || k < head + window; });
          if (stop.load()) return;
          if (out == nullptr && units[k].uncompressed > 0) out = take(guard, k);
        }
        Lane& lane = lanes[k % window];
        decode_block(
            units[k], read_at, slice, chunk_size, out, kDecodeOut, stop,
            [&](std::uint64_t, std::uint8_t*& p, std::size_t n, bool last) {
              std::unique_lock<std::mutex> guard(lock);
              if (n > 0) lane.pieces.push_back({p, n});
              p = nullptr;
              if (last) lane.done = true;
              changed.notify_all();
              if (!last) p = take(guard, k);
            },
            nullptr, &decoder);
      }
    } catch (const DecodeStopped&) {
    } catch (...) {
      halt(std::current_exception());
    }
  };

  std::vector<std::thread> pool;
  auto join_all = [&] {
    for (auto& t : pool) t.join();
  };
  try {
    for (unsigned w = 0; w < threads; ++w) pool.emplace_back(worker, w);
  } catch (...) {
    halt(nullptr);
    join_all();
    throw;
  }
  // The blocks' output, handed on in order from this thread.
  try {
    for (std::size_t k = 0; k < units.size(); ++k) {
      Lane& lane = lanes[k % window];
      for (;;) {
        Piece piece{};
        {
          std::unique_lock<std::mutex> guard(lock);
          changed.wait(guard, [&] { return stop.load() || !lane.pieces.empty() || lane.done; });
          if (stop.load()) break;
          if (lane.pieces.empty()) {  // the block is handed on: its lane goes to block k + window
            lane.done = false;
            head = k + 1;
            changed.notify_all();
            break;
          }
          piece = lane.pieces.front();
          lane.pieces.pop_front();
        }
        sink(piece.data, piece.size);
        std::lock_guard<std::mutex> guard(lock);
        free_pieces.push_back(piece.data);
        changed.notify_all();
      }
      if (stop.load()) break;
    }
  } catch (...) {
    halt(nullptr);
    join_all();
    throw;
  }
  join_all();
  if (first_error) std::rethrow_exception(first_error);
  return true;
}

}  // namespace quorvane::archive::detail
