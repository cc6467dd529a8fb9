// The settings page: access, the form actions and the page data.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "appdb/parallel.hpp"
#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "archive/backup_naming.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "config/version.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/look_alike.hpp"
#include "core/text.hpp"
#include "db_engines/factory.hpp"
#include "notify/webhook_alerts.hpp"
#include "plans/app_timezone.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repo_usage.hpp"
#include "repo/repository_records.hpp"
#include "reports/operation_reports.hpp"
#include "reports/report_layout.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/permissions.hpp"
#include "web/code_labels.hpp"
#include "web/display.hpp"
#include "web/page_texts.hpp"
#include "web/session.hpp"
#include "web/settings/settings_routes.hpp"
#include "web/stored_names.hpp"

namespace quorvane::web::settings_page {

namespace {

// What a form action leaves for the page.
struct PageMessages {
  // These stay empty unless an action refuses. Actions do not throw for a refusal: they fill a
  // message and return, and template_variables then renders the page with it.
  std::optional<std::string> server_error;
  std::optional<std::string> repo_error;
  std::optional<std::string> add_user_error;
  // Names the part of the page the refusal belongs to; the code here sets "servers" or "repos".
  std::optional<std::string> settings_focus;
};

// Keeps "no value" apart from an empty text: nullopt becomes JSON null, while "" stays a string.
// The page data carries the key in both cases.
core::json optional_text(const std::optional<std::string>& v) { return v ? core::json(*v) : core::json(nullptr); }

std::string session_user(const Request& request) { return request.session().get_string("user").value_or(""); }

// The session's choice comes first, then the configured default, then "en". An empty text counts
// as no choice at both steps.
std::string page_language(const Request& request) {
  const auto lang = request.session().get_string("lang");
  if (lang && !lang->empty()) return *lang;
  const std::string fallback = config::get("DEFAULT_LANGUAGE");
  return fallback.empty() ? "en" : fallback;
}

// A field the form must carry: a request without it is a bad request.
std::string required_field(const Request& request, const std::string& name) {
  // Only a missing field is refused here. A field sent empty passes, so a caller that needs
  // content must check for it. The dereference below relies on abort not returning.
  auto value = request.form(name);
  if (!value) abort(400, "Missing form field: " + name);
  return *value;
}

bool all_digits(std::string_view text) {
  // The check for empty text is needed because all_of is true for an empty range. Signs, spaces
  // and digits of other scripts are refused: "42" passes, while "-42" and " 42" do not.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// ---- Names stored in columns ----

// The server form's texts, by the columns of db_servers.
std::optional<std::string> server_fields_refusal(const Request& request, std::string_view name, std::string_view host,
                                                 std::string_view username) {
  // The instance is read from the form here, not passed in, and trimmed the same way
  // instance_field does it, so the text checked is the text stored.
  const std::string instance = core::trim(request.form_or("instance"));
  return server_record_refusal(page_language(request), name, host, username, instance);
}

// Answers true when there was a message, so that the caller can return at once. The message is
// moved into the page data together with its focus.
bool refuse_server(PageMessages& out, std::optional<std::string> message) {
  if (!message) return false;
  out.server_error = std::move(*message);
  out.settings_focus = "servers";
  return true;
}

// ---- Servers ----


std::string normalized_engine(const Request& request) {
  std::string engine = request.form_or("engine");
  if (engine.empty()) engine = "postgres";
  // Trimmed and lowered because later code compares the engine as plain text: " MSSQL " becomes
  // "mssql", which port_by_rule and the stored-endpoint check in edit_server expect.
  return core::unicode_lower(core::trim(engine));
}

// The port field, else the engine's default port; nothing (and the message
// set) when an SQL Server is given PostgreSQL's port.
std::optional<long long> port_by_rule(const Request& request, const std::string& engine, PageMessages& out) {
  const std::string typed = core::trim(request.form_or("port"));
  // An empty field takes the engine's default port and is not an error. The rule below then looks
  // at the resulting number, whether it was typed or defaulted.
  const long long port = typed.empty() ? db_engines::default_port_for_engine(engine) : core::python_int(typed);
  if (engine == "mssql" && port == 5432) {
    out.server_error = page_language(request) == "en"
                           ? "Port 5432 is the PostgreSQL default. For MS SQL use port 1433 (or your instance port)."
                           : "Port 5432 to domyślny PostgreSQL — dla MS SQL użyj portu 1433 (lub portu instancji).";
    out.settings_focus = "servers";
    return std::nullopt;
  }
  return port;
}

appdb::PgParam instance_field(const Request& request) {
  const std::string instance = core::trim(request.form_or("instance"));
  // An empty instance is bound as a default-built parameter and not as an empty text. read_servers
  // reads the column through COALESCE, so the page shows an empty instance in either case.
  return instance.empty() ? appdb::PgParam() : appdb::PgParam(instance);
}

void add_server(Request& request, appdb::PgLease& db, PageMessages& out) {
  const std::string name = required_field(request, "name");
  const std::string engine = normalized_engine(request);
  const appdb::PgParam instance = instance_field(request);
  const std::string host = required_field(request, "host");
  const auto port = port_by_rule(request, engine, out);
  // An empty port means port_by_rule has already set the message and the focus, so nothing is left
  // to do but leave before the insert.
  if (!port) return;
  const std::string username = required_field(request, "username");
  const std::string password = required_field(request, "password");
  if (refuse_server(out, server_fields_refusal(request, name, host, username))) return;
  // The server is stored without a connection test. Whether it answers is found out by
  // probe_server when the page is rendered right after this action. The password is encrypted
  // before it is bound, and goes in as bytes.
  db.exec("INSERT INTO db_servers (name, engine, instance, host, port, username, password) VALUES ($1,$2,$3,$4,$5,$6,$7)",
          {name, engine, instance, host, *port, username, appdb::PgParam::bytes(appdb::encrypt_value(password))});
}

void edit_server(Request& request, appdb::PgLease& db, PageMessages& out) {
  const long long id = core::python_int(request.form_or("server_id"));
  const std::string name = core::trim(request.form_or("name"));
  const std::string engine = normalized_engine(request);
  const appdb::PgParam instance = instance_field(request);
  const std::string host = core::trim(request.form_or("host"));
  const std::string username = core::trim(request.form_or("username"));
  const std::string password = request.form_or("password");
  const auto port = port_by_rule(request, engine, out);
  if (!port) return;
  if (refuse_server(out, server_fields_refusal(request, name, host, username))) return;
  if (core::trim(password).empty()) {
    // The stored password goes only to the endpoint it was given for: the
    // same engine, host, port, instance and user.
    const auto stored =
        db.exec("SELECT engine, host, port, username, instance FROM db_servers WHERE id=$1", {id});
    // Reads one column of the stored row, trimmed, with null as empty. The indexes follow the
    // SELECT above: 0 engine, 1 host, 2 port, 3 username, 4 instance.
    const auto text = [&](std::size_t c) { return core::trim(stored.at(0, c).value_or("")); };
    const std::string typed_instance = core::trim(request.form_or("instance"));
    // A blank password is accepted while these five values match. Renaming the server passes;
    // moving it from host db1 to db2 asks for the password again. An empty stored engine counts as
    // postgres, as it does on the page. An unknown id finds no row here, and the UPDATE below then
    // changes nothing.
    if (!stored.empty() &&
        (core::unicode_lower(text(0).empty() ? std::string("postgres") : text(0)) != engine || text(1) != host ||
         text(2) != std::to_string(*port) || text(3) != username || text(4) != typed_instance)) {
      out.server_error = kRetypeSecret;
      out.settings_focus = "servers";
      return;
    }
  }
  // Two statements, because a blank field means "keep the password": the second one leaves the
  // password column out and does not overwrite it with an empty value.
  if (!core::trim(password).empty()) {
    db.exec("UPDATE db_servers SET name=$1, engine=$2, instance=$3, host=$4, port=$5, username=$6, password=$7 WHERE id=$8",
            {name, engine, instance, host, *port, username, appdb::PgParam::bytes(appdb::encrypt_value(password)), id});
  } else {
    db.exec("UPDATE db_servers SET name=$1, engine=$2, instance=$3, host=$4, port=$5, username=$6 WHERE id=$7",
            {name, engine, instance, host, *port, username, id});
  }
}

void delete_server(Request& request, appdb::PgLease& db) {
  const std::string id = required_field(request, "server_id");
  db.exec("DELETE FROM db_servers WHERE id=$1", {id});
  // Runs after the delete, since it compares this id with the stored active server and leaves its
  // notice in the session, which template_variables picks up in the same request.
  note_server_deleted(request, id);
}

// ---- Repositories ----

void refuse_repo(PageMessages& out, std::string message) {
  // Returns nothing, so the callers can write "return refuse_repo(...)" and set the message and
  // leave in one statement.
  out.repo_error = std::move(message);
  out.settings_focus = "repos";
}

// A flat JSON object as the stored S3 configuration is written: its members
// in order, separated by ", " and ": ", characters outside ASCII as they are.
std::string spaced_json(const nlohmann::ordered_json& object) {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) text += ", ";
    first = false;
    // Each member is dumped alone, so the spacing is added between top-level members and a nested
    // value would stay compact. Two members give {"bucket": "b", "region": "us-east-1"}. Invalid
    // UTF-8 in a value is replaced and does not throw.
    text += nlohmann::ordered_json(key).dump() + ": " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return text + "}";
}

void add_repo(Request& request, appdb::PgLease& db, PageMessages& out) {
  const std::string lang = page_language(request);
  const std::string name = core::trim(request.form_or("name"));
  std::string storage = core::unicode_lower(core::trim(request.form_or("storage_type")));
  // Anything other than "s3", an absent field included, is stored as a filesystem repository.
  if (storage != "s3") storage = "filesystem";
  std::string path = core::trim(request.form_or("path"));
  const std::string username = core::trim(request.form_or("username"));
  const std::string password = request.form_or("password");
  appdb::PgParam config_json;
  if (auto refused = repository_record_refusal(page_language(request), name, path, username))
    return refuse_repo(out, std::move(*refused));
  if (storage == "s3") {
    nlohmann::ordered_json raw;
    raw["endpoint"] = request.form_or("s3_endpoint");
    raw["bucket"] = request.form_or("s3_bucket");
    raw["prefix"] = request.form_or("s3_prefix");
    std::string region = request.form_or("s3_region");
    raw["region"] = region.empty() ? "us-east-1" : region;
    const std::string style = request.form_or("s3_force_path_style");
    // An unticked checkbox is not sent by the browser, so the missing field reads as empty text
    // and gives false.
    raw["force_path_style"] = style == "1" || style == "on" || style == "true";
    std::string days = request.form_or("s3_object_lock_days");
    raw["object_lock_days"] = days.empty() ? "0" : days;
    std::string mode = request.form_or("s3_object_lock_mode");
    raw["object_lock_mode"] = mode.empty() ? "GOVERNANCE" : mode;
    // The fields were gathered in an ordered object, which is a different type from core::json;
    // dumping and parsing again converts it. An empty result means the configuration could not be
    // used and is refused below.
    const auto cfg = repo::parse_s3_config(core::json::parse(raw.dump()));
    // For S3 the path typed in the form is replaced by one derived from the configuration, and
    // that text is what the path column gets.
    path = repo::display_s3_path(cfg);
    if (name.empty()) return refuse_repo(out, config::get_text(lang, "Repository name is required."));
    if (!cfg || cfg->bucket.empty()) return refuse_repo(out, config::get_text(lang, "S3 bucket is required."));
    // The target is tried with the typed credentials before anything is stored, so a repository
    // that cannot be reached leaves no row behind.
    const auto [ok, message] = repo::test_s3_access(cfg, username, password);
    if (!ok) return refuse_repo(out, message);
    // What is stored is the parsed configuration written out again, not the raw form fields, so
    // the column holds the values that were just tested.
    config_json = spaced_json(nlohmann::ordered_json::parse(repo::s3_config_document(*cfg)));
  } else {
    if (name.empty()) return refuse_repo(out, config::get_text(lang, "Repository name is required."));
    if (path.empty()) return refuse_repo(out, config::get_text(lang, "Repository path is required."));
    const auto [ok, message] = repo::test_repository_access(path, username, password, lang);
    if (!ok) return refuse_repo(out, message);
  }
  db.exec("INSERT INTO repositories (name, path, username, password, storage_type, config_json) VALUES ($1,$2,$3,$4,$5,$6)",
          {name, path, username, appdb::PgParam::bytes(appdb::encrypt_value(password)), storage, config_json});
  // This same request renders the repository usage next, so the cached figures have to go before
  // get_repo_usage is called.
  repo::invalidate_repo_usage_cache();
}

void edit_repo(Request& request, appdb::PgLease& db, PageMessages& out) {
  const std::string lang = page_language(request);
  const std::string id_text = core::trim(request.form_or("repo_id"));
  if (!all_digits(id_text)) return refuse_repo(out, config::get_text(lang, "Repository path is required."));
  const long long id = core::python_int(id_text);
  const std::string name = core::trim(request.form_or("name"));
  const std::string path = core::trim(request.form_or("path"));
  const std::string username = core::trim(request.form_or("username"));
  const std::string password = request.form_or("password");
  if (name.empty()) return refuse_repo(out, config::get_text(lang, "Repository name is required."));
  if (path.empty()) return refuse_repo(out, config::get_text(lang, "Repository path is required."));
  if (auto refused = repository_record_refusal(page_language(request), name, path, username))
    return refuse_repo(out, std::move(*refused));
  // A password made only of spaces counts as blank here, and so means "keep the stored one", as it
  // does in edit_server.
  const bool new_password = !core::trim(password).empty();
  std::string test_password = password;
  if (!new_password) {
    // The stored password goes only to the stored target: the same SMB
    // server and share and the same user.
    test_password.clear();
    const auto stored_path = repo::get_repository_path(id);
    const auto stored = repo::get_repository_credentials(id);
    // The typed and stored paths are compared by server and share, without regard to case or slash
    // style: \\NAS\Backup\daily and //nas/backup/weekly both give //nas/backup. A move to another
    // folder of the same share can therefore still be tested with the stored password.
    const std::string typed_target = smb_share_of(path);
    if (stored_path && stored.username && *stored.username == username &&
        smb_share_of(*stored_path) == typed_target)
      test_password = stored.password.value_or("");
  }
  const auto [ok, message] = repo::test_repository_access(path, username, test_password, lang);
  if (!ok) return refuse_repo(out, message);
  // As with servers, the password column is written only when a new password was typed.
  // storage_type and config_json are left alone in both statements.
  if (new_password) {
    db.exec("UPDATE repositories SET name=$1, path=$2, username=$3, password=$4 WHERE id=$5",
            {name, path, username, appdb::PgParam::bytes(appdb::encrypt_value(password)), id});
  } else {
    db.exec("UPDATE repositories SET name=$1, path=$2, username=$3 WHERE id=$4", {name, path, username, id});
  }
  repo::invalidate_repo_usage_cache();
  auth::log_audit(request, session_user(request), "repo_update", "Repository updated, ID " + std::to_string(id), true);
}

// A plan can name its repository in repository_id or in a JSON list. The list's elements are
// compared as text, so an entry stored as 7 and one stored as "7" both match id 7. Empty text is
// ruled out because it is not valid JSON.
constexpr const char* kPlansUsingRepo =
    "SELECT id, name FROM backup_plans WHERE repository_id = $1 OR (repositories_json IS NOT NULL AND "
    "repositories_json <> '' AND jsonb_typeof(repositories_json::jsonb) = 'array' AND EXISTS ("
    "SELECT 1 FROM jsonb_array_elements_text(repositories_json::jsonb) AS e(v) WHERE e.v = $1::text))";

std::string plans_message(const appdb::PgResult& rows) {
  std::string list;
  // At most five plan names are listed and the rest are counted. Seven plans give five quoted
  // names followed by " i 2 innych". The name is column 1 of kPlansUsingRepo.
  const std::size_t shown = std::min<std::size_t>(5, rows.rows());
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) list += ", ";
    list += "\"" + rows.at(i, 1).value_or("") + "\"";
  }
  if (rows.rows() > 5) list += " i " + std::to_string(rows.rows() - 5) + " innych";
  return "Nie można usunąć tego repozytorium, ponieważ jest używane w planach kopii: " + list +
         ". Usuń lub zmodyfikuj te plany w sekcji „Plany kopii”, a następnie spróbuj ponownie.";
}

void delete_repo(Request& request, appdb::PgLease& db, PageMessages& out) {
  const std::string id_text = required_field(request, "repo_id");
  try {
    const long long id = core::python_int(id_text);
    // The check for plans, the delete and the clearing of the active choice form one transaction:
    // either the repository and its setting both go, or neither does. The check comes first so
    // that the refusal can name the plans.
    db.begin();
    const auto plans = db.exec(kPlansUsingRepo, {id});
    if (!plans.empty()) {
      db.rollback();
      out.repo_error = plans_message(plans);
      return;
    }
    db.exec("DELETE FROM repositories WHERE id=$1", {id});
    // The active repository that is gone is active no longer.
    const std::optional<std::string> active = appdb::get_setting("app", "active_repository_id");
    if (active && core::trim(*active) == std::to_string(id))
      db.exec("DELETE FROM settings WHERE category='app' AND key='active_repository_id'");
    db.commit();
    // The cache is dropped after the commit. If it were dropped earlier, another request could
    // read the setting before the commit and put the old id back into the cache.
    appdb::invalidate_setting_cache("app", "active_repository_id");
    auth::log_audit(request, session_user(request), "repo_delete", "Repository deleted, ID " + std::to_string(id), true);
    repo::invalidate_repo_usage_cache();
  } catch (const appdb::PgError& e) {
    // The rollback can fail too, for instance on a lost connection or when begin was not reached;
    // that failure is ignored so that the first error is the one reported. Without a rollback, the
    // page's own queries on this lease would be refused as part of an aborted transaction.
    try {
      db.rollback();
    } catch (const std::exception&) {
    }
    // SQLSTATE class 23 is a violated constraint, such as 23503 for a foreign key. It means that
    // something still refers to the repository although the query above found no plan, so it gets
    // its own message. Other codes are reported as plain failures.
    if (e.sqlstate().rfind("23", 0) != 0) {
      core::log_error("settings: błąd usuwania repozytorium {}: {}", id_text, e.what());
      out.repo_error = std::string("Nie udało się usunąć repozytorium: ") + e.what();
      return;
    }
    core::log_warning("settings: próba usunięcia repozytorium {} powiązanego z planami kopii: {}", id_text, e.what());
    out.repo_error =
        "Nie można usunąć tego repozytorium, ponieważ jest używane w co najmniej jednym planie kopii zapasowych. "
        "Usuń lub zmodyfikuj powiązane plany w sekcji „Plany kopii”, a następnie spróbuj ponownie.";
    try {
      // Asks again for the plans, on a separate lease, to name them. If that fails or finds none,
      // the general message set above stays.
      auto again = appdb::app_db_lease();
      const auto plans = again.exec(kPlansUsingRepo, {core::python_int(id_text)});
      if (!plans.empty()) out.repo_error = plans_message(plans);
    } catch (const std::exception&) {
    }
  } catch (const std::exception& e) {
    try {
      db.rollback();
    } catch (const std::exception&) {
    }
    core::log_error("settings: błąd usuwania repozytorium {}: {}", id_text, e.what());
    out.repo_error = std::string("Nie udało się usunąć repozytorium: ") + e.what();
  }
}

// ---- Accounts ----

void add_user(Request& request, PageMessages& out) {
  // Opening the page takes the can_settings section, while creating an account takes the
  // administrator role, so the role is checked here separately.
  if (!auth::session_is_admin(request)) {
    out.add_user_error = "Brak uprawnień";
    return;
  }
  const std::string username = core::trim(request.form_or("username"));
  const std::string password = request.form_or("password");
  const std::string confirm = request.form_or("password_confirm");
  const std::string email_text = core::trim(request.form_or("email"));
  // A blank address is passed on as "no address" and not as empty text; the audit entry then says
  // "none".
  const std::optional<std::string> email = email_text.empty() ? std::nullopt : std::optional<std::string>(email_text);
  const std::string role = core::unicode_lower(core::trim(request.form_or("role", "user")));
  // The configuration administrator signs in under its name while no row
  // holds it; a row of that name would take the name over, and a name that
  // reads as it (invisible characters, fullwidth or confusable letters) would
  // pass for it in the lists and the audit log.
  const std::string config_admin = config::get("USERNAME");
  // The checks run in order and the first one that fails gives the message, so one problem is
  // shown at a time. The exact match with the configured name comes before reads_alike because it
  // has a message of its own.
  if (username.empty()) {
    out.add_user_error = "Podaj login.";
  } else if (core::has_display_controls(username)) {
    // A control character is no part of a name (a NUL would cut it short where
    // it is stored), and a direction override shows a name other than it is.
    out.add_user_error = "Login nie może zawierać znaków sterujących ani znaków zmiany kierunku tekstu.";
  } else if (auto refused = account_record_refusal(page_language(request), username, email_text)) {
    out.add_user_error = std::move(*refused);
  } else if (!config_admin.empty() && username == config_admin) {
    out.add_user_error = "Login " + username + " należy do administratora z pliku konfiguracji; wybierz inny login.";
  } else if (!config_admin.empty() && core::reads_alike(username, config_admin)) {
    out.add_user_error = "Login " + username + " wygląda jak login " + config_admin +
                         ", który należy do administratora z pliku konfiguracji; wybierz inny login.";
  } else if (password.empty()) {
    out.add_user_error = "Podaj hasło.";
  } else if (password != confirm) {
    out.add_user_error = "Hasło i potwierdzenie hasła muszą być identyczne.";
  } else if (role != "admin" && role != "user") {
    out.add_user_error = "Nieprawidłowa rola (admin lub user)";
  } else {
    // An InvalidValueError becomes the form's message and a failed audit entry. Other exceptions,
    // such as database failures, are not caught here and leave through settings.
    try {
      auth::add_user(username, password, role, std::nullopt, email);
      auth::log_audit(request, session_user(request), "user_create",
                      "User created: " + username + ", role: " + role + ", email: " + email.value_or("none"), true);
    } catch (const core::InvalidValueError& e) {
      out.add_user_error = e.what();
      auth::log_audit(request, session_user(request), "user_create",
                      "Error creating user " + username + ": " + e.what(), false);
    }
  }
}

void delete_user(Request& request, appdb::PgLease& db, PageMessages& out) {
  if (!auth::session_is_admin(request)) {
    out.add_user_error = "Brak uprawnień";
    return;
  }
  const std::string id = required_field(request, "user_id");
  // From here on, each early return rolls back first. That releases the administrators' lock and
  // leaves the lease usable for the page's own queries.
  db.begin();
  // The administrators' lock comes first, so that two deletions (or a
  // deletion and a block or a demotion) at once cannot both remove "another"
  // administrator.
  auth::lock_administrators(db);
  // The id arrives as the form's text, so the row's own id is read back and used for the
  // administrator check below. An unknown id ends without a message.
  const auto row = db.exec("SELECT username, id FROM users WHERE id=$1", {id});
  if (row.empty()) {
    db.rollback();
    return;
  }
  const std::string username = row.at(0, 0).value_or("");
  if (username == session_user(request)) {
    db.rollback();
    out.add_user_error = "Nie możesz usunąć własnego konta";
    return;
  }
  if (auth::is_configuration_admin_account(username)) {
    db.rollback();
    out.add_user_error = "Nie można usunąć konta administratora z pliku konfiguracji: bez niego znów logowałoby "
                         "hasło z konfiguracji. Możesz je zablokować albo odebrać mu rolę.";
    return;
  }
  // This answer holds until the commit because the lock taken above is still held. Asked before
  // the lock, two administrators deleting each other could both be told that another one remains.
  if (auth::is_last_unblocked_administrator(db, core::python_int(row.at(0, 1).value_or("0")))) {
    db.rollback();
    out.add_user_error = "Nie można usunąć ostatniego administratora.";
    return;
  }
  // RETURNING tells whether this statement removed the row. The sessions are ended after the
  // commit, so a delete that fails does not sign the user out.
  const auto deleted = db.exec("DELETE FROM users WHERE id=$1 RETURNING id", {id});
  db.commit();
  // The row is gone, so the sessions are ended by the name it had.
  if (!deleted.empty()) session_store().end_user(username);
}

// ---- Page data ----

core::json probe_server(const std::vector<std::optional<std::string>>& row, const std::optional<std::string>& token) {
  // Offline is the starting value and stays unless the test succeeds: a missing password, one that
  // cannot be decrypted, an unknown engine and a refused connection all end the same way. One bad
  // server therefore does not stop the page.
  std::string status = "🔴 Offline";
  try {
    if (token) {
      // The indexes follow the SELECT in read_servers: 0 id, 1 name, 2 host, 3 port, 4 username, 6
      // engine, 7 instance. Index 5 is the password, which was cleared and comes separately as
      // token.
      db_engines::ServerCredentials c;
      c.engine = row[6].value_or("postgres");
      c.host = row[2].value_or("");
      c.port = row[3].value_or("");
      c.username = row[4].value_or("");
      c.password = appdb::decrypt_value(*token);
      c.instance = row[7].value_or("");
      auto adapter = db_engines::get_adapter(c.engine, c);
      if (adapter->test_connection(true).first) status = "🟢 Online";
    }
  } catch (const std::exception&) {
  }
  // A port that is missing or is not a number is shown as null, while the probe above uses the
  // stored text as it is.
  core::json port = nullptr;
  if (row[3]) {
    if (auto n = core::parse_python_int(*row[3])) port = *n;
  }
  return {{"id", core::python_int(row[0].value_or("0"))},
          {"name", row[1].value_or("")},
          {"host", row[2].value_or("")},
          {"port", port},
          {"username", row[4].value_or("")},
          {"status", status},
          {"online", status == "🟢 Online"},
          {"engine", row[6].value_or("postgres")},
          {"engine_label", engine_label(row[6].value_or("postgres"))},
          {"instance", row[7].value_or("")},
          {"has_instance", !row[7].value_or("").empty()}};
}

core::json read_servers(appdb::PgLease& db) {
  auto rows = db.exec(
      "SELECT id, name, host, port, username, password, COALESCE(engine, 'postgres'), COALESCE(instance, '') "
      "FROM db_servers");
  struct Item {
    std::vector<std::optional<std::string>> row;
    std::optional<std::string> token;
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    Item item;
    // The password is read through bytes, as it was bound in add_server, and kept apart from the
    // text cells so that it does not travel with the row.
    item.token = rows.bytes(i, 5);
    item.row = rows.cells()[i];
    item.row[5].reset();  // the encrypted password goes no further
    items.push_back(std::move(item));
  }
  core::json servers = core::json::array();
  if (items.empty()) return servers;
  // The servers are probed at the same time, so the page waits for the slow ones together and not
  // one after another. Three servers use three threads and twenty use eight. Each item carries its
  // own data, so the threads do not share the database lease.
  const auto results = appdb::map_in_threads(
      [](const Item& item) { return probe_server(item.row, item.token); }, items,
      static_cast<int>(std::min<std::size_t>(8, items.size())));
  for (std::size_t i = 0; i < results.size(); ++i)
    servers.push_back(results[i] ? *results[i] : probe_server(items[i].row, std::nullopt));
  return servers;
}

core::json read_repos(appdb::PgLease& db) {
  // The password column is not selected, so it cannot reach the page data through this list.
  const auto rows = db.exec("SELECT id, name, path, username, COALESCE(storage_type, 'filesystem') FROM repositories");
  core::json repos = core::json::array();
  for (std::size_t i = 0; i < rows.rows(); ++i)
    repos.push_back({{"id", core::python_int(rows.at(i, 0).value_or("0"))},
                     {"name", rows.at(i, 1).value_or("")},
                     {"path", rows.at(i, 2).value_or("")},
                     {"username", rows.at(i, 3).value_or("")},
                     {"storage_type", rows.at(i, 4).value_or("filesystem")},
                     {"is_s3", rows.at(i, 4).value_or("") == "s3"}});
  return repos;
}

core::json read_users(appdb::PgLease& db) {
  // Ordered from the fullest users table to the barest. Each step drops columns from the end, so
  // those that remain keep their index, and level later tells which ones were read.
  static const char* kQueries[] = {
      "SELECT id, username, role, COALESCE(blocked, false), permissions, COALESCE(email, '') FROM users",
      "SELECT id, username, role, COALESCE(blocked, false), permissions FROM users",
      "SELECT id, username, role, blocked FROM users",
      "SELECT id, username, role FROM users",
  };
  appdb::PgResult rows;
  int level = 0;
  for (; level < 4; ++level) {
    try {
      // Each attempt has its own transaction, because PostgreSQL refuses further statements after
      // an error until a rollback. Only an error that points to a missing column or the like moves
      // on to the next query; the last query's error is passed on.
      db.begin();
      rows = db.exec(kQueries[level]);
      db.commit();
      break;
    } catch (const appdb::PgError& e) {
      if (level == 3 || !auth::is_programming_error(e)) throw;
      db.rollback();
    }
  }
  core::json users = core::json::array();
  std::set<std::string> names;
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    const std::string name = rows.at(i, 1).value_or("");
    names.insert(name);
    core::json permissions = core::json::object();
    // Permissions exist at levels 0 and 1, the blocked flag up to level 2 and the email at level 0
    // only. Asking for a column beyond these would read past the row. Anything not read gets its
    // default: no rights, not blocked, no email.
    if (level <= 1 && rows.at(i, 4)) {
      const std::string& text = *rows.at(i, 4);
      if (text.empty()) {
        // Empty text is passed on as "" and not as an object; add_rights_controls treats both as
        // granting nothing.
        permissions = "";
      } else {
        permissions = core::read_json(text).value_or(core::json::object());
      }
    }
    const bool blocked = level <= 2 && rows.at(i, 3) && (*rows.at(i, 3) == "t" || *rows.at(i, 3) == "true");
    users.push_back({{"id", core::python_int(rows.at(i, 0).value_or("0"))},
                     {"username", name},
                     {"role", optional_text(rows.at(i, 2))},
                     {"role_key", auth::normalized_role(rows.at(i, 2))},
                     {"is_admin", auth::normalized_role(rows.at(i, 2)) == "admin"},
                     {"blocked", blocked},
                     {"permissions", permissions},
                     {"from_config", false},
                     {"email", level == 0 ? core::trim(rows.at(i, 5).value_or("")) : std::string()}});
  }
  const std::string config_admin = config::get("USERNAME");
  // The administrator from the configuration has no users row, so one is made up for the list with
  // id 0 and put first. When a row of that name exists, the row is shown and nothing is added.
  // from_config later turns editing of its rights off.
  if (!config_admin.empty() && !names.count(config_admin))
    users.insert(users.begin(), core::json{{"id", 0},
                                           {"username", config_admin},
                                           {"role", "admin"},
                                           {"role_key", "admin"},
                                           {"is_admin", true},
                                           {"blocked", false},
                                           {"permissions", nullptr},
                                           {"from_config", true},
                                           {"email", ""}});
  return users;
}

// The white space the page's script trims from each line of the databases
// field (JavaScript's String.prototype.trim).
bool script_trims(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U' ' || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// Whether a save of the untouched form sends `list` back as it is stored:
// the field holds one entry a line and the page sends its lines trimmed,
// blank ones left out. An entry that is not text, is blank, is padded or
// holds a line break would come back as another list, so such a list is
// kept unless the field is changed.
bool databases_shown_as_stored(const core::json& list) {
  if (!list.is_array()) return false;
  return std::all_of(list.begin(), list.end(), [](const core::json& entry) {
    if (!entry.is_string()) return false;
    // The text is decoded first because several of the characters trimmed by the script take more
    // than one byte in UTF-8, such as U+00A0. ["sales", "hr"] passes, [" sales"] does not, and an
    // empty list passes.
    const std::u32string text = core::utf8_to_u32(entry.get_ref<const std::string&>());
    if (text.empty() || script_trims(text.front()) || script_trims(text.back())) return false;
    return text.find_first_of(U"\r\n") == std::u32string::npos;
  });
}

// The same for the server boxes: each stored id is sent back as the digits
// of a ticked box, so only a list of whole numbers is shown as it is.
bool servers_shown_as_stored(const core::json& list) {
  if (!list.is_array()) return false;
  return std::all_of(list.begin(), list.end(), [](const core::json& id) {
    // Both number kinds are tested since JSON keeps signed and unsigned whole numbers apart. [3,
    // 7] passes; ["3"], [-1] and [3.5] do not, because the form would send back something other
    // than what is stored.
    return id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0);
  });
}

// What the rights controls of one account show: its section flags in the
// order of the sections, the registered servers it may use, its database
// entries one a line, and a short summary for the list. A document that is
// not an object grants nothing and restricts nothing.
void add_rights_controls(core::json& user, const core::json& servers, const std::string& lang, const std::string& self) {
  const core::json doc = user.contains("permissions") && user["permissions"].is_object() ? user["permissions"]
                                                                                          : core::json::object();
  const bool admin = user.value("is_admin", false);
  core::json sections = core::json::array();
  std::vector<std::string> granted;
  for (const auto& s : auth::PERMISSION_SECTIONS) {
    const auto it = doc.find(s.key);
    // Only the JSON value true ticks a section. A text "true" or a number 1 does not grant it.
    const bool on = it != doc.end() && it->is_boolean() && it->get<bool>();
    const std::string label = config::get_text(lang, s.label);
    if (on) granted.push_back(label);
    sections.push_back({{"key", std::string(s.key)}, {"label", label}, {"checked", on}});
  }
  // A stored list that is not a list refuses everything: it is shown so,
  // and a save keeps it unless that field is changed.
  const auto unreadable = [&](const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && !it->is_array();
  };
  const bool servers_unreadable = unreadable("allowed_servers");
  const bool databases_unreadable = unreadable("allowed_databases");
  // A list the form cannot show as it is stays as stored unless its field
  // is changed: a save never turns it into a wider one.
  const auto kept = [&](const char* key, bool (*shown_as_stored)(const core::json&)) {
    // An absent or null list needs no keeping, so this is false for it. Otherwise the given
    // function decides whether an untouched form would return the same list.
    const auto it = doc.find(key);
    return it != doc.end() && !it->is_null() && !shown_as_stored(*it);
  };
  const bool servers_kept = kept("allowed_servers", &servers_shown_as_stored);
  const bool databases_kept = kept("allowed_databases", &databases_shown_as_stored);
  std::set<std::string> allowed_ids;
  if (const auto it = doc.find("allowed_servers"); it != doc.end() && it->is_array())
    for (const auto& id : *it) allowed_ids.insert(id.is_string() ? id.get<std::string>() : id.dump());
  core::json server_choices = core::json::array();
  std::vector<std::string> server_names;
  for (const auto& server : servers) {
    if (!server.is_object() || !server.contains("id")) continue;
    const std::string id = server["id"].dump();
    const bool on = allowed_ids.count(id) > 0;
    const std::string name = server.value("name", id);
    if (on) server_names.push_back(name);
    server_choices.push_back({{"server_id", id}, {"name", name}, {"checked", on}});
    // Matched ids are taken out, so what remains after the loop are the ids without a registered
    // server. With [3, 9] stored and only server 3 known, 9 is left and gets the ticked box "#9".
    allowed_ids.erase(id);
  }
  // A stored id of a server no longer registered stays ticked: saving the
  // form without it would widen the account to every server.
  for (const auto& id : allowed_ids) server_choices.push_back({{"server_id", id}, {"name", "#" + id}, {"checked", true}});
  // A restriction means at least one ticked box, leftover ids included. An empty stored list ticks
  // nothing and so counts as no restriction.
  const bool restricted = !server_choices.empty() && std::any_of(server_choices.begin(), server_choices.end(),
                                                                  [](const core::json& c) { return c["checked"] == true; });
  std::vector<std::string> databases;
  if (const auto it = doc.find("allowed_databases"); it != doc.end() && it->is_array())
    for (const auto& entry : *it) databases.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
  const std::string everything = config::get_text(lang, "All");
  user["rights_editable"] = !user.value("from_config", false);
  user["is_self"] = user.value("username", "") == self;
  user["section_choices"] = sections;
  user["server_choices"] = server_choices;
  user["databases_text"] = core::join(databases, "\n");
  user["role_is_admin"] = admin;
  user["servers_unreadable"] = servers_unreadable;
  user["databases_unreadable"] = databases_unreadable;
  user["servers_kept"] = servers_kept;
  user["databases_kept"] = databases_kept;
  // Tells apart the two reasons for keeping a list: "unreadable" is a value that is not a list at
  // all, and "odd" is a list with entries the form cannot return unchanged.
  user["servers_odd"] = servers_kept && !servers_unreadable;
  user["databases_odd"] = databases_kept && !databases_unreadable;
  user["rights_summary"] = admin ? config::get_text(lang, "every section (administrator)")
                                 : granted.empty() ? std::string("—") : core::join(granted, ", ");
  // The order of the cases matters. An unreadable list shows a dash, no restriction shows "All",
  // and a restriction to unregistered servers alone shows a dash again. Testing for empty names
  // before the restriction would show a dash for accounts that may use all servers.
  user["servers_summary"] = servers_unreadable ? std::string("—")
                            : !restricted      ? everything
                            : server_names.empty() ? std::string("—")
                                                   : core::join(server_names, ", ");
  user["databases_summary"] = databases_unreadable ? std::string("—")
                              : databases.empty()  ? everything
                                                   : core::join(databases, ", ");
  // A list the form cannot show is summed up as it is stored.
  if (servers_kept && !servers_unreadable) user["servers_summary"] = doc["allowed_servers"].dump();
  if (databases_kept && !databases_unreadable) user["databases_summary"] = doc["allowed_databases"].dump();
}

bool flag_text(const std::optional<std::string>& v) {
  // An unset value is false. Letter case does not matter, so "Yes" and "ON" are true, but the text
  // is not trimmed.
  if (!v) return false;
  const std::string l = core::unicode_lower(*v);
  return l == "true" || l == "1" || l == "yes" || l == "on";
}

nlohmann::ordered_json app_settings_record() {
  static const std::vector<std::string> keys = {
      "active_repository_id", "pg_bin", "seven_zip", "pg_dumpall_path", "active_db_server_id", "smtp_server",
      "smtp_port", "email_from", "email_to", "email_user", "verbose_logging", "timezone", "waitress_host",
      "waitress_port", "waitress_threads", "proxy_port", "cert_mode", "tls_server_name", "cert_pem_path",
      "key_pem_path", "report_header_text", "report_logo_path", "report_accent_color", "report_language",
      "backup_encryption_key", "ozk_compression_level", "ozk_compression_workers", "gotify_url", "gotify_token",
      "gotify_priority", "gotify_enabled", "alert_webhook_url", "alert_webhook_enabled", "alert_webhook_format",
      "backup_filename_pattern", "report_retention_days", "chart_anomaly_drop_percent", "chart_anomaly_highlight"};
  const auto values = appdb::get_settings("app", keys);
  std::map<std::string, std::optional<std::string>> s;
  // Values are paired with keys by position. A setting used below must also be in the list above:
  // operator[] on the map creates an empty entry for an unlisted key, and the page would then
  // quietly show the default.
  for (std::size_t i = 0; i < keys.size(); ++i) s[keys[i]] = values[i];
  // The default applies when the setting is absent. A setting stored as empty text is shown empty,
  // not replaced.
  auto or_else = [&](const std::string& key, const std::string& fallback) { return s[key].value_or(fallback); };
  // A stored secret is replaced by the fixed mask and an absent one by empty text, so the page can
  // tell that a key is set without receiving it.
  auto mask = [&](const std::string& key) { return s[key] ? std::string(kSecretMask) : std::string(); };
  nlohmann::ordered_json r;
  r["active_repository_id"] = or_else("active_repository_id", "");
  r["pg_bin"] = or_else("pg_bin", config::get("PG_BIN"));
  r["seven_zip"] = or_else("seven_zip", config::get("SEVEN_ZIP"));
  r["pg_dumpall_path"] = or_else("pg_dumpall_path", config::get("PG_DUMPALL_PATH"));
  r["active_db_server_id"] = or_else("active_db_server_id", "");
  r["smtp_server"] = or_else("smtp_server", config::get("SMTP_SERVER"));
  r["smtp_port"] = or_else("smtp_port", config::get("SMTP_PORT"));
  r["email_from"] = or_else("email_from", config::get("EMAIL_FROM"));
  r["email_to"] = or_else("email_to", config::get("EMAIL_TO"));
  r["email_user"] = or_else("email_user", config::get("EMAIL_USER"));
  // Unlike the other flags, this one stays null when it was not set, so "not chosen" can be told
  // from "off".
  r["verbose_logging"] = s["verbose_logging"] ? core::json(flag_text(s["verbose_logging"])) : core::json(nullptr);
  r["timezone"] = s["timezone"] ? *s["timezone"] : quorvane::plans::get_app_timezone_name();
  r["waitress_host"] = or_else("waitress_host", "127.0.0.1");
  r["waitress_port"] = or_else("waitress_port", "8444");
  r["waitress_threads"] = or_else("waitress_threads", "8");
  r["proxy_port"] = or_else("proxy_port", "8445");
  r["cert_mode"] = or_else("cert_mode", "internal");
  r["tls_server_name"] = or_else("tls_server_name", "localhost");
  r["cert_pem_path"] = or_else("cert_pem_path", "");
  r["key_pem_path"] = or_else("key_pem_path", "");
  r["report_header_text"] = or_else("report_header_text", "Quorvane – Database backup console");
  r["report_logo_path"] = or_else("report_logo_path", "");
  r["report_accent_color"] = or_else("report_accent_color", "#1a4d8c");
  std::string report_language = core::unicode_lower(core::trim(or_else("report_language", "pl")));
  // Language and webhook format take their default for blank text too, not just for a missing
  // setting, because the text is trimmed before the test.
  r["report_language"] = report_language.empty() ? "pl" : report_language;
  r["report_layout"] = reports::get_report_layout();
  r["archive_format"] = "ozk";
  r["backup_encryption_key"] = mask("backup_encryption_key");
  r["ozk_compression_level"] = or_else("ozk_compression_level", "6");
  r["ozk_compression_workers"] = or_else("ozk_compression_workers", "");
  r["gotify_url"] = or_else("gotify_url", "");
  r["gotify_token"] = mask("gotify_token");
  r["gotify_priority"] = or_else("gotify_priority", "5");
  r["gotify_enabled"] = flag_text(s["gotify_enabled"]);
  r["alert_webhook_url"] = masked_webhook_url(or_else("alert_webhook_url", ""));
  r["alert_webhook_enabled"] = flag_text(s["alert_webhook_enabled"]);
  std::string format = core::unicode_lower(core::trim(or_else("alert_webhook_format", "generic")));
  r["alert_webhook_format"] = format.empty() ? "generic" : format;
  r["backup_filename_pattern"] = or_else("backup_filename_pattern", archive::DEFAULT_PATTERN);
  r["report_retention_days"] = or_else("report_retention_days", "0");
  r["chart_anomaly_drop_percent"] = or_else("chart_anomaly_drop_percent", "50");
  // The default goes through flag_text as the text "true", so highlighting is on until a stored
  // value turns it off. The other flags start as off.
  r["chart_anomaly_highlight"] = flag_text(or_else("chart_anomaly_highlight", "true"));
  return r;
}

// What the page shows when the settings cannot be read: built-in values
// only (no time zone and no webhook fields).
nlohmann::ordered_json fallback_app_settings() {
  nlohmann::ordered_json r;
  r["active_repository_id"] = "";
  r["pg_bin"] = config::get("PG_BIN");
  r["seven_zip"] = config::get("SEVEN_ZIP");
  r["pg_dumpall_path"] = config::get("PG_DUMPALL_PATH");
  r["active_db_server_id"] = "";
  r["smtp_server"] = config::get("SMTP_SERVER");
  r["smtp_port"] = config::get("SMTP_PORT");
  r["email_from"] = config::get("EMAIL_FROM");
  r["email_to"] = config::get("EMAIL_TO");
  r["email_user"] = config::get("EMAIL_USER");
  r["verbose_logging"] = false;
  r["waitress_host"] = "127.0.0.1";
  r["waitress_port"] = "8444";
  r["waitress_threads"] = "8";
  r["proxy_port"] = "8445";
  r["cert_mode"] = "internal";
  r["tls_server_name"] = "localhost";
  r["cert_pem_path"] = "";
  r["key_pem_path"] = "";
  r["report_header_text"] = "Quorvane – Panel kopii zapasowych baz danych";
  r["report_logo_path"] = "";
  r["report_accent_color"] = "#1a4d8c";
  r["report_language"] = "pl";
  r["report_layout"] = reports::get_report_layout();
  r["archive_format"] = "ozk";
  r["backup_encryption_key"] = "";
  r["ozk_compression_level"] = "6";
  r["ozk_compression_workers"] = "";
  r["gotify_url"] = "";
  r["gotify_token"] = "";
  r["gotify_priority"] = "5";
  r["gotify_enabled"] = false;
  r["backup_filename_pattern"] = archive::DEFAULT_PATTERN;
  r["report_retention_days"] = "0";
  r["chart_anomaly_drop_percent"] = "50";
  r["chart_anomaly_highlight"] = true;
  return r;
}

core::json template_variables(Request& request, appdb::PgLease& db, const PageMessages& m) {
  core::json v;
  v["page_title_key"] = "Settings";
  v["servers"] = read_servers(db);
  v["repos"] = read_repos(db);
  v["users"] = read_users(db);
  // The lease is given back as soon as the three lists are read, so it is not held during the rest
  // of the page's work. db must not be used after this line, and the form action has to be
  // finished before this function runs.
  db.close();

  nlohmann::ordered_json settings;
  try {
    settings = app_settings_record();
  } catch (const std::exception& e) {
    core::log_warning("settings: błąd ładowania app_settings: {}", e.what());
    settings = fallback_app_settings();
  }
  // The settings were built in an ordered object; the dump and parse turn it into core::json like
  // the rest of the page data.
  v["app_settings"] = core::json::parse(settings.dump());
  v["messages"] = take_flashes(request);  // what the settings form left to say

  const std::string lang = page_language(request);
  core::json sections = core::json::array();
  for (const auto& s : auth::PERMISSION_SECTIONS)
    sections.push_back({{"key", std::string(s.key)}, {"label", config::get_text(lang, s.label)}});
  v["permission_sections"] = sections;
  const std::string self = request.session().get_string("user").value_or("");
  // The servers have to be loaded first, since each account's boxes are made from them. Both keys
  // exist by now, so v["servers"] inserts nothing into v while its users are being walked.
  for (auto& user : v["users"]) add_rights_controls(user, v["servers"], lang, self);

  core::json usage = core::json::array();
  if (const auto list = repo::get_repo_usage()) {
    usage = core::json(*list);
    // Readable sizes are added next to the raw numbers, with the two lists matched by index. When
    // there is no usage data, the page gets an empty array.
    for (std::size_t i = 0; i < list->size() && i < usage.size(); ++i) {
      usage[i]["used_by_backups_text"] = display_bytes((*list)[i].used_by_backups);
      usage[i]["total_text"] = display_bytes((*list)[i].total);
    }
  }
  v["repo_usage"] = usage;

  v["add_user_error"] = optional_text(m.add_user_error);
  v["repo_error"] = optional_text(m.repo_error);
  v["server_error"] = optional_text(m.server_error);
  v["settings_focus"] = optional_text(m.settings_focus);
  core::json presets = core::json::array();
  for (const auto& p : archive::FILENAME_PRESETS)
    presets.push_back({{"id", p.id}, {"label_key", p.label_key}, {"pattern", p.pattern}, {"example", p.example}});
  v["backup_filename_presets"] = presets;
  v["in_docker"] = config::in_docker_runtime();
  core::json zones = core::json::array();
  // The zone in force is one of the choices and the one selected, so that a
  // save of the form as shown keeps it.
  const std::string current_zone = quorvane::plans::get_app_timezone_name();
  for (const auto& z : quorvane::plans::list_iana_timezone_choices(current_zone))
    zones.push_back({{"value", z.value}, {"label", z.label}, {"selected", z.value == current_zone}});
  v["timezone_choices"] = zones;
  // The report-content checkboxes, ticked as the stored layout says.
  const core::json layout = v["app_settings"].value("report_layout", core::json::object());
  auto shown = [&](const std::string& part, const std::string& key) {
    // A part missing from the layout shows its boxes unticked, while a key missing from a part
    // that is present counts as ticked. With a part holding just {"size": false}, "size" is off
    // and that part's other columns are on.
    return layout.contains(part) && layout[part].is_object() && layout[part].value(key, true) == true;
  };
  core::json groups = core::json::array();
  for (const auto& type : reports::REPORT_COLUMNS()) {
    core::json columns = core::json::array();
    for (const auto& c : type.columns)
      columns.push_back({{"key", c.key}, {"label", page_text(lang, c.label)}, {"checked", shown(type.name, c.key)}});
    groups.push_back({{"kind", type.name}, {"kind_label", report_layout_text(lang, type.name)}, {"columns", columns}});
  }
  v["report_column_groups"] = groups;
  core::json common = core::json::array();
  for (const auto& [flag, def] : reports::COMMON_DEFAULTS())
    common.push_back({{"key", flag}, {"label", report_layout_text(lang, flag)}, {"checked", shown("common", flag)}});
  v["report_common_flags"] = common;
  v["is_admin"] = auth::session_is_admin(request);
  // Choices of the selects, marked for the template.
  // The format the sender uses for the stored one ("Slack" sends as slack,
  // an unknown one as generic) is the one selected.
  const core::json& stored_format = v["app_settings"].contains("alert_webhook_format")
                                        ? v["app_settings"]["alert_webhook_format"]
                                        : core::json(nullptr);
  const std::string format = notify::normalize_webhook_format(stored_format);
  core::json formats = core::json::array();
  for (const char* f : {"generic", "slack", "teams", "discord"})
    formats.push_back({{"value", f}, {"selected", format == f}});
  v["webhook_formats"] = formats;
  // The background sender's last failed alert, until a send is delivered.
  const notify::WebhookSenderStatus sender = notify::webhook_sender_status();
  if (sender.last_failure && sender.last_failure_at)
    v["webhook_last_failure"] = config::get_text(
        lang, "The last alert could not be sent to the webhook ({time}): {details}",
        {{"time", plans::format_zoned(plans::as_app_local(*sender.last_failure_at), "%Y-%m-%d %H:%M:%S")},
         {"details", *sender.last_failure}});
  // The certificate form shows the stored mode.
  const std::string cert_mode = core::unicode_lower(core::trim(v["app_settings"].value("cert_mode", "internal")));
  core::json cert_modes = core::json::array();
  // Exactly the stored mode is marked. A mode outside these four leaves all choices unselected.
  for (const auto& [value, label] : std::initializer_list<std::pair<const char*, const char*>>{
           {"internal", "internal"}, {"pfx", "PFX / P12"}, {"pem", "CRT + KEY (PEM)"}, {"none", "none"}})
    cert_modes.push_back({{"value", value}, {"label", label}, {"selected", cert_mode == value}});
  v["cert_mode_choices"] = cert_modes;
  // The active repository and server are chosen from the stored ones.
  const auto choices = [](const core::json& rows, const std::string& current) {
    core::json out = core::json::array();
    for (const auto& row : rows) {
      if (!row.is_object() || !row.contains("id")) continue;
      const std::string id = row["id"].is_string() ? row["id"].get<std::string>() : row["id"].dump();
      const std::string name = row.contains("name") && row["name"].is_string() ? row["name"].get<std::string>() : id;
      out.push_back({{"value", id}, {"label", name + " (" + id + ")"}, {"selected", id == current}});
    }
    return out;
  };
  const auto setting_text = [&](const char* key) {
    const core::json& s = v["app_settings"];
    // Gives the setting as trimmed text, and empty text when it is missing or null. A stored " 3 "
    // therefore still selects server 3.
    if (!s.is_object() || !s.contains(key)) return std::string();
    return s[key].is_string() ? core::trim(s[key].get<std::string>()) : s[key].is_null() ? std::string() : s[key].dump();
  };
  v["active_repository_choices"] = choices(v["repos"], setting_text("active_repository_id"));
  v["active_server_choices"] = choices(v["servers"], setting_text("active_db_server_id"));
  // A stored choice that names no registered server is no active server.
  bool active_found = false;
  for (const auto& choice : v["active_server_choices"])
    if (choice.value("selected", false)) active_found = true;
  // True both when nothing was chosen and when the chosen id is not among the servers, since
  // neither case marks a choice as selected.
  v["no_active_server"] = !active_found;
  return v;
}

}  // namespace

void note_server_deleted(Request& request, std::string_view id) {
  // The stored choice stays as it is and names no server now: the page says
  // so, and no run takes another server instead.
  appdb::invalidate_setting_cache("app", "active_db_server_id");
  const auto active = appdb::get_setting("app", "active_db_server_id");
  // Deleting a server that was not the active one ends here without a message. Both ids are
  // trimmed, and an empty id does not count as a match for an empty setting.
  if (!active || core::trim(id).empty() || core::trim(*active) != core::trim(id)) return;
  flash(request, config::get_text(page_language(request), "The active server was deleted: no active server is set now."),
        "warning");
  appdb::load_runtime_settings();
}

std::optional<std::string> clamp_drop_percent(std::string_view typed) {
  // Turns the typed percentage into a whole number from 1 to 99, or nullopt when it is not made of
  // digits. "007" gives "7", "0" gives "1" and "250" gives "99", while "-5" and "12.5" give
  // nullopt.
  const std::string t = core::trim(typed);
  if (!all_digits(t)) return std::nullopt;
  const auto first = t.find_first_not_of('0');
  if (first == std::string::npos) return "1";
  const std::string digits = t.substr(first);
  // After the leading zeros are removed, more than two digits means at least 100. Deciding that by
  // length keeps std::stoi to two digits, so a very long input cannot overflow it.
  if (digits.size() > 2) return "99";
  const int n = std::stoi(digits);
  return std::to_string(std::clamp(n, 1, 99));
}

std::string smb_share_of(std::string_view path) {
  std::string p = core::trim(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.rfind("smb://", 0) == 0) p = "//" + p.substr(6);
  if (p.rfind("//", 0) != 0) return {};
  const auto server_end = p.find('/', 2);
  // A path that names a server but no share is returned whole.
  if (server_end == std::string::npos) return core::unicode_lower(p);
  const auto share_end = p.find('/', server_end + 1);
  // When nothing follows the share, share_end is npos and substr returns the whole text, which is
  // already just server and share.
  return core::unicode_lower(p.substr(0, share_end));
}

Response settings(Request& request) {
  if (auto refused = auth::require_page_section(request, "can_settings")) return *refused;
  PageMessages messages;
  // One lease serves the form action and then the page lists, so an action must leave no open or
  // failed transaction on it.
  auto db = appdb::app_db_lease();
  // After a POST the page is rendered in the same response, so the messages can live in a local
  // object. An unknown form_type changes nothing and simply shows the page.
  if (request.method() == "POST") {
    const std::string form_type = request.form_or("form_type");
    if (form_type == "add_server") {
      add_server(request, db, messages);
    } else if (form_type == "edit_server") {
      edit_server(request, db, messages);
    } else if (form_type == "add_repo") {
      add_repo(request, db, messages);
    } else if (form_type == "edit_repo") {
      edit_repo(request, db, messages);
    } else if (form_type == "add_user") {
      add_user(request, messages);
    } else if (form_type == "delete_server") {
      delete_server(request, db);
    } else if (form_type == "delete_repo") {
      delete_repo(request, db, messages);
    } else if (form_type == "cleanup_repo") {
      const std::string id = core::trim(request.form_or("repo_id"));
      // The id is turned into a number and back, so "007" leads to /cleanup_repository/7 and no
      // other text from the form gets into the address. Without a valid id the page is shown as
      // usual.
      if (all_digits(id)) return redirect("/cleanup_repository/" + std::to_string(core::python_int(id)));
    } else if (form_type == "delete_user") {
      delete_user(request, db, messages);
    }
  }
  return render(request, "settings.html", template_variables(request, db, messages));
}

}  // namespace quorvane::web::settings_page
