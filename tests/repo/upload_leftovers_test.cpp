// Upload leftovers: the staging list entries of remote uploads, and the
// checks that keep a crafted entry inside its repository.
#include <gtest/gtest.h>

#include "repo/upload_leftovers.hpp"

namespace quorvane::repo {
namespace {

using core::json;

TEST(UploadLeftoverEntryTest, EntriesReadBackAsTheyWereMade) {
  const auto s3 = s3_multipart_entry(7, "srv/db/db_2026.ozk", "2~abc/def+==");
  ASSERT_TRUE(s3);
  EXPECT_EQ(*s3, (json{{"remote", "s3"}, {"repository_id", 7}, {"key", "srv/db/db_2026.ozk"},
                       {"upload_id", "2~abc/def+=="}}));
  EXPECT_EQ(parse_upload_leftover(*s3),
            (UploadLeftover{"s3", 7, "srv/db/db_2026.ozk", "2~abc/def+==", "", "", {}}));

  const std::string path = "\\\\nas\\backups\\srv\\db\\.db.ozk.job-1-ab12.part";
  const auto smb = smb_private_upload_entry("3", path);
  ASSERT_TRUE(smb);
  EXPECT_EQ(*smb, (json{{"remote", "smb"}, {"repository_id", 3}, {"path", path}}));
  EXPECT_EQ(parse_upload_leftover(*smb), (UploadLeftover{"smb", 3, "", "", path, "", {}}));
  // The configured backup folder of an installation without repositories.
  const auto folder = smb_private_upload_entry(RecordId(), path);
  ASSERT_TRUE(folder);
  EXPECT_TRUE((*folder)["repository_id"].is_null());
  EXPECT_EQ(parse_upload_leftover(*folder), (UploadLeftover{"smb", std::nullopt, "", "", path, "", {}}));
  // It survives the row's JSON text.
  EXPECT_EQ(parse_upload_leftover(json::parse(s3->dump())), parse_upload_leftover(*s3));
}

// A private file about to be renamed names its final name and the job's
// detail row for it; a final name that is no plain file name, or a row that
// is no object, makes no entry, and reads back as a plain private file's.
TEST(UploadLeftoverEntryTest, ARenameToComeNamesItsFinalNameAndRow) {
  const std::string path = "\\\\nas\\backups\\srv\\db\\.db.ozk.job-1-ab12.part";
  const json row{{"db", "db"}, {"file", "db.ozk"}, {"status", "OK"}};
  const auto entry = smb_private_upload_entry(3, path, "db_2.ozk", row);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (json{{"remote", "smb"}, {"repository_id", 3}, {"path", path}, {"final", "db_2.ozk"},
                          {"row", row}}));
  json told = row;
  told["file"] = "db_2.ozk";  // the row names the file it is read for
  EXPECT_EQ(parse_upload_leftover(json::parse(entry->dump())),
            (UploadLeftover{"smb", 3, "", "", path, "db_2.ozk", told}));
  for (const char* name : {"", "..", "a\\b.ozk", "a/b.ozk", "c:b.ozk", ".db.ozk.job-1-ab12.part"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(smb_private_upload_entry(3, path, name, row));
    json crafted = *entry;
    crafted["final"] = name;
    EXPECT_EQ(parse_upload_leftover(crafted), (UploadLeftover{"smb", 3, "", "", path, "", {}}));
  }
  EXPECT_FALSE(smb_private_upload_entry(3, path, "db_2.ozk", json::array()));
  EXPECT_FALSE(smb_private_upload_entry(3, path, "db_2.ozk", json{{"note", std::string(9000, 'x')}}));
}

// An S3 object about to be written and a local private file about to be
// given its name name that name and the job's row; an S3 one its size, a
// local one its file's identity. Without them they are no entries.
TEST(UploadLeftoverEntryTest, APlacementToComeNamesItsFinalNameAndRow) {
  const json row{{"db", "db"}, {"file", "db.ozk"}, {"status", "OK"}};
  json told = row;
  told["file"] = "db_2.ozk";
  const auto s3 = s3_placing_entry(7, "srv/db/db_2.ozk", "db_2.ozk", 1234, row);
  ASSERT_TRUE(s3);
  UploadLeftover placing{"s3", 7, "srv/db/db_2.ozk", "", "", "db_2.ozk", told};
  placing.size = 1234;
  EXPECT_EQ(parse_upload_leftover(json::parse(s3->dump())), placing);
  const std::string path = "/backups/srv/db/.db_2.ozk.123.part";
  const auto local = local_placing_entry(RecordId(), path, "2049:77", "db_2.ozk", row);
  ASSERT_TRUE(local);
  EXPECT_TRUE((*local)["repository_id"].is_null());
  UploadLeftover placed{"local", std::nullopt, "", "", path, "db_2.ozk", told};
  placed.identity = "2049:77";
  EXPECT_EQ(parse_upload_leftover(json::parse(local->dump())), placed);
  for (const char* field : {"final", "size"}) {
    json crafted = *s3;
    crafted.erase(field);
    EXPECT_EQ(parse_upload_leftover(crafted), std::nullopt) << field;
  }
  for (const char* field : {"final", "identity", "row"}) {
    json crafted = *local;
    crafted.erase(field);
    EXPECT_EQ(parse_upload_leftover(crafted), std::nullopt) << field;
  }
  EXPECT_FALSE(s3_placing_entry(RecordId(), "k", "db.ozk", 1, row));
  EXPECT_FALSE(local_placing_entry(7, path, "", "db.ozk", row));
  EXPECT_FALSE(local_placing_entry(7, path, "1:2", "../db.ozk", row));
}

TEST(UploadLeftoverEntryTest, UnusableValuesMakeNoEntry) {
  EXPECT_FALSE(s3_multipart_entry(RecordId(), "k", "u"));
  EXPECT_FALSE(s3_multipart_entry(0, "k", "u"));
  EXPECT_FALSE(s3_multipart_entry("x1", "k", "u"));
  EXPECT_FALSE(s3_multipart_entry(1, "", "u"));
  EXPECT_FALSE(s3_multipart_entry(1, "k", ""));
  EXPECT_FALSE(s3_multipart_entry(1, std::string(kLeftoverTextMax + 1, 'k'), "u"));
  EXPECT_FALSE(s3_multipart_entry(1, "k\n", "u"));
  EXPECT_FALSE(smb_private_upload_entry(-2, "\\\\nas\\s\\.a.b.part"));
  EXPECT_FALSE(smb_private_upload_entry(1, ""));
}

TEST(UploadLeftoverEntryTest, OnlyWellShapedObjectsAreEntries) {
  const std::string long_text(kLeftoverTextMax + 1, 'a');
  for (const json& item : {
           json("/tmp/plain/path.sql"),  // a local staging path is no entry
           json(), json(5), json::array({"s3"}), json::object(),
           json{{"remote", "ftp"}, {"repository_id", 1}, {"path", "x"}},
           json{{"remote", "s3"}, {"key", "k"}, {"upload_id", "u"}},                           // no repository
           json{{"remote", "s3"}, {"repository_id", nullptr}, {"key", "k"}, {"upload_id", "u"}},
           json{{"remote", "s3"}, {"repository_id", "1"}, {"key", "k"}, {"upload_id", "u"}},  // a text id
           json{{"remote", "s3"}, {"repository_id", 1.5}, {"key", "k"}, {"upload_id", "u"}},
           json{{"remote", "s3"}, {"repository_id", 0}, {"key", "k"}, {"upload_id", "u"}},
           json{{"remote", "s3"}, {"repository_id", 1}, {"key", "k"}},
           json{{"remote", "s3"}, {"repository_id", 1}, {"key", 5}, {"upload_id", "u"}},
           json{{"remote", "s3"}, {"repository_id", 1}, {"key", long_text}, {"upload_id", "u"}},
           json{{"remote", "s3"}, {"repository_id", 1}, {"key", std::string("a\0b", 3)}, {"upload_id", "u"}},
           json{{"remote", "smb"}, {"repository_id", 1}},
           json{{"remote", "smb"}, {"repository_id", -1}, {"path", "\\\\nas\\s\\.a.b.part"}},
           json{{"remote", "smb"}, {"repository_id", 1}, {"path", ""}},
       }) {
    EXPECT_EQ(parse_upload_leftover(item), std::nullopt) << item.dump();
  }
}

TEST(UploadLeftoverPathTest, PrivateUploadNames) {
  for (const char* name : {".db.ozk.job-1.part", ".db.ozk.abc_DEF-12.part", ".a.b.part", ".db.ozk.job.part.part"})
    EXPECT_TRUE(is_private_upload_name(name)) << name;
  for (const char* name : {"db.ozk.job.part", ".hidden.part", ".db.ozk.j b.part", ".db.ozk..part",
                           ".db.ozk.job.tmp", "..part", ".db.ozk.a/b.part"})
    EXPECT_FALSE(is_private_upload_name(name)) << name;
}

// A row's entry may remove only the file its own job's writer named: the
// job's tag, '-' and eight hexadecimal digits.
TEST(UploadLeftoverPathTest, OnlyTheJobsOwnPrivateFileCarriesItsTag) {
  const std::string job = "backup-shop-1766900000";
  EXPECT_EQ(job_upload_tag("backup-sklep ż/..\\x"), "backup-sklepx");
  EXPECT_EQ(job_upload_tag(std::string(80, 'j')), std::string(64, 'j'));
  struct Case {
    std::string name, job_id;
    bool own;
  };
  for (const Case& c : std::vector<Case>{
           {".db.ozk." + job + "-0a1b2c3d.part", job, true},
           {".db_2.ozk." + std::string(64, 'j') + "-ffffffff.part", std::string(80, 'j'), true},
           {".db.ozk.backup-other-1-0a1b2c3d.part", job, false},    // another job's file
           {".db.ozk." + job + "-0a1b2c3d.part", job + "7", false},  // a job whose id goes on
           {".db.ozk." + job + "-0a1b2c3.part", job, false},          // not eight digits
           {".db.ozk." + job + "-0a1b2c3dd.part", job, false},
           {".db.ozk." + job + "-0a1b2c3g.part", job, false},
           {".db.ozk." + job + ".part", job, false},
           {".db.ozk.0a1b2c3d.part", "", false},  // no job
           {".hidden.part", job, false},
           {"db.ozk." + job + "-0a1b2c3d.part", job, false},
       }) {
    EXPECT_EQ(is_job_private_upload_name(c.name, c.job_id), c.own) << c.name << " / " << c.job_id;
  }
}

TEST(UploadLeftoverPathTest, OnlyPrivateFilesInsideTheRootAreNamed) {
  const std::string root = "//NAS/Backups/sql";
  struct Case {
    std::string path;
    std::optional<std::string> unc;
  };
  for (const Case& c : std::vector<Case>{
           {"\\\\nas\\backups\\sql\\srv_1\\db\\.db.ozk.job-1.part", "\\\\NAS\\Backups\\sql\\srv_1\\db\\.db.ozk.job-1.part"},
           {"//nas/backups/SQL/db/.db.ozk.j.part", "\\\\NAS\\Backups\\sql\\db\\.db.ozk.j.part"},
           {"smb://nas/backups/sql/.db.ozk.j.part", "\\\\NAS\\Backups\\sql\\.db.ozk.j.part"},
           {"\\\\nas\\backups\\sql\\db\\db.ozk", std::nullopt},               // not a private file
           {"\\\\nas\\backups\\sql\\db", std::nullopt},
           {"\\\\nas\\backups\\sql", std::nullopt},                           // the root itself
           {"\\\\nas\\backups\\.db.ozk.j.part", std::nullopt},                // above the root
           {"\\\\nas\\backups\\sqlother\\.db.ozk.j.part", std::nullopt},      // a sibling folder
           {"\\\\nas\\backups\\sql\\..\\x\\.db.ozk.j.part", std::nullopt},    // climbs out
           {"\\\\nas\\backups\\sql\\.\\.db.ozk.j.part", std::nullopt},
           {"\\\\nas\\backups\\sql\\\\.db.ozk.j.part", std::nullopt},         // an empty part
           {"\\\\other\\backups\\sql\\.db.ozk.j.part", std::nullopt},         // another server
           {"\\\\nas\\data\\sql\\.db.ozk.j.part", std::nullopt},              // another share
           {"/srv/backups/sql/.db.ozk.j.part", std::nullopt},                // a local path
           {"", std::nullopt},
       }) {
    EXPECT_EQ(private_upload_unc_inside(root, c.path), c.unc) << c.path;
  }
  // A root at the share itself.
  EXPECT_EQ(private_upload_unc_inside("\\\\nas\\backups", "\\\\nas\\backups\\.a.b.part"), "\\\\nas\\backups\\.a.b.part");
  EXPECT_EQ(private_upload_unc_inside("/local/root", "/local/root/.a.b.part"), std::nullopt);
}

TEST(UploadLeftoverPathTest, S3KeysMustLieUnderThePrefix) {
  S3Config cfg;
  cfg.bucket = "b";
  cfg.prefix = "team/backups";
  EXPECT_TRUE(s3_key_inside_prefix(cfg, "team/backups/srv/db/db.ozk"));
  for (const char* key : {"team/backups", "team/backups/", "team/backupsX/db.ozk", "other/db.ozk",
                          "team/backups/../x", "team/backups/./x", "team/backups//x", ""})
    EXPECT_FALSE(s3_key_inside_prefix(cfg, key)) << key;
  cfg.prefix.clear();
  EXPECT_TRUE(s3_key_inside_prefix(cfg, "srv/db/db.ozk"));
  EXPECT_FALSE(s3_key_inside_prefix(cfg, "../db.ozk"));
}

}  // namespace
}  // namespace quorvane::repo
