// The PostgreSQL client list and the tool probe of the settings page: which
// client versions the installation has, and which of them a registered or
// typed server would be backed up with. Neither changes stored data; the
// probe connects to the server to learn its version. A password, typed or
// stored, never reaches the answer or the log.
#include <cmath>
#include <exception>
#include <limits>

#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db_engines/pg_tools.hpp"
#include "repo/server_records.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/session.hpp"
#include "web/settings_actions/settings_actions.hpp"

namespace quorvane::web::settings_actions {

namespace {

std::optional<Response> require_settings_error(Request& request) {
  if (!auth::is_signed_in(request)) return json_response({{"error", "Unauthorized"}}, 401);
  if (!auth::can_access_section(request, "can_settings")) return json_response({{"error", "Forbidden"}}, 403);
  return std::nullopt;
}

Response failure(const std::string& text, int status) { return json_response({{"ok", false}, {"error", text}}, status); }

// A JSON value as a whole number: an integer, a float cut towards zero, or
// a text holding a whole number (blanks around it allowed).
long long whole_number(const core::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<long long>::max()))
      throw core::InvalidValueError("cannot convert float " + v.dump() + " to integer");
    return static_cast<long long>(d);
  }
  if (v.is_string()) return core::python_int(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  throw core::InvalidValueError("int() argument must be a string or a number, not '" + std::string(v.type_name()) + "'");
}

// The text form of a request value (a JSON text as it is, anything else as
// JSON).
std::string text_of(const core::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool absent(const core::json& body, const char* key) {
  return !body.contains(key) || body.at(key).is_null();
}

std::string request_language(const Request& request) {
  const auto lang = request.session().get_string("lang");
  if (lang && !lang->empty()) return *lang;
  const std::string fallback = config::get("DEFAULT_LANGUAGE");
  return fallback.empty() ? "en" : fallback;
}

}  // namespace

Response api_pg_clients(Request& request) {
  if (auto refused = require_settings_error(request)) return *refused;
  try {
    core::json answer = db_engines::pg_clients_status();
    answer["ok"] = true;
    return json_response(answer);
  } catch (const std::exception& e) {
    core::log_error("api_pg_clients: {}", e.what());
    return failure(e.what(), 500);
  }
}

Response api_pg_tool_probe(Request& request) {
  if (auto refused = require_settings_error(request)) return *refused;
  core::json body = core::json::object();
  if (auto parsed = request.json()) {
    if (!parsed->is_null() && !parsed->is_object()) throw core::InvalidValueError("the request body is not a JSON object");
    if (parsed->is_object()) body = *parsed;
  }
  try {
    std::string server_name;
    std::optional<long long> server_id;
    db_engines::ServerCredentials creds;
    if (!absent(body, "server_id") && !core::trim(text_of(body.at("server_id"))).empty()) {
      const long long id = whole_number(body.at("server_id"));
      const auto stored = repo::get_server_credentials(repo::RecordId(id));
      if (!stored) return failure("Server id=" + std::to_string(id) + " not found", 404);
      std::string engine = stored->engine.empty() ? "postgres" : stored->engine;
      engine = core::unicode_lower(core::trim(engine));
      if (engine != "postgres")
        return failure(config::get_text(request_language(request),
                                        "PG tool probe applies only to PostgreSQL servers (engine: {engine}).",
                                        {{"engine", core::unicode_upper(engine)}}),
                       400);
      server_name = repo::get_server_name(repo::RecordId(id)).value_or(std::to_string(id));
      server_id = id;
      creds = *stored;
    } else {
      creds.engine = "postgres";
      creds.host = absent(body, "host") ? std::string() : core::trim(text_of(body.at("host")));
      long long port = 5432;
      if (!absent(body, "port")) {
        const core::json& p = body.at("port");
        const bool empty = (p.is_string() && p.get<std::string>().empty()) || (p.is_number() && p == 0);
        if (!empty) port = whole_number(p);
        if (port == 0) port = 5432;
      }
      creds.port = std::to_string(port);
      std::string user = absent(body, "username") ? std::string() : text_of(body.at("username"));
      if (user.empty()) user = "postgres";
      creds.username = core::trim(user);
      creds.password = absent(body, "password") ? std::string() : text_of(body.at("password"));
      if (creds.host.empty()) return failure("host or server_id required", 400);
    }

    core::json probe = db_engines::pg_probe_for_creds(creds, server_id);
    probe["server_name"] = server_name;
    const auto listed = db_engines::pg_clients_status();
    probe["clients"] = core::json(listed).value("clients", core::json::array());
    if (!probe.contains("ok")) probe["ok"] = true;
    return json_response(probe);
  } catch (const std::exception& e) {
    core::log_error("api_pg_tool_probe: {}", e.what());
    return failure(e.what(), 500);
  }
}

}  // namespace quorvane::web::settings_actions
