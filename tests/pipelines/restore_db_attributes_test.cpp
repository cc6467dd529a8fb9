// Rebuilding a PostgreSQL database's attributes as statements.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "pipelines/restore_db_attributes.hpp"

namespace quorvane::pipelines {
namespace {

TEST(PgDatabaseAttributes, AccessListsBecomeGrants) {
  struct Case {
    std::string acl;
    std::vector<std::string> statements;
  };
  const std::string db = "\"shop\"";
  const Case cases[] = {
      {"{=Tc/postgres,postgres=CTc/postgres}",
       {"REVOKE ALL ON DATABASE " + db + " FROM PUBLIC", "GRANT TEMPORARY, CONNECT ON DATABASE " + db + " TO PUBLIC",
        "REVOKE ALL ON DATABASE " + db + " FROM \"postgres\"",
        "GRANT CREATE, TEMPORARY, CONNECT ON DATABASE " + db + " TO \"postgres\""}},
      // PUBLIC revoked, a reader with a grant option, a quoted role name.
      {"{postgres=CTc/postgres,reader=c*/postgres,\"\\\"odd \\\"\\\" name\\\"=c/postgres\"}",
       {"REVOKE ALL ON DATABASE " + db + " FROM PUBLIC", "REVOKE ALL ON DATABASE " + db + " FROM \"postgres\"",
        "GRANT CREATE, TEMPORARY, CONNECT ON DATABASE " + db + " TO \"postgres\"",
        "REVOKE ALL ON DATABASE " + db + " FROM \"reader\"",
        "GRANT CONNECT ON DATABASE " + db + " TO \"reader\" WITH GRANT OPTION",
        "REVOKE ALL ON DATABASE " + db + " FROM \"odd \"\" name\"",
        "GRANT CONNECT ON DATABASE " + db + " TO \"odd \"\" name\""}},
      {"{}", {"REVOKE ALL ON DATABASE " + db + " FROM PUBLIC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pg_database_acl_statements("shop", c.acl), c.statements) << c.acl;
  for (const char* bad : {"", "postgres=c/postgres", "{postgres=X/postgres}", "{nobody}"}) {
    EXPECT_THROW(pg_database_acl_statements("shop", bad), core::InvalidValueError) << bad;
  }
}

TEST(PgDatabaseAttributes, CatalogueValuesAreQuotedNeverPasted) {
  const auto a = parse_pg_database_attributes(
      R"({"owner":"o\"wner","acl":null,"comment":"it's; DROP \\ x","encoding":"UTF8","collate":"pl_PL.UTF-8",)"
      R"("ctype":"C","settings":[{"role":null,"config":["work_mem=64MB","search_path=\"$user\", public"]},)"
      R"({"role":"app","config":["statement_timeout=5s"]}]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(pg_create_database_like("shop", *a),
            "CREATE DATABASE \"shop\" TEMPLATE template0 ENCODING E'UTF8' LC_COLLATE E'pl_PL.UTF-8' LC_CTYPE E'C'");
  const std::vector<std::string> expected = {
      "ALTER DATABASE \"shop\" OWNER TO \"o\"\"wner\"",
      "COMMENT ON DATABASE \"shop\" IS E'it''s; DROP \\\\ x'",
      "ALTER DATABASE \"shop\" SET \"work_mem\" = E'64MB'",
      "ALTER DATABASE \"shop\" SET \"search_path\" = E'$user', E'public'",
      "ALTER ROLE \"app\" IN DATABASE \"shop\" SET \"statement_timeout\" = E'5s'",
  };
  EXPECT_EQ(pg_apply_database_attributes("shop", *a), expected);
  EXPECT_FALSE(parse_pg_database_attributes(""));
  EXPECT_FALSE(parse_pg_database_attributes("not json"));
}

}  // namespace
}  // namespace quorvane::pipelines
