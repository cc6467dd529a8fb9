/*
 * Opens PostgreSQL connections with a timeout and an encoding filled in, and turns caught errors
 * into text that can be shown. pg_connect completes the parameters, opens the session and looks at
 * the raw bytes of a failure: unreadable ones are replaced by a fixed message, others pass on.
 * safe_pg_error_message works apart from that path and takes errors from any source, going from
 * the most specific text to the least.
 */
#include "db_engines/pg_connect_util.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/text.hpp"

namespace quorvane::db_engines {

namespace {

// The error's representation: its kind's name and its (empty) arguments,
// as in "PgDriverError()".
std::string error_representation(const std::exception& error) {
  std::string name = typeid(error).name();
  int status = 0;
  // The demangler returns a malloc'ed buffer or null, so free is right in both cases; on failure
  // the raw type name stays.
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
  const std::size_t scope = name.rfind("::");
  if (scope != std::string::npos) name = name.substr(scope + 2);
  return name + "()";
}

}  // namespace

namespace detail {

// Takes its own copy, so the caller's list stays as it was; new entries go at the end.
PgParams pg_connect_params(PgParams params) {
  bool has_timeout = false;
  bool has_encoding = false;
  for (const auto& [k, v] : params) {
    has_timeout = has_timeout || k == "connect_timeout";
    has_encoding = has_encoding || k == "client_encoding";
  }
  if (!has_timeout) params.emplace_back("connect_timeout", "8");
  // The encoding travels with this connection only; an administrator's
  // PGCLIENTENCODING still wins, as it would through the environment.
  if (!has_encoding) {
    const char* configured = std::getenv("PGCLIENTENCODING");
    // A variable that is set but empty counts as unset and gives UTF8.
    params.emplace_back("client_encoding", configured && *configured ? configured : "UTF8");
  }
  return params;
}

}  // namespace detail

PgSession pg_connect(PgParams params) {
  params = detail::pg_connect_params(std::move(params));
  try {
    return PgSession::open(params);
  } catch (const PgDriverError& e) {
    // The test needs the raw bytes of args(), because what() has already been decoded by the
    // driver.
    if (!e.args().empty() && !core::is_valid_utf8(e.args().front())) {
      try {
        // Thrown only to be caught at once: throw_with_nested stores the exception being handled,
        // which must be the decoding error and not e.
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
      // The server's own text comes first; PgSession::open leaves pgerror absent, so its failures
      // are shown from args().
      if (pg->pgerror() && !pg->pgerror()->empty()) return decode_maybe_bytes(*pg->pgerror());
      if (!pg->args().empty()) return decode_maybe_bytes(pg->args().front());
    }
    const std::string text = error.what();
    if (!text.empty()) return decode_maybe_bytes(text);
    return error_representation(error);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace quorvane::db_engines
