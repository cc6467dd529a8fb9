/*
 * Checks that a compressed and encrypted SQL dump comes back byte for byte through a stream that
 * decodes it by way of a payload file in the run folder. The fixture writes a dump whose last line
 * records database attributes and packs it into an archive. The tests wait for the stream to be
 * ready, look at the tail it hands over, and then read the text in pieces. Each failure or stop
 * must surface as its own error, and the run folder must be empty once the owners of the payload
 * are gone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "appdb/key_history.hpp"
#include "archive/ozk_archive.hpp"
#include "core/errors.hpp"
#include "db_engines/preflight.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/restore_db_attributes.hpp"
#include "pipelines/restore_stream.hpp"
#include "test_scratch.hpp"

namespace quorvane::pipelines {
namespace {

namespace fs = std::filesystem;

class SqlArchiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_support::new_scratch_dir("qv-restore-stream-");
    fs::create_directories(dir / "run");
    // The rows come to about 1.7 million bytes, more than six times the chunk size of 262144 set
    // below, so the text far exceeds what a single chunk size covers.
    for (int i = 0; i < 40000; ++i)
      sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i) + "');\n";
    // The attributes line has to come last, because the tests look for it in the tail of the text.
    sql += recorded_attributes_line("postgres", core::json{{"owner", "alice"}});
    // The temporary stream is closed at the end of this statement, so the whole dump is on disk
    // before the archive is made from it.
    std::ofstream(dir / "dump.sql", std::ios::binary) << sql;
    key = archive::generate_key();
    archive::WriterTuning t;
    t.in_memory_limit = 1;
    t.streaming_limit = 2;
    t.chunk_size = 256 << 10;
    t.block_size = 64 << 10;
    t.chunk_encrypt_threshold = 1;
    t.chunk_plain_max = 300 << 10;
    archive::detail::create_archive(dir / "dump.sql", dir / "a.ozk", key, 1, {}, 2, "en", t);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Reads until a call gives 0 bytes, so piece must be above zero.
  std::string read_all(SqlArchiveStream& s, std::size_t piece) {
    std::string out;
    std::vector<char> buffer(piece);
    while (const std::size_t n = s.read(buffer.data(), buffer.size())) out.append(buffer.data(), n);
    return out;
  }

  fs::path dir;
  std::string sql, key;
};

TEST_F(SqlArchiveStreamTest, GivesTheSqlInOrderAfterItsEnd) {
  for (const std::size_t buffer : {std::size_t{100}, std::size_t{4096}, SqlArchiveStream::kDefaultBuffer}) {
    SCOPED_TRACE(buffer);
    // A key that does not open the archive passes to the next one.
    SqlArchiveStream s(dir / "a.ozk", {archive::generate_key(), key}, dir / "run", kRecordedAttributesMax, buffer);
    // The tail arrives before the first read, even with a hand-off of 100 bytes that cannot hold
    // the text in front of it.
    const auto tail = s.wait_ready();
    ASSERT_TRUE(tail.has_value());
    const auto recorded = recorded_attributes_from_tail(*tail, s.tail_is_whole());
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->attributes.value("owner", ""), "alice");
    EXPECT_EQ(read_all(s, 777), sql);
    EXPECT_EQ(s.read(nullptr, 0), 0u);
  }
  EXPECT_TRUE(fs::is_empty(dir / "run"));
}

TEST_F(SqlArchiveStreamTest, AWrongKeyFailsBeforeAnyByte) {
  SqlArchiveStream s(dir / "a.ozk", {archive::generate_key()}, dir / "run", 0);
  EXPECT_THROW(s.wait_ready(), core::InvalidValueError);
  char c;
  // The failure is kept: a read after the failed wait throws the same error instead of returning
  // 0, which would pass for an empty dump.
  EXPECT_THROW(s.read(&c, 1), core::InvalidValueError);
}

TEST_F(SqlArchiveStreamTest, AStopEndsTheDecoderAndNeverReadsAsTheEnd) {
  std::vector<char> buffer(1000);
  {
    SqlArchiveStream s(dir / "a.ozk", {key}, dir / "run", 0, 4096);
    s.wait_ready();
    ASSERT_EQ(s.read(buffer.data(), buffer.size()), 1000u);
    // The decoder waits on the full hand-off with its payload file in the
    // run's folder.
    EXPECT_FALSE(fs::is_empty(dir / "run"));
    s.stop();
    // Returning 0 here would make a cut dump look complete to the caller.
    EXPECT_THROW(s.read(buffer.data(), buffer.size()), core::RuntimeFailure);
  }
  EXPECT_TRUE(fs::is_empty(dir / "run"));
}


// A repository file is read once, in order, into the run's payload, which
// the stream then decodes; a key that fails gives way to the next in the
// same read. A stop, a file that ends short of its size and an empty file end
// the read with their own errors and leave no payload.
TEST_F(SqlArchiveStreamTest, ARepositoryFileFeedsThePayloadTheStreamDecodes) {
  archive::ReaderTuning tuning;
  tuning.temp_dir = dir / "run";
  int opened = 0;
  const appdb::ArchiveSourceOpener open = [&] {
    ++opened;
    return open_repository_archive_source((dir / "a.ozk").string(), std::nullopt, std::nullopt);
  };
  auto payload = std::make_shared<archive::detail::DecryptedArchive>(
      appdb::decrypt_archive_trying_keys(open, {archive::generate_key(), key}, tuning));
  // One opening for two keys shows that the second key was tried without reading the file again.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(payload->payload_file().parent_path(), dir / "run");
  // Two streams in turn decode the same payload, so the end of the first must not use it up.
  for (int pass = 0; pass < 2; ++pass) {
    SqlArchiveStream s(payload, kRecordedAttributesMax, 4096);
    const auto tail = s.wait_ready();
    ASSERT_TRUE(tail.has_value());
    const auto recorded = recorded_attributes_from_tail(*tail, s.tail_is_whole());
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->attributes.value("owner", ""), "alice");
    EXPECT_EQ(read_all(s, 1000), sql);
  }
  // Both streams are gone by now, so this drops the last owner and the payload file goes with it.
  payload.reset();
  EXPECT_TRUE(fs::is_empty(dir / "run"));

  // Stopped on the third piece.
  int asked = 0;
  {
    auto source = open_repository_archive_source((dir / "a.ozk").string(), std::nullopt, std::nullopt,
                                                 [&] { return ++asked == 3; });
    EXPECT_THROW(archive::detail::decrypt_archive(*source, key, tuning), BackupReadStopped);
  }
  // The callback is not asked again once it has said stop.
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(fs::is_empty(dir / "run"));
  // Cut while it is read.
  fs::copy_file(dir / "a.ozk", dir / "b.ozk");
  {
    auto source = open_repository_archive_source((dir / "b.ozk").string(), std::nullopt, std::nullopt);
    // The source was opened at full size, so halving the file now makes the read run short of it.
    fs::resize_file(dir / "b.ozk", fs::file_size(dir / "b.ozk") / 2);
    try {
      archive::detail::decrypt_archive(*source, key, tuning);
      ADD_FAILURE() << "a cut read passed";
    } catch (const core::RuntimeFailure& e) {
      EXPECT_NE(std::string(e.what()).find("ended after"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_empty(dir / "run"));
  // Empty.
  std::ofstream(dir / "empty.ozk").close();
  try {
    open_repository_archive_source((dir / "empty.ozk").string(), std::nullopt, std::nullopt);
    ADD_FAILURE() << "an empty file was opened";
  } catch (const db_engines::PreflightError& e) {
    EXPECT_EQ(e.code(), "file_empty");
  }
}

}  // namespace
}  // namespace quorvane::pipelines
