// Backup catalogue: what a server holds and which backups a repository has.
//
// The plan editor and plan runs ask for the databases of a registered
// server (cached per server for 20 seconds, test-restore leftovers left
// out) and for the backup files of one database in one repository (the
// database's folder inside the server's folder under the repository root).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/record_id.hpp"

namespace quorvane::pipelines {

inline constexpr std::chrono::seconds kServerDbListCacheTtl{20};

// ---- Functions ----

// The database names of server `server_id` in the adapter's order; served
// from the cache while it is fresh and `use_cache` is set. Every failure
// (an id that is not an integer, no such server, an unreachable server)
// gives an empty list; failures after the id conversion log the warning
// "list_databases_on_server(<id>): <error>".
std::vector<std::string> list_databases_on_server(const repo::RecordId& server_id, bool use_cache = true);

// True for a leftover of a test restore: a name ending with `suffix`; empty
// names and the system and application databases never are.
bool is_verify_artifact_database(std::string_view name, std::string_view suffix = "_test");

// The restorable backup file names (".7z", ".sql.7z", ".sql.gz", ".ozk",
// ".sql", any case) of `db` in the repository (`repository_id` when it is a
// positive integer or digits, else the active repository), newest name
// first. An unreachable repository or a missing folder gives an empty list;
// an S3 listing failure logs "list_backups S3: <error>" and gives none.
std::vector<std::string> list_backups(std::string_view db, const repo::RecordId& server_id = {},
                                      const repo::RecordId& repository_id = {});

namespace detail {
// Forgets every cached database list.
void reset_server_db_list_cache();
}  // namespace detail

}  // namespace quorvane::pipelines
