// Backup locations, listing and the repository walks against the test
// PostgreSQL (repository and server records) over local folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"
#include "db_engines/preflight.hpp"
#include "exfat_mount.hpp"
#include "integration/appdb/appdb_pg_support.hpp"
#include "pipelines/catalogue.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/retention.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_io.hpp"
#include "repo/repo_s3.hpp"
#include "repo/repository_records.hpp"
#include "repo/server_folders.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;
using appdb::PgParam;

// Each test gets its own database and a temporary folder named after it. Settings, the repository
// context and the installation key are shared by the whole process, so SetUp puts them in a known
// state before a test writes records or files.
class CataloguePg : public qv_test::AppdbPgTest {
 protected:
  void SetUp() override {
    AppdbPgTest::SetUp();
    // With an empty dbname_ nothing below is prepared: conn_ stays empty and no folder is made.
    // TearDown makes the same check before it cleans up.
    if (dbname_.empty()) return;
    // The key is set before any record is written, because server() stores its password through
    // encrypt_value.
    appdb::detail::set_installation_key_for_tests(core::Fernet::generate_key());
    create_current_schema();
    conn_.emplace(db());
    root_ = fs::temp_directory_path() / ("qv_catpg_" + dbname_);
    fs::create_directories(root_);
    // The backup_dir setting names a folder inside root_ that is not created here, so a path built
    // from it cannot be confused with one from a repository record.
    appdb::detail::set_runtime_settings({{"backup_dir", (root_ / "settings_dir").string()}});
    repo::clear_repo_context();
    repo::detail::reset_repo_access_state();
  }
  void TearDown() override {
    if (!dbname_.empty()) {
      // PostgreSQL refuses to drop a database that still has sessions, so this connection is
      // closed before the base class takes its turn.
      conn_.reset();
      std::error_code ec;
      // The error_code overload keeps a folder that cannot be removed from throwing out of the
      // teardown and skipping the resets below.
      fs::remove_all(root_, ec);
      appdb::detail::reset_runtime_settings();
      repo::clear_repo_context();
    }
    AppdbPgTest::TearDown();
  }
  // Makes the missing parent folders and a one-byte file. Most checks go by file names and folder
  // layout, so the content does not matter here.
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // The id is chosen by the test because it is part of the folder names that are checked, such as
  // server_3_Old_Name.
  void server(int id, const std::string& name) {
    conn_->exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES ($1,$2,'postgres','h',1,'u',$3)",
                {id, name, PgParam::bytes(appdb::encrypt_value("x"))});
  }
  // The record's name is derived from its id ("r1" for 1), and a missing config is stored as NULL,
  // not as an empty text.
  void repository(int id, const std::string& path, const std::string& type = "filesystem",
                  std::optional<std::string> config = std::nullopt) {
    conn_->exec("INSERT INTO repositories (id, name, path, storage_type, config_json) VALUES ($1,$2,$3,$4,$5)",
                {id, "r" + std::to_string(id), path, type, config ? PgParam(*config) : PgParam(std::nullopt)});
  }
  // Optional because the connection can only be opened in SetUp, once the database and its schema
  // exist, and has to be closed by hand in TearDown.
  std::optional<appdb::PgConnection> conn_;
  fs::path root_;
};

// The checks depend on their order: each group adds or removes server folders, and the same call
// then gives another path.
TEST_F(CataloguePg, ResolvedPaths) {
  server(3, "Main PG#2");
  repository(1, (root_ / "r1").string());
  // The record says "Main PG#2" while the disk holds a folder with an earlier name. The next
  // folder, server_30_Other, begins with the same text "server_3" and must not be taken for server
  // 3.
  fs::create_directories(root_ / "r1" / "server_3_Old_Name");
  fs::create_directories(root_ / "r1" / "server_30_Other");
  const std::string r1 = (root_ / "r1").string();
  // Without a server the database folder lies directly under the repository's root.
  EXPECT_EQ(resolve_backup_file_path("shop", "shop_2024-03-07_21-15-09.ozk", {}, 1), r1 + "/shop/shop_2024-03-07_21-15-09.ozk");
  // The blanks around the database name are kept in the path. No folder with the current name
  // exists yet, so the read goes to the one found for id 3.
  EXPECT_EQ(resolve_backup_file_path(" shop ", "f.ozk", 3, 1), r1 + "/server_3_Old_Name/ shop /f.ozk");
  // With the last argument true the path follows the server's current name even though only the
  // older folder exists: "Main PG#2" gives Main_PG2, the blank turned into an underscore and the #
  // dropped.
  EXPECT_EQ(resolve_backup_file_path("shop", "f.ozk", 3, 1, true), r1 + "/server_3_Main_PG2/shop/f.ozk");
  // After a rename each backup is read from the folder that holds it, the
  // current name's first.
  touch(root_ / "r1" / "server_3_Old_Name" / "shop" / "old.ozk");
  // From here both folders of server 3 exist, so a lookup has to choose between them by the file
  // it is asked for.
  touch(root_ / "r1" / "server_3_Main_PG2" / "shop" / "new.ozk");
  EXPECT_EQ(resolve_backup_file_path("shop", "old.ozk", 3, 1), r1 + "/server_3_Old_Name/shop/old.ozk");
  EXPECT_EQ(resolve_backup_file_path("shop", "new.ozk", 3, 1), r1 + "/server_3_Main_PG2/shop/new.ozk");
  // A file that neither folder holds resolves under the current name.
  EXPECT_EQ(resolve_backup_file_path("shop", "f.ozk", 3, 1), r1 + "/server_3_Main_PG2/shop/f.ozk");
  // One list covers both folders. The order is descending, so "old.ozk" comes before "new.ozk"
  // whatever folder each is in.
  EXPECT_EQ(list_backups("shop", 3, 1), (std::vector<std::string>{"old.ozk", "new.ozk"}));
  fs::remove_all(root_ / "r1" / "server_3_Main_PG2");
  fs::remove_all(root_ / "r1" / "server_3_Old_Name");
  // With no folder left for the server, the path for reading uses the bare id, without the name.
  // server_30_Other is still there and is not picked. The id is given as text this time and means
  // the same as the number 3.
  EXPECT_EQ(resolve_backup_file_path("shop", "f.ozk", "3", 1), r1 + "/server_3/shop/f.ozk");
  // The text 0 as repository: the backup_dir setting is the root.
  EXPECT_EQ(resolve_backup_file_path("shop", "f.ozk", {}, "0"), (root_ / "settings_dir" / "shop" / "f.ozk").string());
  EXPECT_EQ(resolve_backup_file_path("my shop", "f.ozk", {}, 1), r1 + "/my shop/f.ozk");

  struct Refused {
    std::string db, file, code;
  };
  // Each name is refused with the code beside it. The last one needs the explicit length 3, since
  // a string built from the bare literal would end at the null byte and be just "a".
  const std::vector<Refused> refused = {{"shop", "../shop.ozk", "bad_filename"}, {"shop", "/tmp/shop.ozk", "bad_filename"},
                                        {"shop", "sub\\shop.ozk", "bad_filename"}, {"shop", "C:x.ozk", "bad_filename"},
                                        {"shop", ".", "bad_filename"},             {"shop", "", "empty_filename"},
                                        {"shop", std::string("a\0b", 3), "null_byte"}};
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.file);
    try {
      resolve_backup_file_path(c.db, c.file, {}, 1);
      ADD_FAILURE() << "accepted";
    } catch (const db_engines::PreflightError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
  // A bad database name is another kind of error than a bad file name: InvalidValueError, not a
  // PreflightError with a code.
  for (const char* db : {"..", "a/b", "a\\b"}) EXPECT_THROW(resolve_backup_file_path(db, "f.ozk", {}, 1), core::InvalidValueError) << db;

  // A repository whose root cannot be reached raises an error that names its path, and no path is
  // returned for the caller to fail on later.
  repository(2, "//127.0.0.1:1/none/dir");
  try {
    resolve_backup_file_path("shop", "f.ozk", {}, 2);
    ADD_FAILURE() << "accepted";
  } catch (const core::OsError& e) {
    EXPECT_EQ(std::string(e.what()), "Brak dostępu do repozytorium: //127.0.0.1:1/none/dir");
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

// One tree holds both layouts, folders the walk has to pass over and files in the wrong place. The
// expectations below then list exactly what should be left.
TEST_F(CataloguePg, ListingAndWalks) {
  server(3, "Old");
  server(7, "Seven");
  repository(1, (root_ / "r1").string());
  const fs::path r1 = root_ / "r1";
  // Two of these four count as backups. notes.txt and db.bak lie in the same folder and must not
  // appear in any list.
  for (const char* f : {"db_2024-03-07_10-00-00.ozk", "db_2024-03-08_09-00-00.sql.gz", "notes.txt", "db.bak"})
    touch(r1 / "server_3_Old" / "db" / f);
  touch(r1 / "db" / "db_2020-01-01_00-00-00.ozk");          // the older layout
  touch(r1 / "Zeta" / "Zeta_2024-05-02_00-00-00.ozk");
  touch(r1 / "alpha" / "alpha_2024-05-01_00-00-00.ozk");
  touch(r1 / "beta" / "beta_nodate_2024-05-01x.ozk");        // another date, but the text holds it
  // Only the capital letter sets this folder apart from the reserved "roles" below. It is listed
  // as a database, so reserved names are compared with their case, and the test needs a temporary
  // folder that keeps case.
  touch(r1 / "Roles" / "Roles_2024-01-01_00-00-00.sql");
  // Each reserved folder gets a file with a proper backup name, so only the folder's name can keep
  // it out of the walk.
  for (const char* reserved : {"roles", "role", "_raporty", "_quorvan", "server_9"})
    touch(r1 / reserved / "x_2024-01-01_00-00-00.ozk");
  // This file and the next lie one level too high, outside any database folder, and belong to no
  // database.
  touch(r1 / "loose_2024-01-01_00-00-00.ozk");
  touch(r1 / "server_3_Old" / "plain_2024-01-01_00-00-00.ozk");
  touch(r1 / "server_70_Other" / "x" / "x_2024-01-01_00-00-00.ozk");
  // A backup without a date makes its folder a database with backups but adds nothing to the
  // dates.
  touch(r1 / "undated" / "backup.ozk");

  EXPECT_EQ(list_backups("db", 3, 1), (std::vector<std::string>{"db_2024-03-08_09-00-00.sql.gz", "db_2024-03-07_10-00-00.ozk"}));
  // Without a server only the folder directly under the root is read, so the two backups under
  // server_3_Old are not mixed in.
  EXPECT_EQ(list_backups("db", {}, 1), std::vector<std::string>{"db_2020-01-01_00-00-00.ozk"});
  EXPECT_TRUE(list_backups("missing", 3, 1).empty());
  // Server 7 has a record but no folder, which gives an empty list and no error.
  EXPECT_TRUE(list_backups("db", 7, 1).empty());
  EXPECT_EQ(list_backups("db", {}, "0").size(), 1u);  // 0: the active repository

  const CatalogueAccess everyone;
  EXPECT_EQ(available_backup_dates(3, 1, everyone), (std::vector<std::string>{"2024-03-08", "2024-03-07"}));
  EXPECT_EQ(databases_with_backups(3, 1, everyone), std::vector<std::string>{"db"});
  EXPECT_TRUE(databases_with_backups(7, 1, everyone).empty());  // server_70_Other is not server 7's
  // The order is by character code, so capitals come first. The reserved folders and every server
  // folder are absent.
  EXPECT_EQ(databases_with_backups({}, 1, everyone),
            (std::vector<std::string>{"Roles", "Zeta", "alpha", "beta", "db", "undated"}));
  // The date is searched for in the file's name as text, so "beta_nodate_2024-05-01x.ozk" matches
  // as well as alpha's backup.
  EXPECT_EQ(databases_with_backup_for_date({}, "2024-05-01", 1), (std::vector<std::string>{"alpha", "beta"}));
  // Each date appears once, newest first. 2024-01-01 comes from "Roles" alone, as the other files
  // with that date are in reserved folders or in places that do not count.
  EXPECT_EQ(available_backup_dates({}, 1, everyone),
            (std::vector<std::string>{"2024-05-02", "2024-05-01", "2024-01-01", "2020-01-01"}));

  CatalogueAccess limited;
  // Server 3 is not among the allowed ones, so both walks answer with nothing although the folder
  // holds backups.
  limited.allowed_servers = {1, 2};
  EXPECT_TRUE(available_backup_dates(3, 1, limited).empty());
  EXPECT_TRUE(databases_with_backups(3, 1, limited).empty());
  EXPECT_EQ(databases_with_backup_for_date(3, "2024-03-07", 1), std::vector<std::string>{"db"});  // no rights filter
  CatalogueAccess only_alpha;
  only_alpha.can_access_database = [](const std::string& db, const std::optional<std::int64_t>&) { return db == "alpha"; };
  EXPECT_EQ(databases_with_backups({}, 1, only_alpha), std::vector<std::string>{"alpha"});
  // The right is applied per database before the dates are gathered: Zeta's 2024-05-02 is gone and
  // only alpha's date remains.
  EXPECT_EQ(available_backup_dates({}, 1, only_alpha), std::vector<std::string>{"2024-05-01"});
}

// The walks answer from the index exactly as a walk of the folders does, for
// every right and date, before and after the folders change from outside.
TEST_F(CataloguePg, IndexAnswersAsTheWalk) {
  server(3, "Old");
  repository(1, (root_ / "r1").string());
  const fs::path r1 = root_ / "r1";
  // Forty databases with 25 backups each, spread over months, days and both endings, so that the
  // lists differ from date to date.
  for (int d = 0; d < 40; ++d) {
    const std::string db = "db" + std::to_string(d);
    for (int i = 0; i < 25; ++i) {
      char name[96];
      // For d = 5 and i = 0 the month is 1 + 5 % 12 = 6, the day 1 and the hour 0, which gives
      // db5_2024-06-01_00-00-00.sql.gz, the file renamed further down. Days run from 1 to 25, so
      // no generated name carries the 28th.
      std::snprintf(name, sizeof name, "%s_2024-%02d-%02d_%02d-00-00.%s", db.c_str(), 1 + (i + d) % 12, 1 + i % 28, i % 24,
                    i % 3 == 0 ? "sql.gz" : "ozk");
      touch(r1 / "server_3_Old" / db / name);
      if (d % 7 == 0) touch(r1 / db / name);  // the older layout
    }
    touch(r1 / "server_3_Old" / db / "notes.txt");
  }
  touch(r1 / "server_3_Old" / "nodates" / "backup_2024-05-01x.ozk");  // the date only as text
  fs::create_directories(r1 / "server_3_Old" / "empty");
  touch(r1 / "roles" / "roles_2024-01-01_00-00-00.sql");

  // Time for the catalogue moves only when the test advances it, so the outcome does not depend on
  // how fast the test runs.
  core::ManualClock clock;
  set_catalogue_clock(&clock);
  // The clock lives in this test only: later tests of the same run read the
  // real one.
  struct ClockBack {
    // Declared after the clock, this object is destroyed before it, so the catalogue never keeps a
    // pointer to a clock that is gone, even when an assertion leaves the test early.
    ~ClockBack() { set_catalogue_clock(nullptr); }
  } clock_back;
  CatalogueAccess everyone, some, no_server;
  // Lets through the names of three characters, db0 to db9, and "nodates". db10 and above are
  // refused.
  some.can_access_database = [](const std::string& db, const std::optional<std::int64_t>&) {
    return db.size() == 3 || db == "nodates";
  };
  no_server.allowed_servers = {9};
  // Collects 20 lists in a fixed order: for server 3 and then for no server, two lists for each of
  // three rights and one for each of four dates. Comparing two results therefore compares every
  // question at once.
  auto answers = [&] {
    std::vector<std::vector<std::string>> out;
    for (const RecordId& sid : {RecordId(3), RecordId()}) {
      for (const CatalogueAccess* access : {&everyone, &some, &no_server}) {
        out.push_back(available_backup_dates(sid, 1, *access));
        out.push_back(databases_with_backups(sid, 1, *access));
      }
      for (const char* date : {"2024-03-07", "2024-05-01", "2024-12-28", "2023-01-01"})
        out.push_back(databases_with_backup_for_date(sid, date, 1));
    }
    return out;
  };
  // Asks the same questions with the index off, then turns it on again. This is the reference the
  // index is held to.
  auto walked = [&] {
    set_catalogue_index_enabled(false);
    auto out = answers();
    set_catalogue_index_enabled(true);
    return out;
  };
  const auto first = walked();
  // The first list is server 3's dates with full rights. Were it empty, the comparisons below
  // could hold without proving anything.
  ASSERT_FALSE(first[0].empty());
  EXPECT_EQ(answers(), first);
  clock.advance(std::chrono::seconds(10));  // past the window where a change time may hide a change
  EXPECT_EQ(answers(), first);

  // Changes from outside: a backup added, a database folder added, one
  // emptied, one removed, a file that is no backup.
  touch(r1 / "server_3_Old" / "db1" / "db1_2024-12-28_00-00-00.ozk");
  touch(r1 / "server_3_Old" / "fresh" / "fresh_2023-01-01_00-00-00.sql");
  // The folder db2 itself stays, empty, while db3 disappears altogether: two different ways for a
  // database to lose its backups.
  for (const auto& e : fs::directory_iterator(r1 / "server_3_Old" / "db2")) fs::remove(e.path());
  fs::remove_all(r1 / "server_3_Old" / "db3");
  touch(r1 / "server_3_Old" / "db4" / "db4_2025-01-01_00-00-00.txt");
  const auto second = walked();
  // Makes sure the changes show in the answers, so that an index that still gave the old ones
  // would fail on the next line.
  EXPECT_NE(second, first);
  EXPECT_EQ(answers(), second);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(answers(), second);

  // A folder whose change time did not move is not read again: a name
  // swapped with its folder's time put back stays as it was read.
  const fs::path db5 = r1 / "server_3_Old" / "db5";
  // A rename inside a folder moves the folder's change time. Its old value is kept to be put back
  // after the rename, which hides the change from the index.
  const auto before = fs::last_write_time(db5);
  fs::rename(db5 / "db5_2024-06-01_00-00-00.sql.gz", db5 / "db5_2024-12-28_05-00-00.sql.gz");
  fs::last_write_time(db5, before);
  EXPECT_EQ(answers(), second);
  // Dropping what was read is the one thing that reveals the swap. db5 now counts for 2024-12-28,
  // a date it had no backup for.
  refresh_catalogue_index();
  EXPECT_NE(answers(), second);
  EXPECT_EQ(answers(), walked());
}

// A server renamed twice keeps the backups made under each of its names:
// every list finds them and each is read back (as a restore stages it)
// from the folder or prefix that holds it, in a folder repository and in
// a bucket alike.
TEST_F(CataloguePg, ARenamedServersBackupsAreFoundUnderEachOfItsNames) {
  // An unset variable reads as an empty text, since building a std::string from a null pointer is
  // not allowed.
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  struct Kind {
    const char* name;
    int repository;
    bool s3;
  };
  // Without an endpoint in the environment the bucket half is left out and the folder half still
  // runs.
  const bool have_s3 = !env("QUORV_TEST_S3_ENDPOINT").empty();
  // The database's name in the prefix keeps the objects of one run apart from those of another in
  // the same bucket.
  const std::string prefix = "qv-catren-" + dbname_;
  repository(1, (root_ / "r1").string());
  if (have_s3) {
    const core::json cfg = {{"endpoint", env("QUORV_TEST_S3_ENDPOINT")},
                            {"bucket", env("QUORV_TEST_S3_BUCKET")},
                            {"prefix", prefix},
                            {"region", env("QUORV_TEST_S3_REGION")}};
    conn_->exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES "
                "(2, 'bucket', '', $1, $2, 's3', $3)",
                {env("QUORV_TEST_S3_ACCESS_KEY"), PgParam::bytes(appdb::encrypt_value(env("QUORV_TEST_S3_SECRET_KEY"))),
                 cfg.dump()});
  }
  server(4, "alpha");
  const std::vector<std::pair<std::string, std::string>> names_files = {
      {"alpha", "shop_2024-01-01_00-00-00.ozk"}, {"beta", "shop_2024-02-02_00-00-00.ozk"},
      {"gamma", "shop_2024-03-03_00-00-00.ozk"}};
  const Kind kinds[] = {{"folders", 1, false}, {"s3", 2, true}};
  // Each round renames the server first and stores one backup after that, so every file lands
  // under the name in force at the time: alpha, then beta, then gamma.
  for (const auto& [name, file] : names_files) {
    conn_->exec("UPDATE db_servers SET name = $1 WHERE id = 4", {name});
    for (const Kind& k : kinds) {
      if (k.s3 && !have_s3) continue;
      // The text names the kind of repository and the file, so a read from the wrong place shows
      // in the content.
      const std::string body = std::string(k.name) + ":" + file;
      if (k.s3) {
        const auto cfg = repo::get_repository_s3_config(2);
        const fs::path local = root_ / ("up_" + file);
        std::ofstream(local) << body;
        repo::put_file(cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"), local.string(),
                       repo::s3_backup_key(2, "shop", file, 4));
      } else {
        // Asked for as a path to write, it follows the new name. As a path to read it could point
        // to a folder from an earlier round.
        const fs::path p = resolve_backup_file_path("shop", file, 4, 1, true);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << body;
      }
    }
  }
  // After the last round a new key begins with the current name, so the older backups cannot be
  // found through it alone.
  EXPECT_EQ(repo::s3_backup_key(1, "shop", "f.ozk", 4).find("server_4_gamma"), 0u);
  const CatalogueAccess everyone;
  const std::vector<std::string> dates = {"2024-03-03", "2024-02-02", "2024-01-01"};
  for (const Kind& k : kinds) {
    if (k.s3 && !have_s3) continue;
    SCOPED_TRACE(k.name);
    // The same expectations hold for the live walk and for the index, in a folder and in a bucket.
    for (bool indexed : {false, true}) {
      set_catalogue_index_enabled(indexed);
      EXPECT_EQ(list_backups("shop", 4, k.repository),
                (std::vector<std::string>{names_files[2].second, names_files[1].second, names_files[0].second}));
      EXPECT_EQ(available_backup_dates(4, k.repository, everyone), dates);
      EXPECT_EQ(databases_with_backups(4, k.repository, everyone), std::vector<std::string>{"shop"});
      for (const std::string& d : dates)
        EXPECT_EQ(databases_with_backup_for_date(4, d, k.repository), std::vector<std::string>{"shop"}) << d;
    }
    for (const auto& [name, file] : names_files) {
      const fs::path staging = root_ / ("stage_" + std::string(k.name));
      // Only the file's name is passed, not the server name it was stored under, so the lookup has
      // to find the right folder or prefix by itself.
      const auto [staged, kb] = materialize_backup_archive("shop", file, 4, k.repository, staging);
      std::ifstream in(staged);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, std::string(k.name) + ":" + file) << name;
      fs::remove_all(staging);
    }
  }
  // The switch is shared by the process, so it is left on for the tests that follow.
  set_catalogue_index_enabled(true);
  if (have_s3) {
    const auto cfg = repo::get_repository_s3_config(2);
    // The keys are built from each name in turn, because s3_backup_key would give the current
    // name's key only.
    for (const auto& [name, file] : names_files)
      repo::delete_key(cfg, env("QUORV_TEST_S3_ACCESS_KEY"), env("QUORV_TEST_S3_SECRET_KEY"),
                       repo::object_key(*cfg, "server_4_" + name, "shop", file));
  }
}

// An S3 service that cannot be reached is told as such after one try, never
// listed as a repository without backups.
TEST_F(CataloguePg, AnUnreachableS3ListingIsToldNotEmpty) {
  // Nothing is expected to listen on port 1, so the connection fails at once. An empty list here
  // would read as "no backups".
  repository(5, "", "s3", R"({"endpoint": "http://127.0.0.1:1", "bucket": "b", "region": "us-east-1"})");
  EXPECT_THROW(list_backups("shop", {}, 5), repo::S3Unanswered);
}

// On a folder that ignores letter case (exFAT here), the backups of "shop"
// and "Shop" share one folder and each file counts for the database its
// name records; on a folder that keeps case, a folder's files are its
// database's as before.
TEST_F(CataloguePg, CaseVariantsInAFolderThatIgnoresCase) {
  test_support::ExfatMount disk(root_ / "exfat");
  // mount() returns an empty text on success and otherwise the reason, which becomes the message
  // of the skipped test.
  if (const std::string why = disk.mount(); !why.empty()) GTEST_SKIP() << why;
  server(3, "Main");
  const fs::path repo_dir = disk.path() / "repo";
  repository(1, repo_dir.string());
  touch(repo_dir / "server_3_Main" / "shop" / "shop_2024-03-07_10-00-00.ozk");
  // The disk folds the case, so this path leads into the "shop" folder made by the line above.
  touch(repo_dir / "server_3_Main" / "Shop" / "Shop_2024-03-09_10-00-00.ozk");
  touch(repo_dir / "server_3_Main" / "Shop" / "Shop_2024-03-07_10-00-00_2.ozk");
  // Confirms that the two spellings really share one folder. If they did not, the rest would not
  // test what it claims to.
  ASSERT_EQ(std::distance(fs::directory_iterator(repo_dir / "server_3_Main"), fs::directory_iterator()), 1);
  // A folder that keeps case: one file named for "Shop" in "shop" stays shop's.
  repository(2, (root_ / "plain").string());
  touch(root_ / "plain" / "server_3_Main" / "shop" / "Shop_2024-03-09_10-00-00.ozk");

  const auto only = [](const std::string& db) {
    CatalogueAccess a;
    a.can_access_database = [db](const std::string& name, const std::optional<std::int64_t>&) { return name == db; };
    return a;
  };
  using Names = std::vector<std::string>;
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "index" : "live walk");
    set_catalogue_index_enabled(indexed);
    EXPECT_EQ(list_backups("shop", 3, 1), Names{"shop_2024-03-07_10-00-00.ozk"});
    EXPECT_EQ(list_backups("Shop", 3, 1), (Names{"Shop_2024-03-09_10-00-00.ozk", "Shop_2024-03-07_10-00-00_2.ozk"}));
    // The restore pipeline lists through its own set of services, which has to separate the two
    // databases in the same way.
    EXPECT_EQ(restore_services().list_backups("shop", 3, 1), Names{"shop_2024-03-07_10-00-00.ozk"});
    EXPECT_EQ(restore_services().list_backups("Shop", 3, 1),
              (Names{"Shop_2024-03-09_10-00-00.ozk", "Shop_2024-03-07_10-00-00_2.ozk"}));
    // One folder on the disk is reported as two databases, taken from the names of the files in
    // it.
    EXPECT_EQ(databases_with_backups(3, 1, {}), (Names{"Shop", "shop"}));
    EXPECT_EQ(databases_with_backups(3, 1, only("shop")), Names{"shop"});
    EXPECT_EQ(available_backup_dates(3, 1, only("shop")), Names{"2024-03-07"});
    EXPECT_EQ(available_backup_dates(3, 1, only("Shop")), (Names{"2024-03-09", "2024-03-07"}));
    EXPECT_EQ(databases_with_backup_for_date(3, "2024-03-09", 1), Names{"Shop"});
    EXPECT_EQ(databases_with_backup_for_date(3, "2024-03-07", 1), (Names{"Shop", "shop"}));
    // Here the folder decides: the file named for "Shop" is listed under shop, and no database
    // "Shop" appears.
    EXPECT_EQ(list_backups("shop", 3, 2), Names{"Shop_2024-03-09_10-00-00.ozk"});
    EXPECT_EQ(databases_with_backups(3, 2, {}), Names{"shop"});
  }
  set_catalogue_index_enabled(true);

  // A path to another database's backup is a missing file; a name for
  // another database is not written there.
  const std::string folder = (repo_dir / "server_3_Main" / "Shop").string();
  // The path carries the spelling that was asked for, although the folder was created as "shop".
  EXPECT_EQ(resolve_backup_file_path("Shop", "Shop_2024-03-09_10-00-00.ozk", 3, 1),
            folder + "/Shop_2024-03-09_10-00-00.ozk");
  // Both ways to resolve a path are tried. The file can be opened through this folder on the disk,
  // so the refusal has to come from comparing names, not from looking for the file.
  for (const auto& resolve : {std::function<std::string()>([] {
                                return resolve_backup_file_path("shop", "Shop_2024-03-09_10-00-00.ozk", 3, 1);
                              }),
                              std::function<std::string()>([] {
                                return restore_services().resolve_backup_file_path(
                                    "shop", "Shop_2024-03-09_10-00-00.ozk", 3, 1, false);
                              })}) {
    try {
      resolve();
      ADD_FAILURE() << "another database's backup resolved";
    } catch (const db_engines::PreflightError& e) {
      EXPECT_EQ(e.code(), "file_missing");
    }
  }
  EXPECT_THROW(resolve_backup_file_path("shop", "Shop_upload.ozk", 3, 1, true), core::InvalidValueError);
  EXPECT_NO_THROW(resolve_backup_file_path("shop", "shop_upload.ozk", 3, 1, true));
  // Another spelling is refused on a folder that keeps case too, and for a
  // server that has no folder yet: a share may fold it later.
  server(4, "New");
  // The pairs are server and repository: an existing folder that keeps case, then a server without
  // a folder on the exFAT disk and on the plain one.
  for (const auto& [sid, rid] : {std::pair{3, 2}, std::pair{4, 1}, std::pair{4, 2}}) {
    SCOPED_TRACE(std::to_string(sid) + "/" + std::to_string(rid));
    EXPECT_THROW(resolve_backup_file_path("shop", "Shop_upload.ozk", sid, rid, true), core::InvalidValueError);
    EXPECT_THROW(restore_services().resolve_backup_file_path("shop", "SHOP_upload.ozk", sid, rid, true),
                 core::InvalidValueError);
    EXPECT_NO_THROW(resolve_backup_file_path("Shop", "Shop_upload.ozk", sid, rid, true));
  }
  // Reading stays open where writing is refused: a file already in shop's folder on a disk that
  // keeps case is still found.
  EXPECT_EQ(resolve_backup_file_path("shop", "Shop_2024-03-09_10-00-00.ozk", 3, 2),
            (root_ / "plain" / "server_3_Main" / "shop" / "Shop_2024-03-09_10-00-00.ozk").string());

  // Retention judges each database alone: "Shop"'s only backup stays.
  const fs::path gfs = disk.path() / "gfs";
  // All four files end up in one folder on the exFAT disk: three backups of "shop" and one of
  // "Shop".
  for (const char* f : {"shop/shop_2021-01-05.ozk", "shop/shop_2021-01-06.ozk", "shop/shop_2021-01-07.ozk",
                        "SHOP/Shop_2021-01-06_2.ozk"})
    touch(gfs / f);
  appdb::detail::set_runtime_settings({{"backup_dir", gfs.string()}});
  // The current time is passed in, so the ages, more than five years for each file, do not depend
  // on the day the test runs.
  const auto rows = run_retention(false, "en", archive::DateTime{2026, 6, 1, 12, 0, 0});
  // One row means one backup given up: shop's middle one, 2021-01-06. "Shop"'s copy of the same
  // day shared the folder and is not in the report.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "shop");
  EXPECT_EQ(rows[0][1], "shop_2021-01-06.ozk");
  EXPECT_TRUE(fs::exists(gfs / "shop" / "Shop_2021-01-06_2.ozk"));
}

}  // namespace
}  // namespace quorvane::pipelines
