// SMB client seam: one authenticated connection per server and credential set.
//
// The repository code never talks to libsmbclient directly. It asks an
// SmbConnector for an SmbConnection bound to one server, one user name and one
// password, and names every file by its UNC path (`\\server\share\dir\file`).
// The real connector wraps one libsmbclient context per connection (NTLM only,
// no Kerberos, no anonymous fallback); tests install a fake connector to drive
// failures the real world rarely gives.
//
// Errors: every operation throws core::OsError carrying the errno that the
// library reported (ENOENT for a missing path, EACCES/EPERM for a refused
// login or access, EEXIST, ETIMEDOUT ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/repo_fault.hpp"

namespace quorvane::repo {

// What a stat of a path on a share reports.
struct SmbEntryInfo {
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  // Neither a folder nor a regular file (a fifo, a device, a socket on the
  // server's disk), as far as the share tells it.
  bool special = false;
};

// One entry of a folder listing ("." and ".." are never listed), with what
// the listing itself tells of it (no call per entry).
struct SmbDirEntry {
  std::string name;
  bool is_dir = false;
  // Neither a folder nor a regular file, as far as the listing tells it (a
  // share speaking SMB2 lists a fifo as an empty regular file).
  bool special = false;
  // The size the listing gives; nothing where it gives none.
  std::optional<std::uint64_t> size = std::nullopt;
};

// Volume figures of a share, in bytes.
struct SmbVolumeStats {
  std::uint64_t total = 0;
  std::uint64_t user_available = 0;  // available to the session's user
  std::uint64_t available = 0;       // available on the volume in all
};

// An open file on a share. Not shared between threads.
class SmbFile {
 public:
  virtual ~SmbFile() = default;
  // Reads up to `size` bytes; 0 at the end of the file. Throws core::OsError.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Writes all `size` bytes. Throws core::OsError.
  virtual void write(const char* buffer, std::size_t size) = 0;
  // Closes the file; a second call does nothing. Throws core::OsError when
  // the server refuses the close (data may be lost).
  virtual void close() = 0;
  // What the open file is. Unlike a stat of its path, this also finds a
  // special file that the share describes as a regular one: a share that
  // opens such a file opens it without its data. Leaves the read position
  // where it was. Throws core::OsError.
  virtual SmbEntryInfo info() = 0;
};

// One authenticated session on one server. Thread-safe: calls from several
// threads are serialised on the connection.
class SmbConnection {
 public:
  virtual ~SmbConnection() = default;
  // Stats a path; nothing when it does not exist. Throws core::OsError for
  // every other failure (refused login, unreachable server ...). `special`
  // is told only where the share reports the kind (SmbFile::info() finds
  // the rest).
  virtual std::optional<SmbEntryInfo> stat(const std::string& unc) = 0;
  // Names, kinds and sizes of a folder's entries, in the server's order, as
  // one listing of the folder gives them.
  virtual std::vector<SmbDirEntry> list(const std::string& unc) = 0;
  virtual void mkdir(const std::string& unc) = 0;
  virtual void remove(const std::string& unc) = 0;
  // Renames on the server (both paths on this connection's server). With
  // `replace` false an existing destination fails with EEXIST, as does one
  // that another client, of any process, is placing at the same moment.
  virtual void rename(const std::string& from_unc, const std::string& to_unc, bool replace) = 0;
  // Opens with a Python-style mode ("rb", "wb", "ab", "xb", "r+b").
  virtual std::unique_ptr<SmbFile> open(const std::string& unc, std::string_view mode) = 0;
  virtual SmbVolumeStats stat_volume(const std::string& unc) = 0;
};

// Makes connections. `connect` does not contact the server: the first call
// on the connection does, and authenticates then.
class SmbConnector {
 public:
  virtual ~SmbConnector() = default;
  virtual std::shared_ptr<SmbConnection> connect(const std::string& server, const std::string& username,
                                                 const std::string& password) = 0;
};

inline constexpr int kSmbDefaultTimeoutSeconds = 30;

// Seconds a connection may take to log in (its first call) and to answer
// each later call.
struct SmbTimeouts {
  int connect_seconds = kSmbDefaultTimeoutSeconds;
  int io_seconds = kSmbDefaultTimeoutSeconds;
};

// The runtime settings smb_connect_timeout and smb_io_timeout (whole
// seconds, 1..3600), 30 s each where unset or unusable. Never loads the
// settings table itself.
SmbTimeouts smb_timeouts();

// While it lives, smb_timeouts() gives the calling thread no more than
// `limit` (each figure the lower of the two), so that connections it makes
// then give up soon: work that must not wait long on a share that does not
// answer (start-up clean-up) holds one.
class SmbTimeoutLimit {
 public:
  explicit SmbTimeoutLimit(SmbTimeouts limit);
  ~SmbTimeoutLimit();
  SmbTimeoutLimit(const SmbTimeoutLimit&) = delete;
  SmbTimeoutLimit& operator=(const SmbTimeoutLimit&) = delete;

 private:
  std::optional<SmbTimeouts> previous_;
};

// A call of a request-bound thread (SmbRequestBound) that the share did
// not answer in time: it could not be reached, took the connection and said
// nothing, or cut it.
class SmbUnanswered : public RepositoryUnanswered {
 public:
  using RepositoryUnanswered::RepositoryUnanswered;
};

// The bounds of an SMB call that a request waits for, as those of an S3
// check: kSmbCheckLimitSeconds to log in and for each answer, and
// kSmbCallLimitSeconds in all, the wait for the library (which serialises
// every share's calls) included.
inline constexpr int kSmbCheckLimitSeconds = 10;
inline constexpr int kSmbCallLimitSeconds = 15;

// While it lives, the calling thread's SMB calls are those of a request
// that waits for them: each is one attempt under the bounds above (a lost
// session is not opened again), a call the share did not answer throws
// SmbUnanswered, and once a server has not answered, further calls to it
// from this thread fail at once until the outermost bound ends, so that a
// silent share holds the request for one bound, not one per call. Calls of
// other threads (runs, transfers) keep their own time-outs and retries.
class SmbRequestBound {
 public:
  SmbRequestBound();
  ~SmbRequestBound();
  SmbRequestBound(const SmbRequestBound&) = delete;
  SmbRequestBound& operator=(const SmbRequestBound&) = delete;

 private:
  bool outermost_;
};
// True while the calling thread holds an SmbRequestBound.
bool smb_request_bound();

// The libsmbclient connector: NTLM, no Kerberos, no anonymous fallback,
// the time-outs of smb_timeouts() at the time a connection is made, TCP
// port `port` unless the server part of a path names one itself
// (`host:port`).
std::shared_ptr<SmbConnector> make_libsmbclient_connector(int port = 445);

// The connector in use (the libsmbclient one on port 445 unless replaced).
std::shared_ptr<SmbConnector> smb_connector();
// Replaces the connector; a null pointer restores the default one.
void set_smb_connector(std::shared_ptr<SmbConnector> connector);

namespace detail {
// `smb://server[:port]/share/dir/file` for a UNC path, each segment
// percent-encoded where libsmbclient would read a character specially.
std::string unc_to_smb_url(std::string_view unc, int port);
// open(2) flags of a Python file mode ("r", "wb", "a+", "x" ...); throws
// InvalidValueError "invalid mode: '<mode>'" for anything else.
int open_flags(std::string_view mode);
}  // namespace detail

}  // namespace quorvane::repo
