// Archive downloads, SQL size, prepared SQL downloads, extraction and the
// backup upload (see archive_routes.hpp).
#include "web/repository/archive_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include "appdb/key_history.hpp"
#include "appdb/key_store.hpp"
#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "config/expansion_limit.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/decode_workers.hpp"
#include "pipelines/prepared_sql.hpp"
#include "pipelines/uploads.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"
#include "repo/smb_client.hpp"
#include "web/app.hpp"
#include "web/archive_key_answer.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/permissions.hpp"
#include "web/context.hpp"
#include "web/operations/job_rights.hpp"
#include "web/operations/multi_routes.hpp"
#include "web/plans/folder_opener.hpp"
#include "web/host_paths.hpp"
#include "web/repository_choice.hpp"
#include "web/repository_fault.hpp"
#include "web/request_flags.hpp"
#include "web/session.hpp"

namespace quorvane::web::repository {

namespace fs = std::filesystem;
using repo::OptText;
using repo::RecordId;

namespace {

constexpr std::size_t kCopyBuffer = 1u << 20;

std::optional<std::string> session_user(const Request& request) { return request.session().get_string("user"); }

std::string session_lang(const Request& request) {
  const std::optional<std::string> l = request.session().get_string("lang");
  return l && !l->empty() ? *l : config::DEFAULT_LANGUAGE;
}

Response text(const std::string& body, int status) { return text_response(body, status, kTextType); }

// ---- Request fields: the JSON object when it is one and not empty, else the form ----

struct Fields {
  core::json values = core::json::object();

  Fields(Request& request, std::initializer_list<const char*> names) {
    std::optional<core::json> j;
    try {
      j = request.json();
    } catch (const std::exception&) {
    }
    if (j && j->is_object() && !j->empty()) {
      values = *j;
      return;
    }
    for (const char* n : names)
      if (std::optional<std::string> v = request.form(n)) values[n] = *v;
  }
  // Text, trimmed; numbers in their decimal form; absent, null: empty.
  std::string text(const char* name) const {
    auto it = values.find(name);
    if (it == values.end() || it->is_null()) return {};
    if (it->is_string()) return core::trim(it->get<std::string>());
    if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
    return core::trim(it->dump());
  }
  // A database name, whole: " shop" and "shop " are not "shop".
  std::string name(const char* field) const {
    auto it = values.find(field);
    if (it == values.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return text(field);
  }
  // The value as sent: a number, a text, or nothing.
  RecordId id(const char* name) const {
    auto it = values.find(name);
    if (it == values.end() || it->is_null()) return {};
    if (it->is_number_integer()) return RecordId(it->get<std::int64_t>());
    if (it->is_string()) return RecordId(it->get<std::string>());
    return RecordId(it->dump());
  }
};

// ---- Archive sources: a repository file on local disk, an SMB share or S3 ----

struct ArchiveSource {
  enum class Kind { local, smb, s3 } kind = Kind::local;
  std::string path;  // the resolved path, or "s3://bucket/key"
  std::string root;  // the repository's root (local and SMB)
  OptText username, password;
  std::optional<repo::S3Config> s3;
  std::string access_key, secret_key, key;
};

ArchiveSource resolve_source(const std::string& db, const std::string& file, const RecordId& server_id,
                             const RecordId& repository_id) {
  ArchiveSource src;
  const std::optional<std::int64_t> rid = repo::effective_repository_id(repository_id);
  if (rid && *rid > 0 && repo::get_repository_storage_type(*rid) == "s3") {
    const std::string folder = pipelines::checked_database_folder(db);
    const std::string name = db_engines::assert_safe_filename(core::trim(file));
    src.kind = ArchiveSource::Kind::s3;
    src.s3 = repo::get_repository_s3_config(*rid);
    if (!src.s3) throw core::RuntimeFailure("S3 configuration missing");
    const repo::RepositoryCredentials creds = repo::get_repository_credentials(*rid);
    src.access_key = creds.username.value_or("");
    src.secret_key = creds.password.value_or("");
    const std::optional<std::int64_t> sid = pipelines::normalize_server_id_param(server_id);
    src.key = repo::s3_backup_key_holding(*rid, folder, name, sid ? RecordId(*sid) : RecordId());
    src.path = "s3://" + src.s3->bucket + "/" + src.key;
    return src;
  }
  const RecordId resolved = rid ? RecordId(*rid) : repository_id;  // the one looked up above
  pipelines::ResolvedBackupFile where = pipelines::resolve_backup_file(db, file, server_id, resolved);
  src.path = std::move(where.path);
  src.root = std::move(where.root);
  if (repo::is_smb_path(src.path)) {
    src.kind = ArchiveSource::Kind::smb;
    if (std::optional<repo::RepoAccessContext> ctx = repo::repo_access_context(resolved)) {
      src.username = ctx->username;
      src.password = ctx->password;
    }
  }
  return src;
}

// True when the source is an existing file (a regular file on local disk
// and on a share).
bool source_exists(const ArchiveSource& src) {
  switch (src.kind) {
    case ArchiveSource::Kind::s3:
      // A lookup the request waits for: one bounded try.
      return repo::head_object_size(*src.s3, src.access_key, src.secret_key, src.key, repo::s3_check_options())
          .has_value();
    case ArchiveSource::Kind::smb:
      return repo::r_isfile(src.path, src.username, src.password);
    case ArchiveSource::Kind::local:
      break;
  }
  std::error_code ec;
  return fs::is_regular_file(src.path, ec);
}

// The archive a read names and the server whose right it needs. A request
// that names a server reads from that server's folders. One that names none
// means the server it resolved (the stored active one): that server's
// folders first, then the repository's top, whose backups belong to the
// default server.
struct OwnedSource {
  ArchiveSource src;
  std::optional<std::int64_t> owner;
  bool exists = false;  // found there already (else still to be looked for)
};

OwnedSource locate_source(const std::string& db, const std::string& file, const std::optional<std::int64_t>& given,
                          const std::optional<std::int64_t>& resolved, const RecordId& repository_id) {
  if (given) return {resolve_source(db, file, RecordId(*given), repository_id), given};
  if (resolved) {
    ArchiveSource in_folder = resolve_source(db, file, RecordId(*resolved), repository_id);
    if (source_exists(in_folder)) return {std::move(in_folder), resolved, true};
  }
  return {resolve_source(db, file, RecordId(), repository_id), auth::repository_top_owner()};
}

// The positive id a request names, else nothing.
std::optional<std::int64_t> named_server(const RecordId& server_id) {
  const std::optional<std::int64_t> id = numeric_id(server_id);
  return id && *id > 0 ? id : std::nullopt;
}

// Copies a remote source into `local_path` (mode 0600) through a fixed
// buffer; S3 objects come through the back-end's streamed download, or in
// ranged reads when a stop may end the copy. `stop`, when given, is asked
// before every read and ends the copy with archive::ReadStopped.
void copy_source_to(const ArchiveSource& src, const std::string& local_path,
                    const std::function<bool()>& stop = {}) {
  if (src.kind == ArchiveSource::Kind::s3 && !stop) {
    repo::download_file(*src.s3, src.access_key, src.secret_key, src.key, local_path);
    ::chmod(local_path.c_str(), 0600);
    return;
  }
  std::function<std::size_t(char*, std::size_t)> read;
  std::function<void()> finish = [] {};
  std::unique_ptr<repo::RepoFile> in;
  std::unique_ptr<repo::S3RangeReader> ranges;
  if (src.kind == ArchiveSource::Kind::s3) {
    const std::optional<std::int64_t> size = repo::head_object_size(*src.s3, src.access_key, src.secret_key, src.key);
    if (!size) throw core::OsError("No such object: " + src.path, ENOENT);
    ranges = std::make_unique<repo::S3RangeReader>(*src.s3, src.access_key, src.secret_key, src.key,
                                                   static_cast<std::uint64_t>(*size));
    read = [&ranges](char* b, std::size_t n) { return ranges->read(b, n); };
  } else {
    in = repo::r_open(src.path, "rb", src.username, src.password);
    read = [&in](char* b, std::size_t n) { return in->read(b, n); };
    finish = [&in] { in->close(); };
  }
  const int fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw core::os_error_from_errno("open " + local_path);
  std::vector<char> buf(kCopyBuffer);
  try {
    for (;;) {
      if (stop && stop()) throw archive::ReadStopped();
      const std::size_t n = read(buf.data(), buf.size());
      if (n == 0) break;
      std::size_t off = 0;
      while (off < n) {
        const ssize_t w = ::write(fd, buf.data() + off, n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw core::os_error_from_errno("write " + local_path);
        }
        off += static_cast<std::size_t>(w);
      }
    }
    finish();
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw core::os_error_from_errno("close " + local_path);
}

// Whether a watcher took the preparation's end over (it releases the job
// once the record has ended); a promise left unkept counts as none, and
// the run, once ended, does that itself.
bool watched_to_end(const std::shared_future<bool>& watching) {
  try {
    return watching.get();
  } catch (const std::future_error&) {
    return false;
  }
}

// A remote archive answered as it is read: the share's file, or the object
// in ranged reads.
class RepoFileSource : public BodySource {
 public:
  explicit RepoFileSource(std::unique_ptr<repo::RepoFile> file) : file_(std::move(file)) {}
  ~RepoFileSource() override {
    try {
      file_->close();
    } catch (const std::exception& e) {
      core::log_error("download: {}", e.what());
    }
  }
  // Each read is bounded as a request's call: a share that sends no byte
  // for its limit ends the download (cut, never a short good file).
  std::size_t read(char* buffer, std::size_t size) override {
    const repo::SmbRequestBound bound;
    return file_->read(buffer, size);
  }

 private:
  std::unique_ptr<repo::RepoFile> file_;
};

// The reads of an object served to a client: one try of each range of
// kServedRange bytes, ended by a stall of the read limit or by
// kServedRangeSeconds in all, so that a dripping service ends the download
// instead of holding it for hours.
constexpr std::size_t kServedRange = 1u << 20;
constexpr long kServedRangeSeconds = 30;

repo::S3TransferOptions served_read_options() {
  repo::S3TransferOptions o = repo::s3_check_options();
  o.overall_timeout_s = kServedRangeSeconds;
  return o;
}

class S3Source : public BodySource {
 public:
  S3Source(const ArchiveSource& src, std::uint64_t size)
      : reader_(*src.s3, src.access_key, src.secret_key, src.key, size, kServedRange, served_read_options()) {}
  std::size_t read(char* buffer, std::size_t size) override { return reader_.read(buffer, size); }

 private:
  repo::S3RangeReader reader_;
};

// The stored length of an object: the size its folder's listing gives,
// else the HEAD answer's (one bounded try each). A length a HEAD answer
// announces is never taken over the listing's: a service that says
// 1,000,000,000 for a 37 KB object would have the answer promise bytes it
// never holds.
std::optional<std::int64_t> stored_object_size(const ArchiveSource& src) {
  const std::optional<std::int64_t> announced =
      repo::head_object_size(*src.s3, src.access_key, src.secret_key, src.key, repo::s3_check_options());
  if (!announced) return std::nullopt;
  const auto slash = src.key.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : src.key.substr(0, slash);
  for (const repo::S3Object& o :
       repo::list_keys(*src.s3, src.access_key, src.secret_key, folder, repo::s3_check_options())) {
    if (o.key != src.key) continue;
    if (o.size != *announced)
      core::log_warning("download {}: the service lists {} bytes and announces {}", src.key, o.size, *announced);
    return o.size;
  }
  return announced;
}

// The answer of a remote archive streamed from its source.
Response send_remote(const ArchiveSource& src, const std::string& download_name) {
  if (src.kind == ArchiveSource::Kind::s3) {
    // The answer waits for the size: one bounded try per lookup; the body's
    // ranges are read under limits of their own.
    const std::optional<std::int64_t> size = stored_object_size(src);
    if (!size || *size < 0) throw core::OsError("No such object: " + src.path, ENOENT);
    const auto n = static_cast<std::uint64_t>(*size);
    return send_source(std::make_shared<S3Source>(src, n), n, download_name);
  }
  const std::uint64_t size = repo::r_getsize(src.path, src.username, src.password);
  return send_source(std::make_shared<RepoFileSource>(repo::r_open(src.path, "rb", src.username, src.password)), size,
                     download_name);
}

// A local repository file opened inside its held folder, no link followed:
// what the request serves or reads is this open file.
pipelines::OpenBackupFile open_local(const ArchiveSource& src) {
  return pipelines::open_backup_inside_root(src.root, src.path);
}

// A local file to read the archive from: the repository file itself, open
// (read through its descriptor), or a private staged copy (removed with its
// folder by the owner).
struct LocalArchive {
  std::string path;
  std::string staged_dir;  // empty for a local repository file
  std::optional<pipelines::OpenBackupFile> held;
  ~LocalArchive() {
    if (!staged_dir.empty()) pipelines::remove_temp_folder(staged_dir);
  }
  void release() { staged_dir.clear(); }
};

void stage_locally(const ArchiveSource& src, const std::string& file_name, LocalArchive& out) {
  if (src.kind == ArchiveSource::Kind::local) {
    out.held.emplace(open_local(src));
    out.path = out.held->descriptor_path();
    return;
  }
  out.staged_dir = pipelines::make_private_temp_dir("ozk_extract_");
  out.path = (fs::path(out.staged_dir) / fs::path(file_name).filename()).string();
  copy_source_to(src, out.path);
}

// An extraction within the request, on the decoding workers the process's
// pool has free (given back before the answer is sent).
void extract_for_request(const std::string& archive_path, const std::string& sql_path) {
  const pipelines::DecodeWorkers workers = pipelines::take_decode_workers(pipelines::decode_workers_for_one_read());
  appdb::extract_archive_trying_keys(archive_path, sql_path, appdb::backup_key_candidates_after({}),
                                     pipelines::request_read_tuning(workers));
}

// An answer of an open file whose name (and folder) are removed at once.
Response answer_and_unlink(const std::string& path, const std::string& download_name, const std::string& folder) {
  std::shared_ptr<OpenFile> f = open_for_response(path);
  Response r = send_open_file(f, download_name);
  if (::unlink(path.c_str()) != 0)
    core::log_error("download: błąd usuwania pliku tymczasowego {}: {}", path, std::strerror(errno));
  if (!folder.empty()) pipelines::remove_temp_folder(folder);
  return r;
}

// The emptied private folder of a served SQL file goes as well (only an
// empty one, and only inside the temporary directory).
void remove_empty_temp_parent(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  const std::string folder = fs::path(path).parent_path().string();
  const std::string temp_root = fs::temp_directory_path(ec).string();
  if (!ec && !temp_root.empty() && folder.size() > temp_root.size() && folder.starts_with(temp_root))
    ::rmdir(folder.c_str());
}

// What a user is told of a name that reaches no backup of its database
// (another database's file under a folded spelling, a link leading out):
// the words and the path a file that is not there gets, so that the answer
// tells nothing of what the folder holds; nothing for any other error.
std::optional<std::string> missing_backup_text(const Request& request, const std::exception& e,
                                               const std::string& file) {
  if (!is_missing_backup(e)) return std::nullopt;
  // The refusal names the path the request spelled.
  constexpr std::string_view kRefused = "Plik archiwum nie istnieje: ";
  const std::string_view what = e.what();
  if (what.starts_with(kRefused)) return "Plik nie istnieje: " + shown_path_text(request, what.substr(kRefused.size()));
  return "Plik nie istnieje: " + file;
}

bool is_not_found(const std::exception& e) {
  if (const auto* os = dynamic_cast<const core::OsError*>(&e)) return os->error_number() == ENOENT;
  return false;
}

std::string error_text(const std::exception& e) {
  std::string t = e.what();
  if (t.empty() && dynamic_cast<const archive::InvalidTag*>(&e))
    t = "Błąd odszyfrowania (nieprawidłowy klucz lub uszkodzony plik)";
  return t;
}

}  // namespace

bool is_missing_backup(const std::exception& e) {
  const auto* p = dynamic_cast<const db_engines::PreflightError*>(&e);
  return p != nullptr && p->code() == "file_missing";
}

std::optional<std::int64_t> numeric_id(const RecordId& id) {
  if (id.is_none()) return std::nullopt;
  if (id.is_integer()) {
    const std::int64_t v = *id.to_int();
    return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
  }
  const std::string t = core::trim(id.display());
  if (t.empty() || !core::is_ascii_digits(t)) return std::nullopt;
  return id.to_int();
}

std::string id_or_none(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : "None"; }

// ---------------------------------------------------------------------------
// Raw and SQL downloads, SQL size
// ---------------------------------------------------------------------------

namespace {

// A download whose repository failed (did not answer, or answered with an
// error) is told so with the repository's name: 504 or 502, as a listing.
Response repository_fault_text_answer(const Request& request, const repo::RepositoryFault& fault,
                                      const RecordId& repository_id, std::string_view route) {
  core::log_warning("{}: {}", route, fault.what());
  return text(repository_fault_text(page_language(request), fault, faulted_repository_name(repository_id)),
              repository_fault_status(fault));
}

}  // namespace

Response download_ozk_file(Request& request) {
  if (auto r = auth::require_page_login(request)) return *r;
  if (auto r = auth::require_page_section(request, "can_backup_restore")) return *r;
  repo::RepoThreadScope scope;
  // The share's lookups and reads are the answer's: bounded as a request's.
  const repo::SmbRequestBound bound;
  const std::string file = core::trim(request.arg_or("file"));
  const std::string db = request.arg_or("database");  // whole: " shop" is not "shop"
  const RecordId server_id = request.arg("server_id") ? RecordId(*request.arg("server_id")) : RecordId();
  const RecordId repository_id = request.arg("repository_id") ? RecordId(*request.arg("repository_id")) : RecordId();
  if (file.empty() || core::trim(db).empty()) return text("Brak nazwy pliku lub bazy danych", 400);
  const std::optional<std::int64_t> given = named_server(server_id);
  const std::optional<std::int64_t> sid = operations::resolve_run_server(given);
  const std::optional<std::string> user = session_user(request);
  const auto refuse = [&](const std::optional<std::int64_t>& server) {
    auth::log_audit(request, user, "download_backup",
                    "Access denied to download .ozk for database: " + db + ", server: " + id_or_none(server), false);
    return text("Brak uprawnień do tej bazy danych", 403);
  };
  if (!auth::can_access_database_on(request, db, sid)) return refuse(sid);
  if (!core::ascii_lower(file).ends_with(".ozk")) return text("Plik musi mieć rozszerzenie .ozk", 400);
  if (auto refused = refuse_bad_backup_names(db, file)) return *refused;
  if (auto refused = refuse_unknown_repository(request, repository_id)) return *refused;
  try {
    const OwnedSource found = locate_source(db, file, given, sid, repository_id);
    if (found.owner != sid && !auth::can_access_database_on(request, db, found.owner)) return refuse(found.owner);
    const ArchiveSource& src = found.src;
    if (!found.exists && !source_exists(src)) return text("Plik nie istnieje: " + shown_path_text(request, src.path), 404);
    auth::log_audit(request, user, "download_backup_ozk",
                    "Downloaded raw .ozk " + file + " (database: " + db + ", server: " + id_or_none(found.owner) + ")",
                    true);
    if (src.kind == ArchiveSource::Kind::local)
      return send_open_file(std::make_shared<OpenFile>(open_local(src).release()), file);
    return send_remote(src, file);
  } catch (const db_engines::PreflightError& e) {
    // A name that links out of its server's and database's folder.
    if (auto missing = missing_backup_text(request, e, file)) return text(*missing, 404);
    core::log_error("download_ozk_file: {}", e.what());
    return text("Błąd pobierania: " + shown_path_text(request, error_text(e)), 500);
  } catch (const repo::RepositoryFault& e) {
    return repository_fault_text_answer(request, e, repository_id, "download_ozk_file");
  } catch (const std::exception& e) {
    core::log_error("download_ozk_file: {}", e.what());
    return text("Błąd pobierania: " + shown_path_text(request, error_text(e)), 500);
  }
}

Response download_ozk_sql(Request& request) {
  if (auto r = auth::require_page_login(request)) return *r;
  if (auto r = auth::require_page_section(request, "can_backup_restore")) return *r;
  repo::RepoThreadScope scope;
  // The share's lookups and reads are the answer's: bounded as a request's.
  const repo::SmbRequestBound bound;
  const std::string file = core::trim(request.arg_or("file"));
  const std::string db = request.arg_or("database");  // whole: " shop" is not "shop"
  const RecordId server_id = request.arg("server_id") ? RecordId(*request.arg("server_id")) : RecordId();
  const RecordId repository_id = request.arg("repository_id") ? RecordId(*request.arg("repository_id")) : RecordId();
  if (file.empty() || core::trim(db).empty()) return text("Brak nazwy pliku lub bazy danych", 400);
  const std::optional<std::int64_t> given = named_server(server_id);
  const std::optional<std::int64_t> sid = operations::resolve_run_server(given);
  const auto refuse = [&](const std::optional<std::int64_t>& server) {
    auth::log_audit(request, session_user(request), "download_backup",
                    "Access denied to download backup for database: " + db + ", server: " + id_or_none(server), false);
    return text("Brak uprawnień do tej bazy danych", 403);
  };
  if (!auth::can_access_database_on(request, db, sid)) return refuse(sid);
  if (!core::ascii_lower(file).ends_with(".ozk")) return text("Plik musi mieć rozszerzenie .ozk", 400);
  ArchiveKeyAnswer key = archive_key_for(request);
  if (key.refusal) return std::move(*key.refusal);
  if (key.key.empty()) return text("Brak modułu ozk_archive lub klucza szyfrowania", 500);
  if (auto refused = refuse_bad_backup_names(db, file)) return *refused;
  if (auto refused = refuse_unknown_repository(request, repository_id)) return *refused;
  std::string out_dir;
  try {
    const OwnedSource found = locate_source(db, file, given, sid, repository_id);
    if (found.owner != sid && !auth::can_access_database_on(request, db, found.owner)) return refuse(found.owner);
    const ArchiveSource& src = found.src;
    if (!found.exists && !source_exists(src)) return text("Plik nie istnieje: " + shown_path_text(request, src.path), 404);
    if (request.method() == "HEAD") {
      // The headers of the answer, without decrypting anything.
      const std::string sql_name = pipelines::sql_name_for(file);
      Response r = text_response("", 200, guess_mimetype(sql_name));
      r.set_header("Content-Disposition", content_disposition("attachment", sql_name));
      r.set_header("Cache-Control", "no-store");
      return r;
    }
    LocalArchive archive_file;
    stage_locally(src, file, archive_file);
    out_dir = pipelines::make_private_temp_dir("ozk_extract_");
    const std::string sql_name = pipelines::sql_name_for(file);
    const std::string sql_path = (fs::path(out_dir) / sql_name).string();
    extract_for_request(archive_file.path, sql_path);
    std::error_code ec;
    if (!fs::exists(sql_path, ec)) {
      pipelines::remove_temp_folder(out_dir);
      return text("Nie udało się rozpakować pliku", 500);
    }
    Response r = answer_and_unlink(sql_path, sql_name, out_dir);
    return r;
  } catch (const db_engines::PreflightError& e) {
    if (!out_dir.empty()) pipelines::remove_temp_folder(out_dir);
    if (auto missing = missing_backup_text(request, e, file)) return text(*missing, 404);
    core::log_error("download_ozk_sql: błąd: {}", error_text(e));
    return text("Błąd rozpakowywania: " + shown_path_text(request, error_text(e)), 500);
  } catch (const config::ExpansionLimitError& e) {
    if (!out_dir.empty()) pipelines::remove_temp_folder(out_dir);
    core::log_error("download_ozk_sql: błąd: {}", e.what());
    return text(e.what(), 507);
  } catch (const repo::RepositoryFault& e) {
    if (!out_dir.empty()) pipelines::remove_temp_folder(out_dir);
    return repository_fault_text_answer(request, e, repository_id, "download_ozk_sql");
  } catch (const std::exception& e) {
    // Partly decrypted output never stays behind.
    if (!out_dir.empty()) pipelines::remove_temp_folder(out_dir);
    core::log_error("download_ozk_sql: błąd: {}", error_text(e));
    return text("Błąd rozpakowywania: " + shown_path_text(request, error_text(e)), 500);
  }
}

Response api_ozk_sql_size(Request& request) {
  if (auto r = auth::require_json_login(request)) return *r;
  if (auto r = auth::require_json_section(request, "can_backup_restore")) return *r;
  ArchiveKeyAnswer stored_key = archive_key_for(request);
  if (stored_key.refusal) return std::move(*stored_key.refusal);
  if (stored_key.key.empty()) return json_error("Brak modułu ozk_archive lub klucza szyfrowania", 500);
  repo::RepoThreadScope scope;
  // The share's lookups and reads are the answer's: bounded as a request's.
  const repo::SmbRequestBound bound;
  const Fields f(request, {"file_name", "database", "server_id", "repository_id"});
  const std::string file = f.text("file_name"), db = f.name("database");
  if (file.empty() || core::trim(db).empty()) return json_error("Brak nazwy pliku lub bazy danych", 400);
  if (!core::ascii_lower(file).ends_with(".ozk")) return json_error("Plik musi mieć rozszerzenie .ozk", 400);
  const std::optional<std::int64_t> given = named_server(f.id("server_id"));
  const std::optional<std::int64_t> sid = operations::resolve_run_server(given);
  if (!auth::can_access_database_on(request, db, sid)) return json_error("Brak uprawnień do tej bazy danych", 403);
  if (auto refused = refuse_bad_backup_names(db, file)) return *refused;
  if (auto refused = refuse_unknown_repository(request, f.id("repository_id"))) return *refused;
  try {
    const OwnedSource found = locate_source(db, file, given, sid, f.id("repository_id"));
    if (found.owner != sid && !auth::can_access_database_on(request, db, found.owner))
      return json_error("Brak uprawnień do tej bazy danych", 403);
    const ArchiveSource& src = found.src;
    if (!found.exists && !source_exists(src)) return json_error("Plik nie istnieje: " + shown_path_text(request, src.path), 404);
    LocalArchive archive_file;
    stage_locally(src, file, archive_file);
    // The size comes from the streams' indexes, or else from one sequential
    // decoding: it takes no workers of the pool.
    const archive::ArchiveSizes s =
        appdb::measure_size_trying_keys(archive_file.path, appdb::backup_key_candidates_after({}),
                                        pipelines::request_read_tuning(pipelines::DecodeWorkers()));
    return json_response({{"ok", true},
                          {"ozk_bytes", s.ozk_bytes},
                          {"compressed_bytes", s.compressed_bytes},
                          {"sql_bytes", s.sql_bytes},
                          {"chunked", s.chunked},
                          {"ozk_human", core::format_byte_size(static_cast<long long>(s.ozk_bytes))},
                          {"sql_human", core::format_byte_size(static_cast<long long>(s.sql_bytes))}});
  } catch (const std::exception& e) {
    if (auto missing = missing_backup_text(request, e, file)) return json_error(*missing, 404);
    core::log_error("api_ozk_sql_size: {}", error_text(e));
    return json_error(shown_path_text(request, error_text(e)), 500);
  }
}

// ---------------------------------------------------------------------------
// Prepared SQL downloads
// ---------------------------------------------------------------------------

namespace {

std::string monitor_stamp() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string server_label(const std::optional<std::int64_t>& id) {
  if (id && *id != 0) return repo::get_server_name(RecordId(*id)).value_or("");
  return jobs::task_msg("Default server");
}

std::string repository_label(const std::optional<std::int64_t>& id) {
  if (id && *id != 0) return repo::get_repository_name(RecordId(*id)).value_or("");
  return jobs::task_msg("Active (settings)");
}

}  // namespace

Response api_prepare_ozk_sql(Request& request) {
  if (auto r = auth::require_json_login(request)) return *r;
  if (auto r = auth::require_json_section(request, "can_backup_restore")) return *r;
  repo::RepoThreadScope scope;
  const Fields f(request, {"file_name", "database", "server_id", "repository_id", "encryption_key"});
  const std::string file = f.text("file_name"), db = f.name("database"), key = f.text("encryption_key");
  const bool send_email = request_bool_flag(request, "send_email_report", false);
  const bool send_gotify = request_bool_flag(request, "send_gotify_report", false);
  if (file.empty() || core::trim(db).empty()) return json_error("Brak nazwy pliku lub bazy danych", 400);
  const RecordId repository_id = f.id("repository_id");
  const std::optional<std::int64_t> given = named_server(f.id("server_id"));
  const std::optional<std::int64_t> resolved = operations::resolve_run_server(given);
  const std::string user = session_user(request).value_or("");
  const auto refuse = [&](const std::optional<std::int64_t>& server) {
    auth::log_audit(request, user, "download_backup_prepare",
                    "Access denied to prepare backup for database: " + db + ", server: " + id_or_none(server), false);
    return json_error("Brak uprawnień do tej bazy danych", 403);
  };
  if (!auth::can_access_database_on(request, db, resolved)) return refuse(resolved);
  if (!core::ascii_lower(file).ends_with(".ozk")) return json_error("Plik musi mieć rozszerzenie .ozk", 400);
  ArchiveKeyAnswer stored_key = archive_key_for(request);
  if (stored_key.refusal) return std::move(*stored_key.refusal);
  if (stored_key.key.empty()) return json_error("Brak modułu ozk_archive lub klucza szyfrowania", 500);
  if (!key.empty() && !appdb::validate_master_encryption_key(key))
    return json_error("Nieprawidłowy format klucza szyfrowania", 400);
  if (auto refused = refuse_bad_backup_names(db, file)) return *refused;
  if (auto refused = refuse_unknown_repository(request, repository_id)) return *refused;
  std::string work_dir;
  bool handed_over = false;
  std::string monitor_id;
  bool slot_taken = false;
  try {
    const OwnedSource found = locate_source(db, file, given, resolved, repository_id);
    if (found.owner != resolved && !auth::can_access_database_on(request, db, found.owner)) return refuse(found.owner);
    // The run is the work of the server whose backup it reads.
    const std::optional<std::int64_t> sid = found.owner;
    const ArchiveSource& src = found.src;
    if (!found.exists && !source_exists(src)) return json_error("Plik nie istnieje: " + shown_path_text(request, src.path), 404);
    // A local archive is opened now and read by the worker through its
    // descriptor, which the worker holds until it ends.
    std::shared_ptr<pipelines::OpenBackupFile> held;
    if (src.kind == ArchiveSource::Kind::local) held = std::make_shared<pipelines::OpenBackupFile>(open_local(src));
    work_dir = pipelines::make_private_temp_dir("ozk_extract_");
    const std::string sql_name = pipelines::sql_name_for(file);
    pipelines::PrepareSqlJob job;
    job.job_id = pipelines::random_uuid_hex();
    job.sql_path = (fs::path(work_dir) / sql_name).string();
    job.sql_filename = sql_name;
    job.user = user;
    job.database = db;
    job.file_name = file;
    job.sid = sid;
    if (!key.empty()) job.encryption_key = key;
    job.use_task_monitor = true;
    job.send_email_report = send_email;
    job.send_gotify_report = send_gotify;
    pipelines::cleanup_prepared_downloads();
    const std::string lang = session_lang(request);
    jobs::task_status().set("lang", lang);
    monitor_id = "download-prepare-" + monitor_stamp();
    if (!jobs::acquire_job(monitor_id, "download:" + db,
                           operations::job_fields(request, core::json::object(), sid, {db}))) {
      pipelines::remove_temp_folder(work_dir);
      return json_error(jobs::job_slots_full_message(lang), 409);
    }
    slot_taken = true;
    job.monitor_id = monitor_id;
    const std::optional<std::int64_t> rid = numeric_id(repository_id);
    jobs::JobThreadScope job_scope(monitor_id);
    jobs::task_status().update(
        {{"message", "🔓 " + config::get_text(lang, "Preparing download on server (decrypt and decompress)...")},
         {"progress", 5},
         {"error", false},
         {"log", core::json::array()},
         {"server_name", server_label(sid)},
         {"repository_name", repository_label(rid)}});
    pipelines::put_prepare_job(job.job_id, {"running", pipelines::archive_now(), user, {}, {}, 0, {}});
    const bool remote = src.kind != ArchiveSource::Kind::local;
    const std::string staged = (fs::path(work_dir) / fs::path(file).filename()).string();
    job.file_path = remote ? staged : held->descriptor_path();
    const std::string job_id = job.job_id;
    const std::string waited_dir = work_dir;
    // The watcher releases the job once the record has ended; when no
    // thread is free for it, the worker does that itself after the run.
    const std::function<void()> watch = [job_id, staged, waited_dir, monitor_id, remote] {
      if (remote) pipelines::upload_extract_cleanup(job_id, staged, waited_dir, monitor_id);
      else pipelines::download_prepare_cleanup(job_id, monitor_id);
    };
    auto watched = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> watching = watched->get_future().share();
    // A remote archive is copied into the work folder by the worker itself,
    // so the request never waits for the transfer.
    if (!pipelines::start_archive_thread([job, src, remote, watching, watch, held] {
          repo::RepoThreadScope worker_scope;
          jobs::JobThreadScope job_scope(job.monitor_id);
          const auto run = [&] {
            if (remote) {
              try {
                copy_source_to(src, job.file_path, jobs::run_stop_check());
              } catch (const std::exception& e) {
                // A copy that ended on the job's stop is a stop.
                const bool stopped =
                    dynamic_cast<const archive::ReadStopped*>(&e) != nullptr && jobs::run_stop_requested();
                core::log_error("_run_prepare_ozk_sql_job({}): {}", job.job_id, e.what());
                // The final message and line first: the record's end releases the job.
                const std::string end =
                    stopped ? "⛔️ " + jobs::task_msg("Operation cancelled by user.") : std::string("❌ ") + e.what();
                jobs::task_status().update_and_log(
                    {{"progress", 0}, {"message", end}, {"running", false}, {"error", true}}, end);
                pipelines::PrepareJobRecord failed{"error", pipelines::archive_now(), job.user, {}, {}, 0, e.what()};
                failed.stopped = stopped;
                pipelines::put_prepare_job(job.job_id, failed);
                return;
              }
            }
            pipelines::run_prepare_ozk_sql_job(job);
          };
          run();
          if (!watched_to_end(watching)) watch();
        })) {
      throw core::RuntimeFailure("thread could not start");
    }
    handed_over = true;
    watched->set_value(pipelines::start_archive_thread(watch));
    return json_response({{"ok", true},
                          {"job_id", job_id},
                          {"status", "running"},
                          {"monitor", true},
                          {"message", config::get_text(lang, "Operation started. Watch the monitor below.")}});
  } catch (const std::exception& e) {
    if (!handed_over) {
      if (!work_dir.empty()) pipelines::remove_temp_folder(work_dir);
      if (slot_taken) {
        // The final message and line first, then the release.
        const std::string text = "❌ " + shown_path_text(request, error_text(e));
        jobs::touch_job(monitor_id, {.message = text, .log_line = text});
        jobs::release_job(monitor_id, "error");
      }
    }
    if (auto missing = missing_backup_text(request, e, file)) return json_error(*missing, 404);
    if (is_not_found(e)) return json_error(shown_path_text(request, e.what()), 404);
    core::log_error("api_prepare_ozk_sql: błąd: {}", error_text(e));
    return json_error("Błąd rozpakowywania: " + shown_path_text(request, error_text(e)), 500);
  }
}

Response api_prepare_ozk_sql_status(Request& request) {
  if (auto r = auth::require_json_login(request)) return *r;
  const std::string job_id = core::trim(request.view_arg("job_id"));
  const std::optional<pipelines::PrepareJobRecord> rec = pipelines::get_prepare_job(job_id);
  if (!rec) return json_error("Nie znaleziono zadania lub wygasło.", 404);
  if (rec->user != session_user(request).value_or("")) return json_error("Brak uprawnień", 403);
  if (rec->status == "ready")
    return json_response({{"ok", true},
                          {"status", "ready"},
                          {"token", rec->download_token},
                          {"download_name", rec->download_name},
                          {"size_bytes", rec->size_bytes}});
  if (rec->status == "error")
    return json_response({{"ok", false},
                          {"status", "error"},
                          {"error", rec->error.empty() ? std::string("Błąd przygotowania pliku.")
                                                       : shown_path_text(request, rec->error)}});
  return json_response({{"ok", true}, {"status", "running"}});
}

Response download_prepared_sql(Request& request) {
  if (auto r = auth::require_json_login(request)) return *r;
  if (auto r = auth::require_json_section(request, "can_backup_restore")) return *r;
  const std::string token = request.view_arg("token");
  const std::string gone = "Brak przygotowanego pliku lub token wygasł.";
  const std::optional<pipelines::PreparedDownload> entry = pipelines::find_prepared_download(token);
  if (!entry) return text(gone, 404);
  if (!auth::session_is_admin(request) && entry->owner != session_user(request).value_or(""))
    return json_error("Brak uprawnień", 403);
  if (request.method() == "HEAD") {
    // A look at the headers leaves the one-time token unspent.
    std::error_code ec;
    if (pipelines::prepared_download_expired(*entry)) return text(gone, 404);
    if (entry->path.empty() || !fs::exists(entry->path, ec)) return text("Przygotowany plik nie istnieje.", 404);
    return send_open_file(open_for_response(entry->path),
                          entry->name.empty() ? fs::path(entry->path).filename().string() : entry->name);
  }
  std::optional<pipelines::PreparedDownload> taken = pipelines::take_prepared_download(token);
  if (!taken) return text(gone, 404);
  if (pipelines::prepared_download_expired(*taken)) {
    // Past its lifetime a token is spent, whether or not a sweep came by.
    std::error_code ec;
    if (!taken->path.empty()) fs::remove(taken->path, ec);
    remove_empty_temp_parent(taken->path);
    return text(gone, 404);
  }
  std::error_code ec;
  if (taken->path.empty() || !fs::exists(taken->path, ec)) return text("Przygotowany plik nie istnieje.", 404);
  const std::string name = taken->name.empty() ? fs::path(taken->path).filename().string() : taken->name;
  std::shared_ptr<OpenFile> f = open_for_response(taken->path);
  Response r = send_open_file(f, name);
  if (::unlink(taken->path.c_str()) != 0)
    core::log_error("download_prepared_sql: błąd usuwania pliku tymczasowego {}: {}", taken->path, std::strerror(errno));
  remove_empty_temp_parent(taken->path);
  return r;
}

// ---------------------------------------------------------------------------
// Extraction on the server
// ---------------------------------------------------------------------------

Response api_extract_ozk(Request& request) {
  if (auto r = auth::require_json_login(request)) return *r;
  if (auto r = auth::require_json_section(request, "can_backup_restore")) return *r;
  repo::RepoThreadScope scope;
  const Fields f(request, {"file_name", "database", "server_id", "repository_id"});
  const std::string file = f.text("file_name"), db = f.name("database");
  if (file.empty() || core::trim(db).empty()) return json_error("Brak nazwy pliku lub bazy danych", 400);
  if (!core::ascii_lower(file).ends_with(".ozk")) return json_error("Plik musi mieć rozszerzenie .ozk", 400);
  const std::optional<std::int64_t> given = named_server(f.id("server_id"));
  const std::optional<std::int64_t> sid = operations::resolve_run_server(given);
  if (!auth::can_access_database_on(request, db, sid)) return json_error("Brak uprawnień do tej bazy danych", 403);
  ArchiveKeyAnswer stored_key = archive_key_for(request);
  if (stored_key.refusal) return std::move(*stored_key.refusal);
  if (stored_key.key.empty()) return json_error("Brak modułu ozk_archive lub klucza szyfrowania", 500);
  if (auto refused = refuse_bad_backup_names(db, file)) return *refused;
  if (auto refused = refuse_unknown_repository(request, f.id("repository_id"))) return *refused;
  std::string out_dir;
  try {
    const OwnedSource found = locate_source(db, file, given, sid, f.id("repository_id"));
    if (found.owner != sid && !auth::can_access_database_on(request, db, found.owner))
      return json_error("Brak uprawnień do tej bazy danych", 403);
    const ArchiveSource& src = found.src;
    if (!found.exists && !source_exists(src)) return json_error("Plik nie istnieje: " + shown_path_text(request, src.path), 404);
    LocalArchive archive_file;
    stage_locally(src, file, archive_file);
    out_dir = pipelines::make_private_temp_dir("ozk_extract_");
    const std::string sql_path = (fs::path(out_dir) / pipelines::sql_name_for(file)).string();
    extract_for_request(archive_file.path, sql_path);
    std::error_code ec;
    if (!fs::exists(sql_path, ec)) {
      pipelines::remove_temp_folder(out_dir);
      return json_error("Nie udało się rozpakować pliku", 500);
    }
    // The staged copy of a remote archive goes; the SQL stays for the user.
    if (!archive_file.staged_dir.empty()) pipelines::remove_temp_folder(archive_file.staged_dir);
    archive_file.release();
    try {
      plan_views::folder_opener()->open(out_dir);
    } catch (const std::exception& e) {
      core::log_warning("api_extract_ozk: {}", e.what());
    }
    return json_response(shown_paths(
        request, core::json{{"ok", true}, {"message", "Plik rozpakowany do: " + out_dir}, {"path", sql_path}}));
  } catch (const config::ExpansionLimitError& e) {
    // Staging has no room for what the archive expands to.
    if (!out_dir.empty()) pipelines::remove_temp_folder(out_dir);
    core::log_error("api_extract_ozk: błąd: {}", e.what());
    return json_error(e.what(), 507);
  } catch (const std::exception& e) {
    if (!out_dir.empty()) pipelines::remove_temp_folder(out_dir);
    if (auto missing = missing_backup_text(request, e, file)) return json_error(*missing, 404);
    if (is_not_found(e)) return json_error(shown_path_text(request, e.what()), 404);
    core::log_error("api_extract_ozk: błąd: {}", error_text(e));
    return json_error("Błąd rozpakowywania: " + shown_path_text(request, error_text(e)), 500);
  }
}

}  // namespace quorvane::web::repository
