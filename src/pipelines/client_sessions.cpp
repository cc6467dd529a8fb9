// Ending the server sessions of ended clients.
#include "pipelines/client_sessions.hpp"

#include <thread>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "db_engines/pg_driver.hpp"
#include "db_engines/pg_connect_util.hpp"

namespace quorvane::pipelines {

namespace {

// Finds and ends the PostgreSQL sessions of client programs over a separate, time-bounded
// connection that reads pg_stat_activity. with_session_tag names the session, find_tagged_session
// turns the name into a pid and backend_start, and end_client_session acts on that pair;
// end_tagged_sessions goes by name alone. Both ending functions look, cancel, wait, terminate and
// wait again. A std::exception on the way is logged and becomes false or an empty result.
constexpr const char* kTagged =
    "FROM pg_catalog.pg_stat_activity WHERE application_name = $1 AND pid <> pg_catalog.pg_backend_pid()";

// The number of sessions named `tag` now.
std::size_t tagged_count(db_engines::PgSession& session, const std::string& tag) {
  // kTagged leaves out the asking backend, so this session is neither counted nor signalled even
  // when it carries the tag itself.
  const auto r = session.exec(std::string("SELECT count(*)::text ") + kTagged, {tag});
  if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return 0;
  return static_cast<std::size_t>(std::stoull(*r.rows[0][0]));
}

// Waits until no session is named `tag` or `until` has come.
bool gone_by(db_engines::PgSession& session, const std::string& tag, std::chrono::steady_clock::time_point until) {
  // The look comes before the clock, so a deadline already past still gets one look and no sleep.
  for (;;) {
    if (tagged_count(session, tag) == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The text format of backend_start must stay the same as in find_tagged_session: if they differed,
// no row would match and ended_by would report a running session as ended.
constexpr const char* kOne =
    "FROM pg_catalog.pg_stat_activity WHERE pid::text = $1 AND "
    "to_char(backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') = $2";

// A session of the server bounded on the server's side too.
db_engines::PgSession open_bounded(const appdb::PgConnectParams& params) {
  appdb::PgConnectParams bounded = params;
  bounded.emplace_back("options", "-c statement_timeout=5000");
  return db_engines::PgSession::open_within(bounded, kSessionConnectLimit);
}

// Waits until `one` has ended or `until` has come.
bool ended_by(db_engines::PgSession& session, const ClientSession& one, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (session.exec(std::string("SELECT 1 ") + kOne, {one.pid, one.start}).rows.empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

// 25 characters in all (9 and 16), under the 63 bytes at which PostgreSQL cuts an
// application_name; a cut name would no longer equal the tag.
std::string client_session_tag() { return "quorvane-" + core::hex_encode(core::random_bytes(8)); }

std::map<std::string, std::string> with_session_tag(std::map<std::string, std::string> env, const std::string& tag) {
  env["PGAPPNAME"] = tag;
  return env;
}

bool end_tagged_sessions(const appdb::PgConnectParams& params, const std::string& tag,
                         std::chrono::milliseconds limit) {
  // Sessions that set no application_name have an empty one, so an empty tag would match unrelated
  // clients.
  if (tag.empty()) return true;
  // Taken before connecting, which therefore uses up part of the limit: with 10 s and 3 s spent
  // connecting, the 2 s cancel wait shrinks to one look and terminating has about 7 s left.
  const auto start = std::chrono::steady_clock::now();
  try {
    // The statements of this session are bounded on the server's side too.
    auto session = open_bounded(params);
    if (tagged_count(session, tag) == 0) return true;
    // Cancelling stops only the running statement; an idle session outlives it, hence the second
    // step.
    session.exec(std::string("SELECT pg_catalog.pg_cancel_backend(pid) ") + kTagged, {tag});
    if (gone_by(session, tag, start + std::min(kSessionCancelWait, limit))) return true;
    session.exec(std::string("SELECT pg_catalog.pg_terminate_backend(pid) ") + kTagged, {tag});
    if (gone_by(session, tag, start + limit)) return true;
    core::log_warning("The server session {} of an ended client outlived its end", tag);
  } catch (const std::exception& e) {
    core::log_warning("The server session {} of an ended client was not ended: {}", tag,
                      db_engines::safe_pg_error_message(e));
  }
  return false;
}

std::optional<ClientSession> find_tagged_session(const appdb::PgConnectParams& params, const std::string& tag,
                                                 const std::function<bool()>& go_on,
                                                 std::chrono::milliseconds limit) {
  if (tag.empty()) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  try {
    auto session = open_bounded(params);
    for (;;) {
      const auto r = session.exec(
          std::string("SELECT pid::text, to_char(backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') ") +
              kTagged + " ORDER BY backend_start LIMIT 1",
          {tag});
      if (!r.rows.empty() && r.rows[0].size() == 2 && r.rows[0][0] && r.rows[0][1])
        return ClientSession{*r.rows[0][0], *r.rows[0][1]};
      // Asked after the look, so a session already seen is returned even if the client has just
      // ended. An empty go_on leaves only the time limit.
      if (std::chrono::steady_clock::now() >= until || (go_on && !go_on())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    core::log_warning("The server session {} of a started client was not seen", tag);
  } catch (const std::exception& e) {
    core::log_warning("The server session {} of a started client was not found: {}", tag,
                      db_engines::safe_pg_error_message(e));
  }
  return std::nullopt;
}

bool end_client_session(const appdb::PgConnectParams& params, const ClientSession& one,
                        std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  try {
    auto session = open_bounded(params);
    // The deadline is already past, so this is a single look without waiting.
    if (ended_by(session, one, start)) return true;
    session.exec(std::string("SELECT pg_catalog.pg_cancel_backend(pid) ") + kOne, {one.pid, one.start});
    if (ended_by(session, one, start + std::min(kSessionCancelWait, limit))) return true;
    // The pid and start are matched again in the signalling statement, so a new session that got
    // the pid during the wait is left alone.
    session.exec(std::string("SELECT pg_catalog.pg_terminate_backend(pid) ") + kOne, {one.pid, one.start});
    if (ended_by(session, one, start + limit)) return true;
    core::log_warning("The server session {} of an ended client outlived its end", one.pid);
  } catch (const std::exception& e) {
    core::log_warning("The server session {} of an ended client was not ended: {}", one.pid,
                      db_engines::safe_pg_error_message(e));
  }
  return false;
}

}  // namespace quorvane::pipelines
