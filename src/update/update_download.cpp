// The verified package download of the in-app update.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/text.hpp"
#include "update/app_updater.hpp"
#include "update/http_fetch.hpp"

namespace quorvane::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceBytes = 256 * 1024;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Writes all of `bytes` to `fd`.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

fs::path updates_dir() {
  const std::string dir = compose_dir();
  const fs::path path = dir.empty() ? fs::path("/tmp/quorvane-updates") : fs::path(dir) / ".update-tmp";
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) throw_errno("create " + path.string());
    fs::create_directories(path.parent_path());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("create " + path.string());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw_errno("inspect " + path.string());
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    throw UpdateError("Update work folder is not a plain directory: " + path.string());
  if (st.st_uid != ::geteuid())
    throw UpdateError("Update work folder belongs to another user: " + path.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw UpdateError("Update work folder is writable by other users: " + path.string());
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) throw_errno("chmod " + path.string());
  return path;
}

void download(const std::string& url, const fs::path& dest, const ProgressCb& progress, int timeout,
              std::uint64_t max_bytes) {
  fs::create_directories(dest.parent_path());
  const fs::path part = fs::path(dest.string() + ".part");
  const std::string shown = display_url(url);
  Fd out;
  std::uint64_t written = 0;
  auto open_part = [&] {
    // A leftover of an earlier attempt goes first; the new one is ours alone.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) throw_errno("remove " + part.string());
    out.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) throw_errno("create " + part.string());
  };
  std::exception_ptr sink_error;
  FetchRequest request;
  request.url = url;
  request.connect_timeout = std::chrono::seconds(30);
  request.read_timeout = std::chrono::seconds(timeout);
  request.total_timeout = kDownloadTotalLimit;
  request.max_bytes = max_bytes;
  request.sink = [&](std::string_view piece, std::uint64_t announced) {
    try {
      if (out.fd < 0) open_part();
      while (!piece.empty()) {
        const std::string_view now = piece.substr(0, kPieceBytes);
        piece.remove_prefix(now.size());
        write_all(out.fd, now);
        written += now.size();
        if (progress && announced != 0) {
          const std::uint64_t job = std::min<std::uint64_t>(89, 5 + written * 80 / announced);
          progress(static_cast<double>(job),
                   "Downloading update\u2026 " + std::to_string(written * 100 / announced) + "%");
        }
      }
      return true;
    } catch (...) {
      sink_error = std::current_exception();
      return false;
    }
  };
  try {
    fetch(request);
  } catch (const FetchError& e) {
    // A cut or refused transfer leaves no part file behind.
    if (out.fd >= 0) {
      ::close(out.fd);
      out.fd = -1;
      ::unlink(part.c_str());
    }
    if (sink_error) std::rethrow_exception(sink_error);
    throw UpdateError("Download failed (" + shown + "): " + e.what(), "update_download_failed");
  }
  if (out.fd < 0) open_part();  // an empty body
  if (::fsync(out.fd) != 0) throw_errno("fsync " + part.string());
  if (::close(out.fd) != 0) {
    out.fd = -1;
    throw_errno("close " + part.string());
  }
  out.fd = -1;
  fs::rename(part, dest);
}

std::string sha256_file(const fs::path& path, std::size_t chunk) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  std::string buffer(std::max<std::size_t>(1, chunk), '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string verify_sha256(const fs::path& path, const std::optional<std::string>& expected, bool required) {
  const std::string want = core::ascii_lower(core::trim(expected.value_or("")));
  if (want.empty()) {
    if (required)
      throw UpdateError("Manifest is missing SHA256 \u2014 refusing to run the installer.", "update_checksum_mismatch");
    return sha256_file(path);
  }
  const std::string actual = sha256_file(path);
  if (actual != want)
    throw ChecksumMismatch("Checksum mismatch \u2014 installer was not run. expected=" + want + " actual=" + actual);
  return actual;
}

}  // namespace quorvane::update
