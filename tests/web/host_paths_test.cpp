// Host paths in what users see: only the known roots are cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/host_paths.hpp"

namespace quorvane::web {
namespace {

TEST(HostPaths, PathsBelowTheRootsBecomeRelative) {
  const std::vector<std::string> roots = {"/srv/backups/", "/srv/backups/team", "//nas/share/sql", "/tmp", "/"};
  struct Case {
    std::string text, shown;
  };
  for (const Case& c : std::vector<Case>{
           {"Plik archiwum nie istnieje: /srv/backups/team/server_1/db/x.ozk",
            "Plik archiwum nie istnieje: server_1/db/x.ozk"},  // the longest root first
           {"/srv/backups/db/x.ozk", "db/x.ozk"},
           {"\"/srv/backups\"", "\".\""},                                   // a root alone
           {"\\\\nas\\share\\sql\\server_1\\x.ozk and //nas/share/sql/y.ozk", "server_1\\x.ozk and y.ozk"},
           {"[Errno 13] Permission denied: '\\\\\\\\nas\\\\share\\\\sql\\\\server_1\\\\x.ozk'",
            "[Errno 13] Permission denied: 'server_1\\\\x.ozk'"},  // quoted with its backslashes doubled
           {"/tmp/ozk_extract_1/x.sql", "ozk_extract_1/x.sql"},
           {"/srv/backupsold/x.ozk", "/srv/backupsold/x.ozk"},             // another folder
           {"/database/x and /tmpfile", "/database/x and /tmpfile"},
           {"see /dashboard or https://host/tmp/x", "see /dashboard or https://host/tmp/x"},
           {"no path at all", "no path at all"},
       }) {
    EXPECT_EQ(detail::relative_to_roots(c.text, roots), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace quorvane::web
