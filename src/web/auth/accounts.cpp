/*
 * Verifies sign-ins, creates accounts, guards the last administrator and runs password resets on
 * the users table, with the configuration administrator as a second source of identity. A row in
 * the table takes precedence over the configured password for the same name. Several statements
 * have narrower forms for tables that lack newer columns; is_programming_error tells that case
 * from real failures. Changes to administrators need lock_administrators and then
 * is_last_unblocked_administrator in the same transaction. A reset stores only the token's digest,
 * later consumes it, and ends the account's sessions after the commit.
 */
#include "web/auth/accounts.hpp"

#include <chrono>
#include <exception>

#include <fmt/chrono.h>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/password_hash.hpp"
#include "web/auth/password_rules.hpp"
#include "web/session.hpp"

namespace quorvane::web::auth {

using appdb::PgError;
using appdb::PgParam;

namespace {

// A hash that no password is expected to match, computed once: unknown and
// blocked accounts cost one bcrypt check like a wrong password does, so the
// time of an answer does not tell which names exist.
const std::string& dummy_hash() {
  // The static is built on first use, and C++ guarantees that concurrent first calls build it
  // once.
  static const std::string hash = hash_password(core::hex_encode(core::random_bytes(24)));
  return hash;
}

void spend_one_check(const std::string& password) {
  try {
    (void)check_password(password, dummy_hash());
  } catch (const std::exception&) {
    // Timing only.
  }
}

VerifiedUser configuration_admin(const std::string& username, const std::string& password) {
  const std::string admin = config::get("USERNAME");
  const std::string secret = config::get("PASSWORD");
  // An empty or placeholder password disables this account altogether, so an unedited
  // configuration cannot be used to sign in.
  if (admin.empty() || secret.empty() || config::is_placeholder(secret)) return {};
  if (username != admin) return {};
  if (!core::constant_time_equal(password, secret)) return {};
  return {true, admin, "admin"};
}

}  // namespace

// The class is the first two characters: 42703 (undefined column) gives "42" and true, while 23505
// (duplicate key) gives "23" and false. The length test also rejects an error that carries no
// SQLSTATE.
bool is_programming_error(const std::string& sqlstate) {
  if (sqlstate.size() != 5) return false;
  const std::string cls = sqlstate.substr(0, 2);
  return cls == "42" || cls == "20" || cls == "21" || cls == "3D" || cls == "3F" || cls == "44";
}

bool is_programming_error(const PgError& error) { return is_programming_error(error.sqlstate()); }

VerifiedUser verify_user(const std::string& username, const std::string& password) {
  if (username.empty() || password.empty()) return {};

  struct Row {
    std::string username;
    std::optional<std::string> hash;
    std::optional<std::string> role;
    bool blocked = false;
  };
  std::optional<Row> row;
  try {
    auto conn = appdb::app_db_lease();
    appdb::PgResult r;
    bool with_blocked = true;
    try {
      r = conn.query("SELECT username, password_hash, role, COALESCE(blocked, false) FROM users WHERE username=$1;",
                     username);
    } catch (const PgError& e) {
      if (!is_programming_error(e)) throw;
      with_blocked = false;
      // No transaction was opened, so the narrower query can follow the failed one without a
      // rollback.
      r = conn.query("SELECT username, password_hash, role FROM users WHERE username=$1;", username);
    }
    if (!r.empty()) {
      // Column 3 exists only in the wider result, so with_blocked must be tested before it is
      // read. PostgreSQL writes true as "t".
      row = Row{r.at(0, 0).value_or(""), r.at(0, 1), r.at(0, 2), with_blocked && r.at(0, 3).value_or("f") == "t"};
    }
  } catch (const std::exception& e) {
    core::log_warning("verify_user: błąd odczytu użytkowników z bazy: {}", e.what());
  }

  if (row) {
    // The table's account decides for its own name.
    if (row->blocked) {
      spend_one_check(password);
      return {};
    }
    try {
      // A wrong password has already cost one bcrypt check here, so no extra one is spent.
      if (!check_password(password, row->hash.value_or(""))) return {};
    } catch (const std::exception& e) {
      // An unreadable stored hash refuses; the configuration administrator
      // is not tried for a name the table holds.
      core::log_warning("verify_user: błąd odczytu użytkowników z bazy: {}", e.what());
      spend_one_check(password);
      return {};
    }
    // A null or empty role gives the ordinary role, never more rights.
    const std::string role = row->role && !row->role->empty() ? *row->role : "user";
    return {true, row->username, role};
  }
  // The check is spent before the configuration is consulted, so an unknown name takes as long as
  // a wrong password.
  spend_one_check(password);
  return configuration_admin(username, password);
}

void add_user(const std::string& username, const std::string& password, const std::string& role,
              const std::optional<nlohmann::ordered_json>& permissions, const std::optional<std::string>& email) {
  const auto verdict = validate_password_strength(password);
  if (!verdict.ok) throw core::InvalidValueError("Słabe hasło: " + verdict.message);
  const std::string hash = hash_password(password);

  std::optional<std::string> permissions_text;
  // Null and empty permissions are both stored as no document.
  if (permissions && !permissions->is_null() && !permissions->empty())
    permissions_text = python_json_dump(*permissions, true);
  std::optional<std::string> email_value;
  if (email) {
    std::string trimmed = core::trim(*email);
    if (!trimmed.empty()) email_value = std::move(trimmed);
  }

  auto conn = appdb::app_db_connect();
  conn.begin();
  try {
    conn.query(
        "INSERT INTO users (username, password_hash, role, blocked, permissions, email) VALUES ($1, $2, $3, $4, $5, $6)",
        username, hash, role, false, permissions_text, email_value);
  } catch (const PgError& e) {
    // A duplicate name is not a schema problem and is thrown at once. For a missing column the
    // failed transaction is rolled back and a new one begun, because PostgreSQL accepts no further
    // insert in it. The second form drops email, the third also blocked and permissions.
    if (!is_programming_error(e)) throw;
    conn.rollback();
    conn.begin();
    try {
      conn.query("INSERT INTO users (username, password_hash, role, blocked, permissions) VALUES ($1, $2, $3, $4, $5)",
                 username, hash, role, false, permissions_text);
    } catch (const PgError& e2) {
      if (!is_programming_error(e2)) throw;
      conn.rollback();
      conn.begin();
      conn.query("INSERT INTO users (username, password_hash, role) VALUES ($1, $2, $3)", username, hash, role);
    }
  }
  conn.commit();
}

void lock_administrators(appdb::PgLease& conn) {
  // The row locks last until the transaction ends, so the caller must have begun one. The fixed id
  // order keeps two callers from deadlocking on each other's rows.
  conn.exec("SELECT id FROM users WHERE role='admin' ORDER BY id FOR UPDATE");
}

std::string configuration_admin_name() {
  const std::string admin = config::get("USERNAME");
  const std::string secret = config::get("PASSWORD");
  if (admin.empty() || secret.empty() || config::is_placeholder(secret)) return {};
  return admin;
}

// Looks at the name alone, so it also holds while the configured password is empty or a
// placeholder, unlike configuration_admin_name.
bool is_configuration_admin_account(const std::string& username) {
  const std::string admin = config::get("USERNAME");
  return !admin.empty() && username == admin;
}

bool is_last_unblocked_administrator(appdb::PgLease& conn, long long id) {
  // The blocked flag is read through the row's JSON form, so that a table of
  // an early release (no blocked column: nobody is blocked) is read alike.
  const auto r = conn.query(
      "SELECT bool_or(id = $1), count(*) FILTER (WHERE id <> $1) FROM users u WHERE role='admin' AND "
      "NOT COALESCE((to_jsonb(u)->>'blocked')::boolean, false)",
      id);
  // With unblocked administrators 3 and 8, asking about 3 gives "t" and 1, so the answer is false.
  // With 3 alone it gives "t" and 0, and the configuration is checked next. If no row matches,
  // bool_or is null and counts as "f".
  if (!(r.at(0, 0).value_or("f") == "t" && r.at(0, 1).value_or("0") == "0")) return false;
  // The configuration administrator without a row of its own signs in as an
  // administrator: it is another one. With a row, the row above decides.
  const std::string admin = configuration_admin_name();
  return admin.empty() || !conn.query("SELECT 1 FROM users WHERE username=$1", admin).empty();
}

void end_all_sessions(const std::string& username) {
  try {
    // Callers run this after the account change is stored, so an error here must not make that
    // change look failed.
    session_store().end_user(username);
  } catch (const std::exception& e) {
    core::log_error("Nie udało się zakończyć sesji użytkownika {}: {}", username, e.what());
  }
}

std::string utc_timestamp_text(std::int64_t offset_seconds) {
  // Fractions of a second are cut off: at 10:15:42.9 UTC an offset of 3600 gives a time of
  // 11:15:42.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(core::system_clock().now()) +
                   std::chrono::seconds(offset_seconds);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", now);
}

std::string new_reset_token() {
  std::string bytes = core::random_bytes(16);
  // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B. The next line keeps
  // six bits, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  return core::hex_encode(bytes);
}

// The digest has no salt, so the same token gives the same text and can be found by equality.
std::string reset_token_digest(const std::string& token) { return core::sha256_hex(token); }

void store_reset_token(appdb::PgConnection& conn, const std::string& token, std::int64_t user_id) {
  conn.query("INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES ($1, $2, $3)",
             reset_token_digest(token), static_cast<long long>(user_id), utc_timestamp_text(kResetTokenLifetimeSeconds));
}

ResetOutcome complete_password_reset(const std::string& token, const std::string& new_password) {
  auto conn = appdb::app_db_connect();
  conn.begin();
  // Deleting and checking expiry in one statement lets only one of two simultaneous requests
  // obtain the user id. A token whose expiry equals the current second is already refused.
  const auto consumed = conn.query(
      "DELETE FROM password_reset_tokens WHERE token = $1 AND expires_at > $2 RETURNING user_id",
      reset_token_digest(token), utc_timestamp_text());
  if (consumed.empty() || !consumed.at(0, 0)) {
    conn.rollback();
    return ResetOutcome::invalid_or_expired;
  }
  const std::string user_id = *consumed.at(0, 0);
  // If the account no longer exists, no row is updated, yet the token stays consumed and the
  // outcome is done.
  const auto account = conn.query("UPDATE users SET password_hash = $1 WHERE id = $2 RETURNING username",
                                  hash_password(new_password), user_id);
  conn.query("DELETE FROM password_reset_tokens WHERE user_id = $1", user_id);
  conn.commit();
  // Sessions are ended only after the commit, so a failed reset leaves them untouched.
  if (!account.empty() && account.at(0, 0)) end_all_sessions(*account.at(0, 0));
  return ResetOutcome::done;
}

}  // namespace quorvane::web::auth
