// Backup catalogue: what the servers hold and what the repositories hold.
#pragma once

#include <string>
#include <vector>

#include "repo/record_id.hpp"

namespace quorvane::pipelines {

// ---- Functions ----

// The database names of a registered server as its engine adapter lists
// them (system and application databases left out). An unknown server
// gives an empty list; any failure is logged as the warning
// "list_databases_on_server(<id>): ..." and gives an empty list.
std::vector<std::string> list_databases_on_server(const repo::RecordId& server_id, bool use_cache = true);

}  // namespace quorvane::pipelines
