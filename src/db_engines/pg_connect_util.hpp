// PostgreSQL connections with a UTF-8 client encoding and a bounded wait.
//
// A PostgreSQL server on Windows with a Polish locale answers a failed login
// in the Windows-1250 code page; pg_connect turns such an unreadable failure
// into a connection error with a readable reason, and safe_pg_error_message
// makes a showable text of any caught error.
#pragma once

#include <exception>
#include <string>

#include "core/errors.hpp"
#include "db_engines/pg_driver.hpp"

namespace quorvane::db_engines {

inline constexpr const char* kPgWindowsEncodingConnectError =
    "Nie można odczytać komunikatu błędu PostgreSQL (kodowanie Windows). Sprawdź dane logowania i czy serwer "
    "nasłuchuje na podanym porcie.";
inline constexpr const char* kPgWindowsEncodingMessage =
    "Serwer PostgreSQL zwrócił komunikat w kodowaniu Windows (nie UTF-8). Sprawdź host, port, użytkownika i "
    "hasło. Jeśli hasło jest poprawne, upewnij się, że usługa PostgreSQL działa.";

// Bytes that were to be read as UTF-8 and are not.
class TextDecodeError : public core::InvalidValueError {
 public:
  using core::InvalidValueError::InvalidValueError;
};

// Opens a connection with the caller's parameters, adding connect_timeout=8
// and client_encoding (PGCLIENTENCODING when set, else "UTF8") when missing;
// the process environment is never changed. A failure whose text is not valid UTF-8
// becomes PgOperationalError(kPgWindowsEncodingConnectError) with the
// decoding error nested as its cause; every other failure passes unchanged.
PgSession pg_connect(PgParams params);

// A showable text of `error`; never throws.
std::string safe_pg_error_message(const std::exception& error);

namespace detail {
// The parameters pg_connect opens with: the caller's, plus connect_timeout=8
// and client_encoding when they have none.
PgParams pg_connect_params(PgParams params);
}  // namespace detail

}  // namespace quorvane::db_engines
