// The setup wizard's building blocks.
//
// What every wizard endpoint shares: its language, the reconfiguration
// unlock stamp of the browser session and the guard that refuses a
// configured installation that was not unlocked, the records that prefill the
// form, the container path checks of the repository field, the lock that
// lets one storing step (submission, import, unlock) run at a time, and the
// JSON answer shape of the wizard (never cached).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "web/http.hpp"

namespace quorvane::web::setup {

// ---- Language and guard ----

// The wizard language: a `lang` query parameter "en" or "pl" (exactly) is
// stored in the session; answers the session's language, else "en".
std::string setup_wizard_lang(Request& request);

// True when this session unlocked the wizard no more than 1800 s ago; a stale
// or unreadable stamp is removed. An empty or zero stamp counts as locked and
// stays.
bool setup_reconfig_unlocked(Request& request);
// Stamps the session as unlocked now.
void stamp_reconfig_unlocked(Request& request);

// The translated refusal for a configured installation that is locked, or
// nothing when the wizard may be used.
std::optional<std::string> setup_guard_reconfig_message(Request& request, const std::string& lang);
// The guard's 403 answer, or nothing.
std::optional<Response> setup_api_guard_response(Request& request, const std::string& lang);

// The wizard's JSON answer: `status`, `message` and any further members,
// with Cache-Control no-store.
Response setup_json(core::json body, int status = 200);
Response setup_result(std::string_view status_word, const std::string& message, int http_status);

// The lock under which a submission, an import or an unlock stores its work;
// the guard is asked again once it is held.
std::mutex& setup_store_mutex();

// ---- Form records ----

// The settings in force for a reconfiguration (no secret among them).
core::json setup_collect_prefill();
// The first-run defaults of a new installation.
core::json setup_first_run_defaults();

// Whether the wizard serves the container distribution (the image's program,
// or QUORV_DISTRIBUTION / QUORV_IN_DOCKER say so). A checkout built and run
// inside some container is not that distribution: its paths, database host
// and backup folder are the machine's own.
bool wizard_in_container();

// The password to use for a PostgreSQL server typed into the wizard: the
// typed one, or, when it is empty and host, port and user are those of the
// configured application database, the configured password (so the wizard
// never shows it, and never sends it to another server).
std::string wizard_pg_password(std::string_view host, long long port, std::string_view user, std::string typed);

// The backup source of a wizard form whose box "Back up databases of the
// application database server" is ticked: the database step's PostgreSQL
// server (its host, port, user and password as that step takes them),
// named "PostgreSQL" as the wizard shows it. The source-server fields are
// not read then. Nothing when the box is not ticked.
struct WizardAppServerSource {
  std::string name;
  std::string host;
  long long port = 5432;
  std::string user;
  std::string password;
};
std::optional<WizardAppServerSource> wizard_app_server_source(const Request& request);

// ---- Path helpers ----

// Backslashes to slashes, trailing slashes removed, lower case.
std::string normalize_fs_path(std::optional<std::string_view> path);
// QUORV_BACKUP_HOST_PATH, else QUORV_BACKUP_DIR (the first non-empty), trimmed.
std::string docker_backup_host_path();
// A drive path (letter, colon, slash or backslash) or a share path (two
// backslashes or two slashes), after trimming.
bool looks_like_windows_or_unc_path(std::optional<std::string_view> path);

// ---- Values ----

// A whole-number text (sign, digits, blanks around), else nothing.
std::optional<long long> parse_setup_int(std::string_view text);
// The container-network name of the application database.
inline constexpr const char* kContainerDbHost = "quorvane-db";
// The container's backup folder.
inline constexpr const char* kContainerBackupDir = "/app/backups";

namespace detail {
// The clock of the unlock stamps (tests move a manual one); null: the real one.
void set_setup_clock(const core::Clock* clock);
const core::Clock& setup_clock();
}  // namespace detail

}  // namespace quorvane::web::setup
