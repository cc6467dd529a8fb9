// Sign-in pages: login, logout, password-reset request and completion.
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/translations.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "notify/password_reset_email.hpp"
#include "web/auth/accounts.hpp"
#include "web/auth/audit_log.hpp"
#include "web/auth/auth_routes.hpp"
#include "web/auth/login_throttle.hpp"
#include "web/auth/password_rules.hpp"
#include "web/auth/permissions.hpp"
#include "web/http.hpp"
#include "web/http_server.hpp"
#include "web/session.hpp"
#include "web/setup/setup_guard.hpp"

namespace quorvane::web::auth {

namespace {

// Longest user name and password a sign-in considers.
constexpr std::size_t kMaxUsernameBytes = 256;
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMaxEmailBytes = 320;
// Password-reset requests: per address and per client within 15 minutes.
constexpr int kResetRequestsPerAddress = 3;
constexpr int kResetRequestsPerClient = 10;
constexpr double kResetRequestWindow = 15 * 60;

// Reset mails go out on one background thread, so that the answer for a
// known address does not wait for the mail server while an unknown one is
// answered at once: both answer alike, in text and in time. The sender logs
// its own failures; its result never changed the answer. At most
// kMaxQueuedResetMails wait (the request throttles keep the queue short);
// a mail beyond that is dropped with a warning and the link can be asked for
// again.
constexpr std::size_t kMaxQueuedResetMails = 100;

class ResetMailQueue {
 public:
  // Lives to the end of the process, like its thread.
  static ResetMailQueue& instance() {
    static ResetMailQueue* queue = new ResetMailQueue();
    return *queue;
  }

  void post(std::string recipient, std::string link, std::string username) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (waiting_.size() >= kMaxQueuedResetMails) {
        core::log_warning("forgot_password: kolejka wiadomości pełna, wiadomość pominięta");
        return;
      }
      waiting_.push_back({std::move(recipient), std::move(link), std::move(username)});
      if (!started_) {
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
    }
    ready_.notify_one();
  }

 private:
  struct Mail {
    std::string recipient, link, username;
  };
  void run() {
    for (;;) {
      Mail mail;
      {
        std::unique_lock<std::mutex> guard(lock_);
        ready_.wait(guard, [&] { return !waiting_.empty(); });
        mail = std::move(waiting_.front());
        waiting_.pop_front();
      }
      try {
        notify::send_password_reset_email(mail.recipient, mail.link, mail.username);
      } catch (const std::exception& e) {
        core::log_error("Forgot-credentials email flow failed: {}", e.what());
      } catch (...) {
        core::log_error("Forgot-credentials email flow failed");
      }
    }
  }
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Mail> waiting_;
  bool started_ = false;
};

// The layout's title of each page.
core::json page(const char* title_key, core::json values = core::json::object()) {
  values["page_title_key"] = title_key;
  return values;
}

// The session language for messages: `lang` when set and not empty.
std::string message_language(const Request& request) {
  auto lang = request.session().get_string("lang");
  return lang && !lang->empty() ? *lang : std::string(config::DEFAULT_LANGUAGE);
}

std::string client_key(const Request& request) {
  return request.remote_addr().empty() ? std::string("unknown") : request.remote_addr();
}

// Writes the signed-in identity into the session.
void start_session(Request& request, const VerifiedUser& user) {
  auto& session = request.session();
  const std::string role = normalized_role(std::optional<std::string>(user.role.empty() ? "user" : user.role));
  session.set("user", user.username);
  session.set("role", role);
  session.set("permissions", role == "admin" ? core::json(nullptr) : load_user_permissions(user.username));

  std::int64_t user_id = 0;
  std::string lang = config::DEFAULT_LANGUAGE;
  try {
    auto conn = appdb::app_db_lease();
    const auto id = conn.query("SELECT id FROM users WHERE username=$1", user.username);
    if (!id.empty() && id.at(0, 0)) user_id = core::parse_python_int(*id.at(0, 0)).value_or(0);
    try {
      const auto language = conn.query("SELECT language FROM users WHERE username=$1", user.username);
      if (!language.empty() && language.at(0, 0) && !language.at(0, 0)->empty())
        lang = core::trim(*language.at(0, 0));
    } catch (const std::exception&) {
      lang = config::DEFAULT_LANGUAGE;  // an older table without the column
    }
  } catch (const std::exception&) {
    user_id = 0;
    lang = config::DEFAULT_LANGUAGE;
  }
  // 0 stands for the configuration administrator (no row of its name).
  session.set("user_id", user_id);
  session.set("lang", lang);
}

// The password-reset requests: per address asked for and per client.
WindowCounter& reset_requests_per_address() {
  static WindowCounter counter(kResetRequestsPerAddress, kResetRequestWindow);
  return counter;
}
WindowCounter& reset_requests_per_client() {
  static WindowCounter counter(kResetRequestsPerClient, kResetRequestWindow);
  return counter;
}

}  // namespace

// `/login` is where many expect the sign-in: it leads to `/` (a language
// choice kept).
Response login_redirect(Request& request) {
  const auto lang = request.arg("lang");
  if (lang && (*lang == "en" || *lang == "pl")) return redirect("/?lang=" + *lang);
  return redirect("/");
}

Response login(Request& request) {
  if (request.method() == "GET") {
    const auto lang = request.arg("lang");
    if (lang && (*lang == "en" || *lang == "pl")) request.session().set("lang", *lang);
  }
  if (request.method() != "POST") {
    // The setup wizard's result, shown once above the form.
    core::json values = core::json::object();
    const std::string setup = request.arg_or("setup");
    const char* notice = nullptr;
    if (setup == "ok") notice = "Setup completed successfully. Log in with the administrator account you created.";
    if (setup == "reconfig_ok") notice = "Configuration updated successfully. Log in with your administrator account.";
    if (setup == "import_ok")
      notice =
          "Configuration imported successfully. Log in with the administrator username and password from your "
          "previous installation.";
    if (notice) values["setup_notice"] = config::get_text(message_language(request), notice);
    // A run of the wizard that moved the archive key on says where the old one went.
    if (notice && request.arg_or("key") == "kept")
      values["setup_notice"] = values["setup_notice"].get<std::string>() + " " +
                               config::get_text(message_language(request),
                                                "The archive key was replaced: the previous key is kept for older "
                                                "backups.");
    // A signed-in account comes here when it may not open the dashboard:
    // it is told why, in its language, instead of meeting the form again.
    if (request.session().contains("user") && !can_access_section(request, "can_dashboard")) {
      bool any_section = false;
      for (const auto& section : PERMISSION_SECTIONS) any_section = any_section || can_access_section(request, section.key);
      values["signed_in_notice"] = config::get_text(
          message_language(request), any_section ? "Your account has no access to the dashboard. Choose a section from the menu."
                                                 : "Your account has no section of the panel granted yet. Ask an administrator to grant you access.");
      values["no_section"] = !any_section;
    }
    return render(request, "login.html", page("Login", values));
  }

  const std::string username = core::trim(request.form_or("username"));
  const std::string password = request.form_or("password");
  const std::string address = client_key(request);
  // A refused sign-in keeps the name the user typed (the password never).
  const std::string typed = username.size() > kMaxUsernameBytes ? std::string() : username;
  const auto wrong_credentials = [&] {
    return render(request, "login.html",
                  page("Login", {{"error", config::get_text(message_language(request), "Wrong username or password.")},
                                 {"typed_username", typed}}));
  };
  // No account has such a name or password: refused before any lookup,
  // throttle entry or audit row.
  if (username.size() > kMaxUsernameBytes || password.size() > kMaxPasswordBytes) return wrong_credentials();
  const std::string details = "IP: " + address + ", username: " + username;
  // Without the shared session secret a sign-in here would hold on no other
  // console (and on this one only until it restarts): none is made.
  if (!request.signs_sessions()) {
    core::log_error("login: logowanie wyłączone: konsola nie ma wspólnego klucza sesji (zob. błąd przy starcie)");
    return render(request, "login.html",
                  page("Login", {{"error", config::get_text(message_language(request),
                                                            "An error occurred. Contact the administrator.")},
                                 {"typed_username", typed}}));
  }

  // The check and the record are one step: of many simultaneous guesses only
  // as many as the throttle allows get checked.
  const auto verdict = login_throttle().begin_attempt(address, username);
  if (!verdict.allowed) {
    const std::string message =
        config::get_text(message_language(request), "Too many failed attempts. Try again in {minutes}min {seconds}s.",
                         {{"minutes", std::to_string(verdict.wait_seconds / 60)},
                          {"seconds", std::to_string(verdict.wait_seconds % 60)}});
    log_audit(std::nullopt, "login_failed_rate_limit", details, false, address);
    return render(request, "login.html", page("Login", {{"error", message}, {"typed_username", typed}}));
  }

  const VerifiedUser user = verify_user(username, password);
  if (!user.ok) {
    log_audit(std::nullopt, "login_failed", details, false, address);
    return wrong_credentials();
  }

  // A new server-side session at every sign-in; one the browser held before
  // ends here.
  std::string session_id;
  try {
    session_id = session_store().create(user.username);
  } catch (const std::exception& e) {
    core::log_error("login: nie udało się utworzyć sesji: {}", e.what());
    return render(request, "login.html",
                  page("Login", {{"error", config::get_text(message_language(request), "An error occurred. Contact the administrator.")}}));
  }
  if (auto previous = request.session().get_string(kSessionIdKey)) {
    try {
      session_store().end(*previous);
    } catch (const std::exception&) {
      // It ends by time.
    }
  }
  start_session(request, user);
  request.session().set(kSessionIdKey, session_id);
  login_throttle().attempt_succeeded(address, username);
  log_audit(user.username, "login", "Role: " + request.session().get_string("role").value_or("user"), true, address);
  try {
    appdb::load_runtime_settings();
  } catch (const std::exception& e) {
    core::log_warning("login: ponowne wczytanie ustawień nie powiodło się: {}", e.what());
  }
  return redirect(url_for("dashboard"));
}

Response logout(Request& request) {
  auto& session = request.session();
  log_audit(request, session.get_string("user"), "logout", std::string("User logged out"), true);
  if (auto id = session.get_string(kSessionIdKey)) {
    try {
      session_store().end(*id);
    } catch (const std::exception& e) {
      core::log_error("logout: nie udało się zakończyć sesji: {}", e.what());
    }
  }
  for (const char* key : {"user", "role", "permissions", "user_id", kSessionIdKey})
    if (session.contains(key)) session.erase(key);
  // A setup-wizard unlock belongs to the signed-in person: it ends with them.
  if (session.contains(setup::SETUP_RECONFIG_SESSION_KEY)) session.erase(setup::SETUP_RECONFIG_SESSION_KEY);
  return redirect(url_for("login"));
}

namespace detail {

void clear_reset_request_counters() {
  reset_requests_per_address().clear();
  reset_requests_per_client().clear();
}

std::string reset_link_base(const Request& request) {
  std::string base = core::trim(appdb::opt("app_base_url").value_or(""));
  if (!base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  std::string port = core::trim(appdb::opt("proxy_port").value_or(""));
  if (port.empty()) port = "8445";
  // The host of the link is the one the request reached the console at,
  // when it is a name the console is set up to be reached by (its listen
  // address, the local names, tls_server_name, QUORV_ALLOWED_HOSTS): a
  // Host header that only passed as some IP address is never put in a
  // mailed link, nor is the listen address when it is a wildcard.
  const std::string listen = core::trim(appdb::opt("waitress_host", "127.0.0.1"));
  const bool wildcard = listen.empty() || listen == "0.0.0.0" || listen == "::" || listen == "*" || listen == "[::]";
  std::vector<std::string> allowed = {"localhost", "127.0.0.1", "[::1]"};
  if (!wildcard) allowed.push_back(listen);
  const std::vector<std::string> configured = configured_host_names();
  allowed.insert(allowed.end(), configured.begin(), configured.end());
  const std::string asked = core::trim(request.header("host"));
  std::string host;
  if (!asked.empty() && host_allowed(asked, allowed, false)) {
    // The name as the check compared it: lower case, no port, no final dot.
    host = host_name_of(asked);
  } else {
    // No usable Host: the first configured name (tls_server_name first),
    // else the local name.
    if (!configured.empty()) host = configured.front();
    if (host.empty()) host = "localhost";
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  }

  std::string scheme = "http";
  if (port == "8445" || port == "443" || port == "8443") scheme = "https";
  else if (request.header("X-Forwarded-Proto") == "https" || request.header("X-Forwarded-Ssl") == "on") scheme = "https";
  else if (request.is_secure()) scheme = "https";
  core::log_debug("forgot_password: hostname={}, proxy_port={}, scheme={}", host, port, scheme);
  return scheme + "://" + host + ":" + port;
}

}  // namespace detail

Response forgot_password(Request& request) {
  if (request.method() != "POST") return render(request, "forgot_password.html", page("Recover account access"));
  const std::string lang = message_language(request);
  auto error = [&](const char* key) { return render(request, "forgot_password.html", page("Recover account access", {{"error", config::get_text(lang, key)}})); };

  const std::string email = core::trim(request.form_or("email"));
  if (email.empty()) return error("Please enter your email address.");
  // Known and unknown addresses get the same answer; a throttled request
  // gets it too, and sends nothing.
  const auto sent = [&] { return render(request, "forgot_password.html", page("Recover account access", {{"success", true}})); };
  if (email.size() > kMaxEmailBytes) return sent();
  const bool address_allowed = reset_requests_per_address().allow(core::unicode_lower(email));
  const bool client_allowed = reset_requests_per_client().allow(client_key(request));
  if (!address_allowed || !client_allowed) {
    core::log_warning("forgot_password: limit żądań przekroczony (IP: {})", client_key(request));
    return sent();
  }
  try {
    auto conn = appdb::app_db_connect();
    appdb::PgResult found;
    try {
      found = conn.query(
          "SELECT id, username, email FROM users WHERE LOWER(TRIM(email)) = LOWER($1) AND TRIM(COALESCE(email, '')) != ''",
          email);
    } catch (const appdb::PgError& e) {
      if (e.sqlstate().rfind("42", 0) != 0) throw;
      return error("Password recovery is not configured (email column missing). Contact the administrator.");
    }
    if (found.empty()) return sent();
    const std::int64_t user_id = core::python_int(found.at(0, 0).value_or(""));
    const std::string username = found.at(0, 1).value_or("");
    const std::string recipient = core::trim(found.at(0, 2).value_or(""));

    const std::string token = new_reset_token();
    store_reset_token(conn, token, user_id);
    conn.close();

    const std::string link = detail::reset_link_base(request) + url_for("reset_password") + "?token=" + token;
    ResetMailQueue::instance().post(recipient, link, username);
    return sent();
  } catch (const std::exception& e) {
    core::log_error("Forgot-credentials email flow failed: {}", e.what());
    return error("An error occurred. Contact the administrator.");
  }
}

Response reset_password(Request& request) {
  std::string token = request.arg_or("token");
  if (token.empty()) token = request.form_or("token");
  if (token.empty()) return redirect(url_for("login"));
  if (request.method() != "POST") return render(request, "reset_password.html", page("Set new password", {{"token", token}}));

  auto page_error = [&](const char* message) {
    return render(request, "reset_password.html", page("Set new password", {{"token", token}, {"error", message}}));
  };
  const std::string password = core::trim(request.form_or("new_password"));
  const std::string confirm = core::trim(request.form_or("new_password_confirm"));
  if (password.empty()) return page_error("Podaj nowe hasło.");
  if (password != confirm) return page_error("Hasło i potwierdzenie muszą być identyczne.");
  // The password rules hold here too, checked before the token is used up.
  if (const auto verdict = validate_password_strength(password); !verdict.ok) {
    const std::string message = "Słabe hasło: " + verdict.message;
    return render(request, "reset_password.html", page("Set new password", {{"token", token}, {"error", message}}));
  }
  try {
    if (complete_password_reset(token, password) != ResetOutcome::done)
      return page_error("Link wygasł lub jest nieprawidłowy. Poproś o nowy link.");
  } catch (const std::exception& e) {
    core::log_error("Reset-token handling failed: {}", e.what());
    return page_error("Wystąpił błąd. Spróbuj ponownie.");
  }
  return redirect(url_for("login") + "?reset=ok");
}

}  // namespace quorvane::web::auth
