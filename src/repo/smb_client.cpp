// libsmbclient connector: one library context per connection.
//
// Every libsmbclient call runs under one process-wide lock. A context is not
// thread-safe, and the library's per-call scratch stack (talloc_stackframe)
// is a plain global unless thread functions are registered, which this
// build's libsmbclient does not export (smbc_thread_posix). Calls are short
// (one block of a transfer at a time), so transfers of several threads
// interleave; a connection attempt to a server that does not answer holds the
// lock until its time-out. A thread under an SmbRequestBound waits for the
// lock and for the share only within that bound's limits.
#include "repo/smb_client.hpp"

#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "appdb/runtime_settings.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::repo {

namespace detail {

std::string unc_to_smb_url(std::string_view unc, int port) {
  std::vector<std::string> segments;
  std::string current;
  for (char c : unc) {
    if (c == '\\' || c == '/') {
      if (!current.empty()) segments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) segments.push_back(std::move(current));

  auto encode = [](const std::string& segment) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
      bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::strchr("-._~!$&'()*+,;=@ ", c) != nullptr;
      if (plain && c != 0) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    return out;
  };

  std::string url = "smb://";
  if (!segments.empty()) {
    const std::string& server = segments.front();
    // The server keeps a port it names itself; colons of IPv6 literals would
    // need brackets, which the caller writes.
    url += server;
    if (server.find(':') == std::string::npos && port > 0 && port != 445) url += fmt::format(":{}", port);
  }
  for (std::size_t i = 1; i < segments.size(); ++i) {
    url.push_back('/');
    url += encode(segments[i]);
  }
  return url;
}

}  // namespace detail

namespace {

int bounded_seconds(int seconds) { return std::max(1, std::min(seconds, 3600)); }

std::timed_mutex& library_mutex() {
  static std::timed_mutex m;
  return m;
}

// The request bound of the calling thread: how deep its SmbRequestBound
// scopes nest, and the servers that have not answered it.
struct RequestBoundState {
  int depth = 0;
  std::set<std::string> unanswered;
};

thread_local RequestBoundState t_bound;

// The server part of a UNC path, lower-cased.
std::string server_of(std::string_view unc) {
  std::size_t start = 0;
  while (start < unc.size() && (unc[start] == '\\' || unc[start] == '/')) ++start;
  std::size_t end = start;
  while (end < unc.size() && unc[end] != '\\' && unc[end] != '/') ++end;
  return core::ascii_lower(unc.substr(start, end - start));
}

// Errors by which a share did not answer a call: it could not be reached,
// let the time-out pass, or cut the connection.
bool is_no_answer_error(int error_number) {
  switch (error_number) {
    case ETIMEDOUT:
    case EAGAIN:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void throw_unanswered(const std::string& server, const std::string& detail) {
  t_bound.unanswered.insert(server);
  throw SmbUnanswered(fmt::format("The SMB server {} did not answer: {}", server, detail));
}

[[noreturn]] void throw_errno(std::string_view what, const std::string& unc, int error_number) {
  if (error_number == 0) error_number = EIO;
  if (t_bound.depth > 0 && is_no_answer_error(error_number))
    throw_unanswered(server_of(unc), fmt::format("[Errno {}] {}: {}", error_number, std::strerror(error_number),
                                                 core::python_repr(unc)));
  throw core::OsError(fmt::format("[Errno {}] {}: {}", error_number, std::strerror(error_number),
                                  core::python_repr(unc)),
                      error_number);
  (void)what;
}

// Contexts of connections that went away while another thread held the
// library lock: freed by the next call that takes the lock without a
// request bound, so that no request waits to free one.
struct ContextGraveyard {
  std::mutex mutex;
  std::vector<SMBCCTX*> contexts;
};

ContextGraveyard& graveyard() {
  static ContextGraveyard& g = *new ContextGraveyard;
  return g;
}

// Called under the library lock.
void free_buried_contexts() {
  std::vector<SMBCCTX*> buried;
  {
    std::lock_guard lock(graveyard().mutex);
    buried.swap(graveyard().contexts);
  }
  for (SMBCCTX* ctx : buried) smbc_free_context(ctx, 1);
}

// The library lock of one call, and the time-out the call gets: the
// connection's own (`own_ms`), and under a request bound no more than its
// limits, counted from the moment the call began to wait. A server that has
// not answered the bound's thread is not asked again.
class CallLock {
 public:
  CallLock(int own_ms, const std::string& unc) {
    if (t_bound.depth == 0) {
      library_mutex().lock();
      free_buried_contexts();
      timeout_ms_ = own_ms;
      return;
    }
    const std::string server = server_of(unc);
    if (t_bound.unanswered.count(server) != 0) throw_unanswered(server, "it did not answer an earlier call");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSmbCallLimitSeconds);
    if (!library_mutex().try_lock_until(deadline))
      throw_unanswered(server, fmt::format("its call waited {} s behind other shares' calls", kSmbCallLimitSeconds));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const long long bounded = std::min<long long>({own_ms, kSmbCheckLimitSeconds * 1000LL, left.count()});
    timeout_ms_ = static_cast<int>(std::max<long long>(bounded, 1000));
  }
  ~CallLock() { library_mutex().unlock(); }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;
  int timeout_ms() const { return timeout_ms_; }

 private:
  int timeout_ms_ = 0;
};

class LibSmbConnection;

class LibSmbFile : public SmbFile {
 public:
  LibSmbFile(std::shared_ptr<LibSmbConnection> owner, SMBCFILE* file, std::string unc)
      : owner_(std::move(owner)), file_(file), unc_(std::move(unc)) {}
  ~LibSmbFile() override;
  std::size_t read(char* buffer, std::size_t size) override;
  void write(const char* buffer, std::size_t size) override;
  void close() override;
  SmbEntryInfo info() override;

 private:
  std::shared_ptr<LibSmbConnection> owner_;
  SMBCFILE* file_;
  std::string unc_;
};

class LibSmbConnection : public SmbConnection, public std::enable_shared_from_this<LibSmbConnection> {
 public:
  LibSmbConnection(std::string username, std::string password, int port, SmbTimeouts timeouts)
      : password_(std::move(password)), port_(port), timeouts_(timeouts) {
    // "DOMAIN\user" names the domain of the account.
    auto slash = username.find('\\');
    if (slash != std::string::npos) {
      domain_ = username.substr(0, slash);
      username_ = username.substr(slash + 1);
    } else {
      username_ = std::move(username);
    }
  }

  ~LibSmbConnection() override {
    if (ctx_ == nullptr) return;
    std::unique_lock lock(library_mutex(), std::try_to_lock);
    if (!lock) {
      smbc_setOptionUserData(ctx_, nullptr);
      std::lock_guard buried(graveyard().mutex);
      graveyard().contexts.push_back(ctx_);
      return;
    }
    smbc_free_context(ctx_, 1);
  }

  std::optional<SmbEntryInfo> stat(const std::string& unc) override {
    CallLock lock(call_timeout_ms(), unc);
    open_context(lock);
    struct stat st {};
    errno = 0;
    if (smbc_getFunctionStat(ctx_)(ctx_, url(unc).c_str(), &st) < 0) {
      int e = errno;
      if (e == ENOENT || e == ENOTDIR) return std::nullopt;
      throw_errno("stat", unc, e);
    }
    return entry_info(st);
  }

  std::vector<SmbDirEntry> list(const std::string& unc) override {
    CallLock lock(call_timeout_ms(), unc);
    open_context(lock);
    errno = 0;
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx_)(ctx_, url(unc).c_str());
    if (dir == nullptr) throw_errno("opendir", unc, errno);
    std::vector<SmbDirEntry> entries;
    // The listing's own attributes give each entry's kind and size; a
    // folder of a share always lists "." too, so a listing that gives none
    // (a server's list of shares) is read again by name and type alone.
    bool any = false;
    struct stat st {};
    while (const struct libsmb_file_info* info = smbc_getFunctionReaddirPlus2(ctx_)(ctx_, dir, &st)) {
      any = true;
      if (info->name == nullptr) continue;
      std::string name(info->name);
      if (name == "." || name == "..") continue;
      const SmbEntryInfo kind = entry_info(st);
      entries.push_back({std::move(name), kind.is_dir, kind.special, kind.size});
    }
    smbc_getFunctionClosedir(ctx_)(ctx_, dir);
    if (any) return entries;
    errno = 0;
    dir = smbc_getFunctionOpendir(ctx_)(ctx_, url(unc).c_str());
    if (dir == nullptr) throw_errno("opendir", unc, errno);
    while (struct smbc_dirent* entry = smbc_getFunctionReaddir(ctx_)(ctx_, dir)) {
      std::string name(entry->name);
      if (name == "." || name == "..") continue;
      if (entry->smbc_type != SMBC_DIR && entry->smbc_type != SMBC_FILE && entry->smbc_type != SMBC_LINK) continue;
      entries.push_back({std::move(name), entry->smbc_type == SMBC_DIR});
    }
    smbc_getFunctionClosedir(ctx_)(ctx_, dir);
    return entries;
  }

  void mkdir(const std::string& unc) override {
    CallLock lock(call_timeout_ms(), unc);
    open_context(lock);
    errno = 0;
    if (smbc_getFunctionMkdir(ctx_)(ctx_, url(unc).c_str(), 0755) < 0) throw_errno("mkdir", unc, errno);
  }

  void remove(const std::string& unc) override {
    CallLock lock(call_timeout_ms(), unc);
    open_context(lock);
    errno = 0;
    if (smbc_getFunctionUnlink(ctx_)(ctx_, url(unc).c_str()) < 0) throw_errno("unlink", unc, errno);
  }

  void rename(const std::string& from_unc, const std::string& to_unc, bool replace) override {
    CallLock lock(call_timeout_ms(), from_unc);
    open_context(lock);
    std::string to_url = url(to_unc);
    std::string from_url = url(from_unc);
    if (!replace) return rename_without_replacing(from_url, from_unc, to_url, to_unc);
    errno = 0;
    if (smbc_getFunctionRename(ctx_)(ctx_, from_url.c_str(), ctx_, to_url.c_str()) < 0)
      throw_errno("rename", from_unc, errno);
  }

  std::unique_ptr<SmbFile> open(const std::string& unc, std::string_view mode) override {
    int flags = detail::open_flags(mode);
    CallLock lock(call_timeout_ms(), unc);
    open_context(lock);
    errno = 0;
    SMBCFILE* file = smbc_getFunctionOpen(ctx_)(ctx_, url(unc).c_str(), flags, 0644);
    if (file == nullptr) throw_errno("open", unc, errno);
    return std::make_unique<LibSmbFile>(shared_from_this(), file, unc);
  }

  SmbVolumeStats stat_volume(const std::string& unc) override {
    CallLock lock(call_timeout_ms(), unc);
    open_context(lock);
    struct statvfs st {};
    std::string u = url(unc);
    errno = 0;
    if (smbc_getFunctionStatVFS(ctx_)(ctx_, u.data(), &st) < 0) throw_errno("statvfs", unc, errno);
    std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return {static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit,
            static_cast<std::uint64_t>(st.f_bfree) * unit};
  }

  // File calls, serialised with the others.
  std::size_t file_read(SMBCFILE* file, char* buffer, std::size_t size, const std::string& unc) {
    CallLock lock(call_timeout_ms(), unc);
    open_context(lock);
    errno = 0;
    ssize_t n = smbc_getFunctionRead(ctx_)(ctx_, file, buffer, size);
    if (n < 0) throw_errno("read", unc, errno);
    return static_cast<std::size_t>(n);
  }
  void file_write(SMBCFILE* file, const char* buffer, std::size_t size, const std::string& unc) {
    CallLock lock(call_timeout_ms(), unc);
    open_context(lock);
    while (size > 0) {
      errno = 0;
      ssize_t n = smbc_getFunctionWrite(ctx_)(ctx_, file, buffer, size);
      if (n <= 0) throw_errno("write", unc, errno);
      buffer += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  // What an open file is. A server that speaks SMB2 describes a fifo or a
  // device on its disk as an empty regular file and opens it without access
  // to its data, so an empty file is read once: a read the open granted but
  // the share refuses is such a file. A special file always reports no size.
  SmbEntryInfo file_info(SMBCFILE* file, const std::string& unc) {
    CallLock lock(call_timeout_ms(), unc);
    open_context(lock);
    struct stat st {};
    errno = 0;
    if (smbc_getFunctionFstat(ctx_)(ctx_, file, &st) < 0) throw_errno("fstat", unc, errno);
    SmbEntryInfo info = entry_info(st);
    if (info.is_dir || info.special || info.size != 0) return info;
    const off_t at = smbc_getFunctionLseek(ctx_)(ctx_, file, 0, SEEK_CUR);
    char byte = 0;
    errno = 0;
    const ssize_t n = smbc_getFunctionRead(ctx_)(ctx_, file, &byte, 1);
    if (n < 0 && errno == EACCES) info.special = true;
    if (at >= 0) smbc_getFunctionLseek(ctx_)(ctx_, file, at, SEEK_SET);
    return info;
  }
  int file_close(SMBCFILE* file, const std::string& unc) {
    CallLock lock(call_timeout_ms(), unc);
    open_context(lock);
    errno = 0;
    int rc = smbc_getFunctionClose(ctx_)(ctx_, file);
    return rc < 0 ? (errno != 0 ? errno : EIO) : 0;
  }

 private:
  // Makes the library context on the connection's first call (under the
  // call's lock, so that no request waits for the lock outside its bound)
  // and gives the context the call's time-out.
  void open_context(const CallLock& lock) {
    if (ctx_ == nullptr) {
      ctx_ = smbc_new_context();
      if (ctx_ == nullptr) throw core::OsError("smbc_new_context failed", errno);
      smbc_setDebug(ctx_, 0);
      smbc_setOptionUserData(ctx_, this);
      smbc_setFunctionAuthDataWithContext(ctx_, &LibSmbConnection::auth_data);
      smbc_setOptionUseKerberos(ctx_, false);
      smbc_setOptionFallbackAfterKerberos(ctx_, true);
      smbc_setOptionNoAutoAnonymousLogin(ctx_, true);
      smbc_setOptionUseCCache(ctx_, false);
      smbc_setTimeout(ctx_, bounded_seconds(timeouts_.connect_seconds) * 1000);
      smbc_setPort(ctx_, static_cast<std::uint16_t>(port_));
      if (smbc_init_context(ctx_) == nullptr) {
        int e = errno;
        smbc_free_context(ctx_, 1);
        ctx_ = nullptr;
        throw core::OsError("smbc_init_context failed", e);
      }
    }
    smbc_setTimeout(ctx_, lock.timeout_ms());
  }

  // The connection's own time-out of its next call: the first call of a
  // connection logs in and has the connect time-out; later ones the I/O one.
  int call_timeout_ms() const {
    return bounded_seconds(first_call_made_ ? timeouts_.io_seconds : timeouts_.connect_seconds) * 1000;
  }

  // The URL of a call (made under the library lock).
  std::string url(const std::string& unc) {
    first_call_made_ = true;
    return detail::unc_to_smb_url(unc, port_);
  }

  // A rename that never replaces a file, whoever else writes the share.
  // libsmbclient replaces an existing destination by itself (it deletes it
  // and renames again), and a look before the rename holds only inside one
  // process. So the name is first claimed by the share's own exclusive
  // create of ".<name>.claim" beside it, which only one client of any
  // process can win; while the claim lasts, its holder alone looks at the
  // name and renames onto it when it is free, and then gives the claim up.
  // A taken claim reads as a taken name (EEXIST): a process killed while it
  // held one leaves that name to the next free one, never a part of the
  // data under it. Called under the library lock.
  void rename_without_replacing(const std::string& from_url, const std::string& from_unc,
                                const std::string& to_url, const std::string& to_unc) {
    const auto slash = to_unc.find_last_of("\\/");
    const std::string claim_unc = slash == std::string::npos
                                      ? "." + to_unc + ".claim"
                                      : to_unc.substr(0, slash + 1) + "." + to_unc.substr(slash + 1) + ".claim";
    const std::string claim_url = url(claim_unc);
    errno = 0;
    SMBCFILE* claim = smbc_getFunctionOpen(ctx_)(ctx_, claim_url.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // EEXIST: another client is placing a file at the name.
    if (claim == nullptr) throw_errno("rename", to_unc, errno);
    smbc_getFunctionClose(ctx_)(ctx_, claim);
    int e = 0;
    struct stat st {};
    errno = 0;
    if (smbc_getFunctionStat(ctx_)(ctx_, to_url.c_str(), &st) == 0) {
      e = EEXIST;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      e = errno != 0 ? errno : EIO;
    } else {
      errno = 0;
      if (smbc_getFunctionRename(ctx_)(ctx_, from_url.c_str(), ctx_, to_url.c_str()) < 0) e = errno != 0 ? errno : EIO;
    }
    smbc_getFunctionUnlink(ctx_)(ctx_, claim_url.c_str());
    if (e != 0) throw_errno("rename", e == EEXIST ? to_unc : from_unc, e);
  }

  static SmbEntryInfo entry_info(const struct stat& st) {
    SmbEntryInfo info;
    info.is_dir = S_ISDIR(st.st_mode);
    info.special = !info.is_dir && !S_ISREG(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtime);
    return info;
  }

  static void copy_out(const std::string& value, char* out, int out_len) {
    if (out == nullptr || out_len <= 0) return;
    std::size_t n = std::min<std::size_t>(value.size(), static_cast<std::size_t>(out_len - 1));
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
  }

  static void auth_data(SMBCCTX* ctx, const char* /*server*/, const char* /*share*/, char* workgroup, int wg_len,
                        char* username, int un_len, char* password, int pw_len) {
    auto* self = static_cast<LibSmbConnection*>(smbc_getOptionUserData(ctx));
    if (self == nullptr) return;
    if (!self->domain_.empty()) copy_out(self->domain_, workgroup, wg_len);
    copy_out(self->username_, username, un_len);
    copy_out(self->password_, password, pw_len);
  }

  SMBCCTX* ctx_ = nullptr;
  std::string domain_;
  std::string username_;
  std::string password_;
  int port_;
  SmbTimeouts timeouts_;
  bool first_call_made_ = false;
};

LibSmbFile::~LibSmbFile() {
  if (file_ == nullptr) return;
  try {
    owner_->file_close(file_, unc_);
  } catch (const std::exception&) {
    // A share that did not answer keeps the handle until its context goes.
  }
}

std::size_t LibSmbFile::read(char* buffer, std::size_t size) {
  if (file_ == nullptr) throw core::OsError("I/O operation on closed file", EBADF);
  return owner_->file_read(file_, buffer, size, unc_);
}

void LibSmbFile::write(const char* buffer, std::size_t size) {
  if (file_ == nullptr) throw core::OsError("I/O operation on closed file", EBADF);
  owner_->file_write(file_, buffer, size, unc_);
}

SmbEntryInfo LibSmbFile::info() {
  if (file_ == nullptr) throw core::OsError("I/O operation on closed file", EBADF);
  return owner_->file_info(file_, unc_);
}

void LibSmbFile::close() {
  if (file_ == nullptr) return;
  SMBCFILE* file = file_;
  file_ = nullptr;
  int e = owner_->file_close(file, unc_);
  if (e != 0) throw_errno("close", unc_, e);
}

class LibSmbConnector : public SmbConnector {
 public:
  explicit LibSmbConnector(int port) : port_(port) {}
  std::shared_ptr<SmbConnection> connect(const std::string& /*server*/, const std::string& username,
                                         const std::string& password) override {
    return std::make_shared<LibSmbConnection>(username, password, port_, smb_timeouts());
  }

 private:
  int port_;
};

std::mutex& connector_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<SmbConnector>& connector_slot() {
  // Lives as long as the process: detached background walks may still
  // use it while static objects are destroyed at exit.
  static std::shared_ptr<SmbConnector>& slot = *new std::shared_ptr<SmbConnector>;
  return slot;
}

thread_local std::optional<SmbTimeouts> t_timeout_limit;

}  // namespace

SmbRequestBound::SmbRequestBound() : outermost_(t_bound.depth == 0) { ++t_bound.depth; }

SmbRequestBound::~SmbRequestBound() {
  --t_bound.depth;
  if (outermost_) t_bound.unanswered.clear();
}

bool smb_request_bound() { return t_bound.depth > 0; }

SmbTimeoutLimit::SmbTimeoutLimit(SmbTimeouts limit) : previous_(t_timeout_limit) {
  limit.connect_seconds = bounded_seconds(limit.connect_seconds);
  limit.io_seconds = bounded_seconds(limit.io_seconds);
  if (previous_) {
    limit.connect_seconds = std::min(limit.connect_seconds, previous_->connect_seconds);
    limit.io_seconds = std::min(limit.io_seconds, previous_->io_seconds);
  }
  t_timeout_limit = limit;
}

SmbTimeoutLimit::~SmbTimeoutLimit() { t_timeout_limit = previous_; }

SmbTimeouts smb_timeouts() {
  const auto seconds = [](std::string_view key) {
    const std::string text = core::trim(appdb::opt(key, ""));
    const auto value = core::is_ascii_digits(text) && text.size() < 6 ? core::parse_python_int(text) : std::nullopt;
    const int chosen = value && *value > 0 ? bounded_seconds(static_cast<int>(*value)) : kSmbDefaultTimeoutSeconds;
    if (!t_timeout_limit) return chosen;
    return std::min(chosen, key == "smb_connect_timeout" ? t_timeout_limit->connect_seconds
                                                          : t_timeout_limit->io_seconds);
  };
  return {seconds("smb_connect_timeout"), seconds("smb_io_timeout")};
}

std::shared_ptr<SmbConnector> make_libsmbclient_connector(int port) {
  return std::make_shared<LibSmbConnector>(port);
}

std::shared_ptr<SmbConnector> smb_connector() {
  std::lock_guard lock(connector_mutex());
  auto& slot = connector_slot();
  if (!slot) slot = make_libsmbclient_connector(445);
  return slot;
}

void set_smb_connector(std::shared_ptr<SmbConnector> connector) {
  std::lock_guard lock(connector_mutex());
  connector_slot() = std::move(connector);
}

namespace detail {

int open_flags(std::string_view mode) {
  bool plus = mode.find('+') != std::string_view::npos;
  if (mode.find('r') != std::string_view::npos) return plus ? O_RDWR : O_RDONLY;
  if (mode.find('w') != std::string_view::npos) return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
  if (mode.find('a') != std::string_view::npos) return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
  if (mode.find('x') != std::string_view::npos) return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL;
  throw core::InvalidValueError(fmt::format("invalid mode: {}", core::python_repr(mode)));
}

}  // namespace detail

}  // namespace quorvane::repo
