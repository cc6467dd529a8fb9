#include "update/update_checker.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "config/version.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "update/http_fetch.hpp"

namespace quorvane::update {

namespace {

struct StatusCache {
  double ts = 0.0;
  std::optional<ojson> data;
};

std::mutex g_cache_lock;
StatusCache g_cache;
std::uint64_t g_checks_done = 0;  // records stored so far (under g_cache_lock)
// Held for the whole of a manifest fetch: one at a time.
std::mutex g_fetch_lock;
std::atomic<long long> g_fetch_limit_ms{0};  // 0: kManifestFetchLimit

std::chrono::milliseconds manifest_fetch_limit() {
  const long long ms = g_fetch_limit_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kManifestFetchLimit;
}
std::function<double()> g_clock;

std::mutex g_refresh_lock;
// A thread still running when the process ends is stopped and waited for.
struct JoinAtExit {
  std::thread t;
  ~JoinAtExit() {
    if (t.joinable()) {
      stop_all_fetches();
      t.join();
    }
  }
};
JoinAtExit g_refresh;
bool g_refresh_running = false;

double now_seconds() {
  {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    if (g_clock) return g_clock();
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value rule: null, false, 0, "", [] and {} count as missing.
bool missing(const ojson* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<long long>() == 0;
  if (v->is_number_float()) return v->get<double>() == 0.0;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

const ojson* member(const ojson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_of(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// The first present source, as trimmed text; the empty text when none.
// An https:// address with a host (http:// too while plain HTTP is allowed
// for updates), with no spaces or control characters.
bool is_web_link(const std::string& url) {
  const std::string lower = core::ascii_lower(url);
  std::size_t rest = 0;
  if (lower.rfind("https://", 0) == 0) rest = 8;
  else if (lower.rfind("http://", 0) == 0 && plain_http_allowed()) rest = 7;
  else return false;
  if (url.size() <= rest || url[rest] == '/') return false;
  for (const unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
  return true;
}

std::string pick(std::initializer_list<const ojson*> sources, std::string_view constant = {}, bool use_constant = false) {
  for (const ojson* s : sources)
    if (!missing(s)) return core::trim(text_of(*s));
  return use_constant ? core::trim(constant) : std::string();
}

ojson empty_record() {
  ojson r = ojson::object();
  r["current_version"] = config::APP_VERSION;
  r["distribution"] = config::distribution_channel();
  r["update_available"] = false;
  r["latest_version"] = "";  // no manifest read
  r["channel_version"] = config::APP_VERSION;
  r["manifest_ok"] = false;
  r["check_error"] = "";
  r["release_url"] = config::release_page_url();
  r["windows"] = ojson::object();
  r["docker"] = ojson::object();
  return r;
}

void store(double ts, const ojson& record) {
  std::lock_guard<std::mutex> lock(g_cache_lock);
  g_cache.ts = ts;
  g_cache.data = record;
  ++g_checks_done;
}

// Starts the background refresh unless one runs; true while one runs.
bool start_refresh() {
  std::lock_guard<std::mutex> lock(g_refresh_lock);
  if (g_refresh_running) return true;
  if (g_refresh.t.joinable()) g_refresh.t.join();  // the last one has ended
  g_refresh_running = true;
  try {
    g_refresh.t = std::thread([] {
      try {
        (void)get_update_status(true);
      } catch (const std::exception& e) {
        core::log_warning("update_checker: background refresh failed: {}", e.what());
      }
      std::lock_guard<std::mutex> done(g_refresh_lock);
      g_refresh_running = false;
    });
  } catch (const std::exception& e) {
    g_refresh_running = false;
    core::log_warning("update_checker: background refresh not started: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace

// ---- Versions ----

std::vector<std::string> parse_version(std::string_view text) {
  std::vector<std::string> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_digit(text[j])) ++j;
    std::string_view run = text.substr(i, j - i);
    while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
    runs.emplace_back(run);
    i = j;
  }
  if (runs.empty()) runs.emplace_back("0");
  return runs;
}

int compare_versions(std::string_view left, std::string_view right) {
  const auto a = parse_version(left);
  const auto b = parse_version(right);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool version_gt(std::string_view left, std::string_view right) { return compare_versions(left, right) > 0; }

std::string version_from_text(std::string_view text) {
  const std::string t = core::trim(text);
  if (t.empty()) return {};
  static const std::regex re(R"((?:^|[:\-_/])[vV]?(\d+\.\d+(?:\.\d+){0,3})(?:\D|$))");
  std::smatch m;
  if (std::regex_search(t, m, re)) return m[1].str();
  return {};
}

std::string channel_package_version(const ojson& channel, std::string_view kind, std::string_view fallback) {
  static const ojson empty = ojson::object();
  const ojson& ch = channel.is_object() ? channel : empty;
  const std::vector<const char*> keys =
      kind == "windows" ? std::vector<const char*>{"filename", "download_url"}
                        : std::vector<const char*>{"image", "filename", "compose_package_url", "pull_command"};
  for (const char* key : keys) {
    const ojson* v = member(ch, key);
    if (missing(v)) continue;
    std::string found = version_from_text(text_of(*v));
    if (!found.empty()) return found;
  }
  return core::trim(fallback);
}

// ---- Status ----

std::optional<ojson> fetch_manifest(std::string* failure) {
  const auto failed = [failure](std::string reason) -> std::optional<ojson> {
    if (failure) *failure = std::move(reason);
    return std::nullopt;
  };
  const std::string url = core::trim(config::update_manifest_url());
  if (url.empty()) return failed("");  // no manifest named: nothing to check, nothing to report
  std::string body;
  try {
    FetchRequest request;
    request.url = url;
    request.connect_timeout = kManifestConnectTimeout;
    request.read_timeout = kManifestConnectTimeout;
    request.total_timeout = manifest_fetch_limit();
    request.same_origin_redirects = true;
    request.max_bytes = kMaxManifestBytes;
    request.stop_text = "manifest larger than 1 MiB";
    request.sink = [&body](std::string_view piece, std::uint64_t) {
      if (body.size() + piece.size() > kMaxManifestBytes) return false;
      body.append(piece);
      return true;
    };
    fetch(request);
    std::string_view text(body);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!core::is_valid_utf8(text)) throw FetchError("body is not valid UTF-8");
    auto read = core::read_ordered_json(text, core::JsonLimits{core::kMaxJsonDepth, kMaxManifestBytes});
    if (!read) throw FetchError("invalid JSON");
    ojson parsed = std::move(*read);
    if (!parsed.is_object() || parsed.empty()) return failed("the release manifest is not a JSON object");
    return parsed;
  } catch (const std::exception& e) {
    core::log_debug("update_checker: manifest fetch failed: {}", e.what());
    return failed(e.what());
  }
}

ojson status_from_manifest(const std::optional<ojson>& manifest, const std::string& failure) {
  ojson record = empty_record();
  if (!manifest || !manifest->is_object() || manifest->empty()) {
    record["check_error"] = failure.empty() && manifest ? std::string("the release manifest is empty") : failure;
    return record;
  }
  const ojson& m = *manifest;
  const std::string latest = pick({member(m, "latest_version")}, config::APP_VERSION, true);
  const ojson* ch = member(m, "channels");
  const ojson channels = ch != nullptr && ch->is_object() ? *ch : ojson::object();
  record["manifest_ok"] = true;
  record["latest_version"] = latest;
  // The manifest's link becomes a page's href: only a web address is kept.
  std::string notes = pick({member(m, "release_notes_url")}, config::release_page_url(), true);
  if (!is_web_link(notes)) notes = config::release_page_url();
  record["release_url"] = notes;

  const ojson* w = member(channels, "windows");
  const ojson win = w != nullptr && w->is_object() ? *w : ojson::object();
  ojson wb = ojson::object();
  wb["download_url"] = pick({member(win, "download_url"), member(m, "windows_download_url")});
  wb["sha256"] = core::ascii_lower(pick({member(win, "sha256")}));
  wb["filename"] = pick({member(win, "filename")});
  wb["instructions_key"] = "update_windows_instructions";

  const ojson* d = member(channels, "docker");
  const ojson dock = d != nullptr && d->is_object() ? *d : ojson::object();
  std::string image = pick({member(dock, "image"), member(m, "docker_image")});
  if (image.empty()) image = config::docker_registry_image() + ":" + latest;
  std::string pull = pick({member(dock, "pull_command")});
  if (pull.empty()) pull = "docker pull " + image;
  ojson db = ojson::object();
  db["image"] = image;
  db["pull_command"] = pull;
  db["compose_package_url"] = pick({member(dock, "compose_package_url")});
  db["sha256"] = core::ascii_lower(pick({member(dock, "sha256")}));
  db["filename"] = pick({member(dock, "filename")});
  db["instructions_key"] = "update_docker_instructions";

  const std::string channel = core::ascii_lower(core::trim(config::distribution_channel()));
  const std::string channel_ver = channel == "docker" ? channel_package_version(db, "docker", latest)
                                                      : channel_package_version(wb, "windows", latest);
  record["windows"] = std::move(wb);
  record["docker"] = std::move(db);
  record["channel_version"] = channel_ver.empty() ? latest : channel_ver;
  record["update_available"] = version_gt(record["channel_version"].get<std::string>(), config::APP_VERSION);
  return record;
}

ojson get_update_status(bool force_refresh) {
  const double now = now_seconds();
  std::uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    if (!force_refresh && g_cache.data && now - g_cache.ts < kStatusCacheTtl) return *g_cache.data;
    seen = g_checks_done;
  }
  // One fetch at a time: a caller that waited for another's fetch takes its
  // record instead of asking again.
  std::lock_guard<std::mutex> fetching(g_fetch_lock);
  {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    if (g_checks_done != seen && g_cache.data) return *g_cache.data;
  }
  std::string failure;
  const auto manifest = fetch_manifest(&failure);
  ojson record = status_from_manifest(manifest, failure);
  store(now, record);
  return record;
}

ojson cached_update_status() { return update_status_now(false); }

ojson update_status_now(bool force_refresh) {
  const double now = now_seconds();
  std::optional<ojson> last;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    fresh = g_cache.data && now - g_cache.ts < kStatusCacheTtl;
    last = g_cache.data;
  }
  bool checking = false;
  if (force_refresh || !fresh) {
    checking = start_refresh();
  } else {
    std::lock_guard<std::mutex> lock(g_refresh_lock);
    checking = g_refresh_running;
  }
  ojson answer = last ? std::move(*last) : empty_record();
  answer["checking"] = checking;
  return answer;
}

bool status_refresh_running() {
  std::lock_guard<std::mutex> lock(g_refresh_lock);
  return g_refresh_running;
}

void join_status_refresh() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(g_refresh_lock);
    t = std::move(g_refresh.t);
  }
  if (t.joinable()) t.join();
}

namespace detail {
void set_clock(std::function<double()> clock) {
  std::lock_guard<std::mutex> lock(g_cache_lock);
  g_clock = std::move(clock);
}
void reset_status_cache() {
  std::lock_guard<std::mutex> lock(g_cache_lock);
  g_cache = StatusCache{};
}
void set_manifest_fetch_limit(std::chrono::milliseconds limit) { g_fetch_limit_ms.store(limit.count()); }
}  // namespace detail

}  // namespace quorvane::update
