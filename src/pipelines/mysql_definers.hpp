// Definers of a MySQL database that its server lacks.
//
// A view, routine, trigger or event runs as its DEFINER account. A copy of
// a database on another server keeps the definers of the source, and an
// object whose definer the target server has no account for fails when it
// is used. The list names each such object, so that a run can warn about
// it.
#pragma once

#include <string>
#include <vector>

#include "db_engines/base.hpp"

namespace quorvane::pipelines {

// One object of the database whose definer is not an account (nor a role)
// of its server.
struct MissingDefiner {
  std::string kind;     // "view", "procedure", "function", "trigger", "event"
  std::string name;
  std::string definer;  // as the server shows it: "user@host"
  bool operator==(const MissingDefiner&) const = default;
};

// ---- Functions ----

// The objects of `database` on the server `c` reaches whose definer the
// server lacks, ordered by kind and name. Throws when the objects or the
// server's accounts cannot be read.
std::vector<MissingDefiner> missing_definers(const db_engines::ServerCredentials& c, const std::string& database);

// Whether `definer` ("user@host", or a role's bare name) is one of
// `accounts` (each "user@host"; a role with an empty host): the user by its
// bytes, the host without regard to letter case.
bool definer_is_account(const std::string& definer, const std::vector<std::string>& accounts);

}  // namespace quorvane::pipelines
