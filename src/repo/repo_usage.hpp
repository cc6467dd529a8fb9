// Repository usage: how full each repository is, computed and cached.
//
// For every registered repository the figures of the volume that holds it
// (total, used, free) and the bytes its backup files take. The quick
// computation asks only the volume; the full one also walks the folder tree
// on a walker thread under a time limit (600 s for SMB shares, 60 s
// otherwise) and adds up the sizes of backup files. The last list is kept
// in the process as an immutable snapshot: the first reader waits for the
// quick computation, the full one follows on one background refresh
// worker, and later readers get the snapshot at once. S3 repositories are
// listed with zero figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quorvane::repo {

// One repository's usage. Figures are bytes; 0 also stands for a figure
// that was not measured.
struct RepoUsageEntry {
  std::int64_t id = 0;
  std::string name;  // stored name unchanged; the stored path when empty
  std::string path;  // stored path trimmed
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;
  std::int64_t used_by_backups = 0;
  bool operator==(const RepoUsageEntry&) const = default;
};
void to_json(core::json& out, const RepoUsageEntry& entry);

using RepoUsageList = std::vector<RepoUsageEntry>;

// File name suffixes that count as backup files (compared in lower case).
const std::vector<std::string>& backup_exts();

// ---- Functions ----

// Measures every repository, in the order the database returns the rows.
// Sets the calling thread's repository context (cleared by the caller's
// RepoThreadScope). An unreachable database gives the empty list (warning).
// Throws only for failures other than core::OsError of the folder test or
// the volume query.
RepoUsageList compute_repo_usage(bool include_walk = true);

// The cached list (never null): on an empty cache the quick computation
// runs here and a background refresh starts; entries of repositories no
// longer in the table are dropped (and a refresh starts). Never throws.
std::shared_ptr<const RepoUsageList> get_repo_usage();
// Starts the background refresh unless one runs; returns at once. Never
// throws.
void refresh_repo_usage_async();
// Empties the cache and, with `refresh`, starts a background refresh.
void invalidate_repo_usage_cache(bool refresh = true);

namespace detail {
// Replaces the walk time limits (tests); nothing restores the defaults.
void set_walk_timeouts(std::optional<std::chrono::milliseconds> local_limit,
                       std::optional<std::chrono::milliseconds> smb_limit);
// Replaces the file-size query the walker uses (tests); null restores it.
using SizeProbe = std::uint64_t (*)(const std::string& path, const std::optional<std::string>& username,
                                    const std::optional<std::string>& password);
void set_walk_size_probe(SizeProbe probe);
// True while a refresh worker runs.
bool repo_usage_refresh_running();
// Waits until no refresh worker runs; false after `limit`.
bool wait_for_repo_usage_refresh(std::chrono::milliseconds limit);
// Empties the cache without refreshing (tests).
void reset_repo_usage_cache();
// The cached snapshot without any computation or filtering (null when empty).
std::shared_ptr<const RepoUsageList> cached_repo_usage();
}  // namespace detail

}  // namespace quorvane::repo
