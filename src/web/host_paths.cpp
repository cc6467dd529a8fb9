// Host paths in what users see.
#include "web/host_paths.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <vector>

#include "appdb/pg.hpp"
#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "config/config.hpp"
#include "config/staging.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_management.hpp"
#include "web/auth/permissions.hpp"

namespace quorvane::web {

namespace {

namespace fs = std::filesystem;

bool separator(char c) { return c == '/' || c == '\\'; }

// A character that continues a name: a root followed by one is not that
// root ("/data" in "/database").
bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

void add_root(std::vector<std::string>& roots, std::string root) {
  root = core::trim(root);
  while (root.size() > 1 && separator(root.back())) root.pop_back();
  // A root this short would cut the console's own addresses.
  if (root.size() < 2 || root == "//" || root == "\\\\") return;
  if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
}

// `text` as an error quotes it in its repr form, each backslash doubled
// (a share's \\nas\share quoted as \\\\nas\\share).
std::string repr_form(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

void add_root_forms(std::vector<std::string>& roots, const std::string& root) {
  add_root(roots, root);
  if (!repo::is_smb_path(root)) return;
  try {
    const std::string unc = repo::to_unc_path(root);
    add_root(roots, unc);
    add_root(roots, repr_form(unc));
    std::string forward = unc;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    add_root(roots, forward);
  } catch (const std::exception&) {
    // Not a share path after all: the stored form is enough.
  }
}

// The roots in every spelling a path may use, the longest first.
std::vector<std::string> root_forms(const std::vector<std::string>& stored) {
  std::vector<std::string> roots;
  for (const auto& s : stored) add_root_forms(roots, s);
  std::sort(roots.begin(), roots.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return roots;
}

// Every root a path shown to a user may begin with: the repositories', the
// backup folder, the data, log and staging folders.
std::vector<std::string> known_roots() {
  std::vector<std::string> stored;
  try {
    appdb::PgLease conn = appdb::app_db_pool().lease(5);
    const appdb::PgResult r = conn.exec("SELECT path FROM repositories");
    conn.close();
    for (std::size_t i = 0; i < r.rows(); ++i) stored.push_back(r.at(i, 0).value_or(""));
  } catch (const std::exception& e) {
    core::log_debug("known_roots: {}", e.what());
  }
  stored.push_back(appdb::opt("backup_dir").value_or(""));
  stored.push_back(config::get("BACKUP_DIR"));
  std::error_code ec;
  // A folder reached through a link or written with ".." is also named in
  // its resolved form (the scans and the exports use that one).
  for (std::size_t i = 0, written = stored.size(); i < written; ++i) {
    const std::string root = core::trim(stored[i]);
    if (root.empty() || repo::is_smb_path(root)) continue;
    const fs::path canonical = fs::weakly_canonical(fs::path(root), ec);
    if (!ec) stored.push_back(canonical.string());
  }
  for (const fs::path& p : {config::data_dir(), config::log_dir(), config::app_temp_root(), config::base_dir(),
                            fs::temp_directory_path(ec)}) {
    if (p.empty()) continue;
    stored.push_back(p.string());
    const fs::path canonical = fs::weakly_canonical(p, ec);
    if (!ec) stored.push_back(canonical.string());
  }
  return root_forms(stored);
}

std::string cut_text(std::string_view text, const std::vector<std::string>& roots) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool cut = false;
    if (i == 0 || !name_char(text[i - 1])) {
      for (const auto& root : roots) {
        if (text.compare(i, root.size(), root) != 0) continue;
        const std::size_t end = i + root.size();
        if (end < text.size() && separator(text[end])) {
          std::size_t next = end;
          while (next < text.size() && separator(text[next])) ++next;
          i = next;
        } else if (end == text.size() || !name_char(text[end])) {
          out += '.';
          i = end;
        } else {
          continue;
        }
        cut = true;
        break;
      }
    }
    if (!cut) out += text[i++];
  }
  return out;
}

core::json cut_roots(const core::json& value, const std::vector<std::string>& roots) {
  if (value.is_string()) return cut_text(value.get_ref<const std::string&>(), roots);
  if (value.is_array()) {
    core::json out = core::json::array();
    for (const auto& item : value) out.push_back(cut_roots(item, roots));
    return out;
  }
  if (value.is_object()) {
    core::json out = core::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = cut_roots(it.value(), roots);
    return out;
  }
  return value;
}

bool may_hold_path(std::string_view text) {
  return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

}  // namespace

namespace detail {

std::string relative_to_roots(std::string_view text, const std::vector<std::string>& roots) {
  return cut_text(text, root_forms(roots));
}

}  // namespace detail

bool sees_host_paths(const Request& request) { return auth::session_is_admin(request); }

std::string paths_relative_to_roots(std::string_view text) {
  if (!may_hold_path(text)) return std::string(text);
  return cut_text(text, known_roots());
}

core::json paths_relative_to_roots_json(const core::json& value) { return cut_roots(value, known_roots()); }

std::string shown_path_text(const Request& request, std::string_view text) {
  return sees_host_paths(request) ? std::string(text) : paths_relative_to_roots(text);
}

core::json shown_paths(const Request& request, const core::json& value) {
  return sees_host_paths(request) ? value : paths_relative_to_roots_json(value);
}

std::string shown_error_text(const Request& request, const std::exception& error) {
  if (dynamic_cast<const repo::RepositoryPathMissing*>(&error) != nullptr ||
      dynamic_cast<const repo::RepositoryAccessDenied*>(&error) != nullptr)
    return error.what();
  return shown_path_text(request, error.what());
}

}  // namespace quorvane::web
