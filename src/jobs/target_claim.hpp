// Target claims: one writing run per database of a server.
//
// A run that drops and fills a database (a restore, a test database, a test
// restore, a migration) claims the database before it touches it and holds
// the claim until it has ended. A second claim of the same server and
// database is refused at once: inside this process through a table of the
// held claims, and across consoles that share one application database
// through a session advisory lock that the claim holds on a connection of
// its own (keyed by the server and the database name, so consoles agree on
// it without a table). A claim follows the server, not its record: the
// server key names it by several facets (its record's id, the addresses the
// console connects to, the identity the server gives of itself; see
// db_engines/server_identity.hpp), each claimed, so that two records that
// reach one server meet in one of them. Database names are compared trimmed
// and without regard to letter case (wider than any server compares them). The owner of a claim is the job that runs (the
// job of the thread's scope when none is named). Without a configured or reachable application
// database only the claims of this process count (logged as a warning).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "core/errors.hpp"
#include "db_engines/base.hpp"

namespace quorvane::jobs {

// A claim refused because another run holds the database. what() names the
// database and the server.
class TargetBusy : public core::RuntimeFailure {
 public:
  TargetBusy(std::string database, std::string server)
      : core::RuntimeFailure("Baza " + database + " na serwerze " + server +
                             " jest już celem innej trwającej operacji."),
        database_(std::move(database)),
        server_(std::move(server)) {}
  const std::string& database() const noexcept { return database_; }
  const std::string& server() const noexcept { return server_; }

 private:
  std::string database_;
  std::string server_;
};

// Between the facets of a server key.
inline constexpr char kFacetSeparator = '\t';

class TargetClaim {
 public:
  // ---- Constructors ----

  // Claims `database` of the server `server_key` (server_claim_key's
  // facets, or another key every run agrees on) for the job `owner`: every
  // facet, or none; `server_label` is
  // the server as a refusal names it. Throws TargetBusy when another owner
  // (or a claim without one) holds the database. A claim of the owner that
  // holds it already is granted as a nested one (a route claims before it
  // starts the run, the run claims again, a clean-up that outlives the run
  // claims once more), which takes no lock of its own on the application
  // database: the claim and its lock last until the last of them ends.
  TargetClaim(std::string server_key, const std::string& database, std::string server_label,
              std::string owner = {});
  ~TargetClaim();
  TargetClaim(const TargetClaim&) = delete;
  TargetClaim& operator=(const TargetClaim&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// The claim once more for a clean-up that outlives its run (a deferred
// drop's thread holds it until the drop is settled): nested when `owner`
// holds it already. Nothing, logged, when it cannot be had.
std::shared_ptr<TargetClaim> keep_target_claim(const std::string& server_key, const std::string& database,
                                               const std::string& server_label, const std::string& owner = {});

// ---- Getters ----

// The server key of a claim: of the server's id, else the active server's
// as the settings in force name it (a run's own from its start): the id's
// facet, the address keys of the server its record reaches and the identity
// it gives of itself; "default" without any server. Reads the record and,
// at most every few seconds, the server's identity (a server that does not
// answer within 3 s keeps the one it last gave, or its addresses stand for
// it). Never throws.
std::string server_claim_key(std::optional<long long> server_id);

// True when a run of this process holds the claim of that database.
bool target_claimed(const std::string& server_key, const std::string& database);

// Throws TargetBusy (naming the first such database and `server_label`)
// when a run of this process or of a console sharing the application
// database holds the claim of one of `databases` of the server
// `server_key`; takes no claim. A run that claims its databases one after
// another (a serial migration) is checked by it before it starts. Without a
// reachable application database only this process's claims count.
void require_targets_free(const std::string& server_key, const std::vector<std::string>& databases,
                          const std::string& server_label);

namespace detail {
// The advisory lock key of a claim (tests stand in for another console).
std::int64_t target_lock_key(const std::string& server_key, const std::string& database);
// Forgets the server identities read so far.
void forget_server_identities();
}  // namespace detail

}  // namespace quorvane::jobs
