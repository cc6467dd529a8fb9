/*
 * Keeps entries that tie a database to its server, role and identity, and uses them to settle what
 * an interrupted run left behind. A run builds an entry, stages it under its job id, replaces it
 * as the identity, the drop and the refill become known, and unstages it at the end. The caller
 * holds the entry it staged last, since each later change names that one as the old entry. After
 * an interruption the entry is parsed again, its server record is compared with the recorded
 * address, and a database is dropped only when its present identity equals the recorded one.
 * Whatever is missing, different or unreadable on the way leaves the database in place.
 */
#include "jobs/database_staging.hpp"

#include <algorithm>
#include <regex>
#include <thread>

#include "appdb/pg.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/pg_connect_util.hpp"
#include "db_engines/pg_driver.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "db_engines/preflight.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"
#include "repo/record_id.hpp"
#include "repo/server_records.hpp"

namespace quorvane::jobs {

namespace {

// Counted in bytes, and also the default limit of the other text fields: a host of 129 bytes
// yields no entry.
constexpr std::size_t kNameMax = 128;
// The role decides how a leftover ends: "refill" and "kept" are never dropped, the others are once
// their identity matches. A role missing here is refused both when an entry is built and when it
// is read.
constexpr const char* kRoles[] = {"new", "scratch", "old", "test", "refill", "kept"};
constexpr std::size_t kBackupNameMax = 255;

bool known_role(std::string_view role) {
  return std::any_of(std::begin(kRoles), std::end(kRoles), [&](const char* r) { return role == r; });
}

// The widest of the engines' name rules (SQL Server and MySQL); each
// engine's own rule is checked again before anything is dropped.
bool plausible_name(std::string_view name) {
  // Compiled once, on first use. The first character and up to 127 more make the same 128 as
  // kNameMax; "a-1" passes, "-a" and "$a" do not. The size is tested before the match, so overlong
  // text never reaches the regex.
  static const std::regex rule("^[a-zA-Z0-9_][a-zA-Z0-9_$#-]{0,127}$");
  return !name.empty() && name.size() <= kNameMax && std::regex_match(name.begin(), name.end(), rule);
}

// Empty text passes. The cast matters where char is signed: without it the bytes of UTF-8 letters,
// 0x80 and up, would be negative, count as below 0x20 and be refused.
bool plain_text(std::string_view text, std::size_t max = kNameMax) {
  if (text.size() > max) return false;
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// An entry or server record without an engine counts as PostgreSQL, so both sides of a comparison
// must go through here; " MySQL " becomes "mysql".
std::string engine_of(const std::string& engine) {
  const std::string e = core::ascii_lower(core::trim(engine));
  return e.empty() ? std::string("postgres") : e;
}

// Addresses compared as a server record holds them: a host name in any
// letter case, a port by its number, an instance trimmed in any case.
bool same_address(const DatabaseLeftover& l, const db_engines::ServerCredentials& record) {
  // Text that is no number is compared as trimmed text. No default port is filled in: an empty
  // port and "5432" are different addresses.
  const auto port = [](const std::string& text) {
    const auto n = core::parse_python_int(core::trim(text));
    return n ? std::to_string(*n) : core::trim(text);
  };
  return core::ascii_lower(core::trim(l.host)) == core::ascii_lower(core::trim(record.host)) &&
         port(l.port) == port(record.port) &&
         core::ascii_lower(core::trim(l.instance)) == core::ascii_lower(core::trim(record.instance));
}

// PostgreSQL reads a statement_timeout without a unit as milliseconds, so 30 seconds must be
// passed as "30000".
std::string pg_millis(std::chrono::seconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

// Connects to the database "postgres" because a session cannot drop the database it is connected
// to. The connect timeout is kept at 1 or more, since libpq takes 0 as waiting without end.
db_engines::PgSession pg_maintenance(const db_engines::ServerCredentials& c, std::chrono::seconds limit) {
  return db_engines::pg_connect({{"host", c.host},
                                 {"port", c.port},
                                 {"user", c.username},
                                 {"password", c.password},
                                 {"dbname", "postgres"},
                                 {"client_encoding", "UTF8"},
                                 {"connect_timeout", std::to_string(std::max<long long>(1, limit.count()))},
                                 {"options", "-c statement_timeout=" + pg_millis(limit)}});
}

// Nothing means that no database of that name was found; a failed query throws instead, so a
// failure is not mistaken for absence.
std::optional<std::string> pg_identity(db_engines::PgSession& session, const std::string& name) {
  const auto r = session.exec(kPgDatabaseIdentityQuery, {name});
  if (r.rows.empty() || r.rows.front().empty() || !r.rows.front().front()) return std::nullopt;
  return *r.rows.front().front();
}

std::optional<std::string> mssql_identity(const db_engines::ServerCredentials& c, const std::string& name,
                                          std::chrono::seconds limit) {
  db_engines::MssqlAdapter adapter(c);
  return read_database_identity(adapter, name, limit);
}

// What a database of the entry's name on its server is to the entry.
enum class Found { absent, unknown, other, same };

// Absence is tested first, so an entry without an identity whose database is gone ends as absent,
// not unknown. With "A" recorded, "A" on the server is same, while "B" or an empty proof is other.
// Only same permits a drop.
Found judge(const std::optional<std::string>& there, const std::string& recorded) {
  if (!there) return Found::absent;
  if (recorded.empty()) return Found::unknown;
  return *there == recorded ? Found::same : Found::other;
}

// Drops the database when it has `identity`; what it found.
Found drop_postgres(const db_engines::ServerCredentials& c, const std::string& name, const std::string& identity,
                    std::chrono::seconds limit) {
  auto session = pg_maintenance(c, limit);
  // A session that is still closing makes the DROP refuse: tried again after
  // a moment, the database checked again each time.
  constexpr int kAttempts = 3;
  // With the database in use throughout, attempts 1 and 2 each end in a one second pause and
  // attempt 3 throws. Each round reads the identity anew, because another database may have taken
  // the name during the pause.
  for (int attempt = 1;; ++attempt) {
    if (const Found found = judge(pg_identity(session, name), identity); found != Found::same) return found;
    // PostgreSQL refuses to drop a database that has other sessions, so these are ended first. The
    // own backend is excluded so that this session survives to send the DROP.
    session.exec("SELECT pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE datname = $1 AND pid <> "
                 "pg_backend_pid()",
                 {name});
    try {
      session.exec(db_engines::pg_psql_c_drop_database(name));
      return Found::same;
    } catch (const db_engines::PgOperationalError&) {
      // An operational error is passed on at once; it gets no further attempt.
      throw;
    } catch (const db_engines::PgDriverError& e) {
      // 55006 is PostgreSQL's "object in use", the one state that waiting can cure. Any other
      // state, or the last attempt, ends the loop with the error.
      if (attempt == kAttempts || e.sqlstate() != "55006") throw;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// The proof a MySQL database of that name holds ("" for none); nothing
// when there is none of that name.
std::optional<std::string> mysql_proof(const db_engines::ServerCredentials& c, const std::string& name) {
  return db_engines::MysqlAdapter(c).database_proof(name);
}

// A MySQL database that keeps its data (or is gone) sheds the run's proof:
// the comment is cleared, the marker table dropped, while they are still
// the run's. Logged, never thrown.
void release_mysql_proof(const core::json& item) {
  // Entries of other engines, and those without a recorded proof or server id, have no mark to
  // clear and end here before any lookup.
  const auto entry = parse_database_leftover(item);
  if (!entry || engine_of(entry->engine) != "mysql" || entry->identity.empty() || !entry->server_id) return;
  try {
    const auto creds = repo::get_server_credentials(repo::RecordId(*entry->server_id));
    // The server record may have been edited since the run. Without the address check the mark
    // would be looked for on a different server that happens to have a database of the same name.
    if (!creds || engine_of(creds->engine) != "mysql" || !same_address(*entry, *creds)) return;
    db_engines::MysqlAdapter(*creds).release_database_proof(entry->database, entry->identity);
  } catch (const std::exception& e) {
    core::log_warning("The run's mark on database {} stays: {}", entry->database, e.what());
  }
}

std::string text_for(const char* key, const config::TextArgs& args) {
  return config::get_text(config::DEFAULT_LANGUAGE, key, args);
}

// A refill entry's database now, through the server's record: not known
// when the record is gone or names another address, or the server does not
// answer.
RefillState refill_state_of(const DatabaseLeftover& l, std::chrono::seconds limit) {
  // The recorded facts are asked before the server: dropped, filled and unchecked all true give
  // filled_unchecked with no connection made.
  if (l.filled) return l.unchecked ? RefillState::filled_unchecked : RefillState::filled;
  // Comparing the optional with true is false for an unset value as well as for false, so both go
  // on to the lookup below.
  if (l.dropped == true) return RefillState::incomplete;
  if (!l.server_id || l.host.empty()) return RefillState::unknown;
  try {
    const auto creds = repo::get_server_credentials(repo::RecordId(*l.server_id));
    if (!creds || engine_of(creds->engine) != engine_of(l.engine) || !same_address(l, *creds))
      return RefillState::unknown;
    // Here `dropped` is false or unset, and refill_state tells the two apart for a database that
    // is still there.
    return refill_state(*creds, l.database, l.dropped, limit);
  } catch (const std::exception& e) {
    core::log_warning("Database {} of an interrupted job not looked up: {}", l.database,
                      db_engines::safe_pg_error_message(e));
  }
  return RefillState::unknown;
}

// A PostgreSQL target a run was to replace by a swap. With its identity:
// unchanged while the database of that name still has it. Without: the run
// was killed before it read it, and so before any step that could change
// it; unchanged when there is one of that name (none is nothing to tell).
// Never for another engine: a MySQL or SQL Server target is dropped and
// filled again, and is told by its "refill" entry.
std::string kept_sentence(const DatabaseLeftover& l, std::chrono::seconds limit) {
  // An empty sentence means there is nothing to tell. Every doubt ends that way: no server,
  // another address, another identity or a failed read never yields the claim that the target is
  // unchanged.
  if (!l.server_id || l.host.empty() || engine_of(l.engine) != "postgres") return {};
  try {
    const auto creds = repo::get_server_credentials(repo::RecordId(*l.server_id));
    if (!creds || engine_of(creds->engine) != engine_of(l.engine) || !same_address(l, *creds)) return {};
    const auto now = read_database_identity(*creds, l.database, limit);
    if (now && (l.identity.empty() || *now == l.identity))
      return text_for("Database {db} is unchanged.", {{"db", l.database}});
  } catch (const std::exception& e) {
    core::log_warning("Database {} of an interrupted job not looked up: {}", l.database,
                      db_engines::safe_pg_error_message(e));
  }
  return {};
}

}  // namespace

// Tells whether the target was replaced by comparing identities, which relies on a rename keeping
// a database's identity. Scratch entry "A": the target now reads "A", so the copy took its place.
// Old entry "B": the target now reads "A", so the database put aside no longer holds the name. If
// it still reads "B", or nothing can be read, the result is empty.
std::string swap_went_through_sentence(const DatabaseLeftover& l, std::chrono::seconds limit) {
  if ((l.role != "scratch" && l.role != "old") || l.target.empty() || l.identity.empty()) return {};
  if (!l.server_id || l.host.empty() || engine_of(l.engine) != "postgres") return {};
  try {
    const auto creds = repo::get_server_credentials(repo::RecordId(*l.server_id));
    if (!creds || engine_of(creds->engine) != engine_of(l.engine) || !same_address(l, *creds)) return {};
    const auto now = read_database_identity(*creds, l.target, limit);
    // With no database under the target's name there is nothing that replaced it, so no claim is
    // made. For an "old" entry this must come before the comparison, where absence would otherwise
    // pass for a different identity.
    if (!now) return {};
    // The scratch copy's identity under the target's name, or the target
    // no longer the database that was put aside: the swap went through.
    if (l.role == "scratch" ? *now == l.identity : *now != l.identity)
      return text_for("Database {db} replaced.", {{"db", l.target}});
  } catch (const std::exception& e) {
    core::log_warning("Database {} of an interrupted job not looked up: {}", l.target,
                      db_engines::safe_pg_error_message(e));
  }
  return {};
}

namespace {

// Called only after the drop succeeded. Without a target, "scratch" and "old" use the general last
// sentence, as there is no second database to name.
std::string sentence_for(const DatabaseLeftover& l) {
  const std::string lang = config::DEFAULT_LANGUAGE;
  if (l.role == "scratch" && !l.target.empty())
    return config::get_text(lang, "Database {target} unchanged; its restore copy {db} removed.",
                            {{"target", l.target}, {"db", l.database}});
  if (l.role == "old" && !l.target.empty())
    return config::get_text(lang, "Database {target} replaced; its previous copy {db} removed.",
                            {{"target", l.target}, {"db", l.database}});
  return config::get_text(lang, "Removed database {db} left by the interrupted run.", {{"db", l.database}});
}

}  // namespace

// Returns nothing instead of throwing when a field is unfit, and the staging functions ignore a
// missing entry. A positive server id and a host are required because a leftover cannot be traced
// to its server without them; an empty target or backup is allowed.
std::optional<core::json> database_staging_entry(const std::optional<StagedServer>& server, std::string_view database,
                                                 std::string_view role, std::string_view target,
                                                 std::string_view backup) {
  if (!server || server->id <= 0 || server->host.empty()) return std::nullopt;
  if (!plausible_name(database) || !known_role(role) || !plain_text(target)) return std::nullopt;
  if (!plain_text(backup, kBackupNameMax)) return std::nullopt;
  if (!plain_text(server->host) || !plain_text(server->port) || !plain_text(server->instance)) return std::nullopt;
  // No user or password goes into the entry; they are read from the server record when needed. The
  // identity is missing too, and until it is added the database is judged unknown and left in
  // place.
  core::json entry{{"remote", "database"}, {"server_id", server->id},   {"engine", engine_of(server->engine)},
                   {"host", server->host},  {"port", server->port},     {"instance", server->instance},
                   {"database", database},  {"role", role},             {"target", target}};
  if (!backup.empty()) entry["backup"] = backup;
  return entry;
}

std::optional<core::json> refill_staging_entry(const std::optional<StagedServer>& server, std::string_view database,
                                               std::string_view run, std::string_view backup) {
  // The target stays empty because the database is its own target: it is dropped and filled again
  // under the same name.
  auto entry = database_staging_entry(server, database, "refill", "", backup);
  // A refused entry must end here, since the lines below write through the optional. They store
  // "dropped" as false, not absent: false with the database present reads as still there, while a
  // missing key reads as unknown. A run other than "migration" is stored as "restore".
  if (!entry) return std::nullopt;
  (*entry)["run"] = run == "migration" ? "migration" : "restore";
  (*entry)["dropped"] = false;
  return entry;
}

// Works on a copy, so the caller still has the staged entry to pass to restage_database as the old
// one. From this mark on the state is incomplete until the entry is marked filled.
std::optional<core::json> with_target_dropped(const std::optional<core::json>& entry) {
  if (!entry) return std::nullopt;
  core::json out = *entry;
  out["dropped"] = true;
  return out;
}

// Sets "dropped" as well, because the parser ignores "filled" on an entry that is not dropped. A
// later call with `checked` removes the "unchecked" mark of an earlier one.
std::optional<core::json> with_target_filled(const std::optional<core::json>& entry, bool checked) {
  if (!entry) return std::nullopt;
  core::json out = *entry;
  out["dropped"] = true;
  out["filled"] = true;
  if (checked)
    out.erase("unchecked");
  else
    out["unchecked"] = true;
  return out;
}

// Returns a text key with its arguments, not a finished sentence, so the caller does the lookup.
// The unknown state breaks out of either switch to the hedged sentence behind it, which also
// serves a value outside the enum.
RefillText refill_text(std::string_view run, const std::string& database, const std::string& backup,
                       RefillState state) {
  const std::string file = backup.empty() ? std::string("?") : backup;
  if (run == "migration") {
    switch (state) {
      case RefillState::filled:
        return {"Database {db} was dropped for the migration and filled again: its import had completed.",
                {{"db", database}}};
      case RefillState::filled_unchecked:
        return {"Database {db} was dropped for the migration and filled again: its copy had completed, but its row "
                "check was not made.",
                {{"db", database}}};
      case RefillState::incomplete:
        return {"Database {db} was dropped for the migration and is incomplete.", {{"db", database}}};
      case RefillState::gone:
        return {"Database {db} was dropped for the migration.", {{"db", database}}};
      case RefillState::there:
        return {"Database {db} is still there: its drop for the migration was not done.", {{"db", database}}};
      case RefillState::unknown:
        break;
    }
    return {"Database {db} may have been dropped for the migration and be incomplete.", {{"db", database}}};
  }
  switch (state) {
    // A restore has one sentence for both filled states; the missing row check is told for
    // migrations only.
    case RefillState::filled:
    case RefillState::filled_unchecked:
      return {"Database {db} was dropped for the restore and filled again: its import of {file} had completed.",
              {{"db", database}, {"file", file}}};
    case RefillState::incomplete:
      return {"Database {db} was dropped for the restore and is incomplete; the restored backup is {file}.",
              {{"db", database}, {"file", file}}};
    case RefillState::gone:
      return {"Database {db} was dropped for the restore; the restored backup is {file}.",
              {{"db", database}, {"file", file}}};
    case RefillState::there:
      return {"Database {db} is still there: its drop for the restore was not done.", {{"db", database}}};
    case RefillState::unknown:
      break;
  }
  return {"Database {db} may have been dropped for the restore and be incomplete; the restored backup is {file}.",
          {{"db", database}, {"file", file}}};
}

// Database present: `dropped` false gives there, unset gives unknown. Database absent: both give
// gone. A failed lookup gives unknown, never gone, so an unreachable server is not reported as a
// lost database.
RefillState refill_state(const db_engines::ServerCredentials& creds, const std::string& database,
                         std::optional<bool> dropped, std::chrono::seconds limit) {
  // Once the drop is recorded, finding the database proves nothing, as it may be half filled; so
  // the server is not asked.
  if (dropped == true) return RefillState::incomplete;
  try {
    // Only presence counts here. An empty identity, such as a MySQL database without a proof,
    // still means that the database exists.
    if (!read_database_identity(creds, database, limit)) return RefillState::gone;
    // An entry that did not record its DROP may have been made again.
    return dropped ? RefillState::there : RefillState::unknown;
  } catch (const std::exception& e) {
    core::log_warning("Database {} not looked up: {}", database, db_engines::safe_pg_error_message(e));
  }
  return RefillState::unknown;
}

std::optional<core::json> with_database_identity(const std::optional<core::json>& entry, const std::string& identity) {
  if (!entry) return std::nullopt;
  core::json out = *entry;
  out["identity"] = identity;
  return out;
}

std::optional<StagedServer> staged_server(std::optional<long long> server_id,
                                          const db_engines::ServerCredentials& connected) {
  // Without an id the active server is taken. The address comes from the credentials the run
  // connected with, so a later edit of the server record shows up as a mismatch.
  if (!server_id) {
    if (const auto active = appdb::active_server_id()) server_id = static_cast<long long>(*active);
  }
  if (!server_id || *server_id <= 0) return std::nullopt;
  return StagedServer{*server_id, engine_of(connected.engine), core::trim(connected.host), core::trim(connected.port),
                      core::trim(connected.instance)};
}

// Three answers must be kept apart: nothing means no such database, an empty string means no
// identity is available, and other text is the identity. `limit` has no effect on the MySQL
// lookup.
std::optional<std::string> read_database_identity(const db_engines::ServerCredentials& creds, const std::string& name,
                                                  std::chrono::seconds limit) {
  const std::string engine = engine_of(creds.engine);
  if (engine == "postgres") {
    auto session = pg_maintenance(creds, limit);
    return pg_identity(session, name);
  }
  if (engine == "mssql") return mssql_identity(creds, name, limit);
  if (engine == "mysql") return mysql_proof(creds, name);
  // For another engine this makes no statement about absence; note_database_identity then leaves
  // its entry unchanged.
  return std::string();
}

std::optional<std::string> read_database_identity(db_engines::MssqlAdapter& adapter, const std::string& name,
                                                  std::chrono::seconds limit) {
  auto conn = adapter.connect();
  // At least 1 second, because ODBC takes a query timeout of 0 as no limit.
  conn->set_query_timeout(static_cast<int>(std::max<long long>(1, limit.count())));
  auto cur = conn->cursor();
  // SQL Server can give a dropped database's id to a new one, so the creation time is joined to
  // it. Changing this format would make identities already stored compare as other, and their
  // databases would stay.
  cur->execute(
      "SELECT CAST(database_id AS varchar(12)) + ' ' + CONVERT(varchar(30), create_date, 126) FROM sys.databases "
      "WHERE name = ?",
      {db_engines::odbc::Value(name)});
  const auto row = cur->fetch_one();
  cur->close();
  conn->close();
  if (!row || row->empty()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&row->front());
  // A row without text means the database exists but could not be identified. Returning nothing
  // would report it as absent, so this throws.
  if (!text) throw core::RuntimeFailure("the identity of database " + name + " was not read");
  return *text;
}

void stage_database(const std::string& job_id, const std::optional<core::json>& entry) {
  if (job_id.empty() || !entry) return;
  add_job_staging_entry(job_id, *entry);
}

// The entry goes first, then the MySQL mark. If the process ends between the two, a mark may
// remain, but no entry by which the database could be dropped.
void unstage_database(const std::string& job_id, const std::optional<core::json>& entry) {
  if (job_id.empty() || !entry) return;
  drop_job_staging_entry(job_id, *entry);
  release_mysql_proof(*entry);
}

// Replaces the entry directly and does not go through unstage_database, which would also release
// the MySQL proof that the changed entry still depends on.
void restage_database(const std::string& job_id, const std::optional<core::json>& old,
                      const std::optional<core::json>& entry) {
  if (job_id.empty() || !entry) return;
  if (!old) return stage_database(job_id, entry);
  replace_job_staging_entry(job_id, *old, *entry);
}

// The caller's entry changes only after the store call has returned; if that throws, the caller
// still holds the entry as it was staged.
void note_database_identity(const std::string& job_id, std::optional<core::json>& entry,
                            const std::string& identity) {
  if (!entry || identity.empty()) return;
  auto noted = with_database_identity(entry, identity);
  restage_database(job_id, entry, noted);
  entry = std::move(noted);
}

// Reads the identity itself, or for MySQL writes one, and lets no failure stop the run. The entry
// then stays without an identity, so a later cleanup judges its database unknown and keeps it.
void note_database_identity(const std::string& job_id, std::optional<core::json>& entry,
                            const db_engines::ServerCredentials& creds) {
  if (!entry) return;
  const std::string name = entry->value("database", std::string());
  try {
    // MySQL keeps no identity of its own: the run writes its proof.
    const auto identity = engine_of(creds.engine) == "mysql"
                              ? std::optional(db_engines::MysqlAdapter(creds).write_database_proof(name))
                              : read_database_identity(creds, name);
    // The database must exist by now. The throw goes to the handler below, which logs it with the
    // other failures.
    if (!identity) throw core::RuntimeFailure("it is not there");
    if (identity->empty()) return;
    auto noted = with_database_identity(entry, *identity);
    // The new entry is staged before the old one is removed, so the database is on the list
    // throughout. Removing an old entry that has no identity does not touch the MySQL proof just
    // written, since release_mysql_proof ignores such entries.
    stage_database(job_id, noted);
    unstage_database(job_id, entry);
    entry = std::move(noted);
  } catch (const std::exception& e) {
    core::log_warning("Identity of database {} not read; a kill leaves it where it is: {}", name,
                      db_engines::safe_pg_error_message(e));
  }
}

bool is_database_staging_item(const core::json& item) {
  if (!item.is_object()) return false;
  const auto it = item.find("remote");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == "database";
}

// Accepts an entry whole or not at all: one field of the wrong type, too long or with control
// characters rejects it, so nothing is dropped on the strength of a damaged entry.
std::optional<DatabaseLeftover> parse_database_leftover(const core::json& item) {
  if (!is_database_staging_item(item)) return std::nullopt;
  // A missing or null field reads as empty, so entries lacking a newer key still parse. A wrong
  // type gives nothing and rejects the entry: a port stored as the number 5432 fails, a missing
  // port passes.
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = item.find(name);
    if (it == item.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  DatabaseLeftover out;
  const auto id = item.find("server_id");
  if (id != item.end() && !id->is_null()) {
    // A missing or null id is accepted and leaves the server unset, which the cleanup answers with
    // a message. Zero, a negative number, a fraction or a string rejects the entry.
    if (!id->is_number_integer() || id->get<long long>() <= 0) return std::nullopt;
    out.server_id = id->get<long long>();
  }
  const auto database = text("database"), role = text("role"), target = text("target"), backup = text("backup");
  const auto engine = text("engine"), host = text("host"), port = text("port"), instance = text("instance"),
             identity = text("identity");
  if (!database || !role || !target || !backup || !engine || !host || !port || !instance || !identity)
    return std::nullopt;
  if (!plausible_name(*database) || !known_role(*role) || !plain_text(*backup, kBackupNameMax)) return std::nullopt;
  for (const auto* t : {&*target, &*engine, &*host, &*port, &*instance, &*identity})
    if (!plain_text(*t)) return std::nullopt;
  out.database = *database;
  out.role = *role;
  out.target = *target;
  out.backup = *backup;
  out.engine = *engine;
  out.host = *host;
  out.port = *port;
  out.instance = *instance;
  out.identity = *identity;
  if (const auto run = item.find("run"); run != item.end() && run->is_string())
    out.run = run->get<std::string>() == "migration" ? "migration" : "restore";
  // A missing key leaves the value unset instead of false, the difference refill_state depends on.
  if (const auto dropped = item.find("dropped"); dropped != item.end() && dropped->is_boolean())
    out.dropped = dropped->get<bool>();
  // Read after "dropped", and "unchecked" after this, because each counts only with the one before
  // it: filled true with dropped false gives not filled, and then unchecked is false too.
  if (const auto filled = item.find("filled"); filled != item.end() && filled->is_boolean())
    out.filled = filled->get<bool>() && out.dropped == true;
  if (const auto unchecked = item.find("unchecked"); unchecked != item.end() && unchecked->is_boolean())
    out.unchecked = unchecked->get<bool>() && out.filled;
  return out;
}

// Decides the end of one entry. The roles that must stay return first, then the server record, the
// address and the name are checked, and only then is the database judged by its identity. No
// exception from these server steps leaves the function.
LeftoverOutcome remove_database_leftover(const DatabaseLeftover& leftover, const LeftoverRow& row,
                                         std::chrono::seconds limit) {
  const std::string& db = leftover.database;
  // Logs the reason and returns the same sentence, so the log and the job's message agree.
  const auto left = [&](const char* key, const config::TextArgs& args) {
    core::log_warning("Database of an interrupted job left alone: {}", text_for(key, args));
    return LeftoverOutcome{LeftoverEnd::left, text_for(key, args)};
  };
  // A target dropped for a restore or a migration and being filled again
  // is the database it was: it stays, and the message tells what became of
  // it (incomplete once its DROP had returned, else there or gone).
  if (leftover.role == "refill") {
    // This return must stay ahead of the drop code: the entry names the user's own database, not a
    // copy made by the run.
    const RefillText text = refill_text(leftover.run, db, leftover.backup, refill_state_of(leftover, limit));
    const std::string sentence = text_for(text.key, text.args);
    core::log_warning("Database of interrupted job {} left as it is: {}", row.job_id, sentence);
    return {LeftoverEnd::left, sentence};
  }
  // A target that a run was to replace by a swap, on the list from the
  // run's start until its copy was made: it stays, and is told unchanged
  // while it is the database it was (its identity as recorded).
  if (leftover.role == "kept") return {LeftoverEnd::left, kept_sentence(leftover, limit)};
  // An entry of an earlier version names no server the run resolved.
  if (!leftover.server_id || leftover.host.empty())
    return left("Left database {db}: the interrupted run did not record on which server it made it.", {{"db", db}});
  const repo::RecordId id(*leftover.server_id);
  const std::string where = "server " + std::to_string(*leftover.server_id);
  try {
    const auto creds = repo::get_server_credentials(id);
    if (!creds) {
      core::log_warning("Database of an interrupted job left alone: {} is not there: {}", where, db);
      return {};
    }
    // A record without a name is shown by its id, such as "#7".
    const std::string server = repo::get_server_name(id).value_or("#" + std::to_string(*leftover.server_id));
    const std::string engine = engine_of(creds->engine);
    // Checked before any connection to the server, since a record that now points elsewhere could
    // lead to an unrelated database of the same name.
    if (engine != engine_of(leftover.engine) || !same_address(leftover, *creds))
      return left("Left database {db}: server {server} is no longer at the address the interrupted run made it on.",
                  {{"db", db}, {"server", server}});
    std::string name = db;
    // The engine's own name rule, and never a system database or the
    // console's own.
    try {
      // The name as returned by the validator is the one used from here on, for the lookup as well
      // as the DROP.
      if (engine == "postgres") name = db_engines::pg_validate_db_name(name);
      db_engines::assert_not_protected_db(name);
    } catch (const std::exception& e) {
      core::log_warning("Database of an interrupted job left alone on {}: {}: {}", where, db, e.what());
      // A refused name is told apart from a database left alone: it carries no sentence, only the
      // log line.
      return {LeftoverEnd::refused, {}};
    }
    Found found = Found::absent;
    if (engine == "postgres") {
      // Checks and drops within one session and repeats the check on each attempt; the other two
      // engines are judged here and dropped in a separate call.
      found = drop_postgres(*creds, name, leftover.identity, limit);
    } else if (engine == "mysql") {
      // Only one that still holds the proof the run wrote into it.
      found = judge(mysql_proof(*creds, name), leftover.identity);
      if (found == Found::same) db_engines::MysqlAdapter(*creds).drop_database(name);
    } else if (engine == "mssql") {
      found = judge(mssql_identity(*creds, name, limit), leftover.identity);
      if (found == Found::same) db_engines::MssqlAdapter(*creds).drop_database(name);
    } else {
      core::log_warning("Database of an interrupted job left alone: {} has the engine {}: {}", where, engine, name);
      return {};
    }
    switch (found) {
      case Found::absent:
        // Nothing to remove and nothing to tell: the sentence stays empty.
        return {LeftoverEnd::absent, {}};
      case Found::unknown: {
        LeftoverOutcome out =
            left("Left database {db} on server {server}: the interrupted run did not record which database it made.",
                 {{"db", db}, {"server", server}});
        // A scratch copy whose identity was never read was made before any
        // swap: the target it stood in for is as it was.
        if (leftover.role == "scratch" && !leftover.target.empty())
          out.sentence = text_for("Database {db} is unchanged.", {{"db", leftover.target}}) + " " + out.sentence;
        return out;
      }
      case Found::other:
        return left("Left database {db} on server {server}: it is not the one the interrupted run made.",
                    {{"db", db}, {"server", server}});
      case Found::same:
        break;
    }
    core::log_info("Dropped the database of interrupted job {} on {}: {}", row.job_id, where, name);
    return {LeftoverEnd::dropped, sentence_for(leftover)};
  } catch (const std::exception& e) {
    // A failed lookup or drop ends here and returns the default outcome, the same as for a missing
    // server record, and not absent: the database may still exist.
    core::log_warning("Database of an interrupted job not dropped on {}: {}: {}", where, db,
                      db_engines::safe_pg_error_message(e));
  }
  return {};
}

}  // namespace quorvane::jobs
