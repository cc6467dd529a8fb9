/*
 * Builds, reads back and acts on the entries that describe what an interrupted upload left behind.
 * The entry builders and parse_upload_leftover apply the same text, name and row checks, so both
 * sides agree on what an entry may hold. From a parsed entry, upload_was_placed answers whether
 * the archive reached its final name and remove_upload_leftover clears the rest; both pick a
 * helper by `remote`, which looks up the repository's folder, configuration and login afresh,
 * checks the entry against them and only then acts. For SMB, ask about the placement before
 * removing: a missing private file is part of the proof, so after a removal an older file under
 * the final name would pass as the placed archive. Exceptions derived from std::exception are
 * logged and become false.
 */
#include "repo/upload_leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repository_records.hpp"
#include "repo/smb_client.hpp"

namespace quorvane::repo {

namespace {

// Its length is subtracted when names are taken apart, and it is appended once more to reach the
// part file of an SMB transfer.
constexpr std::string_view kPrivateSuffix = ".part";
// A private upload tag: the job's id cut to this many characters, '-', and
// this many hexadecimal digits.
constexpr std::size_t kJobTagMax = 64;
// With the longest job part a whole tag has 64 + 1 + 8 = 73 characters.
constexpr std::size_t kTagRandomDigits = 8;
// Longest detail row an entry may hold, as written.
constexpr std::size_t kLeftoverRowMax = 8192;

// Shared by the builders and the parser. The limit counts bytes, not characters, and a text of
// exactly kLeftoverTextMax bytes still passes.
bool usable_text(std::string_view text) {
  if (text.empty() || text.size() > kLeftoverTextMax) return false;
  // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
  // compare below 0x20 and be refused as control characters.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// An absent id and an invalid one both give nothing, so callers that accept an absent id must ask
// present() themselves.
std::optional<std::int64_t> valid_id(const RecordId& id) {
  if (!is_valid_repository_id(id)) return std::nullopt;
  const auto value = id.to_int();
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

// The parts of a path split at either slash; empty parts kept.
std::vector<std::string> split_parts(std::string_view text) {
  // Starting with one empty part means the result is never empty: "" gives one empty part, "a//b"
  // gives "a", "", "b", and a trailing slash leaves an empty last part. Callers count on seeing
  // these empty parts to refuse such paths.
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\\' || c == '/') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

bool plain_part(const std::string& part) { return !part.empty() && part != "." && part != ".."; }

// The backup folder of the repository an SMB entry names, as a backup run
// chose it: the repository's path, else the configured backup folder.
// Nothing for a repository that is not there (any more).
std::optional<std::string> smb_root_of(const std::optional<std::int64_t>& repository_id) {
  // Nothing and an empty text differ here: nothing means the repository was not found, an empty
  // text means no folder is set anywhere. A repository whose stored path is empty also falls
  // through to the configured folder. Local placements use this lookup too, so callers must check
  // which kind of path they got.
  std::string root;
  if (repository_id) {
    const auto path = get_repository_path(*repository_id);
    if (!path) return std::nullopt;
    root = *path;
  }
  if (root.empty()) root = appdb::opt("backup_dir").value_or("");
  if (root.empty()) root = config::get("BACKUP_DIR");
  return core::trim(root);
}

std::string repository_label(const std::optional<std::int64_t>& repository_id) {
  return repository_id ? fmt::format("repository {}", *repository_id) : std::string("the backup folder");
}

// The storage type, the configuration and the key's prefix are checked in that order, before the
// login is read and any request is sent. True means the upload no longer exists, whether this call
// ended it or not.
bool abort_s3_leftover(const UploadLeftover& leftover, const LeftoverLimits& limits) {
  const std::int64_t id = leftover.repository_id.value_or(0);
  const std::string where = fmt::format("{} (upload {})", leftover.key, leftover.upload_id);
  if (get_repository_storage_type(id) != "s3") {
    core::log_warning("Open S3 upload of an interrupted job left alone: repository {} is not an S3 repository: {}",
                      id, where);
    return false;
  }
  const auto cfg = get_repository_s3_config(id);
  if (!cfg || cfg->bucket.empty()) {
    core::log_warning("Open S3 upload of an interrupted job left alone: repository {} has no S3 configuration: {}",
                      id, where);
    return false;
  }
  if (!s3_key_inside_prefix(*cfg, leftover.key)) {
    core::log_warning("Open S3 upload of an interrupted job left alone: the key lies outside repository {}: {}", id,
                      where);
    return false;
  }
  const auto creds = get_repository_credentials(id);
  S3TransferOptions options;
  // One attempt with short time-outs keeps a service that does not answer from holding up the
  // caller through repeated tries.
  options.max_attempts = 1;
  options.connect_timeout_s = limits.connect_seconds;
  options.stall_timeout_s = limits.io_seconds;
  try {
    abort_multipart_upload(*cfg, creds.username.value_or(""), creds.password.value_or(""), leftover.key,
                           leftover.upload_id, options);
    core::log_info("Aborted the open S3 upload of an interrupted job: s3://{}/{}", cfg->bucket, where);
    return true;
  } catch (const S3Error& e) {
    // Both the status and the code are needed: S3 also answers 404 for a missing bucket, which
    // does not show that this upload is gone.
    if (e.http_status() == 404 && e.code() == "NoSuchUpload") {
      core::log_info("Open S3 upload of an interrupted job is already gone: s3://{}/{}", cfg->bucket, where);
      return true;
    }
    core::log_warning("Open S3 upload of an interrupted job not aborted: s3://{}/{}: HTTP {}: {}", cfg->bucket,
                      where, e.http_status(), e.what());
  } catch (const std::exception& e) {
    core::log_warning("Open S3 upload of an interrupted job not aborted: s3://{}/{}: {}", cfg->bucket, where,
                      e.what());
  }
  return false;
}

// Removes one file of the share unless it is a folder; true when it is
// not there afterwards.
bool remove_share_file(SmbConnection& connection, const std::string& unc) {
  // An exception from the connection is not caught here; it ends the work on this entry in
  // remove_smb_leftover, so a file still to come is not tried.
  const auto info = connection.stat(unc);
  if (!info) return true;
  if (info->is_dir) {
    core::log_warning("Upload file of an interrupted job left alone: {} is a folder", unc);
    return false;
  }
  connection.remove(unc);
  core::log_info("Removed the upload file of an interrupted job: {}", unc);
  return true;
}

// The private file an SMB entry names, checked, with the login of its
// repository.
struct PrivateFile {
  // Put together by private_upload_unc_inside from the repository's root, not copied from the
  // entry's text.
  std::string unc;
  // Never empty, since checked_private_file refuses a blank login; the password may be empty.
  std::string user;
  std::string password;
};

// The common gate of remove_smb_leftover and smb_upload_was_placed, so both judge the same file by
// the same rules. Each refusal logs its own reason, and the login is fetched only once the path
// and the name have been accepted.
std::optional<PrivateFile> checked_private_file(const UploadLeftover& leftover, std::string_view job_id) {
  const std::string label = repository_label(leftover.repository_id);
  if (leftover.repository_id && get_repository_storage_type(*leftover.repository_id) == "s3") {
    core::log_warning("Upload file of an interrupted job left alone: {} is an S3 repository: {}", label,
                      leftover.path);
    return std::nullopt;
  }
  const auto found = smb_root_of(leftover.repository_id);
  if (!found) {
    core::log_warning("Upload file of an interrupted job left alone: {} is not there: {}", label, leftover.path);
    return std::nullopt;
  }
  const std::string& root = *found;
  // A root that is not an SMB path ends in the same refusal as a path outside the root.
  const auto unc = is_smb_path(root) ? private_upload_unc_inside(root, leftover.path) : std::nullopt;
  if (!unc) {
    core::log_warning("Upload file of an interrupted job left alone: not a private upload file inside {}: {}", label,
                      leftover.path);
    return std::nullopt;
  }
  // Only the job's own file: a crafted entry never names another run's
  // upload, or any other hidden file that happens to end in ".part".
  const auto cut = unc->find_last_of('\\');
  // The comparison takes the last part alone: "\\nas\share\srv\.db.ozk.42-0a1b2c3d.part" is judged
  // by ".db.ozk.42-0a1b2c3d.part".
  if (!is_job_private_upload_name(cut == std::string::npos ? *unc : unc->substr(cut + 1), job_id)) {
    core::log_warning("Upload file of an interrupted job left alone: not the private file of job {}: {}", job_id,
                      leftover.path);
    return std::nullopt;
  }
  // An entry without a repository id asks with an empty RecordId and the root found above.
  const auto creds = repo_credentials(leftover.repository_id ? RecordId(*leftover.repository_id) : RecordId(), root);
  const std::string user = core::trim(creds.username.value_or(""));
  if (user.empty()) {
    core::log_warning("Upload file of an interrupted job not removed: {} has no SMB login: {}", label, *unc);
    return std::nullopt;
  }
  return PrivateFile{*unc, user, creds.password.value_or("")};
}

// A connection of its own, made under an SmbTimeoutLimit of the caller's
// with short time-outs: a share that does not answer holds the sweep up for
// seconds, not minutes.
std::shared_ptr<SmbConnection> leftover_connection(const PrivateFile& file) {
  // The connection is made to the server alone; the share is named by the full UNC path given to
  // each later call.
  const auto parsed = parse_smb_path(file.unc);
  return smb_connector()->connect(parsed ? parsed->server : std::string(), file.user, file.password);
}

bool remove_smb_leftover(const UploadLeftover& leftover, std::string_view job_id, const LeftoverLimits& limits) {
  const auto file = checked_private_file(leftover, job_id);
  if (!file) return false;
  try {
    // Declared before the connection and in the same scope, so it covers the connect and each stat
    // and remove, and is destroyed after this function's hold on the connection is released.
    SmbTimeoutLimit limit({limits.connect_seconds, limits.io_seconds});
    auto connection = leftover_connection(*file);
    // The file itself, and the part file its transfer wrote first.
    const bool file_gone = remove_share_file(*connection, file->unc);
    const bool part_gone = remove_share_file(*connection, file->unc + std::string(kPrivateSuffix));
    return file_gone && part_gone;
  } catch (const std::exception& e) {
    core::log_warning("Upload file of an interrupted job not removed: {}: {}", file->unc, e.what());
    return false;
  }
}

// A final name: one plain file name, never another private file.
bool plain_file_name(std::string_view name) {
  // The name is later appended to the private file's folder, so either slash would lead out of
  // that folder; the colon is refused because it names a stream or a drive on Windows. Local
  // private names are refused as well, since their digits also form a valid upload tag.
  return usable_text(name) && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos &&
         !is_private_upload_name(name);
}

bool usable_row(const core::json& row) {
  // The row is measured as compact JSON in bytes. The replace handler puts a substitute for
  // invalid UTF-8, where the default one would throw out of the check.
  return row.is_object() && row.dump(-1, ' ', false, core::json::error_handler_t::replace).size() <= kLeftoverRowMax;
}

// ---- S3 and local placements ----

// The S3 configuration of the repository an S3 entry names, with its
// login, when the key lies under its prefix; nothing (logged) otherwise.
struct S3Place {
  S3Config cfg;
  std::string access_key, secret_key;
};
// Applies the same conditions as abort_s3_leftover, but a missing configuration and a key outside
// the prefix share one warning. `what` opens the log line.
std::optional<S3Place> s3_place_of(const UploadLeftover& leftover, const char* what) {
  const std::int64_t id = leftover.repository_id.value_or(0);
  if (get_repository_storage_type(id) != "s3") {
    core::log_warning("{} left alone: repository {} is not an S3 repository: {}", what, id, leftover.key);
    return std::nullopt;
  }
  const auto cfg = get_repository_s3_config(id);
  if (!cfg || cfg->bucket.empty() || !s3_key_inside_prefix(*cfg, leftover.key)) {
    core::log_warning("{} left alone: the key lies outside repository {}: {}", what, id, leftover.key);
    return std::nullopt;
  }
  const auto creds = get_repository_credentials(id);
  return S3Place{*cfg, creds.username.value_or(""), creds.password.value_or("")};
}

bool s3_object_was_placed(const UploadLeftover& leftover, const LeftoverLimits& limits) {
  const auto place = s3_place_of(leftover, "Archive of an interrupted upload");
  if (!place) return false;
  S3TransferOptions options;
  options.max_attempts = 1;
  options.connect_timeout_s = limits.connect_seconds;
  options.stall_timeout_s = limits.io_seconds;
  const auto stored = head_object_size(place->cfg, place->access_key, place->secret_key, leftover.key, options);
  // The sign is tested before the cast: a size of -1 would otherwise turn into
  // 18446744073709551615 and be compared as a real size.
  return stored && *stored >= 0 && static_cast<std::uint64_t>(*stored) == leftover.size;
}

// A local placement's private file name: ".<name>.<digits>.part".
bool is_local_private_name(std::string_view name) {
  // Stricter than is_private_upload_name, as the last part may hold digits only:
  // ".db.ozk.123.part" gives the inner text "db.ozk.123", whose last dot separates "db.ozk" from
  // "123". The length test comes first so that the subtraction below cannot wrap for a bare
  // ".part".
  if (name.size() < 8 || name.front() != '.' || !core::ends_with(name, kPrivateSuffix)) return false;
  const std::string_view inner = name.substr(1, name.size() - 1 - kPrivateSuffix.size());
  const auto dot = inner.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < inner.size() &&
         core::is_ascii_digits(std::string(inner.substr(dot + 1)));
}

// The folder of the private file a local entry names, held open (not
// through a link), with the private and final names inside it, when that
// folder lies inside the repository's folder (as the file system resolves
// both) and the name has the private shape; nothing (logged) otherwise.
// What follows is asked and done inside the held folder.
struct LocalPlace {
  // Used for log texts; the file operations go through `fd`, so renaming or replacing this path
  // later does not redirect them.
  std::filesystem::path folder;
  std::string private_name, placed_name;
  // Owned by this object and closed by its destructor; -1 means nothing is open. Copying is
  // deleted because two owners would close the same number twice, perhaps after it had been given
  // to another file. That also rules out moving, hence the unique_ptr.
  int fd = -1;
  LocalPlace() = default;
  LocalPlace(const LocalPlace&) = delete;
  LocalPlace& operator=(const LocalPlace&) = delete;
  ~LocalPlace() {
    if (fd >= 0) ::close(fd);
  }
};
// The path is first checked as text, then both folders are resolved on disk, and only a folder
// inside the repository is opened. The private file itself need not exist, since its absence is a
// valid outcome for the callers.
std::unique_ptr<LocalPlace> local_place_of(const UploadLeftover& leftover) {
  namespace fs = std::filesystem;
  const std::string label = repository_label(leftover.repository_id);
  const auto refuse = [&](const char* why) -> std::unique_ptr<LocalPlace> {
    core::log_warning("Archive of an interrupted placement left alone: {} ({}): {}", why, label, leftover.path);
    return nullptr;
  };
  if (leftover.repository_id && get_repository_storage_type(*leftover.repository_id) == "s3")
    return refuse("an S3 repository");
  const auto root = smb_root_of(leftover.repository_id);
  if (!root || root->empty() || is_smb_path(*root)) return refuse("not a local folder");
  const fs::path path(leftover.path);
  // The comparison with the normal form refuses "." and ".." parts, such as
  // "/backups/srv/../db/.db.ozk.123.part", before anything is looked up on disk.
  if (!path.is_absolute() || path.lexically_normal() != path || !is_local_private_name(path.filename().string()))
    return refuse("not a private placement file");
  std::error_code ec;
  // Only the parent is resolved. Resolving the whole path would fail for a file already gone and
  // would follow a link standing in its place.
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return refuse("its folder is not there");
  const fs::path base = fs::canonical(fs::path(*root), ec);
  if (ec) return refuse("the repository folder is not there");
  // With the base "/backups", the folder "/backups/srv/db" gives "srv/db" and "/backups" itself
  // gives ".", both accepted; "/backups2" gives "../backups2" and is refused. A plain text prefix
  // test would have let the last one through.
  const auto rel = folder.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return refuse("outside the repository folder");
  auto place = std::make_unique<LocalPlace>();
  // The path was just resolved, so a link as its last part means the folder was exchanged in
  // between; O_NOFOLLOW makes the open fail then.
  place->fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (place->fd < 0) return refuse("its folder cannot be opened");
  place->folder = folder;
  place->private_name = path.filename().string();
  place->placed_name = leftover.final_name;
  return place;
}

// The identity of `name` in the held folder, not followed; empty when there
// is none.
std::string identity_in(const LocalPlace& place, const std::string& name, bool* regular = nullptr) {
  struct stat st {};
  if (::fstatat(place.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // Written only when the lookup succeeded, so callers set their flag to false beforehand.
  if (regular) *regular = S_ISREG(st.st_mode);
  // Must keep the same form as local_file_identity, because the two are compared as text.
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

// Whether a local placement took place: the final name is a regular file of
// the entry's identity.
bool local_file_was_placed(const LocalPlace& place, const std::string& identity) {
  bool regular = false;
  // The empty identity is refused first, since a missing final file also yields an empty text and
  // would compare equal. `regular` stands last because identity_in has to fill it before it is
  // read.
  return !identity.empty() && identity_in(place, place.placed_name, &regular) == identity && regular;
}

// Needs neither job id nor time-outs: the identity recorded in the entry shows whose file it is.
// Unlinking takes away one name only, so an archive already linked to its final name keeps its
// data.
bool remove_local_leftover(const UploadLeftover& leftover) {
  const auto place = local_place_of(leftover);
  if (!place) return false;
  const std::string shown = (place->folder / place->private_name).string();
  bool regular = false;
  const std::string own = identity_in(*place, place->private_name, &regular);
  if (own.empty()) return true;
  // The name alone is no proof: another file may have taken it since the entry was written, and
  // its device and inode would then differ.
  if (own != leftover.identity || !regular) {
    core::log_warning("Private file of an interrupted placement left alone: it is not the run's own: {}", shown);
    return false;
  }
  // The archive that was not placed, or the placed archive's second name
  // (between its link and its unlink).
  if (::unlinkat(place->fd, place->private_name.c_str(), 0) != 0 && errno != ENOENT) {
    core::log_warning("Private file of an interrupted placement not removed: {}", shown);
    return false;
  }
  // Also reached when the file vanished between the check and the unlink, which counts as success.
  core::log_info("Removed the private file of an interrupted placement: {}", shown);
  return true;
}

}  // namespace

std::optional<core::json> s3_multipart_entry(const RecordId& repository_id, std::string_view key,
                                             std::string_view upload_id) {
  const auto id = valid_id(repository_id);
  if (!id || !usable_text(key) || !usable_text(upload_id)) return std::nullopt;
  // The upload id marks an open upload; an S3 entry without it is read as a placing entry and then
  // needs a final name and a size.
  return core::json{{"remote", "s3"}, {"repository_id", *id}, {"key", key}, {"upload_id", upload_id}};
}

std::optional<core::json> smb_private_upload_entry(const RecordId& repository_id, std::string_view stored_path) {
  const auto id = valid_id(repository_id);
  // An id that is present but invalid is refused instead of being written as null, which would
  // point the entry at the configured backup folder.
  if (repository_id.present() && !id) return std::nullopt;
  if (!usable_text(stored_path)) return std::nullopt;
  return core::json{{"remote", "smb"}, {"repository_id", id ? core::json(*id) : core::json()}, {"path", stored_path}};
}

std::optional<core::json> smb_private_upload_entry(const RecordId& repository_id, std::string_view stored_path,
                                                   std::string_view final_name, const core::json& row) {
  // Builds on the plain entry, so its id and path checks hold here too, and adds the placement
  // only when both the name and the row pass.
  auto entry = smb_private_upload_entry(repository_id, stored_path);
  if (!entry || !plain_file_name(final_name) || !usable_row(row)) return std::nullopt;
  (*entry)["final"] = final_name;
  (*entry)["row"] = row;
  return entry;
}

std::optional<core::json> s3_placing_entry(const RecordId& repository_id, std::string_view key,
                                           std::string_view final_name, std::uint64_t size, const core::json& row) {
  const auto id = valid_id(repository_id);
  if (!id || !usable_text(key) || !plain_file_name(final_name) || !usable_row(row)) return std::nullopt;
  // The size is stored as an unsigned number, the only kind parse_upload_leftover accepts for it.
  return core::json{{"remote", "s3"}, {"repository_id", *id}, {"key", key},
                    {"final", final_name}, {"size", size},  {"row", row}};
}

std::optional<core::json> local_placing_entry(const RecordId& repository_id, std::string_view private_path,
                                              std::string_view identity, std::string_view final_name,
                                              const core::json& row) {
  const auto id = valid_id(repository_id);
  if (repository_id.present() && !id) return std::nullopt;
  // local_file_identity gives an empty text for a file it cannot read, so passing that result on
  // yields no entry.
  if (!usable_text(private_path) || !usable_text(identity) || !plain_file_name(final_name) || !usable_row(row))
    return std::nullopt;
  return core::json{{"remote", "local"},
                    {"repository_id", id ? core::json(*id) : core::json()},
                    {"path", private_path},
                    {"identity", identity},
                    {"final", final_name},
                    {"row", row}};
}

// Takes a path, while identity_in looks inside a held folder. lstat describes a link itself, in
// line with the lookup that the result is later compared with.
std::string local_file_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

// Checks shape only. Whether the path or key belongs to the repository or the job is decided when
// the entry is acted on, so a parsed entry is not yet cleared for removal.
std::optional<UploadLeftover> parse_upload_leftover(const core::json& item) {
  if (!item.is_object()) return std::nullopt;
  // A missing field, one of another type and an unusable text all look the same to the code below,
  // which decides per field whether it can do without it.
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = item.find(name);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    const auto& value = it->get_ref<const std::string&>();
    if (!usable_text(value)) return std::nullopt;
    return value;
  };
  UploadLeftover out;
  const auto remote = text("remote");
  if (!remote || (*remote != "s3" && *remote != "smb" && *remote != "local")) return std::nullopt;
  out.remote = *remote;
  const auto id = item.find("repository_id");
  if (id != item.end() && !id->is_null()) {
    // A whole number above the signed 64-bit range turns negative in the conversion and is refused
    // with the others: 9223372036854775808 becomes -9223372036854775808. A fraction such as 7.5 is
    // not an integer to begin with.
    if (!id->is_number_integer() || id->get<std::int64_t>() <= 0) return std::nullopt;
    out.repository_id = id->get<std::int64_t>();
  }
  // The placement it announced, when that part is whole.
  const auto final_name = text("final");
  const auto row = item.find("row");
  // A damaged placement part does not refuse the entry here; the name just stays empty. An SMB
  // entry or an open S3 upload can then still be cleaned up, while the placing-only forms are
  // refused further down.
  if (final_name && plain_file_name(*final_name) && row != item.end() && usable_row(*row)) {
    out.final_name = *final_name;
    out.row = *row;
    // Overwrites whatever the row said, so the record names the very file that was checked.
    out.row["file"] = out.final_name;
  }
  if (out.remote == "s3") {
    const auto key = text("key");
    const auto upload_id = text("upload_id");
    if (!out.repository_id || !key) return std::nullopt;
    out.key = *key;
    if (upload_id) {
      out.upload_id = *upload_id;
    } else {
      // A placing entry: its object's size with its name.
      const auto size = item.find("size");
      // Without a size s3_object_was_placed would have nothing to compare. A negative number or a
      // fraction is refused as well.
      if (out.final_name.empty() || size == item.end() || !size->is_number_unsigned()) return std::nullopt;
      out.size = size->get<std::uint64_t>();
    }
  } else {
    const auto path = text("path");
    if (!path) return std::nullopt;
    out.path = *path;
    // A local entry is only ever a placing one, with its file's identity;
    // without its name the SMB entry is a plain private file's.
    if (out.remote == "local") {
      const auto identity = text("identity");
      if (out.final_name.empty() || !identity) return std::nullopt;
      out.identity = *identity;
    }
  }
  return out;
}

// Other characters are dropped, not replaced, and the cut counts the kept ones: "job:42/a" gives
// "job42a". An id without a usable character gives an empty tag, which is_job_private_upload_name
// refuses.
std::string job_upload_tag(std::string_view job_id) {
  std::string safe;
  for (char c : job_id)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') safe.push_back(c);
  if (safe.size() > kJobTagMax) safe.resize(kJobTagMax);
  return safe;
}

bool is_job_private_upload_name(std::string_view name, std::string_view job_id) {
  const std::string job_tag = job_upload_tag(job_id);
  // is_private_upload_name has to pass before the name is cut up: it guarantees the length and the
  // dot that the next two lines rely on.
  if (job_tag.empty() || !is_private_upload_name(name)) return false;
  const std::string_view inner = name.substr(1, name.size() - 1 - kPrivateSuffix.size());
  const std::string_view tag = inner.substr(inner.rfind('.') + 1);
  // The exact length keeps similar ids apart. Job "42" expects 2 + 1 + 8 = 11 characters, as in
  // "42-0a1b2c3d"; the tag "42-7-0a1b2c3d" of job "42-7" also starts with "42-" but has 13.
  if (tag.size() != job_tag.size() + 1 + kTagRandomDigits || !core::starts_with(tag, job_tag + "-")) return false;
  for (char c : tag.substr(job_tag.size() + 1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_private_upload_name(std::string_view name) {
  // A bare ".part" passes both the dot and the suffix test; without the length test the
  // subtraction below would wrap around.
  if (name.size() < 8 || name.front() != '.' || !core::ends_with(name, kPrivateSuffix)) return false;
  const std::string_view inner = name.substr(1, name.size() - 1 - kPrivateSuffix.size());
  const auto dot = inner.rfind('.');
  // The last dot separates name and tag, so the name may hold dots itself. A dot at the front
  // means an empty name, one at the end an empty tag.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == inner.size()) return false;
  for (char c : inner.substr(dot + 1))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Compares whole path parts, never raw text, so "backup2" does not count as lying inside "backup".
std::optional<std::string> private_upload_unc_inside(std::string_view root, std::string_view path) {
  const auto root_parsed = parse_smb_path(root);
  const auto path_parsed = parse_smb_path(path);
  if (!root_parsed || !path_parsed || !is_smb_path(path)) return std::nullopt;
  if (core::ascii_lower(root_parsed->server) != core::ascii_lower(path_parsed->server) ||
      core::ascii_lower(root_parsed->share) != core::ascii_lower(path_parsed->share)) {
    return std::nullopt;
  }
  // The path's own text, not only its parsed form: an empty part, "." or
  // ".." anywhere refuses it.
  std::string rest_text = core::trim(path);
  // The scheme goes first, then the outer slashes, so that the leading "\\" of a UNC path does not
  // count as empty parts. The server and share names are checked along with the folders.
  if (core::starts_with(core::ascii_lower(rest_text), "smb:")) rest_text = rest_text.substr(4);
  for (const auto& part : split_parts(core::trim_chars(rest_text, "\\/")))
    if (!plain_part(part)) return std::nullopt;

  std::vector<std::string> root_parts;
  // split_parts would turn an empty subpath into one empty part, and a root that is the share
  // itself would then be refused by the next loop.
  if (!root_parsed->subpath.empty()) root_parts = split_parts(root_parsed->subpath);
  for (const auto& part : root_parts)
    if (!plain_part(part)) return std::nullopt;
  const std::vector<std::string> parts = split_parts(path_parsed->subpath);
  // The path needs at least one part more than the root, namely the file; a path equal to the root
  // is refused.
  if (path_parsed->subpath.empty() || parts.size() <= root_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_parts.size(); ++i)
    if (core::ascii_lower(parts[i]) != core::ascii_lower(root_parts[i])) return std::nullopt;
  if (!is_private_upload_name(parts.back())) return std::nullopt;

  std::string unc = "\\\\" + root_parsed->server + "\\" + root_parsed->share;
  // The root's spelling is used for its own folders and the entry's only for what follows: root
  // "\\nas\share\Backup" with "\\NAS\share\backup\.db.ozk.42-0a1b2c3d.part" gives
  // "\\nas\share\Backup\.db.ozk.42-0a1b2c3d.part".
  for (std::size_t i = 0; i < parts.size(); ++i) unc += "\\" + (i < root_parts.size() ? root_parts[i] : parts[i]);
  return unc;
}

bool s3_key_inside_prefix(const S3Config& cfg, std::string_view key) {
  if (!usable_text(key)) return false;
  // Backslashes split here too, so a key such as "srv\..\x" is refused although S3 itself does not
  // treat them as separators.
  for (const auto& part : split_parts(key))
    if (!plain_part(part)) return false;
  const std::string prefix = core::trim_chars(cfg.prefix, "/");
  if (prefix.empty()) return true;
  // The added slash closes the last folder name: the prefix "srv" accepts "srv/db.ozk" but not
  // "srv2/db.ozk". The length test asks for at least one character after that slash.
  return key.size() > prefix.size() + 1 && core::starts_with(key, prefix + "/");
}

bool remove_upload_leftover(const UploadLeftover& leftover, std::string_view job_id, const LeftoverLimits& limits) {
  try {
    // An empty upload id marks a placing entry and counts as done without any request.
    if (leftover.remote == "s3") return leftover.upload_id.empty() || abort_s3_leftover(leftover, limits);
    if (leftover.remote == "smb") return remove_smb_leftover(leftover, job_id, limits);
    if (leftover.remote == "local") return remove_local_leftover(leftover);
  } catch (const std::exception& e) {
    core::log_warning("Upload leftover of an interrupted job not removed: {}", e.what());
  }
  return false;
}

bool smb_upload_was_placed(const UploadLeftover& leftover, std::string_view job_id, const LeftoverLimits& limits) {
  if (leftover.remote != "smb" || leftover.final_name.empty()) return false;
  try {
    const auto file = checked_private_file(leftover, job_id);
    if (!file) return false;
    SmbTimeoutLimit limit({limits.connect_seconds, limits.io_seconds});
    auto connection = leftover_connection(*file);
    // A private file still there settles the question, whatever stands under the final name, as an
    // older archive may hold that name.
    if (connection->stat(file->unc)) return false;
    // Keeps the folder with its closing backslash, so "\\nas\share\srv\.db.ozk.42-0a1b2c3d.part"
    // with the final name "db.ozk" becomes "\\nas\share\srv\db.ozk".
    const std::string placed = file->unc.substr(0, file->unc.find_last_of('\\') + 1) + leftover.final_name;
    const auto info = connection->stat(placed);
    return info && !info->is_dir && !info->special;
  } catch (const std::exception& e) {
    core::log_warning("Upload of an interrupted job not looked at: {}: {}", leftover.path, e.what());
    return false;
  }
}

bool upload_was_placed(const UploadLeftover& leftover, std::string_view job_id, const LeftoverLimits& limits) {
  if (leftover.final_name.empty()) return false;
  try {
    if (leftover.remote == "smb") return smb_upload_was_placed(leftover, job_id, limits);
    if (leftover.remote == "s3") return s3_object_was_placed(leftover, limits);
    if (leftover.remote == "local") {
      const auto place = local_place_of(leftover);
      // Depends on the final name alone, so the answer is the same whether or not the private name
      // has been removed already.
      return place && local_file_was_placed(*place, leftover.identity);
    }
  } catch (const std::exception& e) {
    core::log_warning("Placement of an interrupted job not looked at: {}: {}", leftover.final_name, e.what());
  }
  return false;
}

}  // namespace quorvane::repo
