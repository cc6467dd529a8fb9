// Repository clean-up page, clear interface and deletion of chosen backups,
// and the registration of every view of archive_routes.hpp.
#include <filesystem>
#include <map>
#include <set>

#include "appdb/pool.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/history_log.hpp"
#include "pipelines/backup_seams.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/prepared_sql.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_access.hpp"
#include "repo/remove_inside.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_management.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repo_usage.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/smb_client.hpp"
#include "web/app.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/permissions.hpp"
#include "web/host_paths.hpp"
#include "web/repository/archive_routes.hpp"
#include "web/repository_fault.hpp"
#include "web/session.hpp"

namespace quorvane::web::repository {

namespace fs = std::filesystem;
using repo::RecordId;

namespace {

// Every redirect that cleanup_repository issues itself goes here, with or without a queued
// message.
constexpr const char* kSettingsRepos = "/settings#repos";

// A chosen deletion whose name reaches no file of its database.
std::string missing_item_text(const std::string& file) { return file + ": plik nie istnieje"; }

// The result always holds a value: a missing or empty session language falls back to
// DEFAULT_LANGUAGE. Callers here rely on that and dereference it unchecked.
std::optional<std::string> session_lang_opt(const Request& request) {
  const std::optional<std::string> l = request.session().get_string("lang");
  if (l && !l->empty()) return l;
  return std::string(config::DEFAULT_LANGUAGE);
}

// Queues one message for the next page, as the layout shows them.
void flash(Request& request, const std::string& category, const std::string& text) {
  // The list is a local copy of the stored value, so the new entry counts only once it is set back
  // below. Earlier messages are kept in order: an error then a warning give [["error", "a"],
  // ["warning", "b"]].
  core::json list = request.session().get("_flashes");
  // A session without messages, or with anything but an array there, starts a new list.
  if (!list.is_array()) list = core::json::array();
  list.push_back(core::json::array({category, text}));
  request.session().set("_flashes", list);
}

struct RepositoryRow {
  std::string name;
  std::string path;
};

// The row over the application database's pooled connection; nothing when
// there is none or the read fails.
std::optional<RepositoryRow> read_repository_row(std::int64_t id) {
  try {
    // The lease is local and ends with this function, so no pooled connection is held while the
    // caller walks the repository.
    appdb::PgLease db = appdb::app_db_lease();
    appdb::PgResult r = db.query("SELECT name, path FROM repositories WHERE id = $1", id);
    // An unknown id and a failed read give the same empty result, and the caller answers both with
    // a plain redirect.
    if (r.empty()) return std::nullopt;
    // A NULL column is read as an empty string.
    return RepositoryRow{r.at(0, 0).value_or(""), r.at(0, 1).value_or("")};
  } catch (const std::exception& e) {
    core::log_warning("cleanup_repository: {}", e.what());
    return std::nullopt;
  }
}

// Decides by JSON type what counts as "not given": null, false, 0, 0.0, "", [] and {} do. The
// string "0" and a string of blanks do not, so a repository_id of 0 is refused while "0" goes on
// to the lookup.
bool is_false_value(const core::json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Integers and strings keep their own form; any other value becomes its JSON text, so 1.5 turns
// into "1.5". The callers have refused empty values with is_false_value before this runs.
RecordId id_from_json(const core::json& v) {
  if (v.is_number_integer()) return RecordId(v.get<std::int64_t>());
  if (v.is_string()) return RecordId(v.get<std::string>());
  return RecordId(v.dump());
}

// The answer to a user whose rights reach no backup of any database.
constexpr const char* kNoBackupRights = "Brak uprawnień do kopii zapasowych w tym repozytorium";

// "server_<id>" or "server_<id>_<name>": the server's id, else nothing.
std::optional<std::int64_t> server_of_folder(std::string_view folder) {
  if (!folder.starts_with("server_")) return std::nullopt;
  // Seven characters are the length of "server_". From "server_12_main" this leaves "12_main", and
  // the cut at the next underscore gives "12"; "server_12" has no further underscore and is taken
  // to its end.
  folder.remove_prefix(7);
  const std::string digits(folder.substr(0, folder.find('_')));
  // With at most 18 digits std::stoll cannot overflow, as the largest 64-bit value has 19.
  // "server_" and "server_x" are no server folders and give nothing.
  if (digits.empty() || digits.size() > 18 || !core::is_ascii_digits(digits)) return std::nullopt;
  return std::stoll(digits);
}

// Which backup files of one repository a clear removes for the signed-in
// user. A user whose rights are not narrowed (an administrator, or a user of
// every database) clears every backup file the walk meets; a narrowed one
// only a file that deleting it by name would reach: it lies in a database
// folder (at the top, or in a server's folder), the rights check of each
// deleted item passes for that database on that server, and the database's
// listing holds the file. A user without a right on databases clears
// nothing and is refused before the walk.
class ClearReach {
 public:
  // The rights are read once, so one walk is judged by one standing from start to end. The request
  // is held by reference: the object must not outlive it.
  ClearReach(Request& request, RecordId repository_id) : request_(request), repository_id_(std::move(repository_id)) {
    const bool admin = auth::session_is_admin(request);
    const bool databases = admin || auth::can_access_section(request, "can_backup_restore");
    refused_ = !databases;
    // Cannot be true together with refused_, since both of its ways in require the right on
    // databases or an administrator.
    whole_ = admin || (databases && !auth::is_limited_to_some_databases(request));
  }
  bool refused() const { return refused_; }
  // Tests run from cheap to costly: standing, folder depth, rights, then the listing. The folders
  // ["shop"] mean database "shop" of the top owner; ["server_3", "shop"] mean the same name on
  // server 3. A file directly in the root, or deeper than two folders, is out of a narrowed user's
  // reach.
  bool reaches(const repo::BackupFileItem& item) {
    if (whole_) return true;
    if (refused_ || item.folders.empty() || item.folders.size() > 2) return false;
    // A database folder at the top carries no server in its path, so its owner is asked for; the
    // value may be empty and is passed on that way.
    std::optional<std::int64_t> server = auth::repository_top_owner();
    if (item.folders.size() == 2) {
      server = server_of_folder(item.folders.front());
      // With two folders the outer one must name a server. A file in "misc/shop" is left alone
      // rather than counted to the top owner's "shop".
      if (!server) return false;
    }
    const std::string& db = item.folders.back();
    // Checked before the listing is loaded, so no listing is made for a database the user may not
    // touch.
    if (!auth::can_access_database_on(request_, db, server)) return false;
    const std::pair<std::optional<std::int64_t>, std::string> key{server, db};
    // Each server and database pair is listed once per ClearReach, however many files the walk
    // meets in that folder.
    auto listed = listed_.find(key);
    if (listed == listed_.end()) {
      std::set<std::string> names;
      try {
        for (std::string& n : pipelines::list_backups(db, server ? RecordId(*server) : RecordId(), repository_id_))
          names.insert(std::move(n));
      } catch (const std::exception& e) {
        // A failed listing leaves the set empty, and the empty set is stored too. None of that
        // database's files are reached for the rest of the walk, and the listing is not tried
        // again: doubt means keeping the files.
        core::log_warning("Błąd listy kopii {}: {}", db, e.what());
      }
      listed = listed_.emplace(key, std::move(names)).first;
    }
    return listed->second.contains(item.name);
  }

 private:
  Request& request_;
  RecordId repository_id_;
  bool refused_ = false;
  bool whole_ = false;
  // Keyed by server as well as name, because two servers may each have a database called "shop"
  // with different backups.
  std::map<std::pair<std::optional<std::int64_t>, std::string>, std::set<std::string>> listed_;
};

// Reads one field as trimmed text. A missing or empty value, the number 0 included, gives "";
// another non-string value gives its JSON text, so 2024 becomes "2024".
std::string item_text(const core::json& item, const char* name) {
  auto it = item.find(name);
  if (it == item.end() || is_false_value(*it)) return {};
  if (it->is_string()) return core::trim(it->get<std::string>());
  return core::trim(it->dump());
}

}  // namespace

// ---------------------------------------------------------------------------
// Clean-up page
// ---------------------------------------------------------------------------

Response cleanup_repository(Request& request) {
  // A POST with confirm set to "yes" deletes; any other method only counts and shows the
  // confirmation page. Both paths share the checks up to the reach test, so no repository is
  // opened for a user who fails one of them.
  if (auto r = auth::require_page_login(request)) return *r;
  if (auto r = auth::require_page_section(request, "can_settings")) return *r;
  repo::RepoThreadScope scope;
  // The page waits for the share: its calls are bounded as a request's.
  const repo::SmbRequestBound bound;
  const std::int64_t repo_id = request.view_arg_int("repo_id");
  const std::optional<RepositoryRow> row = read_repository_row(repo_id);
  if (!row) return redirect(kSettingsRepos);
  const std::optional<std::string> lang = session_lang_opt(request);
  // One rule serves both the count shown and the deletion, so the page does not announce files
  // that the same user's POST would pass over.
  ClearReach reach(request, RecordId(repo_id));
  if (reach.refused()) {
    flash(request, "error", config::get_text(*lang, kNoBackupRights));
    return redirect(kSettingsRepos);
  }

  if (request.method() != "POST") {
    std::int64_t count = 0;
    std::uint64_t size = 0;
    // A repository that cannot be opened is said so before anything is
    // asked: a count of nothing would read as an empty repository.
    std::string access_error;
    try {
      if (std::optional<repo::RepositoryIo> io = repo::prepare_repository_io(repo_id, lang)) {
        repo::BackupFileWalk walk = repo::repository_backup_files(io->stored_path, io->username, io->password);
        while (std::optional<repo::BackupFileItem> item = walk.next()) {
          // Skipped files enter neither the count nor the size, so a narrowed user sees only the
          // share that the deletion would touch.
          if (!reach.reaches(*item)) continue;
          ++count;
          try {
            // An ordinary failure here leaves the file counted but adds nothing to the size. A
            // repository fault is passed on instead, because it must end the walk and reach the
            // page as access_error.
            size += repo::r_getsize(item->path, io->username, io->password);
          } catch (const repo::RepositoryFault&) {
            throw;
          } catch (const std::exception&) {
          }
        }
      } else {
        access_error = repo::repository_path_missing_message(row->path, lang);
      }
    } catch (const repo::RepositoryFault& e) {
      // Named with its fault: a count of nothing would read as empty.
      access_error = repository_fault_line(lang.value_or(std::string(config::DEFAULT_LANGUAGE)), e, row->name);
      core::log_warning("cleanup_repository {}: {}", repo_id, e.what());
    } catch (const std::exception& e) {
      access_error = shown_error_text(request, e);
      core::log_warning("cleanup_repository {}: {}", repo_id, e.what());
    }
    // After a fault in mid-walk the figures gathered so far are still handed over, together with
    // access_error. The template gets null there when all went well, not an empty string.
    return render(request, "cleanup_repo_confirm.html",
                  {{"repo_id", repo_id},
                   {"repo_name", row->name},
                   {"repo_path", row->path},
                   {"access_error", access_error.empty() ? core::json(nullptr) : core::json(access_error)},
                   {"backup_count", count},
                   {"backup_size", size},
                   {"backup_size_human", core::format_byte_size(static_cast<long long>(size))}});
  }

  // Anything but exactly "yes" returns to the settings without a message and without a deletion.
  if (request.form_or("confirm") != "yes") return redirect(kSettingsRepos);
  std::int64_t deleted = 0;
  std::uint64_t deleted_size = 0;
  std::vector<std::string> errors;
  try {
    if (std::optional<repo::RepositoryIo> io = repo::prepare_repository_io(repo_id, lang)) {
      repo::BackupFileWalk walk = repo::repository_backup_files(io->stored_path, io->username, io->password);
      while (std::optional<repo::BackupFileItem> item = walk.next()) {
        if (!reach.reaches(*item)) continue;
        try {
          // The size has to be read while the file still exists. If that read fails, the removal
          // is not tried and the file ends up among the errors.
          const std::uint64_t size = repo::r_getsize(item->path, io->username, io->password);
          // Removed from its folder held from the root down, no link followed.
          repo::r_remove_inside(io->stored_path, item->path, io->username, io->password);
          // Reached only when the removal did not throw, so both totals cover files that are
          // really gone.
          ++deleted;
          deleted_size += size;
          core::log_info("Usunięto plik backupu: {}", item->path);
        } catch (const repo::RepositoryFault&) {
          // A fault concerns the repository, not one file: it stops the walk. Other errors are
          // noted for their file and the walk goes on.
          throw;
        } catch (const std::exception& e) {
          errors.push_back(item->name + ": " + shown_error_text(request, e));
          core::log_error("Błąd usuwania {}: {}", item->path, e.what());
        }
      }
    }
  } catch (const repo::RepositoryFault& e) {
    core::log_warning("cleanup_repository {}: {}", repo_id, e.what());
    flash(request, "error", repository_fault_line(lang.value_or(std::string(config::DEFAULT_LANGUAGE)), e, row->name));
    // Files removed before the fault stay removed, so the change has to be announced on this early
    // exit as well.
    if (deleted > 0) pipelines::note_repository_change();
    return redirect(kSettingsRepos);
  } catch (const core::OsError& e) {
    // Only a denied access and a missing path become a message for the user; every other system
    // error leaves the view.
    if (e.error_number() != EACCES && e.error_number() != ENOENT) throw;
    flash(request, "error", shown_error_text(request, e));
    return redirect(kSettingsRepos);
  }
  // Whole megabytes, rounded down: 5767168 bytes (5.5 MB) show as 5, and anything under 1048576
  // bytes shows as 0.
  const std::uint64_t mb = deleted_size / 1024 / 1024;
  // The message gives only the number of failures; what went wrong with each file is in the log.
  if (!errors.empty())
    flash(request, "warning",
          "Usunięto " + std::to_string(deleted) + " plików (" + std::to_string(mb) + " MB). Błędy: " +
              std::to_string(errors.size()));
  else
    flash(request, "success",
          "✅ Usunięto " + std::to_string(deleted) + " plików kopii zapasowych (" + std::to_string(mb) +
              " MB) z repozytorium '" + row->name + "'");
  if (deleted > 0) pipelines::note_repository_change();
  // Written even when nothing was deleted. A single failed file is enough for "PARTIAL".
  jobs::log_history("CleanupRepository", row->name, std::to_string(deleted) + " plików",
                    errors.empty() ? "OK" : "PARTIAL", request.session().get_string("user").value_or(""));
  return redirect(kSettingsRepos);
}

// ---------------------------------------------------------------------------
// Clear interface
// ---------------------------------------------------------------------------

Response api_repository_clear(Request& request) {
  // Does the page's deletion for JSON callers, without a confirmation step. The walk and the
  // removals happen inside repo::clear_repository_backup_files, which is given the reach test as
  // its filter.
  if (auto r = auth::require_json_login(request)) return *r;
  if (auto r = auth::require_json_section(request, "can_settings")) return *r;
  repo::RepoThreadScope scope;
  const core::json body = request.get_json();
  // A body that is not an object is treated like one without the id, and ends in the 400 below.
  const core::json raw = body.is_object() && body.contains("repository_id") ? body["repository_id"] : core::json();
  if (is_false_value(raw)) return json_error("Brak ID repozytorium", 400);
  const RecordId repository_id = id_from_json(raw);
  ClearReach reach(request, repository_id);
  // The language always has a value here, see session_lang_opt, so the dereference needs no test.
  if (reach.refused()) return json_error(config::get_text(*session_lang_opt(request), kNoBackupRights), 403);
  try {
    // The lambda borrows reach, whose listings fill up from file to file; both live until this
    // function returns.
    const std::optional<repo::ClearResult> result = repo::clear_repository_backup_files(
        repository_id, session_lang_opt(request), [&reach](const repo::BackupFileItem& item) { return reach.reaches(item); });
    if (!result) return json_error("Repozytorium nie istnieje", 404);
    jobs::log_history("ClearRepository", repository_id.display(), std::to_string(result->deleted_count) + " plików",
                      result->errors.empty() ? "OK" : "PARTIAL", request.session().get_string("user").value_or(""));
    // Unlike the other two deletions, this one announces the change whatever the deleted count is.
    pipelines::note_repository_change();
    pipelines::update_charts_cache_async(std::nullopt, std::nullopt, numeric_id(repository_id));
    repo::refresh_repo_usage_async();
    // A removal's error names the file's path on the host: only an
    // administrator sees it whole.
    return json_response({{"ok", true},
                          {"deleted_count", result->deleted_count},
                          {"errors", result->errors.empty() ? core::json(nullptr)
                                                            : shown_paths(request, core::json(result->errors))}});
  } catch (const core::OsError& e) {
    // EACCES and ENOENT get statuses of their own, 403 and 404; other system errors are logged and
    // answered with 500.
    if (e.error_number() == EACCES) return json_error(shown_error_text(request, e), 403);
    if (e.error_number() == ENOENT) return json_error(shown_error_text(request, e), 404);
    core::log_error("Błąd czyszczenia repozytorium {}: {}", repository_id.display(), e.what());
    // The log keeps the error's full text, while the answer passes through shown_path_text first.
    return json_error("Błąd czyszczenia: " + shown_path_text(request, e.what()), 500);
  } catch (const std::exception& e) {
    core::log_error("Błąd czyszczenia repozytorium {}: {}", repository_id.display(), e.what());
    return json_error("Błąd czyszczenia: " + shown_path_text(request, e.what()), 500);
  }
}

// ---------------------------------------------------------------------------
// Deletion of chosen backups
// ---------------------------------------------------------------------------

Response api_repository_delete_backups(Request& request) {
  // Each listed item is judged and deleted by itself: a failure adds one line to errors and the
  // loop continues with the next item. Only problems with the request or the repository as a whole
  // end it early.
  if (auto r = auth::require_json_login(request)) return *r;
  if (auto r = auth::require_json_section(request, "can_settings")) return *r;
  repo::RepoThreadScope scope;
  core::json body = request.get_json();
  // An empty body is read as an empty object and so gets the ordinary 400 for the missing id. A
  // filled body of another type, such as [1], throws past this view.
  if (is_false_value(body)) body = core::json::object();
  if (!body.is_object()) throw core::InvalidValueError("request body is not an object");
  const core::json raw_id = body.contains("repository_id") ? body["repository_id"] : core::json();
  core::json items = body.contains("items") ? body["items"] : core::json();
  if (is_false_value(items)) items = core::json::array();
  if (is_false_value(raw_id)) return json_error("Brak ID repozytorium", 400);
  if (!items.is_array() || items.empty()) return json_error("Brak plików do usunięcia", 400);
  const RecordId repository_id = id_from_json(raw_id);
  // Settles the path of every item. For S3 io stays empty, so it may be dereferenced only in the
  // branches for folder repositories.
  const bool s3 = repo::get_repository_storage_type(repository_id) == "s3";
  std::optional<repo::RepositoryIo> io;
  if (!s3) {
    try {
      io = repo::prepare_repository_io(repository_id, request.session().get_string("lang"));
    } catch (const repo::RepositoryPathMissing& e) {
      // A folder that is gone is told as the clean-up page tells it.
      return json_error(shown_error_text(request, e), 404);
    }
    if (!io) return json_error("Repozytorium nie istnieje", 404);
  }
  std::int64_t deleted = 0;
  std::vector<std::string> errors;
  const std::string user = request.session().get_string("user").value_or("system");
  for (const core::json& item : items) {
    if (!item.is_object()) {
      errors.emplace_back("Nieprawidłowy element listy");
      continue;
    }
    // The database is read whole: " shop" and "shop " are not "shop".
    const auto named = item.find("database");
    // A string is taken untrimmed; only a value of another type, or none, goes through item_text.
    const std::string db =
        named != item.end() && named->is_string() ? named->get<std::string>() : item_text(item, "database");
    std::string file = item_text(item, "filename");
    // Both spellings of the key are accepted; "filename" wins when it has text.
    if (file.empty()) file = item_text(item, "file_name");
    std::optional<std::int64_t> sid;
    if (item.contains("server_id") && !item["server_id"].is_null()) {
      const core::json& s = item["server_id"];
      // The number 3 and the string " 3 " both give server 3. The limit of 18 digits keeps
      // std::stoll within range.
      const std::string t = core::trim(s.is_string() ? s.get<std::string>() : s.dump());
      if (!t.empty() && core::is_ascii_digits(t) && t.size() <= 18) sid = std::stoll(t);
    }
    // Blanks are trimmed only for this test; db itself keeps them for the rights check and the
    // path.
    if (core::trim(db).empty() || file.empty()) {
      errors.emplace_back("Brak nazwy bazy lub pliku");
      continue;
    }
    if (!pipelines::is_restore_backup_file(file)) {
      errors.push_back(file + ": niedozwolone rozszerzenie");
      continue;
    }
    // An item without a server lies at the repository's top: the default
    // server's backups.
    if (sid && *sid == 0) sid.reset();
    // For the rights, an item without a server belongs to the repository's top owner, the same
    // pairing as in ClearReach::reaches. The lookups below receive an empty RecordId instead.
    if (!auth::can_access_database_on(request, db, sid ? sid : auth::repository_top_owner())) {
      errors.push_back(file + ": brak uprawnień do bazy " + db);
      continue;
    }
    // Everything thrown for this item ends in the handler at the bottom of the loop, including the
    // refusals raised by the path checks.
    try {
      if (s3) {
        // The element rules of folder items hold for object keys too.
        std::vector<std::string> elements;
        if (sid && *sid != 0) elements.push_back(repo::get_server_folder_name(*sid, "", true).value_or(""));
        elements.push_back(db);
        elements.push_back(db_engines::assert_safe_filename(file));
        // The joined path is dropped: the call is made for its refusal of bad elements. The key to
        // delete is looked up separately below.
        db_engines::safe_join_within("/", elements);
        const std::optional<repo::S3Config> cfg = repo::get_repository_s3_config(repository_id);
        if (!cfg) throw core::RuntimeFailure("S3 configuration missing");
        const repo::RepositoryCredentials creds = repo::get_repository_credentials(repository_id);
        const std::string key = repo::s3_backup_key_holding(repository_id, db, file, sid ? RecordId(*sid) : RecordId());
        auto [ok, message] =
            repo::delete_key(*cfg, creds.username.value_or(""), creds.password.value_or(""), key);
        // A failed S3 deletion is reported by the returned flag, not by an exception, so it must
        // be tested here or the item would be counted as deleted.
        if (!ok) {
          errors.push_back(file + ": " + message);
          continue;
        }
      } else {
        // Checks the database name alone before it is used in a lookup; the result is not needed.
        db_engines::safe_join_within(io->stored_path, {db});
        const std::string path = pipelines::resolve_backup_file_path(db, file, sid ? RecordId(*sid) : RecordId(),
                                                                     repository_id);
        if (!repo::r_exists(path, io->username, io->password)) {
          errors.push_back(missing_item_text(file));
          continue;
        }
        // The comparison resolves paths through the local file system, which has no meaning for an
        // SMB path.
        if (!repo::is_smb_path(path)) {
          // Links resolved, the file must still lie inside the repository.
          const fs::path real_root = fs::weakly_canonical(io->stored_path);
          const fs::path real_file = fs::weakly_canonical(path);
          // The root itself is refused separately: the target must lie below it, not be it.
          if (real_file == real_root || !core::path_is_within(real_root, real_file))
            throw db_engines::PreflightError("path_escape", "Ścieżka wynikowa wychodzi poza katalog repozytorium.");
        }
        // Receives the path as found, not the resolved one, along with the root it must stay
        // inside.
        repo::r_remove_inside(io->stored_path, path, io->username, io->password);
      }
      // Shared by both storage kinds, and reached only after a deletion that reported no failure.
      ++deleted;
      core::log_info("Usunięto kopię zapasową: {} / {}", db, file);
    } catch (const std::exception& e) {
      // Only an administrator reads the host paths an error names.
      errors.push_back(is_missing_backup(e) ? missing_item_text(file) : file + ": " + shown_error_text(request, e));
      core::log_error("Błąd usuwania {}: {}", file, e.what());
    }
  }
  // Without a single deletion there is no history entry, no audit entry and no refresh; the caller
  // learns of the failures from the answer alone.
  if (deleted > 0) {
    jobs::log_history("DeleteBackups", repository_id.display(), std::to_string(deleted) + " plików",
                      errors.empty() ? "OK" : "PARTIAL", user);
    auth::log_audit(request, user, "delete_backups",
                    "Deleted " + std::to_string(deleted) + " backup file(s) from repository " + repository_id.display(),
                    errors.empty());
    pipelines::note_repository_change();
    pipelines::update_charts_cache_async(std::nullopt, std::nullopt, numeric_id(repository_id));
    repo::refresh_repo_usage_async();
  }
  // "ok" requires at least one deletion and no error. Of three items with one missing, the answer
  // has ok false, deleted_count 2 and one error line, so callers must read the count as well.
  return json_response({{"ok", deleted > 0 && errors.empty()},
                        {"deleted_count", deleted},
                        {"errors", errors.empty() ? core::json(nullptr) : core::json(errors)}});
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

void register_archive_routes(Router& router) {
  // Gives the pipelines a way to write audit entries without a request at hand. It is set before
  // the sweeper is started below.
  pipelines::archive_job_services().log_audit = [](const std::string& user, const std::string& action,
                                                   const std::string& details, bool success) {
    auth::log_audit(user, action, details, success);
  };
  router.set_view("download_ozk_file", &download_ozk_file);
  router.set_view("download_ozk_sql", &download_ozk_sql);
  router.set_view("api_ozk_sql_size", &api_ozk_sql_size);
  router.set_view("api_prepare_ozk_sql", &api_prepare_ozk_sql);
  router.set_view("api_prepare_ozk_sql_status", &api_prepare_ozk_sql_status);
  router.set_view("download_prepared_sql", &download_prepared_sql);
  router.set_view("api_extract_ozk", &api_extract_ozk);
  router.set_view("api_repository_upload_backup", &api_repository_upload_backup);
  // The upload streams to disk once the header passed the sign-in, the
  // origin and the rights checks.
  router.set_body_rule("api_repository_upload_backup",
                       BodyRule{BodyAccess::signed_in, BodyIntake::staged_upload, &refuse_upload_before_body});
  router.set_view("cleanup_repository", &cleanup_repository);
  router.set_view("api_repository_clear", &api_repository_clear);
  router.set_view("api_repository_delete_backups", &api_repository_delete_backups);
  // Comes last, once the audit hook and the views are in place. std::getenv gives null for an
  // unset variable, and that null is passed on as it is.
  if (detail::background_services_enabled(std::getenv("QUORV_SKIP_BACKGROUND"))) pipelines::start_prepared_sweeper();
}

}  // namespace quorvane::web::repository
