#include "db_engines/pg_connect_util.hpp"

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/text.hpp"

namespace quorvane::db_engines {

namespace {

void ensure_client_encoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("PGCLIENTENCODING") == nullptr) ::setenv("PGCLIENTENCODING", "UTF8", 0);
  });
}

}  // namespace

PgSession pg_connect(PgParams params) {
  ensure_client_encoding();
  bool has_timeout = false;
  for (const auto& [k, v] : params) has_timeout = has_timeout || k == "connect_timeout";
  if (!has_timeout) params.emplace_back("connect_timeout", "8");
  try {
    return PgSession::open(params);
  } catch (const PgDriverError& e) {
    if (!e.args().empty() && !core::is_valid_utf8(e.args().front())) {
      try {
        throw TextDecodeError("'utf-8' codec can't decode the PostgreSQL error message");
      } catch (const TextDecodeError&) {
        std::throw_with_nested(PgOperationalError(kPgWindowsEncodingConnectError, std::nullopt,
                                                  {kPgWindowsEncodingConnectError}));
      }
    }
    throw;
  }
}

std::string safe_pg_error_message(const std::exception& error) {
  try {
    if (dynamic_cast<const TextDecodeError*>(&error) != nullptr) return kPgWindowsEncodingMessage;
    if (const auto* pg = dynamic_cast<const PgDriverError*>(&error)) {
      if (pg->pgerror() && !pg->pgerror()->empty()) return decode_maybe_bytes(*pg->pgerror());
      if (!pg->args().empty()) return decode_maybe_bytes(pg->args().front());
    }
    const std::string text = error.what();
    if (!text.empty()) return decode_maybe_bytes(text);
    return typeid(error).name();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace quorvane::db_engines
