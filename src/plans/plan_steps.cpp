// Plan run steps: database backup, server groups, progress, roles dumps.
#include "plans/plan_steps.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "appdb/parallel.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "config/translations.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "db_engines/pg_tools.hpp"
#include "jobs/cancellation.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "jobs/upload_staging.hpp"
#include "notify/code_point_cut.hpp"
#include "notify/gotify.hpp"
#include "notify/webhook_alerts.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/run_context.hpp"
#include "plans/test_restore.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_context.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repo_usage.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"
#include "repo/server_records.hpp"
#include "repo/unique_placement.hpp"
#include "repo/upload_leftovers.hpp"

namespace quorvane::plans::detail {

namespace {

std::string backup_dir_setting() {
  auto dir = appdb::opt("backup_dir");
  if (dir && !core::trim(*dir).empty()) return *dir;
  return config::get("BACKUP_DIR");
}

// The root of a repository, else the backup_dir setting, else BACKUP_DIR
// (for no repository, or one without a path). A repository that is gone
// throws repo::UnknownRepositoryError.
std::string repository_root(RepoId repo) {
  std::optional<std::string> root;
  if (repo) root = repo::named_repository_root(*repo);
  if (!root || root->empty()) root = backup_dir_setting();
  return *root;
}

std::string id_text(ServerId id) { return id ? std::to_string(*id) : std::string("None"); }

// A private work folder under the staging root.
std::filesystem::path private_work_dir(const std::string& prefix) {
  auto root = config::app_temp_root();
  std::filesystem::create_directories(root);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto dir = root / (prefix + core::hex_encode(core::random_bytes(8)));
    if (std::filesystem::create_directory(dir)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
      return dir;
    }
  }
  throw core::RuntimeFailure("cannot create a work folder under " + root.string());
}

bool is_s3_repository(RepoId repo) { return repo && repo::get_repository_storage_type(*repo) == "s3"; }

// The (access key, secret key) of an S3 repository and its configuration.
std::pair<repo::S3Config, std::pair<std::string, std::string>> s3_access(RepoId repo) {
  auto cfg = repo::get_repository_s3_config(*repo);
  if (!cfg) throw core::RuntimeFailure("repository " + std::to_string(*repo) + " has no S3 configuration");
  auto login = repo::get_repository_credentials(*repo);
  return {*cfg, {login.username.value_or(""), login.password.value_or("")}};
}

// Copies one backup file from the primary repository into another one and
// returns the name it got there: the first free one of the file's name,
// NAME_2, NAME_3 ..., so that a copy never replaces a backup (two plans
// that back up one database in the same second, each with the same further
// repository, leave two backups there). The source is read with the
// primary repository's login and the destination written with its own; a
// source that is not a local file travels through a private staging folder
// first. The bytes reach a private file of this copy before they take a
// name: beside the target in a local folder, the share's private upload
// file on SMB (on the job's staging list), a claimed key on S3 (its
// multipart upload on the job's staging list).
std::string default_copy_backup(ServerId sid, const std::string& db, const std::string& file, RepoId primary_repo,
                                RepoId destination_repo, const std::string& job_id) {
  const repo::RecordId server = sid ? repo::RecordId(*sid) : repo::RecordId();
  const repo::RecordId destination = destination_repo ? repo::RecordId(*destination_repo) : repo::RecordId();
  const bool src_s3 = is_s3_repository(primary_repo);
  const bool dst_s3 = is_s3_repository(destination_repo);
  // The name becomes part of paths and keys: one plain file name only.
  if (file.empty() || file == "." || file == ".." || file.find_first_of("/\\") != std::string::npos)
    throw core::InvalidValueError("not a backup file name: " + file);
  // The name the copy takes: in a further folder that ignores case it must
  // tell the database as a direct backup there would.
  std::string dest_name = file;
  const auto name_for = [&dest_name](int n) { return pipelines::numbered_name(dest_name, n); };

  std::string src;
  repo::RepoAccessContext src_ctx;
  if (!src_s3) {
    const std::string src_root = repository_root(primary_repo);
    src_ctx = repo::repo_begin(primary_repo ? repo::RecordId(*primary_repo) : repo::RecordId(), src_root);
    // The source is read from whichever of the server's folders holds it,
    // as the entry that folder holds under the name and under the readers'
    // link rule, as a restore opens it: a folder or name that leads out of
    // the repository, or an entry of another database, is not copied.
    const std::string src_folder =
        sid ? repo::r_join(src_root,
                           repo::server_folder_holding(*sid, src_root, db, file, src_ctx.username, src_ctx.password),
                           db)
            : repo::r_join(src_root, db);
    src = pipelines::backup_path_in(src_root, src_folder, db, file, src_ctx.username, src_ctx.password, false);
  }
  std::string dst_dir, dst_root;
  repo::RepoAccessContext dst_ctx;
  if (!dst_s3) {
    dst_root = repository_root(destination_repo);
    dst_ctx = repo::repo_begin(destination, dst_root);
    pipelines::refuse_folder_the_storage_changes(dst_root, db);
    std::string dst_parent = dst_root;
    if (sid) {
      auto folder = repo::get_server_folder_name(*sid, dst_root, true, dst_ctx.username, dst_ctx.password);
      dst_parent = repo::r_join(dst_root, folder);
    }
    dst_dir = repo::r_join(dst_parent, db);
    pipelines::refuse_folder_another_spelling_holds(dst_parent, db, dst_ctx.username, dst_ctx.password);
    pipelines::require_folder_inside_root(dst_root, dst_dir);
    repo::ensure_repo_access(dst_dir, dst_ctx.username, dst_ctx.password);
    if (repo::is_smb_path(dst_dir)) repo::r_makedirs(dst_dir, true, dst_ctx.username, dst_ctx.password);
    else pipelines::hold_folder_inside_root(dst_root, dst_dir);  // made folder by folder, no link followed
    dest_name = pipelines::name_telling_database(dst_parent, db, file, dst_ctx.username, dst_ctx.password);
  }

  // A local source file is read where it lies; any other comes to a
  // private staging folder first.
  std::optional<std::filesystem::path> work;
  struct RemoveWork {
    std::optional<std::filesystem::path>& path;
    ~RemoveWork() {
      std::error_code ec;
      if (path) std::filesystem::remove_all(*path, ec);
    }
  } remove_work{work};
  std::string local = src;
  // A local source is read from the file opened inside its held folder, no
  // link followed below its repository's root: its descriptor is what the
  // copy reads.
  std::optional<pipelines::OpenBackupFile> src_held;
  if (!src_s3 && !repo::is_smb_path(src)) {
    src_held.emplace(pipelines::open_backup_inside_root(repository_root(primary_repo), src));
    local = src_held->descriptor_path();
  }
  if (src_s3 || repo::is_smb_path(src)) {
    work = private_work_dir("qv_plancopy_");
    local = (*work / std::filesystem::path(file).filename()).string();
    if (src_s3) {
      auto [cfg, keys] = s3_access(primary_repo);
      repo::download_file(cfg, keys.first, keys.second,
                          repo::s3_backup_key_holding(*primary_repo, db, file, server), local);
    } else {
      repo::r_copy2(src, local, src_ctx.username, src_ctx.password);
    }
  }
  const std::uint64_t size = std::filesystem::file_size(local);

  if (dst_s3) {
    auto [cfg, keys] = s3_access(destination_repo);
    return repo::upload_s3_unique(
               cfg, keys.first, keys.second, local, size, name_for,
               [&](const std::string& name) { return repo::s3_backup_key(*destination_repo, db, name, server); },
               [&](const std::string&, const std::string& key, repo::S3TransferOptions& options) {
                 jobs::stage_s3_multipart_upload(options, job_id, destination, key);
               })
        .name;
  }
  if (repo::is_smb_path(dst_dir)) {
    std::string tag = repo::job_upload_tag(job_id);
    tag = (tag.empty() ? std::string() : tag + "-") + core::hex_encode(core::random_bytes(4));
    return repo::r_upload_unique(local, dst_dir, name_for, tag, size, 1000, dst_ctx.username, dst_ctx.password,
                                 jobs::stage_private_upload(job_id, destination));
  }
  // The folder is held from the root down, no link followed, and the copy
  // is made and named inside it: a folder exchanged for a link meanwhile
  // changes nothing of where it lands.
  const core::HeldFolder held = pipelines::hold_folder_inside_root(dst_root, dst_dir);
  return repo::place_local_unique(local, held, name_for, work ? repo::SourceUse::move : repo::SourceUse::copy);
}

// The warning of a copy to a further repository that failed.
std::string copy_failure_text(const std::string& repository, const std::string& cause) {
  std::string cut = notify::first_code_points(cause, 300);
  return jobs::task_msg("The copy to repository {repo} failed: {details}", {{"repo", repository}, {"details", cut}});
}

std::string default_server_text() {
  // The plans module's own wording in Polish.
  auto lang = jobs::task_status().get_string("lang");
  if (lang == "pl") return "Domyślny serwer";
  return jobs::task_msg("Default server");
}

}  // namespace

core::json backup_error_record(const std::string& db, ServerId sid, RepoId repo, const std::string& info) {
  core::json r = core::json::object();
  r["db"] = db;
  r["file"] = "-";
  r["size_kb"] = 0;
  r["status"] = "ERROR";
  r["compression_info"] = info;
  r["server_id"] = sid ? core::json(*sid) : core::json();
  r["repository_id"] = repo ? core::json(*repo) : core::json();
  return r;
}

std::mutex& plan_status_mutex() {
  static std::mutex m;
  return m;
}

PlanRunServices default_step_services() {
  PlanRunServices s;
  s.run_test_restore_single = &run_test_restore_single;
  s.send_gotify_notification = [](const std::string& title, const std::string& message, const core::json& priority) {
    return notify::send_gotify_notification(title, message, priority);
  };
  s.send_webhook_alert = [](const std::string& level, const std::string& summary,
                            const std::vector<core::json>& items) {
    return notify::send_webhook_alert(level, summary, items);
  };
  s.get_server_credentials = [](long long id) { return repo::get_server_credentials(id); };
  s.get_server_name = [](long long id) { return repo::get_server_name(id); };
  s.copy_backup_to_repository = &default_copy_backup;
  s.get_repository_name = [](RepoId id) -> std::optional<std::string> {
    if (!id) return std::string();
    return repo::get_repository_name(*id);
  };
  s.refresh_caches = [] {
    pipelines::note_repository_change();
    repo::refresh_repo_usage_async();
  };
  s.update_charts_cache = [](const std::string&, ServerId, RepoId) {};
  s.max_concurrent_jobs = [] { return jobs::max_concurrent_jobs(); };
  s.list_databases_on_server = [](long long server_id) {
    return pipelines::list_databases_on_server(repo::RecordId(server_id));
  };
  s.list_backups = [](const std::string& db, ServerId server_id, RepoId repository_id) {
    return pipelines::list_backups(db, server_id ? repo::RecordId(*server_id) : repo::RecordId(),
                                   repository_id ? repo::RecordId(*repository_id) : repo::RecordId());
  };
  s.pick_backup_for_restore = [](const std::vector<std::string>& backups, const std::string& selection,
                                 const std::optional<std::string>& point) {
    return pipelines::pick_backup_for_restore(
        backups, selection, point ? std::optional<std::string_view>(*point) : std::nullopt);
  };
  s.collect_database_inventory = &collect_test_database_inventory;
  s.make_mssql_target = [](const db_engines::ServerCredentials& creds) { return make_mssql_test_target(creds); };
  s.psql_executable = [](const db_engines::ServerCredentials& creds, ServerId sid) {
    return db_engines::pg_executable("psql", creds, sid);
  };
  return s;
}

std::optional<std::string> server_engine_type(ServerId server_id, const PlanRunServices& services) {
  if (!server_id) return std::nullopt;
  auto creds = services.get_server_credentials(*server_id);
  if (!creds) return std::nullopt;
  auto engine = core::ascii_lower(core::trim(creds->engine));
  return engine.empty() ? std::string("postgres") : engine;
}

std::string server_label(ServerId sid, const PlanRunServices& services) {
  if (!sid) return default_server_text();
  return services.get_server_name(*sid).value_or("");
}

core::json backup_one_db(BackupRunState& state, const PlanRunServices& services, ServerId sid, const std::string& db) {
  if (jobs::backup_cancel_requested(state.job_id))
    return jobs::cancelled_backup_result(db, sid, state.primary_repo);
  core::json backup_info;
  std::string label;
  try {
    label = server_label(sid, services);
  } catch (const std::exception& e) {
    core::log_warning("execute_plan_internal: server name of {}: {}", id_text(sid), e.what());
  }
  try {
    {
      std::lock_guard lock(state.results_lock);
      const long long position = ++state.started;
      std::string message = "🔄 " + jobs::task_msg("Plan {plan_name}: backup {idx}/{total} – {db}",
                                                   {{"plan_name", state.plan_name},
                                                    {"idx", std::to_string(position)},
                                                    {"total", std::to_string(state.total)},
                                                    {"db", db}});
      jobs::task_status().update({{"message", message}, {"server_name", label}});
      jobs::touch_job(state.job_id, {.message = message,
                                     .progress = plan_progress(state.n.load(), state.total, 0),
                                     .server_name = label,
                                     .phase = "backup",
                                     .done = state.n.load(),
                                     .total = state.total,
                                     .ok = state.ok.load(),
                                     .errors = state.errors.load(),
                                     .current_item = db,
                                     .log_line = message});
    }
    BackupRequest request;
    request.db = db;
    request.user = state.user;
    request.server_id = sid;
    request.repository_id = state.primary_repo;
    request.send_email_report = false;
    request.batch_mode = true;
    request.job_id = state.job_id;
    request.progress_callback = [&state, label, db](int pct, const std::string& message) {
      const int item = item_percent(pct);
      const long long base = state.n.load();  // read without the lock, as the progress of the run allows
      const long long overall = overall_percent(base, item, state.total);
      // Only the run's own message: the shared status may be another job's.
      std::optional<std::string> m;
      if (!message.empty()) m = message;
      jobs::touch_job(state.job_id, {.message = m,
                                     .progress = std::min<long long>(99, std::max<long long>(0, overall)),
                                     .server_name = label,
                                     .phase = "backup",
                                     .done = base,
                                     .total = state.total,
                                     .ok = state.ok.load(),
                                     .errors = state.errors.load(),
                                     .current_item = db,
                                     .item_progress = item});
    };
    backup_info = services.run_backup(request);
    if (backup_info.is_object() && !backup_info.empty() && !state.extra_repos.empty() &&
        backup_info.value("status", "") == "OK" && backup_info.contains("file") && backup_info["file"].is_string() &&
        backup_info["file"].get<std::string>() != "-" && !backup_info["file"].get<std::string>().empty()) {
      const std::string file = backup_info["file"].get<std::string>();
      for (const auto& repo_id : state.extra_repos) {
        std::string repo_name;
        try {
          repo_name = services.get_repository_name(repo_id).value_or("");
          {
            std::lock_guard lock(state.results_lock);
            jobs::task_status().set("message", "📋 " + jobs::task_msg("Plan {plan_name}: copying {db} → {repo}",
                                                                     {{"plan_name", state.plan_name},
                                                                      {"db", db},
                                                                      {"repo", repo_name}}));
          }
          const std::string copied =
              services.copy_backup_to_repository(sid, db, file, state.primary_repo, repo_id, state.job_id);
          core::log_info("📋 Replikacja {}: {} → {}", db, copied, repo_name);
          // A taken name gives the copy the next free one: the job says which.
          jobs::touch_job(state.job_id, {.log_line = "📋 " + jobs::task_msg("Plan {plan_name}: {db} copied to {repo} as {name}",
                                                                            {{"plan_name", state.plan_name},
                                                                             {"db", db},
                                                                             {"repo", repo_name},
                                                                             {"name", copied}})});
          services.update_charts_cache(db, sid, repo_id);
        } catch (const std::exception& e) {
          std::string line = "Replikacja " + db + " do repo " + id_text(repo_id) + ": " + e.what();
          core::log_warning("{}", line);
          jobs::touch_job(state.job_id, {.log_line = line});
          // The backup itself stands; the copy that failed is told with the
          // database's result, so that the end, the details, the report and
          // the e-mail name it.
          backup_info["copy_warnings"].push_back(
              copy_failure_text(repo_name.empty() ? id_text(repo_id) : repo_name, e.what()));
        }
      }
    }
    if (!backup_info.is_object() || backup_info.empty())
      backup_info = backup_error_record(db, sid, state.primary_repo, "ERROR");
  } catch (const std::exception& e) {
    core::log_error("execute_plan_internal: błąd backupu {} na serwerze {}: {}", db, id_text(sid), e.what());
    backup_info = backup_error_record(db, sid, state.primary_repo, std::string("ERROR: ") + e.what());
  }
  {
    std::lock_guard lock(state.results_lock);
    state.n += 1;
    const long long p1 = plan_progress(state.n.load(), state.total, 100);
    jobs::task_status().set("progress", p1);
    jobs::touch_job(state.job_id,
                    {.progress = p1, .done = state.n.load(), .total = state.total, .ok = state.ok.load(), .errors = state.errors.load()});
  }
  return backup_info;
}

std::vector<core::json> backup_server_group(BackupRunState& state, const PlanRunServices& services, ServerId sid,
                                            const std::vector<std::string>& dbs) {
  // A pair that names no server is the active server's: resolved once, so
  // that the label, the records and the run name that one server.
  if (!sid) {
    if (const auto active = appdb::active_server_id()) {
      std::optional<std::string> name;
      try {
        if (services.get_server_name) name = services.get_server_name(*active);
      } catch (const std::exception& e) {
        core::log_warning("execute_plan_internal: server name of {}: {}", *active, e.what());
      }
      if (name) sid = static_cast<long long>(*active);
    }
  }
  std::vector<core::json> local;
  for (const auto& db : dbs) {
    if (jobs::backup_cancel_requested(state.job_id)) break;
    core::json result;
    try {
      result = backup_one_db(state, services, sid, db);
    } catch (const std::exception& e) {
      result = backup_error_record(db, sid, state.primary_repo, std::string("ERROR: ") + e.what());
    }
    local.push_back(result);
    std::lock_guard lock(state.results_lock);
    const std::string status = result.is_object() ? result.value("status", "") : "";
    if (status == "OK")
      state.ok += 1;
    else if (status != "SKIPPED" && !jobs::is_cancelled_result(result))
      state.errors += 1;
    jobs::touch_job(state.job_id, {.progress = plan_progress(state.n.load(), state.total, 100),
                                   .done = state.n.load(),
                                   .total = state.total,
                                   .ok = state.ok.load(),
                                   .errors = state.errors.load(),
                                   .current_item = db});
  }
  return local;
}

std::vector<std::vector<core::json>> run_server_groups(
    BackupRunState& state, const PlanRunServices& services,
    const std::vector<std::pair<ServerId, std::vector<std::string>>>& groups, int workers) {
  // Each item answers its results or the error that ended its group.
  using Outcome = std::pair<std::vector<core::json>, std::optional<std::string>>;
  auto item_fn = [&state, &services](const std::pair<ServerId, std::vector<std::string>>& item) -> Outcome {
    try {
      return {backup_server_group(state, services, item.first, item.second), std::nullopt};
    } catch (const std::exception& e) {
      core::log_error("_map_in_threads: {}", e.what());
      return {{}, std::string(e.what())};
    } catch (...) {
      return {{}, std::string("unknown error")};
    }
  };
  auto outcomes = appdb::map_in_threads(item_fn, groups, workers);
  std::vector<std::vector<core::json>> out;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& outcome = outcomes[i];
    if (outcome && !outcome->second) {
      out.push_back(outcome->first);
      continue;
    }
    // The group gave no result: every database of it is reported failed.
    const std::string error = outcome && outcome->second ? *outcome->second : std::string("no result");
    std::vector<core::json> failed;
    for (const auto& db : groups[i].second)
      failed.push_back(backup_error_record(db, groups[i].first, state.primary_repo, "ERROR: " + error));
    out.push_back(std::move(failed));
  }
  return out;
}

ProgressCallback make_db_progress(const std::string& job_id, long long total, long long idx, const std::string& db) {
  return [job_id, total, idx, db](std::optional<double> pct, const std::string& message) {
    const int item = item_percent(pct);
    const long long overall = overall_percent(idx, item, total);
    // Only the run's own message: the shared status may be another job's.
    std::optional<std::string> m;
    if (!message.empty()) m = message;
    jobs::JobUpdate update{.message = m,
                           .progress = std::min<long long>(99, std::max<long long>(0, overall)),
                           .phase = "test_restore",
                           .done = idx,
                           .total = total,
                           .current_item = db,
                           .item_progress = item};
    if (!message.empty()) update.log_line = notify::first_code_points(message, 240);
    jobs::touch_job(job_id, update);
  };
}

void dump_roles_for_plan(const std::vector<DbPair>& pairs, RepoId primary_repo, const PlanRunServices& services) {
  std::set<long long> unique_servers;
  for (const auto& p : pairs)
    if (p.server_id) unique_servers.insert(*p.server_id);
  for (long long id : unique_servers) {
    try {
      auto creds = services.get_server_credentials(id);
      std::string engine = creds ? core::ascii_lower(core::trim(creds->engine)) : std::string("postgres");
      if (engine.empty()) engine = "postgres";
      if (engine != "postgres") {
        auto name = services.get_server_name(id);
        std::string server = name && !name->empty() ? *name : std::to_string(id);
        jobs::task_status().append_log(
            jobs::task_msg("Roles backup skipped for non-PostgreSQL server: {server}", {{"server", server}}));
        continue;
      }
      core::json info = services.dump_roles(id, primary_repo);
      if (info.is_object() && info.contains("path") && info["path"].is_string() &&
          !info["path"].get<std::string>().empty()) {
        std::string base = std::filesystem::path(info["path"].get<std::string>()).filename().string();
        jobs::task_status().append_log(jobs::task_msg("Roles backup created: {path}", {{"path", base}}));
        if (info.contains("warnings") && info["warnings"].is_array()) {
          int shown = 0;
          for (const auto& w : info["warnings"]) {
            if (shown++ >= 5) break;
            jobs::task_status().append_log(jobs::task_msg(
                "Roles backup warning: {details}", {{"details", w.is_string() ? w.get<std::string>() : w.dump()}}));
          }
        }
      }
    } catch (const std::exception& e) {
      core::log_warning("execute_plan_internal: roles backup error for server {}: {}", id, e.what());
      jobs::task_status().append_log(jobs::task_msg(
          "Roles backup failed: {details}", {{"details", notify::first_code_points(e.what(), 180)}}));
    }
  }
}

}  // namespace quorvane::plans::detail
