// Server folders and S3 keys of backups inside a repository.
#include "repo/server_folders.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_records.hpp"

namespace quorvane::repo {

namespace {

// Whitespace as the regular expression class \s of Unicode text reads it.
bool is_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return true;
  if (c < 0x80) return false;
  switch (c) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// A word character: a letter or number of any script, or the underscore.
bool is_word(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  const std::uint32_t mask = U_MASK(u_charType(static_cast<UChar32>(c)));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string folder_prefix(std::int64_t id) { return "server_" + std::to_string(id); }

}  // namespace

std::string safe_server_name(std::string_view display_name) {
  const std::u32string text = core::utf8_to_u32(display_name);
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;

  // Keep word characters, whitespace and hyphens; whitespace runs become
  // one underscore.
  std::u32string kept;
  bool in_space = false;
  for (std::size_t i = b; i < e; ++i) {
    const char32_t c = text[i];
    if (is_space(c)) {
      if (!in_space) kept += U'_';
      in_space = true;
      continue;
    }
    if (!is_word(c) && c != U'-') continue;  // deleted; a run of blanks around it stays one run
    in_space = false;
    kept += c;
  }

  std::size_t kb = 0, ke = kept.size();
  while (kb < ke && kept[kb] == U'_') ++kb;
  while (ke > kb && kept[ke - 1] == U'_') --ke;
  std::u32string safe = kept.substr(kb, ke - kb);
  if (safe.size() > kSafeServerNameMax) safe.resize(kSafeServerNameMax);
  return core::u32_to_utf8(safe);
}

std::optional<std::string> get_server_folder_name(const RecordId& server_id, std::string_view backup_dir,
                                                  bool for_writing, const OptText& username,
                                                  const OptText& password) {
  if (server_id.is_none()) return std::nullopt;
  const std::int64_t id = server_id.to_int_checked();
  const std::string prefix = folder_prefix(id);
  if (for_writing) {
    const std::optional<std::string> name = get_server_name(id);
    if (!name || core::trim(*name).empty()) return prefix;
    const std::string safe = safe_server_name(*name);
    return safe.empty() ? prefix : prefix + "_" + safe;
  }
  const std::vector<std::string> folders = server_folder_names(server_id, backup_dir, username, password);
  return folders.empty() ? prefix : folders.front();
}

std::vector<std::string> server_folder_names(const RecordId& server_id, std::string_view backup_dir,
                                             const OptText& username, const OptText& password) {
  if (server_id.is_none()) return {};
  const std::string prefix = folder_prefix(server_id.to_int_checked());
  std::vector<std::string> folders;
  if (!r_isdir(backup_dir, username, password)) return folders;
  try {
    for (const std::string& entry : r_listdir(backup_dir, username, password)) {
      if (entry == prefix || entry.starts_with(prefix + "_")) folders.push_back(entry);
    }
  } catch (const core::OsError&) {
    return folders;
  }
  // The folder the current name writes to is read first.
  const std::string current = get_server_folder_name(server_id, backup_dir, true).value_or(prefix);
  if (const auto it = std::find(folders.begin(), folders.end(), current); it != folders.end())
    std::rotate(folders.begin(), it, it + 1);
  return folders;
}

std::optional<std::string> server_folder_holding(const RecordId& server_id, std::string_view backup_dir,
                                                 std::string_view db, std::string_view file, const OptText& username,
                                                 const OptText& password) {
  if (server_id.is_none()) return std::nullopt;
  const std::vector<std::string> folders = server_folder_names(server_id, backup_dir, username, password);
  for (const std::string& folder : folders) {
    try {
      if (r_exists(r_join(std::string(backup_dir), folder, std::string(db), std::string(file)), username, password))
        return folder;
    } catch (const core::OsError& e) {
      // A database folder that can be entered but not listed refuses the
      // look-up of every name alike: none is found there, and the reading
      // that follows tells it as a missing file.
      if (e.error_number() != EACCES && e.error_number() != EPERM) throw;
    }
  }
  return folders.empty() ? folder_prefix(server_id.to_int_checked()) : folders.front();
}

std::string s3_backup_key(const RecordId& repository_id, std::string_view db_name, std::string_view filename,
                          const RecordId& server_id) {
  const std::optional<S3Config> cfg = get_repository_s3_config(repository_id);
  std::vector<std::optional<std::string>> parts;
  if (server_id.present()) parts.push_back(get_server_folder_name(server_id, "", true));
  parts.emplace_back(std::string(db_name));
  parts.emplace_back(std::string(filename));
  return object_key(cfg.value_or(S3Config{}), parts);
}

std::vector<std::string> s3_server_folder_names(const S3Config& cfg, const std::string& access_key,
                                                const std::string& secret_key, const RecordId& server_id,
                                                const S3TransferOptions& options) {
  if (server_id.is_none()) return {};
  const std::string prefix = folder_prefix(server_id.to_int_checked());
  std::vector<std::string> folders{get_server_folder_name(server_id, "", true).value_or(prefix)};
  try {
    // The keys of the server's folders alone (a delimiter listing of the
    // root is not read the same way by every service), their first part.
    std::string root = object_key(cfg, std::vector<std::optional<std::string>>{});
    if (!root.empty()) root += "/";
    for (const S3Object& o : list_keys_starting(cfg, access_key, secret_key, root + prefix, options)) {
      const std::string rest = o.key.substr(root.size());
      const auto slash = rest.find('/');
      if (slash == std::string::npos) continue;
      std::string entry = rest.substr(0, slash);
      if (entry != prefix && !entry.starts_with(prefix + "_")) continue;
      if (std::find(folders.begin(), folders.end(), entry) == folders.end()) folders.push_back(std::move(entry));
    }
  } catch (const S3Unanswered&) {
    throw;
  } catch (const std::exception& e) {
    core::log_warning("S3 server folders of server {}: {}", prefix, e.what());
  }
  return folders;
}

std::string s3_backup_key_holding(const RecordId& repository_id, std::string_view db_name, std::string_view filename,
                                  const RecordId& server_id) {
  const std::string written = s3_backup_key(repository_id, db_name, filename, server_id);
  if (!server_id.present()) return written;
  const std::optional<S3Config> cfg = get_repository_s3_config(repository_id);
  if (!cfg) return written;
  try {
    const RepositoryCredentials creds = get_repository_credentials(repository_id);
    const std::string ak = creds.username.value_or(""), sk = creds.password.value_or("");
    // Lookups, never transfers: one bounded try each, so that a silent
    // service answers the page waiting for the key within seconds (the
    // transfer that follows keeps its retries).
    const S3TransferOptions once = s3_check_options();
    if (head_object_size(*cfg, ak, sk, written, once)) return written;
    for (const std::string& folder : s3_server_folder_names(*cfg, ak, sk, server_id, once)) {
      const std::string key = object_key(*cfg, folder, std::string(db_name), std::string(filename));
      if (key != written && head_object_size(*cfg, ak, sk, key, once)) return key;
    }
  } catch (const std::exception& e) {
    core::log_warning("S3 backup lookup {}: {}", written, e.what());
  }
  return written;
}

}  // namespace quorvane::repo
