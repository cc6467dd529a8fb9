// Accounts: sign-in verification, account creation and reset tokens.
//
// Accounts live in the `users` table with a bcrypt hash, a role, a blocked
// flag, a permissions document, an e-mail address and a language. Besides
// them the configuration administrator (configuration values USERNAME and
// PASSWORD) signs in while the table has no row of that name. Every function
// opens its own application-database connection and closes it on every path.
//
// Reset tokens: the link carries 32 random hexadecimal characters; the table
// keeps only their SHA-256 hex, with an expiry one hour ahead in UTC. A token
// is consumed by one DELETE ... RETURNING, so it works once, and a successful
// reset removes the account's other tokens too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorvane::appdb {
class PgConnection;
class PgError;
class PgLease;
}  // namespace quorvane::appdb

namespace quorvane::web::auth {

struct VerifiedUser {
  bool ok = false;
  std::string username;
  std::string role;
};

// Checks a sign-in. A `users` row of that name decides alone (blocked, wrong
// password and an unreadable stored hash all refuse); without a row, or when
// the table cannot be read (logged as "verify_user: błąd odczytu użytkowników
// z bazy: ..."), the configuration administrator is tried.
VerifiedUser verify_user(const std::string& username, const std::string& password);

// Creates an account (see the unit comment). Throws core::InvalidValueError
// "Słabe hasło: ..." for a weak password before any database access; database
// failures (a name that exists, no usable insert form) reach the caller.
void add_user(const std::string& username, const std::string& password, const std::string& role = "user",
              const std::optional<nlohmann::ordered_json>& permissions = std::nullopt,
              const std::optional<std::string>& email = std::nullopt);

// True for the SQLSTATE classes of a statement the schema cannot run
// (42 syntax error or access rule violation, and 20, 21, 3D, 3F, 44).
bool is_programming_error(const appdb::PgError& error);
bool is_programming_error(const std::string& sqlstate);

// ---- Reset tokens ----

inline constexpr int kResetTokenLifetimeSeconds = 3600;

// A new token: the 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_reset_token();
// The stored form of a token (SHA-256, 64 hexadecimal digits).
std::string reset_token_digest(const std::string& token);
// Inserts the token's row for `user_id`, valid for one hour (UTC), and commits.
void store_reset_token(appdb::PgConnection& conn, const std::string& token, std::int64_t user_id);

enum class ResetOutcome { done, invalid_or_expired };
// Consumes `token` and sets the account's password hash to that of
// `new_password`, removing the account's other tokens, in one transaction.
// Throws on database failures (nothing is committed then).
ResetOutcome complete_password_reset(const std::string& token, const std::string& new_password);

// ---- The last administrator ----

// Takes the administrators' lock in the transaction open on `conn`: the rows
// of every administrator, locked in id order. Every console takes it before
// it blocks, demotes or deletes an account, so two such changes at once (on
// one console or on two sharing the database) are decided one after the
// other, each on what the other left.
void lock_administrators(appdb::PgLease& conn);

// The name of the configuration administrator (USERNAME, with a usable
// PASSWORD), which signs in as an administrator while no row holds that
// name; empty when none is configured.
std::string configuration_admin_name();
// Whether `username` is the configuration administrator's name (USERNAME).
// Its row cannot be deleted: without the row the configuration's password
// would sign in again as a full administrator.
bool is_configuration_admin_account(const std::string& username);

// Whether account `id` is an unblocked administrator and no other account
// can sign in as one: no other unblocked administrator row, and no
// configuration administrator without a row (it signs in as an
// administrator; with a row it counts as its row says). Blocking, demoting
// or deleting such an account would leave no administrator. Read under
// lock_administrators; also on a users table without the blocked column.
bool is_last_unblocked_administrator(appdb::PgLease& conn, long long id);

// Ends every server-side session of `username` (after a password change or
// reset, blocking or a role change). Never throws: a failure is logged.
void end_all_sessions(const std::string& username);

// UTC time as "YYYY-MM-DD HH:MM:SS" (the form stored in TIMESTAMP columns).
std::string utc_timestamp_text(std::int64_t offset_seconds = 0);

}  // namespace quorvane::web::auth
