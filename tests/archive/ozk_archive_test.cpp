/*
 * Sends generated SQL through the archive writer, decrypts and restores the result, and checks
 * bytes, layout, progress reports and the files left in a scratch folder. Tiny tuning limits steer
 * small inputs into the in-memory, streaming or parallel path, and the tests then count the XZ
 * streams and blocks in the decrypted payload. Further tests archive a file that is still growing,
 * stop or fail the work midway, and size the worker pool. The last group calls the parallel
 * compressor directly, with no encryption around it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive/ozk_archive.hpp"
#include "archive_test_support.hpp"
#include "core/errors.hpp"

namespace quorvane::archive {
namespace {

using namespace testing;

// Records the reports of one run in order of arrival. Workers of the parallel path report from
// their own threads, hence the lock around the append.
struct Progress {
  std::mutex m;
  std::vector<std::pair<int, std::string>> calls;
  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive the run that reports to it.
  ProgressCallback callback() {
    return [this](int p, const std::string& msg) {
      std::lock_guard<std::mutex> g(m);
      calls.emplace_back(p, msg);
    };
  }
  // Reads without the lock, so call it only once the run has returned and no worker can still
  // report.
  std::vector<int> percents() {
    std::vector<int> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
};

// Small sizes so that kilobyte files take every path.
WriterTuning small_tuning() {
  WriterTuning t;
  t.in_memory_limit = 4096;
  t.streaming_limit = 8192;
  // Uncompressed size of a parallel piece. A piece becomes an XZ stream of its own, so 9000 bytes
  // give three streams and 9001 give four.
  t.chunk_size = 3000;
  // Sets how often the streaming path reports: 5000 bytes make five reads and five reports.
  t.stream_read_size = 1000;
  return t;
}

class ArchiveWriter : public ScratchTest {
 protected:
  // Writes the SQL, archives it, restores it and hands back the archive's bytes for closer checks.
  // It uses EXPECT and not ASSERT because a function that returns a value can't contain ASSERT.
  // The three files stay in the scratch folder and the next call overwrites them.
  Bytes roundtrip(const Bytes& sql, const WriterTuning& tuning, Progress* progress = nullptr,
                  std::optional<int> workers = 3) {
    write_bytes(path("in.sql"), sql);
    detail::create_archive(path("in.sql"), path("out.ozk"), test_key(), 1, progress ? progress->callback() : nullptr,
                           workers, "en", tuning);
    extract_archive(path("out.ozk"), path("back.sql"), test_key());
    EXPECT_EQ(read_bytes(path("back.sql")), sql);
    // Names beyond the three listed would be working files the writer or the reader failed to
    // remove.
    EXPECT_EQ(leftovers({"in.sql", "out.ozk", "back.sql"}), std::vector<std::string>{});
    return read_bytes(path("out.ozk"));
  }
};

TEST_F(ArchiveWriter, RoundTripsAtEveryPathBoundary) {
  const WriterTuning t = small_tuning();
  struct Case {
    std::size_t size;
    std::uint8_t flags;
    int streams;
  };
  // in memory below 4096, streaming below 8192, parallel (3000-byte pieces) above
  const std::vector<Case> cases = {{0, 3, 1},    {1, 3, 1},    {4095, 3, 1}, {4096, 3, 1}, {8191, 3, 1},
                                   {8192, 3, 3}, {9000, 3, 3}, {9001, 3, 4}, {30001, 3, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes sql = sample_sql(c.size, static_cast<unsigned>(c.size));
    const Bytes archive = roundtrip(sql, t);
    // 34 bytes is the fixed cost of the single-record form: 6 of header, 12 of nonce and 16 of GCM
    // tag. Stopping here also keeps the slices below within bounds.
    ASSERT_GE(archive.size(), 34u);
    EXPECT_EQ(Bytes(archive.begin(), archive.begin() + 5), (Bytes{'O', 'Z', 'K', 'A', 1}));
    EXPECT_EQ(archive[5], c.flags);
    // The helper decrypts apart from the reader under test, so an error shared by writer and
    // reader would still show.
    const Bytes payload = payload_of(test_key(), archive);
    EXPECT_EQ(archive.size(), payload.size() + 34);
    EXPECT_EQ(count_xz_streams(payload), c.streams);
  }
}

TEST_F(ArchiveWriter, ChunkedFormSplitsThePayloadIntoRecords) {
  WriterTuning t = small_tuning();
  // A payload above 500 bytes is to be split into records of at most 400 plaintext bytes, which
  // the small samples here already exceed.
  t.chunk_encrypt_threshold = 500;
  t.chunk_plain_max = 400;
  for (std::size_t size : {std::size_t{2000}, std::size_t{20000}}) {  // in memory, parallel
    SCOPED_TRACE(size);
    const Bytes sql = sample_sql(size, 7);
    const Bytes archive = roundtrip(sql, t);
    // Flags 7 is the 3 of the single-record form plus the bit of value 4, which marks the chunked
    // form.
    ASSERT_EQ(archive[5], 7);
    const Bytes payload = payload_of(test_key(), archive);
    // Guards the test itself: a sample that compressed to less would stay in the single-record
    // form.
    ASSERT_GT(payload.size(), 500u);
    // Rounds up: a payload of 1001 bytes gives (1001 + 399) / 400 = 3 records, holding 400, 400
    // and 201 bytes.
    const std::size_t records = (payload.size() + 399) / 400;
    // A record adds 32 bytes: 4 for its length, 12 for its nonce and 16 for its tag. With 1001
    // bytes in 3 records the archive has 1001 + 6 + 96 = 1103.
    EXPECT_EQ(archive.size(), payload.size() + 6 + 32 * records);
    // Every record but the last carries exactly 400 plaintext bytes; nonces differ.
    std::size_t pos = 6;
    // As text: GCC 12 at -O2 sees an impossible memcmp bound when sorting byte vectors.
    std::vector<std::string> nonces;
    for (std::size_t r = 0; r < records; ++r) {
      // The length is stored high byte first and counts ciphertext and tag but not the nonce, so a
      // full record says 416 and a last one of 201 bytes says 217.
      const std::uint32_t l = (std::uint32_t{archive[pos]} << 24) | (std::uint32_t{archive[pos + 1]} << 16) |
                              (std::uint32_t{archive[pos + 2]} << 8) | archive[pos + 3];
      EXPECT_EQ(l, r + 1 < records ? 416u : payload.size() - 400 * r + 16);
      nonces.emplace_back(archive.begin() + static_cast<long>(pos + 4), archive.begin() + static_cast<long>(pos + 16));
      // Skips the 4 length bytes and the 12 nonce bytes along with the body.
      pos += 16 + l;
    }
    EXPECT_EQ(pos, archive.size());
    // Sorting brings equal nonces side by side, which std::unique needs in order to find a repeat.
    std::sort(nonces.begin(), nonces.end());
    EXPECT_EQ(std::unique(nonces.begin(), nonces.end()), nonces.end());
  }
}

TEST_F(ArchiveWriter, SameInputGivesDifferentNonces) {
  const Bytes sql = sample_sql(1000);
  write_bytes(path("in.sql"), sql);
  create_archive(path("in.sql"), path("a.ozk"), test_key());
  create_archive(path("in.sql"), path("b.ozk"), test_key());
  const Bytes a = read_bytes(path("a.ozk"));
  const Bytes b = read_bytes(path("b.ozk"));
  ASSERT_EQ(a.size(), b.size());
  // Bytes 6 to 17 are the nonce. GCM loses its protection if a nonce is used twice under one key,
  // so even identical input must get a fresh one.
  EXPECT_NE(Bytes(a.begin() + 6, a.begin() + 18), Bytes(b.begin() + 6, b.begin() + 18));
  EXPECT_NE(a, b);
}

TEST_F(ArchiveWriter, ParallelPayloadPassesXzTest) {
  const Bytes sql = sample_sql(40000, 3);
  WriterTuning t = small_tuning();
  t.block_size = 700;
  // 13 full pieces of 3000 bytes and one of 1000, each one stream of blocks.
  std::vector<std::vector<std::uint64_t>> blocks(13, {700, 700, 700, 700, 200});
  blocks.push_back({700, 300});
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    const Bytes archive = roundtrip(sql, t, nullptr, workers);
    write_bytes(path("payload.xz"), payload_of(test_key(), archive));
    // The quotes keep a scratch path with blanks in one shell argument. The xz program must be
    // installed, and it exits with 0 only if the payload decodes and its checks match.
    const std::string cmd = "xz -t '" + path("payload.xz").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(count_xz_streams(read_bytes(path("payload.xz"))), 14);
    EXPECT_EQ(xz_stream_blocks(read_bytes(path("payload.xz"))), blocks);
    fs::remove(path("payload.xz"));
  }
}

// The in-memory and streaming paths write one XZ stream; with several
// workers its blocks are compressed at once, and nothing else changes: the
// progress a caller sees, the layout and the round trip.
TEST_F(ArchiveWriter, SerialPathsCompressOneStreamOnSeveralWorkers) {
  WriterTuning t = small_tuning();
  t.block_size = 700;
  struct Case {
    const char* path;
    std::size_t size;
    std::vector<std::uint64_t> blocks;  // with several workers
  };
  // The sizes cover a short last block (6000 = 8 × 700 + 400) and none (7000 = 10 × 700), where no
  // empty block may follow. No final block is cut off, because the default size for it is far
  // larger than these files.
  const std::vector<Case> cases = {
      {"in memory", 3000, {700, 700, 700, 700, 200}},
      {"in memory, one block and a part", 1000, {700, 300}},
      {"streaming", 6000, {700, 700, 700, 700, 700, 700, 700, 700, 400}},
      {"streaming, a whole number of reads and blocks", 7000, std::vector<std::uint64_t>(10, 700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Bytes sql = sample_sql(c.size, 5);
    ASSERT_EQ(sql.size(), c.size);
    std::vector<std::vector<std::pair<int, std::string>>> reports;
    for (int workers : {1, 4}) {
      SCOPED_TRACE(workers);
      Progress p;
      const Bytes archive = roundtrip(sql, t, &p, workers);
      reports.push_back(p.calls);
      const Bytes payload = payload_of(test_key(), archive);
      write_bytes(path("payload.xz"), payload);
      // xz itself, reading the payload the tests decrypt on their own, gives
      // the dump back byte for byte.
      const std::string cmd = "xz -dc '" + path("payload.xz").string() + "' > '" + path("xz.sql").string() + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
      EXPECT_EQ(read_bytes(path("xz.sql")), sql);
      fs::remove(path("payload.xz"));
      fs::remove(path("xz.sql"));
      EXPECT_EQ(count_xz_streams(payload), 1);
      // A single worker doesn't cut its stream at the block size, so the list applies to the run
      // with four.
      if (workers > 1) {
        EXPECT_EQ(xz_stream_blocks(payload), std::vector<std::vector<std::uint64_t>>{c.blocks});
      }
    }
    // Texts are compared along with percentages, so a report may not reveal how many workers ran.
    EXPECT_EQ(reports[0], reports[1]);
  }
}

// An archive begun while the SQL file is still written ends as the one made
// of the whole file: the same blocks, the same progress, the same SQL back,
// whichever path the final size picks; one left unfinished leaves nothing.
TEST_F(ArchiveWriter, AGrowingFileGivesTheArchiveOfTheWholeFile) {
  WriterTuning t = small_tuning();
  t.block_size = 700;
  t.final_block = 250;
  struct Case {
    const char* path;
    std::size_t size;
    bool expect_large;
    // When false, the archive object is destroyed without being finished, and its cleanup is what
    // the case tests.
    bool finished = true;
  };
  const std::vector<Case> cases = {
      {"parallel, begun past the threshold", 40000, false},
      {"parallel, begun at the start", 40000, true},
      {"streaming, begun at the start", 6000, true},
      {"in memory", 3000, false},
      {"left unfinished", 40000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Bytes sql = sample_sql(c.size, 9);
    write_bytes(path("whole.sql"), sql);
    // The reference run. Its files are removed again so that the later check for leftovers sees
    // only what the growing archive made.
    Progress whole;
    detail::create_archive(path("whole.sql"), path("whole.ozk"), test_key(), 1, whole.callback(), 4, "en", t);
    const Bytes expected = payload_of(test_key(), read_bytes(path("whole.ozk")));
    fs::remove(path("whole.sql"));
    fs::remove(path("whole.ozk"));

    // The input starts out empty, so all the SQL arrives after the archive object exists.
    write_bytes(path("in.sql"), {});
    Progress grown;
    {
      detail::GrowingArchive archive(path("in.sql"), path("out.ozk"), test_key(), 1, 4, c.expect_large, t);
      std::FILE* f = std::fopen(path("in.sql").c_str(), "ab");
      ASSERT_NE(f, nullptr);
      // 977 lines up with neither the 700-byte blocks nor the 3000-byte pieces, so the reader
      // keeps meeting half-written ones. For 40000 bytes this makes 40 full writes and a last one
      // of 920.
      for (std::size_t at = 0; at < sql.size(); at += 977) {
        std::fwrite(sql.data() + at, 1, std::min<std::size_t>(977, sql.size() - at), f);
        // Pushes the bytes out of the stdio buffer; until then another reader of the file can't
        // see them.
        std::fflush(f);
        // Gives the archive time to read between writes, so that the work really overlaps.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::fclose(f);
      // Leaves the inner scope and so destroys the archive unfinished. The comparisons are
      // skipped, and the check after the loop shows that no file remained.
      if (!c.finished) continue;
      // Called only after the file is closed, since from here on its size counts as final, and
      // before finish, which builds on that size.
      archive.input_complete();
      archive.finish(grown.callback(), "en");
    }
    const Bytes archive = read_bytes(path("out.ozk"));
    // Compares block layouts and not archive bytes, which differ from run to run because of the
    // nonces.
    EXPECT_EQ(xz_stream_blocks(payload_of(test_key(), archive)), xz_stream_blocks(expected));
    EXPECT_EQ(grown.calls, whole.calls);
    extract_archive(path("out.ozk"), path("back.sql"), test_key());
    EXPECT_EQ(read_bytes(path("back.sql")), sql);
    EXPECT_EQ(leftovers({"in.sql", "out.ozk", "back.sql"}), std::vector<std::string>{});
    fs::remove(path("out.ozk"));
    fs::remove(path("back.sql"));
  }
  EXPECT_EQ(leftovers({"in.sql"}), std::vector<std::string>{});
}

// A stop asked while a growing file's archive is finished ends the work at
// once: what the stop check throws comes out, and nothing is published.
TEST_F(ArchiveWriter, AStopWhileAGrowingArchiveFinishesPublishesNothing) {
  WriterTuning t = small_tuning();
  t.block_size = 700;
  t.final_block = 250;
  const Bytes sql = sample_sql(40000, 9);
  write_bytes(path("in.sql"), sql);
  // Has no base class, so a handler for std::exception on the way out could neither swallow nor
  // convert it.
  struct Stopped {};
  int asked = 0;
  {
    detail::GrowingArchive archive(path("in.sql"), path("out.ozk"), test_key(), 1, 4, true, t);
    archive.input_complete();
    EXPECT_THROW(archive.finish({}, "en",
                                [&asked] {
                                  ++asked;
                                  throw Stopped{};
                                }),
                 Stopped);
  }
  // One throw must be enough: the check isn't asked again while the work unwinds.
  EXPECT_EQ(asked, 1);
  // Looked at after the archive object is gone, so its destructor may not publish the file either.
  EXPECT_FALSE(fs::exists(path("out.ozk")));
  EXPECT_EQ(leftovers({"in.sql"}), std::vector<std::string>{});
}

// Every path ends the SQL with a block of its own of the tuning's final
// size, so that the end of a large dump reads from that block alone.
TEST_F(ArchiveWriter, TheSqlsLastBytesAreABlockOfTheirOwn) {
  WriterTuning t = small_tuning();
  t.block_size = 700;
  t.final_block = 250;
  struct Case {
    const char* path;
    std::size_t size;
    int workers;
    std::vector<std::vector<std::uint64_t>> blocks;
    // False for streaming with one worker, where the block headers aren't expected to state sizes;
    // the XZ format makes those fields optional.
    bool headers_hold_sizes = true;
  };
  std::vector<std::vector<std::uint64_t>> pieces(13, {700, 700, 700, 700, 200});
  // The last piece holds 40000 − 13 × 3000 = 1000 bytes. Taking off the final 250 leaves 750, cut
  // into 700 and 50.
  pieces.push_back({700, 50, 250});
  // The final 250 bytes are set aside first and the rest is then cut: 3000 leaves 2750, which is
  // one block for a single worker and 700, 700, 700, 650 for several. A file of 500 bytes stays in
  // one block.
  const std::vector<Case> cases = {
      {"in memory", 3000, 1, {{2750, 250}}},
      {"in memory, several workers", 3000, 4, {{700, 700, 700, 650, 250}}},
      {"in memory, too short for a final block", 500, 4, {{500}}},
      {"streaming", 6000, 1, {{5750, 250}}, false},
      {"streaming, several workers", 6000, 4, {{700, 700, 700, 700, 700, 700, 700, 700, 150, 250}}},
      {"parallel pieces", 40000, 4, pieces},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Bytes sql = sample_sql(c.size, 7);
    ASSERT_EQ(sql.size(), c.size);
    const Bytes archive = roundtrip(sql, t, nullptr, c.workers);
    const Bytes payload = payload_of(test_key(), archive);
    write_bytes(path("payload.xz"), payload);
    const std::string cmd = "xz -t '" + path("payload.xz").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    fs::remove(path("payload.xz"));
    EXPECT_EQ(xz_stream_blocks(payload, c.headers_hold_sizes), c.blocks);
    // The end asked for comes from the final block alone.
    write_bytes(path("a.ozk"), archive);
    std::optional<std::string> tail;
    // Starts as true so that the false expected for the longer files has to come from the
    // callback.
    bool whole = true;
    // Asks for the last 200 bytes and throws the restored SQL away. What comes back is the whole
    // last block, so 250 bytes, or 500 for the shortest file.
    detail::stream_archive(
        path("a.ozk"), test_key(), [](const std::uint8_t*, std::size_t) {}, ReaderTuning{}, 200,
        [&](const std::optional<std::string>& got, bool w) {
          tail = got;
          whole = w;
        });
    fs::remove(path("a.ozk"));
    ASSERT_TRUE(tail.has_value());
    const std::string expected(sql.end() - static_cast<std::ptrdiff_t>(tail->size()), sql.end());
    EXPECT_EQ(*tail, expected);
    EXPECT_EQ(tail->size(), c.blocks.back().back());
    // The flag says that the tail is the entire SQL, which holds only where the file is a single
    // block.
    EXPECT_EQ(whole, c.size == 500);
  }
}

// Left to its defaults, the writer's blocks at preset 6 are 4 MiB (half the
// dictionary), so that a restore decodes the block after the one it reads
// whole; the SQL streams back in order through the two-worker decoder.
TEST_F(ArchiveWriter, DefaultBlocksAreHalfTheDictionary) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // 9.5 MiB, of which the final block takes 1 MiB; the 8.5 MiB before it split into 4, 4 and 0.5.
  const Bytes sql = sample_sql(9 * kMiB + kMiB / 2, 5);
  write_bytes(path("in.sql"), sql);
  detail::create_archive(path("in.sql"), path("out.ozk"), test_key(), 6, nullptr, 4, "en", WriterTuning{});
  const Bytes payload = payload_of(test_key(), read_bytes(path("out.ozk")));
  EXPECT_EQ(xz_stream_blocks(payload),
            (std::vector<std::vector<std::uint64_t>>{{4 * kMiB, 4 * kMiB, kMiB / 2, FINAL_BLOCK_SIZE}}));
  Bytes back;
  detail::stream_archive(path("out.ozk"), test_key(),
                         [&](const std::uint8_t* p, std::size_t n) { back.insert(back.end(), p, p + n); },
                         ReaderTuning{});
  EXPECT_EQ(back, sql);
}

TEST_F(ArchiveWriter, ReportsProgressPerPath) {
  const WriterTuning t = small_tuning();
  {
    Progress p;
    roundtrip(Bytes{}, t, &p);
    ASSERT_FALSE(p.calls.empty());
    EXPECT_EQ(p.calls[0].second, "SQL dump ready (0 B) — LZMA compression starting...");
    EXPECT_EQ(p.percents(), (std::vector<int>{5, 30, 60, 80, 100}));
    EXPECT_EQ(p.calls.back().second, "LZMA (preset 1) and AES-256-GCM encryption completed");
  }
  {
    // Compression covers 10 to 50 percent here, so five equal reads add 8 points apiece: 18, 26,
    // 34, 42, 50.
    Progress p;  // streaming: reads of 1000 bytes over 5000
    roundtrip(sample_sql(5000), t, &p);
    EXPECT_EQ(p.percents(), (std::vector<int>{5, 10, 18, 26, 34, 42, 50, 60, 80, 100}));
    EXPECT_EQ(p.calls[1].second, "Compressing LZMA (preset 1)...");
    EXPECT_EQ(p.calls[6].second, "Compressing LZMA: 0 MB / 0 MB");
  }
  {
    Progress p;  // parallel: 10 pieces estimated, workers 3
    roundtrip(sample_sql(30000), t, &p, 3);
    auto calls = p.calls;
    // Two opening reports, one for each of the ten pieces, one that closes compression, and the
    // last three at 60, 80 and 100.
    ASSERT_EQ(calls.size(), 2u + 10u + 1u + 3u);
    EXPECT_EQ(calls[1], (std::pair<int, std::string>{10, "Compressing LZMA in parallel (preset 1, 3 threads)..."}));
    std::vector<int> worker_percents;
    std::vector<std::string> worker_messages;
    for (std::size_t i = 2; i < 12; ++i) {
      worker_percents.push_back(calls[i].first);
      worker_messages.push_back(calls[i].second);
    }
    // Workers finish in no fixed order, so the percentages are sorted first. Piece k of 10 gives
    // 15 + 35 × k / 10, cut to a whole number: 18.5 becomes 18 and 25.5 becomes 25.
    std::sort(worker_percents.begin(), worker_percents.end());
    EXPECT_EQ(worker_percents, (std::vector<int>{18, 22, 25, 29, 32, 36, 39, 43, 46, 50}));
    EXPECT_NE(std::find(worker_messages.begin(), worker_messages.end(),
                        "Compressing in parallel: 10/10 chunks (100%)"),
              worker_messages.end());
    EXPECT_EQ(calls[12], (std::pair<int, std::string>{50, "Compression completed (0 MB compressed)"}));
    EXPECT_EQ(calls[13].first, 60);
  }
  {
    Progress p;  // chunked encryption: 3 records
    WriterTuning c = t;
    c.chunk_encrypt_threshold = 10;
    Bytes sql = sample_sql(3000);
    write_bytes(path("in.sql"), sql);
    // A first run without reports, made only to learn the payload's size; the same input, preset
    // and single worker give that size again in the run that counts.
    detail::create_archive(path("in.sql"), path("c.ozk"), test_key(), 1, nullptr, 1, "en", c);
    const std::size_t payload = payload_of(test_key(), read_bytes(path("c.ozk"))).size();
    // A third of the payload, rounded up, gives three records: 1000 bytes would split into 334,
    // 334 and 332. Encryption spans 60 to 100 percent, hence 73, 86 and 100, and the closing
    // report repeats 100.
    c.chunk_plain_max = (payload + 2) / 3;
    detail::create_archive(path("in.sql"), path("c.ozk"), test_key(), 1, p.callback(), 1, "en", c);
    EXPECT_EQ(p.percents(), (std::vector<int>{5, 30, 73, 86, 100, 100}));
    EXPECT_EQ(p.calls[2].second, "Encrypting AES-256-GCM (chunk 1/3)...");
  }
}

TEST_F(ArchiveWriter, PolishProgressTexts) {
  WriterTuning t = small_tuning();
  Progress serial, parallel;
  write_bytes(path("in.sql"), sample_sql(100));
  detail::create_archive(path("in.sql"), path("out.ozk"), test_key(), 6, serial.callback(), 1, "pl", t);
  // Forces the chunked form, while the large record size below keeps it to one record. That yields
  // the text with fragment 1/1, where the first run gives the text for a single block.
  t.chunk_encrypt_threshold = 10;
  t.chunk_plain_max = 1 << 20;
  write_bytes(path("in.sql"), sample_sql(9000));
  detail::create_archive(path("in.sql"), path("out.ozk"), test_key(), 6, parallel.callback(), 2, "pl", t);
  std::vector<std::string> texts;
  for (auto* p : {&serial, &parallel}) {
    for (auto& c : p->calls) texts.push_back(c.second);
  }
  // The dump's real size, a small one in bytes or KB (never rounded up to 1 MB).
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) {
                           return t.rfind("Zrzut SQL gotowy (", 0) == 0 && t.find(" MB)") == std::string::npos &&
                                  t.find(") — start kompresji LZMA...") != std::string::npos;
                         }),
            texts.end());
  for (const char* expected : {"Kompresuję LZMA (preset 6)...",
                               "Szyfruję AES-256-GCM...", "Szyfruję AES-256-GCM (pojedynczy blok)...",
                               "Kompresja LZMA (preset 6) i szyfrowanie AES-256-GCM zakończone",
                               "Kompresuję LZMA równolegle (preset 6, 2 wątków)...",
                               "Kompresuję równolegle: 3/3 fragmentów (100%)",
                               "Kompresja zakończona (0 MB skompresowanych)",
                               "Szyfruję AES-256-GCM (fragment 1/1)..."}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
}

TEST_F(ArchiveWriter, CancelOrFailureLeavesNoFilesAndKeepsTheOldArchive) {
  const WriterTuning t = small_tuning();
  write_bytes(path("in.sql"), sample_sql(20000));
  write_bytes(path("out.ozk"), Bytes{'o', 'l', 'd'});
  // A type of its own shows that the exception thrown on a worker thread arrives unchanged, not
  // merely as some runtime error.
  struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
  };
  // Cancel at each report in turn: the writer's own and the workers'.
  for (int stop_at : {5, 10, 15, 50, 60, 80, 100}) {
    SCOPED_TRACE(stop_at);
    std::atomic<int> calls{0};
    ProgressCallback cb = [&](int percent, const std::string&) {
      ++calls;
      // 15 stands for the first report strictly between 10 and 50, which comes from a worker; the
      // other values match one exact percentage.
      if (percent == stop_at || (stop_at == 15 && percent > 10 && percent < 50)) throw Cancelled();
    };
    EXPECT_THROW(detail::create_archive(path("in.sql"), path("out.ozk"), test_key(), 1, cb, 2, "en", t), Cancelled);
    // This holds even for a cancel at 100, so the last report has to come before the new archive
    // takes the place of the old.
    EXPECT_EQ(read_bytes(path("out.ozk")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(leftovers({"in.sql", "out.ozk"}), std::vector<std::string>{});
  }
}

TEST_F(ArchiveWriter, RefusesBadKeyOrPresetBeforeWriting) {
  write_bytes(path("in.sql"), sample_sql(100));
  // The short key is refused in the same way when the input file doesn't exist, so the key is
  // checked before the file is opened.
  for (auto sql : {path("in.sql"), path("missing.sql")}) {
    EXPECT_THROW(create_archive(sql, path("out.ozk"), Bytes(31, 0)), core::InvalidValueError);
  }
  EXPECT_THROW(create_archive(path("missing.sql"), path("out.ozk"), test_key()), core::OsError);
  // One size for each path: in memory, streaming and parallel. Presets end at 9, and 10 has to
  // surface as the same error type from all three.
  for (std::size_t size : {std::size_t{100}, std::size_t{5000}, std::size_t{20000}}) {
    write_bytes(path("in.sql"), sample_sql(size));
    EXPECT_THROW(detail::create_archive(path("in.sql"), path("out.ozk"), test_key(), 10, nullptr, 2, "en",
                                        small_tuning()),
                 LzmaError);
  }
  EXPECT_EQ(leftovers({"in.sql"}), std::vector<std::string>{});
}

// The default leaves one processor free but never goes below one worker: 8 gives 7, while 1 and 0
// give 1. The memory cap only lowers the wanted number, and it too stops at one.
TEST(ArchiveWorkers, DefaultCountAndMemoryCap) {
  EXPECT_EQ(detail::default_max_workers(0), 1);
  EXPECT_EQ(detail::default_max_workers(1), 1);
  EXPECT_EQ(detail::default_max_workers(8), 7);
  const std::uint64_t mib = 1048576;
  EXPECT_EQ(detail::cap_workers_for_memory(8, 6, 150 * mib, std::uint64_t{1} << 40), 8);
  EXPECT_EQ(detail::cap_workers_for_memory(8, 6, 150 * mib, 1), 1);
  // With 150 MiB pieces, 1024 MiB can't feed sixteen workers. The exact count depends on the
  // memory estimate, so only a range is checked.
  const int capped = detail::cap_workers_for_memory(16, 6, 150 * mib, 1024 * mib);
  EXPECT_GE(capped, 1);
  EXPECT_LE(capped, 4);
  EXPECT_EQ(detail::cap_workers_for_memory(0, 6, 150 * mib, 0), 1);
}

class ParallelCompressor : public ScratchTest {};

TEST_F(ParallelCompressor, PiecesAndEstimates) {
  struct Case {
    std::size_t size;
    int streams;
  };
  // An empty file gives no stream and no report, unlike the full writer, which makes one stream
  // even of nothing. The decoding step is skipped for it.
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 1}, {7000, 7}, {7001, 8}}) {
    SCOPED_TRACE(c.size);
    const Bytes sql = sample_sql(c.size);
    write_bytes(path("in.sql"), sql);
    Progress p;
    detail::compress_parallel_to_file(path("in.sql"), path("out.xz"), c.size, 1, 3, p.callback(), "en", 1000);
    const Bytes out = read_bytes(path("out.xz"));
    EXPECT_EQ(count_xz_streams(out), c.streams);
    EXPECT_EQ(p.calls.size(), static_cast<std::size_t>(c.streams));
    if (c.streams > 0) {
      detail::stream_lzma_file_to_file(path("out.xz"), path("back.sql"));
      EXPECT_EQ(read_bytes(path("back.sql")), sql);
    }
  }
}

// Each piece's stream is cut into blocks that the workers share out; the
// table covers blocks that divide the piece exactly, a short last block, a
// last piece that ends on a block boundary, and blocks as large as a piece.
TEST_F(ParallelCompressor, PiecesAreCutIntoBlocks) {
  using Blocks = std::vector<std::vector<std::uint64_t>>;
  struct Case {
    std::size_t size;
    std::uint64_t block;
    int workers;
    Blocks blocks;
  };
  const std::vector<std::uint64_t> full = {300, 300, 300, 100};
  // Blocks never cross a piece of 1000 bytes. 2600 ends in a piece of 600, cut into 300 and 300
  // with no empty block after it; 3001 ends in a block of one byte; a block size of 5000 is held
  // to the piece.
  for (const auto& c : std::vector<Case>{
           {3000, 300, 3, {full, full, full}},
           {3001, 300, 2, {full, full, full, {1}}},
           {2600, 300, 4, {full, full, {300, 300}}},
           {2000, 250, 1, {{250, 250, 250, 250}, {250, 250, 250, 250}}},
           {2500, 1000, 3, {{1000}, {1000}, {500}}},
           {2500, 5000, 2, {{1000}, {1000}, {500}}},
       }) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, blocks of " << c.block << ", " << c.workers << " workers");
    const Bytes sql = sample_sql(c.size);
    write_bytes(path("in.sql"), sql);
    Progress p;
    detail::compress_parallel_to_file(path("in.sql"), path("out.xz"), c.size, 1, c.workers, p.callback(), "en", 1000,
                                      0, c.block);
    const Bytes out = read_bytes(path("out.xz"));
    EXPECT_EQ(xz_stream_blocks(out), c.blocks);
    // One report per piece, whichever block of it finished last.
    std::vector<int> percents = p.percents();
    std::sort(percents.begin(), percents.end());
    std::vector<int> expected;
    for (std::size_t k = 1; k <= c.blocks.size(); ++k) {
      // With three pieces the reports are 26, 38 and 50: 15 + 35 / 3 is 26.67, cut to 26.
      expected.push_back(std::min(50, 15 + static_cast<int>(static_cast<double>(k) / c.blocks.size() * 35)));
    }
    EXPECT_EQ(percents, expected);
    std::vector<std::string> messages;
    for (const auto& call : p.calls) messages.push_back(call.second);
    std::sort(messages.begin(), messages.end());
    std::vector<std::string> expected_messages;
    const std::size_t total = c.blocks.size();
    for (std::size_t k = 1; k <= total; ++k) {
      expected_messages.push_back("Compressing in parallel: " + std::to_string(k) + "/" + std::to_string(total) +
                                  " chunks (" + std::to_string(k * 100 / total) + "%)");
    }
    // Both lists are sorted as text, since the reports may arrive in any order.
    std::sort(expected_messages.begin(), expected_messages.end());
    EXPECT_EQ(messages, expected_messages);
    detail::stream_lzma_file_to_file(path("out.xz"), path("back.sql"));
    EXPECT_EQ(read_bytes(path("back.sql")), sql);
  }
}

// The size passed in, 2000, only serves as an estimate: reading goes on to the real end, so 5500
// bytes give six pieces. Counted against the two estimated pieces, the sixth would report 15 + 3 ×
// 35 = 120 percent, hence the check that reports stop at 50.
TEST_F(ParallelCompressor, GrownFileIsCompressedWhole) {
  const Bytes sql = sample_sql(5500);
  write_bytes(path("in.sql"), sql);
  Progress p;
  detail::compress_parallel_to_file(path("in.sql"), path("out.xz"), 2000, 1, 2, p.callback(), "en", 1000);
  EXPECT_EQ(count_xz_streams(read_bytes(path("out.xz"))), 6);
  for (auto& c : p.calls) EXPECT_LE(c.first, 50);
  EXPECT_EQ(p.calls.size(), 6u);
  detail::stream_lzma_file_to_file(path("out.xz"), path("back.sql"));
  EXPECT_EQ(read_bytes(path("back.sql")), sql);
}

TEST_F(ParallelCompressor, WorkerErrorReachesTheDriverAfterJoin) {
  write_bytes(path("in.sql"), sample_sql(7000));
  // One block per piece, and four blocks per piece.
  for (std::uint64_t block : {std::uint64_t{0}, std::uint64_t{300}}) {
    SCOPED_TRACE(block);
    std::atomic<int> calls{0};
    // Workers may call this at the same moment, so the counter is atomic and exactly one call sees
    // the value 4.
    ProgressCallback cb = [&](int, const std::string&) {
      if (++calls == 4) throw core::RuntimeFailure("stop in worker");
    };
    try {
      detail::compress_parallel_to_file(path("in.sql"), path("out.xz"), 7000, 1, 3, cb, "en", 1000, 0, block);
      FAIL() << "no error";
    } catch (const core::RuntimeFailure& e) {
      EXPECT_STREQ(e.what(), "stop in worker");
    }
    // The first batch was written, whole, before the failing one.
    const std::vector<std::uint64_t> piece =
        block == 0 ? std::vector<std::uint64_t>{1000} : std::vector<std::uint64_t>{300, 300, 300, 100};
    // Three workers take three pieces per batch, so the fourth report belongs to the second batch.
    // By then the first three streams are in the file, and nothing of the failed batch may follow
    // them.
    EXPECT_EQ(xz_stream_blocks(read_bytes(path("out.xz"))), (std::vector<std::vector<std::uint64_t>>(3, piece)));
  }
}

}  // namespace
}  // namespace quorvane::archive
