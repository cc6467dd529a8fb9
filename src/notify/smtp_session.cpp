/*
 * Sends or checks mail through one libcurl transfer per session. smtp_connection validates the
 * port and hands a session to the caller's block; login only stores credentials, and send_message
 * or verify then runs transfer, which does all the network work. During the transfer the trace
 * callback notes the last server reply and whether AUTH was offered. The upload callback reads
 * that note to hold the message back when a login was asked for but cannot happen, and afterwards
 * raise_failure turns libcurl's result code into the error classes.
 */
#include "notify/smtp_session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include <arpa/inet.h>

#include <fmt/format.h>

#include "core/peer_gate.hpp"
#include "core/text.hpp"

namespace quorvane::notify {

namespace {

void ensure_curl_global() {
  // libcurl's global set-up must run once before handles are used, and several threads may get
  // here together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the dialogue showed so far: the server's last reply line, and whether
// the extension list of the last EHLO offered AUTH.
struct DialogueTrace {
  std::string last_reply;
  bool auth_offered = false;
};

// The line may be in either case, but the word must be given in capitals. It has to end at a
// space, an equals sign or the end of the line, so AUTH PLAIN and AUTH=LOGIN match while AUTHX
// does not.
bool starts_with_word(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
  return line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '=';
}

struct UploadSource {
  const std::string* data = nullptr;
  std::size_t offset = 0;
  // A login was asked for: the message goes out only after the server
  // offered AUTH (libcurl itself would send it without logging in).
  bool login_required = false;
  const DialogueTrace* trace = nullptr;
  // Tells transfer that the upload was stopped for want of AUTH, which the result code alone does
  // not show.
  bool refused_for_auth = false;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  if (source->login_required && !source->trace->auth_offered) {
    source->refused_for_auth = true;
    return CURL_READFUNC_ABORT;
  }
  // Hands out at most what the buffer holds and remembers the position; once all is sent it
  // returns 0, which libcurl takes as the end of the message.
  const std::size_t room = size * count;
  const std::size_t left = source->data->size() - source->offset;
  const std::size_t n = std::min(room, left);
  std::memcpy(buffer, source->data->data() + source->offset, n);
  source->offset += n;
  return n;
}

// Keeps the server's last reply line. Only incoming header lines (the SMTP
// replies) are looked at; what the client sends (AUTH carries the password)
// is never kept.
// A stopping process ends a request's exchange at its next progress tick.
int stop_check(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl abort the transfer. Work outside a request is allowed to
  // finish.
  return core::process_stop_requested() && core::on_request_path() ? 1 : 0;
}

int trace(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* dialogue = static_cast<DialogueTrace*>(user);
  const std::string_view text(data, size);
  if (type == CURLINFO_HEADER_IN) {
    // Each reply line replaces the one before, so after a failure this holds the server's latest
    // answer for the error text.
    dialogue->last_reply = core::trim(text);
    // Extension lines of an EHLO reply: "250-AUTH PLAIN LOGIN", "250 AUTH ...".
    const std::string_view line = dialogue->last_reply;
    if (line.size() > 4 && line.substr(0, 3) == "250" && (line[3] == '-' || line[3] == ' ') &&
        starts_with_word(line.substr(4), "AUTH"))
      dialogue->auth_offered = true;
  } else if (type == CURLINFO_HEADER_OUT) {
    // A new EHLO (after STARTTLS) brings a new extension list. Only the
    // command word is looked at: AUTH lines carry the password.
    if (starts_with_word(text, "EHLO") || starts_with_word(text, "HELO")) dialogue->auth_offered = false;
  }
  return 0;
}

constexpr const char* kAuthNotSupported = "SMTP AUTH extension not supported by server.";

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The host is pasted into a URL, so characters that could end the host part or bring in user
// information, a path or a query are refused. Colons pass, since IPv6 addresses need them.
bool valid_host_text(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '%' || c == '\\') return false;
  return true;
}

// A URL needs brackets around an IPv6 address to tell its colons from the one before the port: ::1
// becomes [::1].
std::string url_host(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

std::string describe(CURLcode code, const char* errbuf, const std::string& last_reply) {
  // The error buffer is more specific than the generic text for the code, but libcurl may leave it
  // empty.
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (!last_reply.empty()) text += " (" + last_reply + ")";
  return text;
}

[[noreturn]] void raise_failure(CURLcode code, CURL* handle, const char* errbuf, const std::string& last_reply) {
  const std::string text = describe(code, errbuf, last_reply);
  switch (code) {
    case CURLE_LOGIN_DENIED:
      throw SmtpAuthenticationError(last_reply.empty() ? text : last_reply);
    case CURLE_USE_SSL_FAILED:
      throw SmtpNotSupportedError("STARTTLS extension not supported by server.");
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      throw SmtpConnectError(text);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
      // A connect time of zero means the connection never came up, so this counts as a connection
      // failure; otherwise the time-out fell within the dialogue.
      if (connected == 0) throw SmtpConnectError(text);
      throw SmtpError(text);
    }
    default:
      throw SmtpError(text);
  }
}

}  // namespace

int smtp_port_number(std::string_view port) {
  // Text that is no integer and numbers outside 0 to 65535 fail alike, so the narrowing cast below
  // cannot lose anything.
  const auto value = core::parse_python_int(port);
  if (!value || *value < 0 || *value > 65535)
    throw core::InvalidValueError("invalid literal for int() with base 10: " + core::python_repr(port));
  return static_cast<int>(*value);
}

// Judges the text alone and looks no name up, so another name that resolves to this machine is not
// loopback.
bool is_loopback_host(std::string_view host) {
  std::string h = core::ascii_lower(core::trim(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  return false;
}

// The time-out is at least one second because libcurl reads zero as its own default for connecting
// and as no limit for stalls.
SmtpSession::SmtpSession(std::string host, int port, int timeout_seconds, SmtpOptions options)
    : host_(core::trim(host)), port_(port), timeout_(std::max(1, timeout_seconds)), options_(std::move(options)) {}

void SmtpSession::login(std::string user, std::string password) {
  user_ = std::move(user);
  password_ = std::move(password);
  // Means that a login was asked for, not that it has happened.
  logged_in_ = true;
}

void SmtpSession::send_message(const MailMessage& message) { transfer(&message); }

void SmtpSession::verify() { transfer(nullptr); }

// A null message means verify: connect, log in if asked, and send nothing.
void SmtpSession::transfer(const MailMessage* message) {
  // Everything that can be refused without the network comes first.
  std::string rendered;
  std::string sender;
  std::vector<std::string> recipients;
  if (message != nullptr) {
    rendered = render_message(*message);
    sender = envelope_address(message->from);
    recipients = envelope_recipients(message->to);
    if (recipients.empty()) throw SmtpError("No recipients given");
  }
  if (!valid_host_text(host_)) throw SmtpConnectError("Nieprawidłowa nazwa serwera SMTP: " + core::python_repr(host_));

  // A request's worker waits on this server only beside a few others.
  const core::PeerPass pass = core::enter_peer(smtp_peer(host_, port_));
  // The pass is a local of this function, so it covers the whole transfer. It is asked for only
  // after the checks above, so bad input never takes a place.
  if (!pass)
    throw SmtpConnectError(fmt::format("The SMTP server {}:{} did not answer: {} requests wait on it already", host_,
                                       port_, core::peer_limit()));
  ensure_curl_global();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw core::RuntimeFailure("curl_easy_init failed");
  CURL* h = handle.get();

  const std::string scheme = implicit_tls() ? "smtps" : "smtp";
  // libcurl takes the path of an SMTP URL as the name to give in EHLO.
  const std::string url = scheme + "://" + url_host(host_) + ":" + std::to_string(port_) + "/" + options_.client_name;
  char errbuf[CURL_ERROR_SIZE] = {0};
  DialogueTrace dialogue;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(timeout_));
  // Less than one byte a second for the whole time-out ends the transfer. Together with the two
  // limits above this bounds each wait, not the total time.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout_));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, trace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &dialogue);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds `trace`; nothing is printed
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_check);
  // Without this libcurl never calls the progress function, and stop_check would have no effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // A login with an empty user name counts as none, so neither TLS nor AUTH is then demanded.
  const bool credentials = logged_in_ && !user_.empty();
  if (!implicit_tls()) {
    // Credentials never cross a plain connection to another machine.
    const bool require_tls = credentials && !(options_.plain_login_to_loopback && is_loopback_host(host_));
    // CURLUSESSL_ALL fails the transfer when STARTTLS is not available, which raise_failure
    // reports as not supported; CURLUSESSL_TRY carries on in plain text.
    curl_easy_setopt(h, CURLOPT_USE_SSL, require_tls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_TRY));
  }
  if (credentials) {
    curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
  UploadSource source{&rendered, 0, credentials, &dialogue, false};
  std::string mail_from;
  if (message == nullptr) {
    // Stops once the connection and any login are done, so read_upload never runs.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  } else {
    mail_from = "<" + sender + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
    curl_slist* list = nullptr;
    for (const auto& r : recipients) {
      curl_slist* next = curl_slist_append(list, ("<" + r + ">").c_str());
      // A failed append leaves the old list intact, and rcpt owns it only after the loop, so it
      // has to be freed here.
      if (next == nullptr) {
        curl_slist_free_all(list);
        throw core::RuntimeFailure("curl_slist_append failed");
      }
      list = next;
    }
    rcpt.reset(list);
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
    // One accepted recipient is enough to go on, so success does not prove that every address was
    // accepted.
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(rendered.size()));
  }

  const CURLcode code = curl_easy_perform(h);
  // Comes before the general check, because the abort from read_upload would otherwise surface as
  // a plain SmtpError.
  if (source.refused_for_auth) throw SmtpNotSupportedError(kAuthNotSupported);
  if (code != CURLE_OK) raise_failure(code, h, errbuf, dialogue.last_reply);
  // For verify there is no upload to hold back, so a missing AUTH is detected here, after a
  // connection that otherwise succeeded.
  if (message == nullptr && credentials && !dialogue.auth_offered) throw SmtpNotSupportedError(kAuthNotSupported);
}

std::string smtp_peer(std::string_view host, int port) {
  // Spellings that differ only in case or outer spaces share one key, while two ports of the same
  // host count as two servers.
  return "smtp:" + core::ascii_lower(core::trim(host)) + ":" + std::to_string(port);
}

void smtp_connection(std::string_view host, std::string_view port, int timeout_seconds,
                     const std::function<void(SmtpSession&)>& block, const SmtpOptions& options) {
  const int number = smtp_port_number(port);
  // Refused before the block runs, so a mix-up with a mailbox port gives a clear message instead
  // of a failed dialogue.
  if (number == 110 || number == 143 || number == 993 || number == 995)
    throw SmtpError("Port " + std::to_string(number) +
                    " is for receiving mail (IMAP/POP3), not SMTP. Use 587 (STARTTLS) or 465 (SSL) to send mail.");
  SmtpSession session(std::string(host), number, timeout_seconds, options);
  // Creating the session opens nothing; a block that neither sends nor verifies never touches the
  // network.
  block(session);
}

}  // namespace quorvane::notify
