// General pages: health probe, icon, security text, documentation, changelog,
// the status-500 handler and the removed legacy endpoints.
#include "web/general/general_pages.hpp"

#include <cstdlib>
#include <system_error>

#include "config/config.hpp"
#include "config/translations.hpp"
#include "config/version.hpp"
#include "core/json_read.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/error_pages.hpp"
#include "web/session.hpp"

namespace quorvane::web::general {

namespace fs = std::filesystem;

namespace {

// Views that need a signed-in user redirect to the sign-in page without one.
std::optional<Response> require_login(Request& request) {
  // Only the presence of the key counts, not its value. An empty optional tells the calling view
  // to go on; otherwise the view must return the redirect before it does any work of its own.
  if (!request.session().contains("user")) return redirect(url_for("login"));
  return std::nullopt;
}

// A variable that is set but empty counts as unset, so an empty QUORV_SECURITY_CONTACT still
// yields the fallback.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return v;
}

// Reads no session, file or database, so an "ok" says only that the server takes requests and
// answers them.
Response healthz(Request&) { return text_response("ok", 200, kTextType); }

Response favicon(Request& request) {
  return send_file(request, config::base_dir() / "static" / "favicon.ico");
}

// A security.txt in the base folder takes precedence over the built-in text. exists() with an
// error code does not throw: a path that cannot be examined counts as missing and the built-in
// text is served.
Response security_txt(Request& request) {
  const fs::path path = config::base_dir() / "security.txt";
  std::error_code ec;
  if (fs::exists(path, ec)) {
    SendFileOptions opts;
    // Set by hand so that the file and the built-in text go out with the same type.
    opts.mimetype = kTextType;
    return send_file(request, path, opts);
  }
  return text_response(builtin_security_text(), 200, kTextType);
}

// Open to signed-out visitors, unlike docs() below: there is no require_login() here.
Response docs_public(Request&) { return redirect(url_for("static", {{"filename", "docs/index.html"}})); }

Response docs(Request& request) {
  if (auto r = require_login(request)) return std::move(*r);
  return render(request, "docs.html", core::json{{"page_title_key", "Documentation"}});
}

Response changelog(Request& request) {
  if (auto r = require_login(request)) return std::move(*r);
  // load_release_notes() turns a missing or broken file into an empty array, so the page still
  // renders, with no releases. The file is read on each request.
  return render(request, "changelog.html", core::json{{"page_title_key", "Changelog"}, {"releases", load_release_notes()}});
}

}  // namespace

std::string builtin_security_text() {
  // Installation values: the security contact and the policy page.
  const std::string contact = env_or("QUORV_SECURITY_CONTACT", "security@quorvane.local");
  // The fallback is an argument and is therefore built even when the variable is set.
  const std::string policy = env_or("QUORV_SECURITY_POLICY_URL", config::release_page_url() + "/security");
  return "Contact: mailto:" + contact + "\nPreferred-Languages: pl, en\nPolicy: " + policy + "\n";
}

core::json load_release_notes() {
  const fs::path path = config::base_dir() / "release_notes.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return core::json::array();
  try {
    const std::string text = core::read_file(path);
    // Both checks come before parsing and throw into the handler below, so a file in another
    // encoding or with a byte order mark ends as a warning and an empty array.
    if (!core::is_valid_utf8(text)) throw core::InvalidValueError("'utf-8' codec can't decode the file");
    if (core::starts_with(text, "\xEF\xBB\xBF")) throw core::InvalidValueError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
    core::json doc = core::read_json_or_throw(text, "release notes");
    // Valid JSON of another kind, such as an object wrapping the list, gives an empty array
    // without a warning.
    if (doc.is_array()) return doc;
    return core::json::array();
  } catch (const std::exception& e) {
    core::log_warning("load_release_notes: {}", e.what());
    return core::json::array();
  }
}

// The error and its trace go to the log only; the caller gets the same fixed sentence whatever
// failed, so internal details stay out of the answer.
Response internal_error(Request& request, const std::string& error, const std::string& trace) {
  core::log_error("500 Internal Server Error: {}", error);
  core::log_error("Traceback:\n{}", trace);
  if (is_browser_request(request)) return error_page_for(request, 500, "Wystąpił błąd serwera");
  return text_response("Wystąpił błąd serwera", 500);
}

Response legacy_endpoint_gone(Request& request, std::string_view feature_name) {
  std::string lang;
  // A string is taken as it is, while null and false mean that no language was chosen. Any other
  // value becomes its JSON text: 5 turns into "5", which does not begin with "pl" and so selects
  // English. An empty result falls back to the default below.
  if (!request.session().empty()) {
    const core::json v = request.session().get("lang");
    if (v.is_string()) lang = v.get<std::string>();
    else if (!v.is_null() && !(v.is_boolean() && !v.get<bool>())) lang = v.dump();
  }
  if (lang.empty()) lang = config::DEFAULT_LANGUAGE;
  const std::string name(feature_name);
  const std::string message =
      core::starts_with(lang, "pl")
          ? "Ten endpoint został usunięty (" + name +
                "). Użyj Planów do harmonogramów oraz kreatora Backup/restore do zadań ręcznych."
          : "This endpoint was removed (" + name +
                "). Use Plans for scheduled backups and the Backup/restore wizard for manual jobs.";
  // A browser's navigation gets the page; every other caller the JSON answer.
  if (is_browser_request(request)) return error_page_for(request, 410, message);
  // Members go out sorted by name (error, replaced_by, status), the order given.
  return json_response(
      core::json{{"error", message}, {"replaced_by", core::json::array({"/plans", "/multi_ui"})}, {"status", "gone"}},
      410);
}

void register_routes(Router& router) {
  router.set_view("healthz", &healthz);
  router.set_lane("healthz", RequestLane::io);
  router.set_view("favicon", &favicon);
  router.set_view("security_txt", &security_txt);
  router.set_view("docs_public", &docs_public);
  router.set_view("docs", &docs);
  router.set_view("changelog", &changelog);
  // Views take only the request, so each lambda adds the path that the message names in
  // parentheses, here "(/night)".
  router.set_view("legacy_night_gone", [](Request& r) { return legacy_endpoint_gone(r, "/night"); });
  router.set_view("legacy_multi_gone", [](Request& r) { return legacy_endpoint_gone(r, "/multi"); });
  router.set_view("legacy_backup_all_gone", [](Request& r) { return legacy_endpoint_gone(r, "/backup_all"); });
}

}  // namespace quorvane::web::general
