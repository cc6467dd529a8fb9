#include "pipelines/mysql_definers.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "db_engines/mysql_session.hpp"

namespace quorvane::pipelines {

namespace {

constexpr const char* kDefinersSql =
    "SELECT kind, name, definer FROM ("
    "SELECT 'view' AS kind, TABLE_NAME AS name, DEFINER AS definer FROM information_schema.VIEWS "
    "WHERE TABLE_SCHEMA = ? "
    "UNION ALL SELECT LOWER(ROUTINE_TYPE), ROUTINE_NAME, DEFINER FROM information_schema.ROUTINES "
    "WHERE ROUTINE_SCHEMA = ? "
    "UNION ALL SELECT 'trigger', TRIGGER_NAME, DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? "
    "UNION ALL SELECT 'event', EVENT_NAME, DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ?"
    ") AS d ORDER BY kind, name";

constexpr const char* kAccountsSql = "SELECT CONCAT(User, '@', Host) FROM mysql.user";

std::string cell_text(const db_engines::CrossValue& value) {
  bool binary = false;
  return db_engines::mysql_param_text(value, binary).value_or("");
}

// "user" and "host" of "user@host" (the host after the last '@'); a bare
// name is a role, with an empty host.
std::pair<std::string, std::string> split_account(const std::string& account) {
  const auto at = account.rfind('@');
  if (at == std::string::npos) return {account, ""};
  return {account.substr(0, at), account.substr(at + 1)};
}

}  // namespace

bool definer_is_account(const std::string& definer, const std::vector<std::string>& accounts) {
  const auto [user, host] = split_account(definer);
  return std::any_of(accounts.begin(), accounts.end(), [&](const std::string& account) {
    const auto [u, h] = split_account(account);
    return u == user && core::ascii_lower(h) == core::ascii_lower(host);
  });
}

std::vector<MissingDefiner> missing_definers(const db_engines::ServerCredentials& c, const std::string& database) {
  auto session = db_engines::MysqlSession::open(c);
  std::vector<MissingDefiner> objects;
  {
    auto statement = session.prepare(kDefinersSql);
    statement.execute({database, database, database, database});
    while (auto row = statement.fetch()) {
      if (row->size() < 3) continue;
      objects.push_back({cell_text((*row)[0]), cell_text((*row)[1]), cell_text((*row)[2])});
    }
    statement.close_result();
  }
  if (objects.empty()) return objects;
  std::vector<std::string> accounts;
  for (const auto& row : session.query(kAccountsSql))
    if (!row.empty() && row.front()) accounts.push_back(*row.front());
  std::erase_if(objects, [&](const MissingDefiner& o) { return definer_is_account(o.definer, accounts); });
  return objects;
}

}  // namespace quorvane::pipelines
