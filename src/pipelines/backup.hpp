// Backup pipeline: one database from dump through archive to repository.
//
// run_backup dumps one database of a registered PostgreSQL, MySQL or SQL
// Server server (or of the application's own PostgreSQL server) into a plain
// SQL file in the staging folder, turns it into an .ozk archive, stores the
// archive in the chosen repository (folder, SMB share or S3 bucket), checks
// it there and records the outcome (history line, backup metric, audit
// entry, report). It runs in the caller's thread, reports through the global
// task status and the caller's progress callback, and stops at its next
// checkpoint when its job (or everything) is cancelled.
//
// The result is a JSON object in one of three forms: success (db, file,
// size_kb, size_bytes, sql_size_bytes, duration_sec, status "OK",
// compression_pct, compression_info, server_id, repository_id), error (db,
// file "-", size_kb 0, size_bytes 0, status "ERROR", compression_pct "-",
// compression_info "ERROR: ...", server_id, repository_id) and cancelled
// (batch mode only). Nothing escapes run_backup but a failure of its own
// handlers.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "repo/record_id.hpp"

namespace quorvane::pipelines {

// Percent 0..100 and a message (or none); called from the run's thread and
// from its helper threads. Errors it throws are ignored.
using BackupProgressCallback = std::function<void(int, const std::optional<std::string>&)>;

struct BackupArgs {
  std::string db;
  std::string user;
  repo::RecordId server_id = {};
  repo::RecordId repository_id = {};
  bool send_email_report = true;
  bool batch_mode = false;
  BackupProgressCallback progress_callback = {};
  std::optional<std::string> job_id = std::nullopt;
  bool send_gotify_report = false;
  // Without server_id: the active server as the request that started the run
  // found it stored (none: as the run's settings name it). The run is then
  // that server's backup in every respect, as if it named it: its record's
  // address, login and engine, its name and its folder. Without an active
  // server the run ends in error ("No server selected.").
  std::optional<long long> active_server_id = std::nullopt;
};

// ---- Functions ----

// Runs one backup. Returns the success or error form, the cancelled form in
// batch mode, or nothing for a cancelled single run.
std::optional<core::json> run_backup(const BackupArgs& args);

// "0 B", "512 B", "5 KB", "12.34 MB", "1.50 GB" (steps of 1024).
std::string format_byte_size(long long num_bytes);

}  // namespace quorvane::pipelines
