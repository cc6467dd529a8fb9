// The proof that a MySQL database is the one a run made.
//
// MySQL keeps nothing that tells one database of a name from another made
// later under the same name. A run that makes a database therefore writes a
// token of its own into it right after the CREATE: the database's comment
// where the server has database comments (MariaDB 10.5 and later), else a
// marker table named after the token. The token is random, so a database
// made again since (by hand, or by a later run writing its own token) never
// shows the earlier run's proof, and a comment someone else wrote is never
// taken for one.
#include <algorithm>
#include <regex>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/mysql.hpp"
#include "db_engines/mysql_session.hpp"

namespace quorvane::db_engines {

namespace {

constexpr unsigned int kProofTimeout = 15;  // seconds for the connection and each answer
constexpr const char* kCommentLead = "quorvane run ";
constexpr const char* kMarkerLead = "qv_run_";
constexpr std::size_t kTokenBytes = 12;

std::optional<bool>& comment_override() {
  static std::optional<bool> on;
  return on;
}

MysqlSession open_proof_session(const ServerCredentials& c) {
  MysqlOpenOptions options;
  options.connect_timeout = kProofTimeout;
  options.read_timeout = kProofTimeout;
  options.autocommit = true;
  return MysqlSession::open(c, options);
}

std::string quoted(const std::string& name) { return "`" + core::replace_all(name, "`", "``") + "`"; }

bool is_token(const std::string& text) {
  static const std::regex rule("^[0-9a-f]{24}$");
  return std::regex_match(text, rule);
}

std::string text_of(const CrossValue& v) {
  bool binary = false;
  return mysql_param_text(v, binary).value_or("");
}

// Whether the server keeps a comment per database.
bool has_database_comments(MysqlSession& m) {
  if (comment_override()) return *comment_override();
  const auto rows = m.query(
      "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'information_schema' AND TABLE_NAME = "
      "'SCHEMATA' AND COLUMN_NAME = 'SCHEMA_COMMENT'");
  return !rows.empty() && !rows[0].empty() && rows[0][0].value_or("0") != "0";
}

// Whether the server compares database names without case, as it does
// with lower_case_table_names 1 (names stored in lower case) or 2.
bool names_fold_case(MysqlSession& m) {
  const auto rows = m.query("SELECT @@lower_case_table_names");
  return !rows.empty() && !rows[0].empty() && core::trim(rows[0][0].value_or("0")) != "0";
}

// Two database names as the server tells them apart.
bool same_name(const std::string& stored, const std::string& db, bool fold_case) {
  return fold_case ? core::ascii_lower(stored) == core::ascii_lower(db) : stored == db;
}

// The database of that name as the server compares names (the column
// compares without case whatever the server does): nothing when there is
// none, else its comment ("" without comments).
std::optional<std::string> schema_comment(MysqlSession& m, const std::string& db, bool comments, bool fold_case) {
  MysqlStatement s = m.prepare(comments ? "SELECT SCHEMA_NAME, SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE "
                                          "SCHEMA_NAME = ?"
                                        : "SELECT SCHEMA_NAME, '' FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?");
  s.execute({db});
  std::optional<std::string> out;
  while (auto row = s.fetch()) {
    if (row->size() >= 2 && same_name(text_of((*row)[0]), db, fold_case)) out = text_of((*row)[1]);
  }
  s.close_result();
  return out;
}

// The run's marker table in the database, if there is one.
std::optional<std::string> marker_token(MysqlSession& m, const std::string& db, bool fold_case) {
  MysqlStatement s = m.prepare(
      "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME LIKE "
      "'qv\\_run\\_%'");
  s.execute({db});
  std::optional<std::string> out;
  while (auto row = s.fetch()) {
    if (row->size() < 2 || !same_name(text_of((*row)[0]), db, fold_case)) continue;
    const std::string name = text_of((*row)[1]);
    const std::string token = name.substr(std::min(name.size(), std::string(kMarkerLead).size()));
    if (core::starts_with(name, kMarkerLead) && is_token(token)) out = token;
  }
  s.close_result();
  return out;
}

std::optional<std::string> read_proof(MysqlSession& m, const std::string& db) {
  const bool comments = has_database_comments(m);
  const bool fold_case = names_fold_case(m);
  const auto comment = schema_comment(m, db, comments, fold_case);
  if (!comment) return std::nullopt;
  if (core::starts_with(*comment, kCommentLead)) {
    const std::string token = comment->substr(std::string(kCommentLead).size());
    if (is_token(token)) return "comment:" + token;
  }
  if (const auto token = marker_token(m, db, fold_case)) return "marker:" + *token;
  return std::string();
}

}  // namespace

std::optional<std::string> MysqlAdapter::database_proof(const std::string& db_name) {
  MysqlSession m = open_proof_session(credentials());
  return read_proof(m, db_name);
}

std::string MysqlAdapter::write_database_proof(const std::string& db_name) {
  MysqlSession m = open_proof_session(credentials());
  const std::string token = core::hex_encode(core::random_bytes(kTokenBytes));
  std::string proof;
  if (has_database_comments(m)) {
    // The token is hex digits: it stands in the literal as it is.
    try {
      m.exec("ALTER DATABASE " + quoted(db_name) + " COMMENT '" + kCommentLead + token + "'");
      proof = "comment:" + token;
    } catch (const MysqlError& e) {
      core::log_warning("MySQL: comment of {} not written, a marker table stands in: {}", db_name, e.what());
    }
  }
  if (proof.empty()) {
    m.exec("CREATE TABLE " + quoted(db_name) + "." + quoted(kMarkerLead + token) + " (a INT)");
    proof = "marker:" + token;
  }
  if (read_proof(m, db_name) != std::optional(proof))
    throw core::RuntimeFailure("the proof written into database " + db_name + " was not read back");
  return proof;
}

void MysqlAdapter::release_database_proof(const std::string& db_name, const std::string& proof) {
  const auto colon = proof.find(':');
  if (colon == std::string::npos || !is_token(proof.substr(colon + 1))) return;
  const std::string kind = proof.substr(0, colon), token = proof.substr(colon + 1);
  MysqlSession m = open_proof_session(credentials());
  // Only while it is still the run's own: a comment someone wrote since,
  // or a database made again, is never touched.
  if (read_proof(m, db_name) != std::optional(proof)) return;
  if (kind == "comment") {
    m.exec("ALTER DATABASE " + quoted(db_name) + " COMMENT ''");
  } else if (kind == "marker") {
    m.exec("DROP TABLE IF EXISTS " + quoted(db_name) + "." + quoted(kMarkerLead + token));
  }
}

namespace detail {
void set_mysql_proof_in_comment(std::optional<bool> on) { comment_override() = on; }
}  // namespace detail

}  // namespace quorvane::db_engines
