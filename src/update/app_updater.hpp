// The in-app update: the single update job, the readiness probe, the
// verified package download and the run driver.
//
// One update job per process lives in memory (never stored): created
// "queued" by a start request, moved through "downloading", "verifying"
// and "installing" by its one worker thread, ended "restarting" (the new
// version has been handed over) or "error" with a reason key of the
// translation table. Every step reports failure by throwing UpdateError.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/update_checker.hpp"

namespace quorvane::update {

inline constexpr const char* UPDATE_JOB_ID = "app-update";
inline constexpr std::size_t kJobLogLines = 80;
inline constexpr std::size_t kJobLineChars = 400;
inline constexpr const char* DOCKER_ENABLE_CMD =
    "docker compose -f docker-compose.prod.yml --env-file .env up -d --force-recreate";
inline constexpr int DOWNLOAD_TIMEOUT = 1800;
// A package download as a whole, and the most bytes it may bring.
inline constexpr std::chrono::hours kDownloadTotalLimit{2};
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{4} << 30;
// A "restarting" job older than this no longer turns a start away.
inline constexpr double kRestartingExpiry = 600.0;

class UpdateError : public std::runtime_error {
 public:
  explicit UpdateError(const std::string& message, std::string reason_key = {})
      : std::runtime_error(message), reason_key_(std::move(reason_key)) {}
  const std::string& reason_key() const { return reason_key_; }

 private:
  std::string reason_key_;
};

class ChecksumMismatch : public UpdateError {
 public:
  explicit ChecksumMismatch(const std::string& message = "Checksum mismatch \u2014 installer was not run.")
      : UpdateError(message, "update_checksum_mismatch") {}
};

using ProgressCb = std::function<void(double pct, const std::string& message)>;

// ---- Job record ----

// A fresh record (not installed).
ojson new_job();
// Applies the members of `fields` in order under the job lock, creating the
// record when there is none; the member "log_line" appends a line instead.
void set_job(const ojson& fields);
void job_progress(double pct, const std::string& message);
void fail_job(const std::string& message, const std::string& reason_key = {});
// A copy of the record, or nothing.
std::optional<ojson> get_update_job();

// ---- Readiness ----

// QUORV_COMPOSE_DIR trimmed.
std::string compose_dir();
// {"ready", "detail", "enable_cmd"}.
ojson docker_apply_status();
bool docker_self_update_ready();
// {"supported", "mode", "reason_key", "detail", "enable_cmd"} for the
// status record's distribution (empty: this build's channel).
ojson probe_apply(const ojson& status = ojson::object());
// probe_apply of this build's channel, reused for 30 seconds (pages).
ojson cached_probe_apply(const ojson& status);
bool windows_is_admin();
int windows_session_id();
bool windows_has_interactive_desktop();

// ---- Download ----

// The work folder, made 0700 when missing; refused (UpdateError) when it
// is a link, another user's, or writable by group or others.
std::filesystem::path updates_dir();
// Streams `url` to `dest` through "<dest>.part" (created exclusively),
// renamed onto `dest` at the end. The body stops at its announced length
// and may not pass `max_bytes` (an announced length above it is refused
// before the body). Throws UpdateError "update_download_failed" for every
// HTTP failure, those two included; nothing is left under `dest` then.
void download(const std::string& url, const std::filesystem::path& dest, const ProgressCb& progress = {},
              int timeout = DOWNLOAD_TIMEOUT, std::uint64_t max_bytes = kMaxPackageBytes);
std::string sha256_file(const std::filesystem::path& path, std::size_t chunk = 1048576);
// The file's digest; throws when it differs from `expected` (trimmed,
// lower-cased) or, with `required`, when nothing is expected.
std::string verify_sha256(const std::filesystem::path& path, const std::optional<std::string>& expected,
                          bool required = false);

// ---- Container update ----

inline constexpr const char* HELPER_NAME = "quorvane-updater";
inline constexpr const char* HELPER_FLAG = "--apply-docker-update";

// {"image", "compose_package_url", "sha256", "filename", "pull_command"}.
ojson parse_docker_artifact(const ojson& status);
// The version of a "Quorvane-app-<digits and dots>.tar" name, any case.
std::string version_from_tar_name(std::string_view name);
// Unpacks the newest "Quorvane-app-*.tar" member of the ZIP into `dest`.
std::filesystem::path extract_app_tar(const std::filesystem::path& zip_path, const std::filesystem::path& dest);
// Sets `key` in the compose settings file, every other byte kept; refuses
// the protected keys and values with white space or control characters.
void set_dotenv_value(const std::filesystem::path& env_path, std::string_view key, std::string_view value);
// True for an image reference without blanks or control characters.
bool is_image_reference(std::string_view image);
// True for a reference pinned by "@sha256:" and 64 hexadecimal digits.
bool is_digest_pinned(std::string_view image);
class DockerEngine;
// Creates and starts the one-shot helper container on `image`.
void spawn_docker_helper(const DockerEngine& engine, const std::optional<nlohmann::ordered_json>& self_info,
                         const std::string& target, const std::string& image);
// The container apply path of a run.
void run_docker(const ojson& status);

// ---- Run driver ----

// The apply paths the driver hands a run to.
struct ApplyPaths {
  std::function<void(const ojson& status)> run_docker;
  std::function<void(const ojson& status, const ojson& readiness)> run_windows;
  std::function<ojson(bool force)> get_status;
  std::function<ojson(const ojson& status)> probe;
};
ApplyPaths& apply_paths();
void reset_apply_paths();

// Starts a run unless one is in progress or has handed over; answers a
// copy of the record either way.
ojson start_in_app_update(bool force_refresh = true);
// Waits for the worker thread (shutdown and tests).
void join_update_worker();

namespace detail {
void reset_update_job();
// The run body, on the calling thread.
void run_update(bool force_refresh);
}  // namespace detail

}  // namespace quorvane::update
