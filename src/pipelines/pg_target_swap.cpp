#include "pipelines/pg_target_swap.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "appdb/pg.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/pg_connect_util.hpp"
#include "db_engines/pg_driver.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "db_engines/pg_tools.hpp"
#include "jobs/database_staging.hpp"
#include "jobs/task_status.hpp"
#include "pipelines/prepared_sql.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/server_watch.hpp"

namespace quorvane::pipelines {

using core::json;

namespace {

// How long a CREATE whose server process was ended is awaited.
constexpr std::chrono::milliseconds kCreateEndLimit{5000};

// The moment a server process of pg_stat_activity started, as text that
// reads the same in every session (UTC, to the microsecond).
constexpr const char* kBackendStartText = "to_char(backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')";

std::string cut_chars(const std::string& text, std::size_t n) {
  const std::u32string u = core::utf8_to_u32(text);
  if (u.size() <= n) return text;
  return core::u32_to_utf8(std::u32string_view(u).substr(0, n));
}

// The server's own words of a driver error, cut to 2,000 characters.
std::string server_words(const db_engines::PgDriverError& e) {
  return db_engines::decode_maybe_bytes(e.args().empty() ? std::string_view(e.what()) : e.args().front());
}

// "1" for a statement the server refused, "2" for a lost connection.
const char* failure_code(const db_engines::PgDriverError& e) {
  return dynamic_cast<const db_engines::PgOperationalError*>(&e) != nullptr ? "2" : "1";
}

std::string rename_sql(const std::string& from, const std::string& to) {
  return "ALTER DATABASE " + db_engines::pg_sql_quoted_ident(from) + " RENAME TO " +
         db_engines::pg_sql_quoted_ident(to);
}

}  // namespace

std::string scratch_database_name(const std::string& job_id) {
  std::string tag;
  for (const char c : job_id)
    if (std::isalnum(static_cast<unsigned char>(c)))
      tag.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (tag.size() > 12) tag = tag.substr(tag.size() - 12);
  if (tag.empty()) tag = "run";
  return "qv_restore_" + tag + "_" + random_uuid_hex().substr(0, 8);
}

std::string session_label(const std::optional<std::string>& pid, const std::optional<std::string>& user) {
  const std::string u = core::trim(user.value_or(""));
  return u.empty() ? "pid " + pid.value_or("?") : u;
}

std::string ended_sessions_sentence(const std::string& db, std::vector<std::string> users) {
  if (users.empty()) return {};
  const std::string n = std::to_string(users.size());
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  const config::TextArgs args{{"n", n}, {"db", db}, {"users", core::join(users, ", ")}};
  return jobs::task_msg(n == "1" ? "Ended 1 session on {db} ({users})." : "Ended {n} sessions on {db} ({users}).",
                        args);
}

void drop_database_with_psql(const std::vector<std::string>& psql_base, const std::map<std::string, std::string>& env,
                             const std::string& name) {
  const auto psql_c = [&](const std::string& sql) {
    auto argv = psql_base;
    for (const char* a : {"-X", "-v", "ON_ERROR_STOP=1", "-c"}) argv.emplace_back(a);
    argv.push_back(sql);
    const auto r = db_engines::run_client(argv, env, std::chrono::seconds(15), false);
    if (r.timed_out || !r.exit_code) throw core::RuntimeFailure("psql przekroczył limit czasu 15 s");
    return r;
  };
  constexpr int kDropAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    psql_c(db_engines::pg_psql_c_terminate_backends(name));
    const auto r = psql_c(db_engines::pg_psql_c_drop_database(name));
    if (*r.exit_code == 0) return;
    if (attempt == kDropAttempts) throw core::RuntimeFailure(cut_chars(core::trim(r.err), 500));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

PgTargetSwap::PgTargetSwap(PgTargetServer server, std::string target, bool existed, std::string job_id,
                           std::function<bool()> stop_check, std::string log_name)
    : server_(std::move(server)),
      target_(std::move(target)),
      swaps_(existed),
      job_id_(std::move(job_id)),
      stop_check_(std::move(stop_check)),
      log_name_(std::move(log_name)) {
  if (!stop_check_) stop_check_ = [] { return false; };
  if (swaps_) {
    scratch_db_ = scratch_database_name(job_id_);
    old_db_ = scratch_db_ + "_old";
  }
}

std::string PgTargetSwap::server_label() const {
  return (server_.name.empty() ? std::string("?") : server_.name) + ", " + server_.creds.host + ":" +
         server_.creds.port;
}

std::vector<std::string> PgTargetSwap::psql_base(const std::string& database) const {
  return {server_.psql,        "-U", server_.creds.username, "-h", server_.creds.host, "-p", server_.creds.port,
          "-d",                database};
}

std::map<std::string, std::string> PgTargetSwap::env() const {
  return db_engines::pg_subprocess_env(server_.creds.password);
}

void PgTargetSwap::warn(const std::string& text) const {
  core::log_warning("{}: {}: {}", log_name_, target_, text);
  jobs::task_status().append_log("⚠️ " + cut_chars(text, 300));
}

void PgTargetSwap::prepare(const std::function<std::optional<PgDatabaseAttributes>()>& attributes_if_unread) {
  // Each statement runs on one session of the maintenance database; a
  // failure says which statement and keeps the server's own words, cut to
  // 2,000 characters (code 2: no connection, 1: refused by the server).
  const auto fail = [this](const std::string& sql, int code, const std::string& err) {
    std::string text =
        "Polecenie psql (" + sql.substr(0, sql.find(' ')) + ") zakończyło się kodem " + std::to_string(code);
    const std::string why = core::trim(err);
    if (!why.empty()) text += ": " + cut_chars(why, 2000);
    // Without a connection the server is named: which one did not answer.
    if (code == 2) text += " (serwer " + server_label() + ")";
    return core::RuntimeFailure(text);
  };
  // Every wait of the preparation is bounded and sees a stop: the
  // connection (kServerConnectLimit), each statement's answer
  // (kPrepareStatementLimit) and, on the server, each statement and the
  // locks it waits for (kPrepareSessionLimits).
  std::optional<db_engines::PgSession> admin;
  const auto session = [&]() -> db_engines::PgSession& {
    if (!admin || !admin->is_open()) {
      admin.reset();
      admin.emplace(db_engines::PgSession::open_within(watch_params(server_.creds), kServerConnectLimit, stop_check_));
      for (const char* limit : kPrepareSessionLimits) admin->exec_within(limit, kPrepareStatementLimit, stop_check_);
    }
    return *admin;
  };
  const auto query = [&](const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    db_engines::PgSession* s = nullptr;
    try {
      s = &session();
    } catch (const db_engines::PgDriverError& e) {
      throw fail(sql, 2, server_words(e));
    }
    try {
      // Every statement waits within a limit and sees a stop; the few
      // with values are bounded by the session's own time-outs.
      if (params.empty()) return s->exec_within(sql, kPrepareStatementLimit, stop_check_);
      return s->exec(sql, params);
    } catch (const db_engines::PgOperationalError& e) {
      admin.reset();
      throw fail(sql, 2, server_words(e));
    } catch (const db_engines::PgDriverError& e) {
      throw fail(sql, 1, server_words(e));
    }
  };
  const auto run = [&](const std::string& sql) { query(sql, {}); };
  const auto warn_attribute = [this](const std::string& text) { warn(text); };
  // A server that cannot be reached ends the run here, naming itself.
  try {
    session();
  } catch (const db_engines::PgDriverError& e) {
    throw fail(pg_database_attributes_query(target_), 2, server_words(e));
  }
  // What the existing database is, read before the import and given to the
  // copy the import goes into.
  std::optional<PgDatabaseAttributes> kept;
  try {
    const auto rows =
        session().exec_within(pg_database_attributes_query(target_), kPrepareStatementLimit, stop_check_);
    if (!rows.rows.empty() && !rows.rows.front().empty() && rows.rows.front().front())
      kept = parse_pg_database_attributes(*rows.rows.front().front());
  } catch (const appdb::PgWaitStopped&) {
    throw;
  } catch (const std::exception& e) {
    if (dynamic_cast<const db_engines::PgOperationalError*>(&e) != nullptr) admin.reset();
    core::log_warning("{}: attributes of {} not read: {}", log_name_, target_,
                      cut_chars(db_engines::safe_pg_error_message(e), 500));
  }
  if (!kept && attributes_if_unread) kept = attributes_if_unread();
  if (swaps_) {
    // The swap renames the target and drops its previous copy: a login
    // that may not do that is told so before anything is imported.
    const auto may = query(
        "SELECT (r.rolsuper OR r.rolcreatedb) AND pg_catalog.pg_has_role(d.datdba, 'USAGE') FROM "
        "pg_catalog.pg_roles r, pg_catalog.pg_database d WHERE r.rolname = current_user AND d.datname = $1",
        {target_});
    if (!may.rows.empty() && !may.rows.front().empty() && may.rows.front().front() == std::optional<std::string>("f"))
      throw core::RuntimeFailure(jobs::task_msg(
          "The login {user} may not replace database {db}: it must own it and be allowed to create databases.",
          {{"user", server_.creds.username}, {"db", target_}}));
  }
  // The database the run makes is on its job's staging list before its
  // CREATE, and comes off it if the CREATE fails.
  const std::string& made = import_db();
  std::optional<json>& entry = swaps_ ? scratch_entry_ : new_entry_;
  entry = jobs::database_staging_entry(jobs::staged_server(server_.server_id, server_.creds), made,
                                       swaps_ ? "scratch" : "new", swaps_ ? target_ : "");
  // The session that runs the CREATE, by its server process and the moment
  // that process started (a process id alone may name a later session): a
  // CREATE whose answer was not awaited (a stop, a time-out) may still be at
  // work there.
  std::string create_pid, create_start;
  try {
    const auto pid = query(std::string("SELECT pid::text, ") + kBackendStartText +
                               " FROM pg_catalog.pg_stat_activity WHERE pid = pg_catalog.pg_backend_pid()",
                           {});
    if (!pid.rows.empty() && pid.rows.front().size() == 2 && pid.rows.front()[1]) {
      create_pid = pid.rows.front()[0].value_or("");
      create_start = *pid.rows.front()[1];
    }
  } catch (const appdb::PgWaitStopped&) {
    throw;
  } catch (const std::exception& e) {
    core::log_warning("{}: server process of the preparation not read: {}", log_name_, e.what());
  }
  if (swaps_ && kept_entry_) {
    jobs::restage_database(job_id_, kept_entry_, entry);
    kept_entry_.reset();
  } else {
    jobs::stage_database(job_id_, entry);
  }
  reached_create_ = true;
  try {
    pg_make_database(made, kept, run, warn_attribute);
  } catch (...) {
    admin.reset();
    settle_unfinished_create(create_pid, create_start);
    throw;
  }
  made_ = true;
  jobs::note_database_identity(job_id_, entry, server_.creds);
  // No idle session is held through the import.
  admin.reset();
}

void PgTargetSwap::drop_or_defer(const std::string& name, const std::optional<json>& entry) const {
  // Asked whatever the stops say: this is the end of a stopped run.
  if (probe_server(watch_params(server_.creds), kCleanupProbeLimit) == ServerSign::silent) {
    drop_once_server_answers(watch_params(server_.creds), psql_base("postgres"), env(), name, job_id_, entry,
                             claim_ ? claim_() : nullptr);
    throw core::RuntimeFailure("Serwer " + server_label() + " nie odpowiada; baza " + name +
                               " zostaje na liście do usunięcia.");
  }
  // Only the database the run made (its OID as recorded after the CREATE).
  const std::string recorded = entry ? entry->value("identity", std::string()) : std::string();
  const auto now = jobs::read_database_identity(server_.creds, name, std::chrono::seconds(5));
  if (!now) return;
  if (recorded.empty() || *now != recorded) {
    core::log_warning("{}: {} left: it is not known to be the one job {} made", log_name_, name, job_id_);
    throw NotTheRunsDatabase(
        jobs::task_msg("Left database {db}: it is not known to be the one the run made.", {{"db", name}}));
  }
  drop_database_with_psql(psql_base("postgres"), env(), name);
}

PgTargetSwap::SwapSeen PgTargetSwap::target_after_lost_swap() const {
  const auto recorded = [](const std::optional<json>& entry) {
    return entry ? entry->value("identity", std::string()) : std::string();
  };
  const std::string scratch = recorded(scratch_entry_), old = recorded(old_entry_);
  try {
    const auto now = jobs::read_database_identity(server_.creds, target_, std::chrono::seconds(5));
    if (now && !scratch.empty() && *now == scratch) return SwapSeen::replaced;
    if (now && !old.empty() && *now == old) return SwapSeen::unchanged;
  } catch (const std::exception& e) {
    core::log_warning("{}: which database {} is after a lost swap is not known: {}", log_name_, target_,
                      db_engines::safe_pg_error_message(e));
  }
  return SwapSeen::unknown;
}

namespace {
std::function<bool(bool)> g_lost_connection_override;
}  // namespace

void detail::set_swap_lost_connection_override(std::function<bool(bool committed)> lost) {
  g_lost_connection_override = std::move(lost);
}

void PgTargetSwap::play_lost_connection(db_engines::PgSession& session, bool committed) {
  if (!g_lost_connection_override || !g_lost_connection_override(committed)) return;
  session.close();
  throw db_engines::PgOperationalError("server closed the connection unexpectedly", std::nullopt, {});
}

void PgTargetSwap::settle_unfinished_create(const std::string& create_pid, const std::string& create_start) {
  std::optional<json>& entry = swaps_ ? scratch_entry_ : new_entry_;
  const std::string& name = import_db();
  // Asked whatever the stops say: this is the end of the preparation. Its
  // session has been closed; once its server process has ended, the
  // database of the run's own name is there or not for good.
  try {
    auto session = db_engines::PgSession::open_within(watch_params(server_.creds), kServerConnectLimit, {});
    const auto wait_for_end = [&](std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        if (session.exec(std::string("SELECT 1 FROM pg_catalog.pg_stat_activity WHERE pid::text = $1 AND ") +
                             kBackendStartText + " = $2",
                         {create_pid, create_start})
                .rows.empty())
          return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    };
    bool ended = create_pid.empty() || wait_for_end(kCleanupProbeLimit);
    if (!ended) {
      // A CREATE still at work may yet commit: its server process is ended
      // (as far as the login may) and awaited once more.
      core::log_warning("{}: the CREATE of {} is still at work on the server; ending it", log_name_, name);
      session.exec(std::string("SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE "
                               "pid::text = $1 AND ") +
                       kBackendStartText + " = $2",
                   {create_pid, create_start});
      ended = wait_for_end(kCreateEndLimit);
    }
    if (ended) {
      const auto identity = jobs::read_database_identity(server_.creds, name, std::chrono::seconds(5));
      if (!identity) {
        jobs::unstage_database(job_id_, entry);
        return;
      }
      // The CREATE went through: the database is the run's, with the
      // identity it has now, and goes with the run's end.
      jobs::note_database_identity(job_id_, entry, *identity);
      made_ = true;
      core::log_warning("{}: {} was made though its CREATE was not awaited", log_name_, name);
      return;
    }
    // It may still commit: the entry stays, and the run's end names it.
    core::log_warning("{}: the CREATE of {} is still at work on the server", log_name_, name);
    create_at_work_ = true;
  } catch (const std::exception& e) {
    core::log_warning("{}: whether {} was made is not known: {}", log_name_, name,
                      db_engines::safe_pg_error_message(e));
  }
  // Not known: it stays on the job's staging list, and the run's end says
  // what became of it.
  made_ = true;
}

bool PgTargetSwap::remove_made() {
  std::optional<json>& entry = swaps_ ? scratch_entry_ : new_entry_;
  left_sentence_.clear();
  if (!made_) {
    jobs::unstage_database(job_id_, entry);
    return true;
  }
  // No database of its name may be there yet, and one may still come: it
  // stays on the job's staging list.
  if (create_at_work_) {
    left_sentence_ = jobs::task_msg("Database {db} stays on the list: its CREATE was still at work on the server.",
                                    {{"db", import_db()}});
    return false;
  }
  try {
    drop_or_defer(import_db(), entry);
    jobs::unstage_database(job_id_, entry);
    made_ = false;
    return true;
  } catch (const NotTheRunsDatabase& e) {
    core::log_warning("{}: {} of {} not dropped: {}", log_name_, import_db(), target_, e.what());
    left_sentence_ = e.what();
    return false;
  } catch (const std::exception& e) {
    // It stays on the job's staging list.
    core::log_warning("{}: {} of {} not dropped: {}", log_name_, import_db(), target_, e.what());
    left_sentence_ = jobs::task_msg("Database {db} stays on the list to be removed once its server answers.",
                                    {{"db", import_db()}});
    return false;
  }
}

void PgTargetSwap::swap_into_target(jobs::EndWarnings& warnings) {
  auto session = db_engines::pg_connect(watch_params(server_.creds));
  // Both renames in one transaction: the target's name always names a
  // whole database, the old one or the new one. A session that reconnects
  // between the end of the target's sessions and the rename makes it
  // refuse; it is tried again.
  // The sessions the swap ends on the target (their users), over every
  // attempt: an end is not undone by a rollback.
  std::set<std::string> ended_pids;
  std::vector<std::string> ended_users;
  const auto swap = [&](const std::string& from_target, const std::string& to_aside, const std::string& into_target) {
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
      try {
        session.exec("BEGIN");
        const auto ended = session.exec(
            "SELECT pid::text, datname::text, coalesce(usename::text, ''), pg_catalog.pg_terminate_backend(pid)::text "
            "FROM pg_catalog.pg_stat_activity WHERE datname IN ($1, $2) AND pid <> pg_catalog.pg_backend_pid()",
            {from_target, into_target});
        for (const auto& row : ended.rows) {
          if (row.size() < 4 || row[1].value_or("") != target_ || row[3].value_or("") != "true") continue;
          if (ended_pids.insert(row[0].value_or("")).second) ended_users.push_back(session_label(row[0], row[2]));
        }
        const bool there =
            !session.exec("SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1", {from_target}).rows.empty();
        if (there) session.exec(rename_sql(from_target, to_aside));
        session.exec(rename_sql(into_target, from_target));
        play_lost_connection(session, false);
        session.exec("COMMIT");
        play_lost_connection(session, true);
        return there;
      } catch (const db_engines::PgOperationalError&) {
        throw;
      } catch (const db_engines::PgDriverError& e) {
        try {
          session.exec("ROLLBACK");
        } catch (const std::exception&) {
        }
        if (e.sqlstate() != "55006" || attempt == kAttempts) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  };
  const auto words = [](const db_engines::PgDriverError& e) { return cut_chars(core::trim(server_words(e)), 2000); };
  // What the target was is on the job's staging list before it is put
  // aside: a kill after the swap leaves it to be dropped.
  // It is the target's database, which keeps its identity through the
  // rename: one not read leaves the previous copy to a kill.
  old_entry_ =
      jobs::database_staging_entry(jobs::staged_server(server_.server_id, server_.creds), old_db_, "old", target_);
  try {
    if (const auto identity = jobs::read_database_identity(server_.creds, target_))
      old_entry_ = jobs::with_database_identity(old_entry_, *identity);
  } catch (const std::exception& e) {
    core::log_warning("{}: identity of {} not read: {}", log_name_, target_, db_engines::safe_pg_error_message(e));
  }
  jobs::stage_database(job_id_, old_entry_);
  bool aside = false;
  std::string reconnect_failure;
  try {
    aside = swap(target_, old_db_, scratch_db_);
  } catch (const db_engines::PgDriverError& e) {
    const std::string why =
        "Polecenie psql (ALTER) zakończyło się kodem " + std::string(failure_code(e)) + ": " + words(e);
    // Refused by the server, the transaction changed nothing.
    if (dynamic_cast<const db_engines::PgOperationalError*>(&e) == nullptr) {
      jobs::unstage_database(job_id_, old_entry_);
      throw core::RuntimeFailure(why);
    }
    // A connection lost on the way may have lost only the COMMIT's answer:
    // the target's identity tells which database it is now.
    switch (target_after_lost_swap()) {
      case SwapSeen::unchanged:
        jobs::unstage_database(job_id_, old_entry_);
        throw core::RuntimeFailure(why);
      case SwapSeen::unknown:
        // The previous copy's entry stays, in case it is aside.
        replacement_unknown_ = true;
        throw core::RuntimeFailure(why + "; " + jobs::task_msg("database {db} may have been replaced.",
                                                               {{"db", target_}}));
      case SwapSeen::replaced:
        core::log_warning("{}: the swap of {} went through though its answer was lost: {}", log_name_, target_, why);
        try {
          session = db_engines::pg_connect(watch_params(server_.creds));
          aside = jobs::read_database_identity(server_.creds, old_db_).has_value();
        } catch (const std::exception& lost) {
          // The previous copy stays aside, on the job's list for the sweep.
          reconnect_failure = db_engines::safe_pg_error_message(lost);
        }
        break;
    }
  }
  replaced_ = true;
  made_ = false;
  sessions_sentence_ = ended_sessions_sentence(target_, ended_users);
  if (!sessions_sentence_.empty()) core::log_info("{}: {}", log_name_, sessions_sentence_);
  core::log_info("{}: {} replaced by its new copy", log_name_, target_);
  warnings.attempt("The run's record was not completed: {details}",
                   [&] { jobs::unstage_database(job_id_, scratch_entry_); });
  if (!reconnect_failure.empty()) {
    warnings.add("The previous copy was not dropped: {details}", old_db_ + ": " + reconnect_failure);
    return;
  }
  if (!aside) {
    warnings.attempt("The run's record was not completed: {details}",
                     [&] { jobs::unstage_database(job_id_, old_entry_); });
    return;
  }
  try {
    session.exec(
        "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE datname = $1 AND pid <> "
        "pg_catalog.pg_backend_pid()",
        {old_db_});
    session.exec(db_engines::pg_psql_c_drop_database(old_db_));
  } catch (const db_engines::PgDriverError& e) {
    const std::string why = "Polecenie psql (DROP) zakończyło się kodem " + std::string(failure_code(e)) + ": " +
                            words(e);
    // The target holds the new copy now. A previous copy that could not be
    // dropped for a passing reason (a session that came back, a lost
    // connection) stays aside, on the job's list for the sweep, and the
    // run warns. Only one the server will never drop (a template database)
    // is put back: the target ends as it was, and the new copy goes.
    bool template_copy = false;
    try {
      const auto t = session.exec("SELECT datistemplate FROM pg_catalog.pg_database WHERE datname = $1", {old_db_});
      template_copy = t.rows.size() == 1 && !t.rows[0].empty() && t.rows[0][0] == std::optional<std::string>("t");
    } catch (const std::exception& probe) {
      core::log_warning("{}: cannot tell whether {} is a template: {}", log_name_, old_db_, probe.what());
    }
    if (!template_copy) {
      warnings.add("The previous copy was not dropped: {details}", old_db_ + ": " + why);
      return;
    }
    try {
      jobs::stage_database(job_id_, scratch_entry_);
      swap(target_, scratch_db_, old_db_);
      jobs::unstage_database(job_id_, old_entry_);
      replaced_ = false;
      made_ = true;
    } catch (const std::exception& back) {
      jobs::unstage_database(job_id_, scratch_entry_);
      warnings.add("The previous copy was not dropped: {details}", old_db_ + ": " + why + "; " + back.what());
      return;
    }
    throw core::RuntimeFailure(why);
  }
  warnings.attempt("The run's record was not completed: {details}",
                   [&] { jobs::unstage_database(job_id_, old_entry_); });
}

}  // namespace quorvane::pipelines
