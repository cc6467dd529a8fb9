#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "archive/ozk_archive.hpp"
#include "archive/ozk_io.hpp"
#include "archive_test_support.hpp"
#include "config/expansion_limit.hpp"
#include "core/errors.hpp"

namespace quorvane::archive {
namespace {

using namespace testing;

constexpr const char* kTooShort = "Plik .ozk jest za krótki lub uszkodzony";
constexpr const char* kNoMagic = "Nieprawidłowy format pliku .ozk (brak nagłówka OZKA)";
constexpr const char* kBadFormat = "Nieprawidłowy format pliku .ozk";
constexpr const char* kChunkHeader = "Plik .ozk uszkodzony (niepełny nagłówek fragmentu)";
constexpr const char* kChunkSize = "Plik .ozk uszkodzony (nieprawidłowy rozmiar fragmentu)";
constexpr const char* kChunkCut = "Plik .ozk uszkodzony (ucięty fragment)";
constexpr const char* kDamaged = "Plik .ozk uszkodzony";
constexpr const char* kDecrypt = "Błąd odszyfrowania (nieprawidłowy klucz lub uszkodzony plik)";
constexpr const char* kTruncated = "Truncated LZMA stream in .ozk archive";
constexpr const char* kInvalidTag = "<InvalidTag>";

// Every case with the default single-block bound, with a zero one, and with
// a zero one and segments so small that every sealed unit of a file of 64
// bytes or more is decrypted a segment at a time on several threads.
template <typename Case>
std::vector<std::tuple<Case, std::uint64_t, std::size_t>> cross(const std::vector<Case>& cases) {
  std::vector<std::tuple<Case, std::uint64_t, std::size_t>> out;
  for (const auto& c : cases) {
    out.emplace_back(c, ReaderTuning{}.single_block_in_memory, ReaderTuning{}.decrypt_segment);
    out.emplace_back(c, 0, ReaderTuning{}.decrypt_segment);
    out.emplace_back(c, 0, 16);
  }
  return out;
}

std::string route(std::uint64_t bound, std::size_t segment) {
  if (bound != 0) return "";
  return segment == 16 ? " (through a file, in segments)" : " (through a file)";
}

class ArchiveReader : public ScratchTest {
 protected:
  // "<ok>" or the kind-qualified message of the error.
  // Single blocks are decrypted in memory, or through a file with a zero bound.
  ReaderTuning tuning;
  // Sends a single-block archive of four 4096-byte segments or more down the
  // path that decodes while it decrypts.
  void decode_while_decrypting() {
    tuning.single_block_in_memory = 0;
    tuning.workers = 3;
    tuning.decrypt_segment = 4096;
  }
  std::string extract_error(const Bytes& archive, const Bytes& key = test_key()) {
    write_bytes(path("a.ozk"), archive);
    try {
      detail::extract_archive(path("a.ozk"), path("out.sql"), key, tuning);
    } catch (const core::InvalidValueError& e) {
      return e.what();
    } catch (const LzmaError& e) {
      return e.what();
    }
    return "<ok>";
  }
  std::string measure_error(const Bytes& archive, const Bytes& key = test_key()) {
    write_bytes(path("a.ozk"), archive);
    try {
      detail::measure_decompressed_size(path("a.ozk"), key, tuning);
    } catch (const InvalidTag&) {
      return kInvalidTag;
    } catch (const core::InvalidValueError& e) {
      return e.what();
    } catch (const LzmaError& e) {
      return e.what();
    }
    return "<ok>";
  }
  bool output_exists() { return fs::exists(path("out.sql")); }
};

TEST_F(ArchiveReader, RefusalTable) {
  const Bytes key = test_key();
  const Bytes sql = sample_sql(3000);
  const Bytes xzp = xz(sql);
  const Bytes single = single_block(key, xzp);
  const Bytes chunks = chunked(key, xzp, 500);
  auto with = [](Bytes b, std::initializer_list<std::uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  Bytes short_block = header(3);
  short_block.resize(6 + 12 + 15, 0);
  Bytes len15 = header(7);
  len15.insert(len15.end(), {0, 0, 0, 15});
  len15.resize(len15.size() + 12 + 15, 0);
  Bytes huge = header(7);
  huge.insert(huge.end(), {0xff, 0xff, 0xff, 0xff});
  huge.resize(huge.size() + 100, 0);
  // A cut inside the XZ stream that still falls between records.
  const Bytes first_record_only(chunks.begin(), chunks.begin() + 6 + 16 + 500 + 16);

  struct Case {
    const char* name;
    Bytes archive;
    const char* extract;
    const char* measure;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kTooShort, kBadFormat},
      {"five bytes", {'O', 'Z', 'K', 'A', 1}, kTooShort, kBadFormat},
      {"other magic", {'P', 'K', 3, 4, 1, 3}, kNoMagic, kBadFormat},
      {"single block, header only", header(3), kTooShort, "Nonce must be between 8 and 128 bytes"},
      {"single block 10 nonce bytes", with(header(3), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), kTooShort, kInvalidTag},
      {"single block 15 tag bytes", short_block, kTooShort, kInvalidTag},
      {"single block wrong key bytes", flipped(single, 30), kDecrypt, kInvalidTag},
      {"single block altered nonce", flipped(single, 7), kDecrypt, kInvalidTag},
      {"single block cut", Bytes(single.begin(), single.end() - 1), kDecrypt, kInvalidTag},
      {"chunk stray 1 byte", with(chunks, {0}), kChunkHeader, kDamaged},
      {"chunk stray 3 bytes", with(chunks, {0, 0, 1}), kChunkHeader, kDamaged},
      {"chunk length 15", len15, kChunkSize, kInvalidTag},
      {"chunk length past the end", huge, kChunkCut, kDamaged},
      {"chunk cut in nonce", Bytes(chunks.begin(), chunks.begin() + 12), kChunkCut, kDamaged},
      {"chunk cut in sealed bytes", Bytes(chunks.begin(), chunks.end() - 1), kChunkCut, kDamaged},
      {"chunk altered", flipped(chunks, 6 + 16 + 700), kDecrypt, kInvalidTag},
      {"chunk cut between records", first_record_only, kTruncated, kTruncated},
  };
  for (const auto& [c, bound, segment] : cross(cases)) {
    SCOPED_TRACE(std::string(c.name) + route(bound, segment));
    tuning.single_block_in_memory = bound;
    tuning.decrypt_segment = segment;
    EXPECT_EQ(extract_error(c.archive), c.extract);
    if (std::string(c.extract) != kTruncated) {
      EXPECT_FALSE(output_exists());
    }
    fs::remove(path("out.sql"));
    EXPECT_EQ(measure_error(c.archive), c.measure);
    EXPECT_EQ(leftovers({"a.ozk"}), std::vector<std::string>{});
  }
  // Wrong key, both layouts: refused before any output exists.
  for (const Bytes* a : {&single, &chunks}) {
    EXPECT_EQ(extract_error(*a, other_key()), kDecrypt);
    EXPECT_FALSE(output_exists());
    EXPECT_EQ(measure_error(*a, other_key()), kInvalidTag);
    EXPECT_EQ(leftovers({"a.ozk"}), std::vector<std::string>{});
  }
}

TEST_F(ArchiveReader, DecryptionErrorCarriesItsCause) {
  write_bytes(path("a.ozk"), single_block(test_key(), xz(sample_sql(10))));
  try {
    extract_archive(path("a.ozk"), path("out.sql"), other_key());
    FAIL();
  } catch (const core::InvalidValueError& e) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), InvalidTag);
  }
}

TEST_F(ArchiveReader, ExistingOutputSurvivesARefusal) {
  write_bytes(path("out.sql"), Bytes{'k', 'e', 'e', 'p'});
  EXPECT_EQ(extract_error(single_block(test_key(), xz(sample_sql(10))), other_key()), kDecrypt);
  EXPECT_EQ(read_bytes(path("out.sql")), (Bytes{'k', 'e', 'e', 'p'}));
}

// A longer file at the output path holds exactly the SQL afterwards, on the
// in-memory path and on the one that decodes while it decrypts.
TEST_F(ArchiveReader, ALongerExistingOutputHoldsOnlyTheSql) {
  const Bytes sql = sample_sql(150000, 5);
  const Bytes payload = xz_blocks(sql, 16384);
  ASSERT_GT(payload.size(), 4096u * 4);  // four segments: decoded while decrypted
  const Bytes archive = single_block(test_key(), payload);
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "in memory" : "while decrypting");
    if (!in_memory) decode_while_decrypting();
    write_bytes(path("out.sql"), Bytes(sql.size() + 5000, 'x'));
    EXPECT_EQ(extract_error(archive), "<ok>");
    EXPECT_EQ(read_bytes(path("out.sql")), sql);
  }
}

// A folder already under its free-space reserve refuses a valid archive
// before the output is made: a file at the output path stays as it was.
TEST_F(ArchiveReader, AFullFolderLeavesAnExistingOutputAsItWas) {
  const Bytes payload = xz_blocks(sample_sql(150000, 6), 16384);
  ASSERT_GT(payload.size(), 4096u * 4);
  const Bytes archive = single_block(test_key(), payload);
  const Bytes keep{'k', 'e', 'e', 'p'};
  config::detail::set_space_probe(
      [](const fs::path&) { return config::SpaceInfo{std::uint64_t{100} << 30, std::uint64_t{512} << 20}; });
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "in memory" : "while decrypting");
    if (!in_memory) decode_while_decrypting();
    write_bytes(path("a.ozk"), archive);
    write_bytes(path("out.sql"), keep);
    EXPECT_THROW(detail::extract_archive(path("a.ozk"), path("out.sql"), test_key(), tuning),
                 config::ExpansionLimitError);
    EXPECT_EQ(read_bytes(path("out.sql")), keep);
  }
  config::detail::set_space_probe(nullptr);
}

TEST_F(ArchiveReader, ReadsEveryPayloadKindAndLayout) {
  const Bytes key = test_key();
  const Bytes a = sample_sql(2500, 1), b = sample_sql(1700, 2), c = sample_sql(10, 3);
  const Bytes abc = concat({a, b, c});
  const Bytes three_xz = concat({xz(a), xz(b, 6), xz(c, 0)});
  const Bytes two_gz = concat({gzip(a), gzip(b)});
  const Bytes padded_gz = concat({gzip(a), Bytes(5, 0), gzip(b), Bytes(3, 0)});
  struct Case {
    const char* name;
    Bytes archive;
    Bytes expected;
    std::uint64_t compressed;
  };
  const std::vector<Case> cases = {
      {"xz single", single_block(key, three_xz), abc, three_xz.size()},
      {"xz chunked", chunked(key, three_xz, 333), abc, three_xz.size()},
      {"gzip single", single_block(key, two_gz, 1), concat({a, b}), two_gz.size()},
      {"gzip chunked", chunked(key, two_gz, 100, 5), concat({a, b}), two_gz.size()},
      {"gzip padded with zeros", single_block(key, padded_gz, 1), concat({a, b}), padded_gz.size()},
      {"raw single", single_block(key, abc, 0), abc, abc.size()},
      {"raw single, lzma bit alone", single_block(key, abc, 2), abc, abc.size()},
      {"raw chunked", chunked(key, abc, 1000, 4), abc, abc.size()},
      {"version 0", single_block(key, xz(a), 3, 0), a, xz(a).size()},
      {"version 2", single_block(key, xz(a), 3, 2), a, xz(a).size()},
      {"version 255", single_block(key, xz(a), 3, 255), a, xz(a).size()},
      {"flags 131", single_block(key, xz(a), 131), a, xz(a).size()},
      {"empty payload", single_block(key, {}), {}, 0},
      {"chunked, header only", header(7), {}, 0},
      {"empty xz stream", single_block(key, xz({})), {}, xz({}).size()},
  };
  for (const auto& [c, bound, segment] : cross(cases)) {
    SCOPED_TRACE(std::string(c.name) + route(bound, segment));
    tuning.single_block_in_memory = bound;
    tuning.decrypt_segment = segment;
    write_bytes(path("a.ozk"), c.archive);
    detail::extract_archive(path("a.ozk"), path("out.sql"), key, tuning);
    EXPECT_EQ(read_bytes(path("out.sql")), c.expected);
    const ArchiveSizes s = detail::measure_decompressed_size(path("a.ozk"), key, tuning);
    EXPECT_EQ(s.ozk_bytes, c.archive.size());
    EXPECT_EQ(s.compressed_bytes, c.compressed);
    EXPECT_EQ(s.sql_bytes, c.expected.size());
    EXPECT_EQ(s.chunked, (c.archive[5] & 4) != 0);
    EXPECT_EQ(leftovers({"a.ozk", "out.sql"}), std::vector<std::string>{});
    fs::remove(path("out.sql"));
  }
}

TEST_F(ArchiveReader, ExtractionStopsAtTheFreeSpaceReserve) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  const Bytes key = test_key();
  const Bytes zeros(64 * MiB, 0);
  const Bytes quarter(16 * MiB, 0);
  const Bytes four_streams = concat({xz(quarter), xz(quarter), xz(quarter), xz(quarter)});
  struct Case {
    const char* name;
    Bytes archive;
    std::uint64_t in_memory;  // largest block decrypted in memory
  };
  const std::vector<Case> cases = {
      {"xz streams decoded side by side", single_block(key, four_streams), ReaderTuning{}.single_block_in_memory},
      {"xz through a file", single_block(key, xz(zeros)), 0},
      {"gzip", single_block(key, gzip(zeros), 1), ReaderTuning{}.single_block_in_memory},
      {"gzip through a file", chunked(key, gzip(zeros), 4096, 5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.archive.size(), MiB);
    tuning.single_block_in_memory = c.in_memory;
    config::detail::set_space_probe(
        [](const fs::path&) { return config::SpaceInfo{std::uint64_t{100} << 30, (std::uint64_t{1} << 30) + 16 * MiB}; });
    write_bytes(path("a.ozk"), c.archive);
    EXPECT_THROW(detail::extract_archive(path("a.ozk"), path("out.sql"), key, tuning), config::ExpansionLimitError);
    EXPECT_FALSE(output_exists());
    config::detail::set_space_probe(nullptr);
    detail::extract_archive(path("a.ozk"), path("out.sql"), key, tuning);
    EXPECT_EQ(fs::file_size(path("out.sql")), 64 * MiB);
    fs::remove(path("out.sql"));
  }
}

// A stop asked for midway ends an extraction between two of its writes and
// a streamed read between two pieces, for every kind of payload: the read
// ends with ReadStopped, no part of the output and no temporary file stay.
TEST_F(ArchiveReader, AStopMidwayEndsTheReadWithNothingLeft) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  const Bytes key = test_key();
  const Bytes quarter = sample_sql(4 * MiB, 5);
  const Bytes sql = concat({quarter, quarter, quarter, quarter});
  const Bytes four_streams = concat({xz(quarter), xz(quarter), xz(quarter), xz(quarter)});
  struct Case {
    const char* name;
    Bytes archive;
    std::uint64_t in_memory;  // largest block decrypted in memory
  };
  const std::vector<Case> cases = {
      {"xz streams", single_block(key, four_streams), ReaderTuning{}.single_block_in_memory},
      {"xz streams through a file", chunked(key, four_streams, 1 << 20), 0},
      {"one xz stream through a file", single_block(key, xz(sql)), 0},
      {"gzip", single_block(key, gzip(sql), 1), ReaderTuning{}.single_block_in_memory},
      {"gzip through a file", chunked(key, gzip(sql), 1 << 20, 5), 0},
      {"raw records", chunked(key, sql, 1 << 20, 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path("a.ozk"), c.archive);
    std::atomic<int> asks{0};
    tuning.single_block_in_memory = c.in_memory;
    tuning.should_stop = [&asks] { return ++asks > 2; };
    if (c.archive[5] & FLAG_COMPRESSED) {
      EXPECT_THROW(detail::extract_archive(path("a.ozk"), path("out.sql"), key, tuning), ReadStopped);
      EXPECT_FALSE(output_exists());
      EXPECT_EQ(leftovers({"a.ozk"}), std::vector<std::string>{});
    }
    asks = 0;
    std::uint64_t got = 0;
    EXPECT_THROW(detail::stream_archive(path("a.ozk"), key, [&](const std::uint8_t*, std::size_t n) { got += n; },
                                        tuning),
                 ReadStopped);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, sql.size());
    EXPECT_EQ(leftovers({"a.ozk"}), std::vector<std::string>{});
  }
}

// The threads of this process, once they are `want` or a few seconds have
// passed (a file's blocks are freed on a short thread of its own).
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}
std::size_t threads_settling_to(std::size_t want) {
  for (int i = 0; i < 500 && thread_count() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return thread_count();
}

// A large XZ archive file is decrypted and decoded at once; nothing decoded
// reaches the output before the tag has verified: a bit changed anywhere in
// the ciphertext or the tag is the decryption failure, also where the
// decoders would have failed first, and an existing file at the output path
// stays as it was; the same damage under a valid tag is the decoder's own
// error, as the sequential decoder reports it, with no output left; a stop
// during the decryption leaves the existing file too. No thread stays.
TEST_F(ArchiveReader, ExtractionDecodesWhileDecrypting) {
  const Bytes key = test_key();
  const Bytes a = sample_sql(150000, 11), b = sample_sql(90000, 12);
  const Bytes sql = concat({a, b});
  // Two streams of several blocks: the first stream's index lies midway.
  const Bytes payload = concat({xz_blocks(a, 16384), xz_blocks(b, 16384)});
  ASSERT_GT(payload.size(), 4096u * 4);
  const Bytes keep{'k', 'e', 'e', 'p'};
  constexpr std::size_t kBody = 6 + 12;  // the payload's first byte in a single-block archive
  const std::vector<std::pair<const char*, std::size_t>> spots = {
      {"stream header", 0},          {"first block header", 12},
      {"middle", payload.size() / 2}, {"last index", payload.size() - 20},
  };
  tuning.single_block_in_memory = 0;
  tuning.workers = 3;
  const std::size_t threads_before = thread_count();
  for (const std::size_t segment : {std::size_t{16}, std::size_t{4096}}) {
    SCOPED_TRACE("segment " + std::to_string(segment));
    tuning.decrypt_segment = segment;
    tuning.should_stop = nullptr;
    const Bytes archive = single_block(key, payload);
    EXPECT_EQ(extract_error(archive), "<ok>");
    EXPECT_EQ(read_bytes(path("out.sql")), sql);
    EXPECT_EQ(leftovers({"a.ozk", "out.sql"}), std::vector<std::string>{});
    for (const auto& [name, at] : spots) {
      SCOPED_TRACE(name);
      Bytes tampered = archive;
      tampered[kBody + at] ^= 0x10;
      write_bytes(path("out.sql"), keep);
      EXPECT_EQ(extract_error(tampered), kDecrypt);
      EXPECT_EQ(read_bytes(path("out.sql")), keep);
      EXPECT_EQ(leftovers({"a.ozk", "out.sql"}), std::vector<std::string>{});
      // The same bytes under a valid tag.
      Bytes damaged = payload;
      damaged[at] ^= 0x10;
      std::string sequential = "<ok>";
      try {
        detail::decode_lzma_memory(damaged.data(), damaged.size(), [](const std::uint8_t*, std::size_t) {}, 4096);
      } catch (const LzmaError& e) {
        sequential = e.what();
      }
      ASSERT_NE(sequential, "<ok>");
      EXPECT_EQ(extract_error(single_block(key, damaged)), sequential);
      EXPECT_FALSE(output_exists());
      EXPECT_EQ(leftovers({"a.ozk"}), std::vector<std::string>{});
    }
    Bytes bad_tag = archive;
    bad_tag.back() ^= 0x01;
    write_bytes(path("out.sql"), keep);
    EXPECT_EQ(extract_error(bad_tag), kDecrypt);
    EXPECT_EQ(extract_error(archive, other_key()), kDecrypt);
    EXPECT_EQ(read_bytes(path("out.sql")), keep);
    // Stopped after a few segments: the output never came to be made. The
    // records of a chunked archive are decrypted before they are decoded,
    // and stop between their segments too.
    for (const Bytes& stopped : {archive, chunked(key, payload, payload.size() / 2 + 1)}) {
      std::atomic<int> asks{0};
      tuning.should_stop = [&asks] { return ++asks > 3; };
      write_bytes(path("a.ozk"), stopped);
      EXPECT_THROW(detail::extract_archive(path("a.ozk"), path("out.sql"), key, tuning), ReadStopped);
      EXPECT_EQ(read_bytes(path("out.sql")), keep);
      EXPECT_EQ(leftovers({"a.ozk", "out.sql"}), std::vector<std::string>{});
    }
    fs::remove(path("out.sql"));
  }
  EXPECT_EQ(threads_settling_to(threads_before), threads_before);
}

TEST_F(ArchiveReader, ZeroLengthRecordAddsNothing) {
  const Bytes key = test_key();
  const Bytes sql = sample_sql(100);
  Bytes archive = header(7);
  append_record(archive, key, {});
  append_record(archive, key, xz(sql));
  append_record(archive, key, {});
  write_bytes(path("a.ozk"), archive);
  extract_archive(path("a.ozk"), path("out.sql"), key);
  EXPECT_EQ(read_bytes(path("out.sql")), sql);
}

TEST_F(ArchiveReader, RawChunkedOutputIsOwnerOnly) {
  write_bytes(path("a.ozk"), chunked(test_key(), sample_sql(100), 40, 4));
  extract_archive(path("a.ozk"), path("out.sql"), test_key());
  struct stat st {};
  ASSERT_EQ(::stat(path("out.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(leftovers({"a.ozk", "out.sql"}), std::vector<std::string>{});
}

TEST_F(ArchiveReader, DamagedPayloadsGiveTheDecoderErrors) {
  const Bytes key = test_key();
  const Bytes one = xz(sample_sql(2000));
  const Bytes second_start(one.begin(), one.begin() + 20);
  const Bytes gz = gzip(sample_sql(500));
  Bytes garbage = one;
  garbage.insert(garbage.end(), {'x', 'y', 'z', 'w', 'v', 'u', 't', 's', 'r', 'q', 'p', 'o', 'n'});
  struct Case {
    const char* name;
    Bytes payload;
    std::uint8_t flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"xz cut in its stream", Bytes(one.begin(), one.end() - 5), 3, kTruncated},
      {"xz followed by a stream start", concat({one, second_start}), 3, kTruncated},
      {"xz followed by garbage", garbage, 3, "Input format not supported by decoder"},
      {"gzip cut", Bytes(gz.begin(), gz.end() - 4), 1,
       "Compressed file ended before the end-of-stream marker was reached"},
      {"gzip followed by garbage", concat({gz, Bytes{0, 'P', 'K', 3}}), 1, "Not a gzipped file (b'PK')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool chunk : {false, true}) {
      const Bytes archive = chunk ? chunked(key, c.payload, 64, c.flags | 4) : single_block(key, c.payload, c.flags);
      write_bytes(path("a.ozk"), archive);
      std::string got;
      try {
        extract_archive(path("a.ozk"), path("out.sql"), key);
      } catch (const LzmaError& e) {
        got = e.what();
      } catch (const GzipError& e) {
        got = e.what();
      }
      EXPECT_EQ(got, c.error);
      EXPECT_FALSE(output_exists());  // no part of it is left
      got.clear();
      try {
        measure_decompressed_size(path("a.ozk"), key);
      } catch (const LzmaError& e) {
        got = e.what();
      } catch (const GzipError& e) {
        got = e.what();
      }
      EXPECT_EQ(got, c.error);
      EXPECT_EQ(leftovers({"a.ozk", "out.sql"}), std::vector<std::string>{});
    }
  }
}

// The size of the SQL is read from the XZ streams' own indexes: the records
// are authenticated, the body is never decoded. Record boundaries fall
// inside stream footers and indexes, the payload holds several streams.
TEST_F(ArchiveReader, SqlSizeComesFromTheStreamIndexes) {
  const Bytes key = test_key();
  const Bytes a = sample_sql(40000, 3), b = sample_sql(7000, 4), big = sample_sql(123457, 5);
  const Bytes payload = concat({xz(a), xz(b), xz(big)});
  const std::uint64_t sql_size = a.size() + b.size() + big.size();
  struct Case {
    const char* name;
    Bytes archive;
  };
  const std::vector<Case> cases = {
      {"single block", single_block(key, payload)},
      {"records of 7 bytes", chunked(key, payload, 7)},
      {"records of 4096 bytes", chunked(key, payload, 4096)},
      {"one record", chunked(key, payload, payload.size())},
      {"one stream in records", chunked(key, xz(big), 333)},
  };
  for (const auto& [c, bound, segment] : cross(cases)) {
    SCOPED_TRACE(std::string(c.name) + route(bound, segment));
    tuning.single_block_in_memory = bound;
    tuning.decrypt_segment = segment;
    write_bytes(path("a.ozk"), c.archive);
    const ArchiveSizes s = detail::measure_decompressed_size(path("a.ozk"), key, tuning);
    const bool one_stream = std::string(c.name) == "one stream in records";
    EXPECT_EQ(s.sql_bytes, one_stream ? big.size() : sql_size);
    EXPECT_EQ(s.compressed_bytes, one_stream ? xz(big).size() : payload.size());
    EXPECT_EQ(s.ozk_bytes, c.archive.size());
    EXPECT_EQ(leftovers({"a.ozk"}), std::vector<std::string>{});
  }

  // An altered byte anywhere still fails the authentication first.
  for (bool chunk : {false, true}) {
    Bytes archive = chunk ? chunked(key, payload, 4096) : single_block(key, payload);
    archive[archive.size() / 2] ^= 0x40;
    tuning.single_block_in_memory = 0;
    EXPECT_EQ(measure_error(archive), kInvalidTag);
  }

  // A body the decoder would refuse but whose indexes are whole: the size
  // is the indexes' (nothing was decoded), while extraction still refuses.
  Bytes damaged = payload;
  damaged[xz(a).size() / 2] ^= 0x55;
  write_bytes(path("a.ozk"), chunked(key, damaged, 4096));
  EXPECT_EQ(detail::measure_decompressed_size(path("a.ozk"), key, tuning).sql_bytes, sql_size);
  EXPECT_THROW(detail::extract_archive(path("a.ozk"), path("out.sql"), key, tuning), LzmaError);
}

// A streamed read hands on exactly what extraction writes, in order, for
// every layout; a sink that stops ends it with nothing left behind.
TEST_F(ArchiveReader, StreamedReadGivesTheSqlInOrder) {
  const Bytes key = test_key();
  const Bytes a = sample_sql(300000, 7), b = sample_sql(5000, 8), c = sample_sql(2500000, 9);
  const Bytes sql = concat({a, b, c, a});
  const Bytes streams = concat({xz(a), xz(b), xz(c), xz(a)});
  struct Case {
    const char* name;
    Bytes archive;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"streams, single block", single_block(key, streams), sql},
      {"streams in records", chunked(key, streams, 100000), sql},
      {"one stream", chunked(key, xz(sql), 70000), sql},
      {"gzip", single_block(key, gzip(sql), 1), sql},
      {"raw records", chunked(key, sql, 1 << 20, 4), sql},
      {"raw single", single_block(key, b, 0), b},
      {"empty payload", single_block(key, {}), {}},
  };
  for (int workers : {0, 2, 4}) {
    for (const auto& [c, bound, segment] : cross(cases)) {
      SCOPED_TRACE(std::string(c.name) + route(bound, segment) + " workers " +
                   std::to_string(workers));
      tuning.single_block_in_memory = bound;
      tuning.decrypt_segment = segment;
      tuning.workers = workers;
      write_bytes(path("a.ozk"), c.archive);
      Bytes got;
      detail::stream_archive(path("a.ozk"), key, [&](const std::uint8_t* p, std::size_t n) { got.insert(got.end(), p, p + n); },
                             tuning);
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(leftovers({"a.ozk"}), std::vector<std::string>{});
    }
  }

  // The consumer stops after the first piece: its error passes, the
  // decoders end, no temporary file stays.
  tuning = ReaderTuning{};
  tuning.single_block_in_memory = 0;
  for (const Bytes& archive : {chunked(key, streams, 100000), single_block(key, streams)}) {
    write_bytes(path("a.ozk"), archive);
    std::size_t pieces = 0;
    EXPECT_THROW(detail::stream_archive(path("a.ozk"), key,
                                        [&](const std::uint8_t*, std::size_t) {
                                          if (++pieces == 2) throw core::RuntimeFailure("client ended");
                                        },
                                        tuning),
                 core::RuntimeFailure);
    EXPECT_EQ(pieces, 2u);
    EXPECT_EQ(leftovers({"a.ozk"}), std::vector<std::string>{});
  }

  // Damage inside the third stream: an LzmaError before the whole SQL (the
  // decoder may hand on a few bytes of the damaged block before its check
  // fails); a wrong key before any byte.
  Bytes damaged = streams;
  damaged[xz(a).size() + xz(b).size() + 2000] ^= 0x55;
  write_bytes(path("a.ozk"), chunked(key, damaged, 100000));
  Bytes got;
  EXPECT_THROW(detail::stream_archive(path("a.ozk"), key,
                                      [&](const std::uint8_t* p, std::size_t n) { got.insert(got.end(), p, p + n); },
                                      tuning),
               LzmaError);
  EXPECT_LT(got.size(), sql.size());
  const std::size_t whole_streams = a.size() + b.size();
  ASSERT_GE(sql.size(), whole_streams);
  if (got.size() >= whole_streams) {
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + whole_streams, sql.begin()));
  }
  got.clear();
  EXPECT_THROW(detail::stream_archive(path("a.ozk"), other_key(),
                                      [&](const std::uint8_t* p, std::size_t n) { got.insert(got.end(), p, p + n); },
                                      tuning),
               core::InvalidValueError);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(leftovers({"a.ozk"}), std::vector<std::string>{});
}

// Before the body, a streamed read can tell the end of the SQL from the last
// blocks of the last stream; its temporary payload lies where it is told.
TEST_F(ArchiveReader, StreamedReadTellsTheEndFirst) {
  const Bytes key = test_key();
  const Bytes a = sample_sql(300000, 7), b = sample_sql(5000, 8), c = sample_sql(2500000, 9);
  const Bytes sql = concat({a, b, c, a});
  write_bytes(path("dump.sql"), sql);
  WriterTuning writer;
  writer.in_memory_limit = 1;
  writer.streaming_limit = 2;
  writer.chunk_size = 1 << 20;
  writer.block_size = 64 << 10;
  detail::create_archive(path("dump.sql"), path("blocks.ozk"), key, 1, {}, 2, "en", writer);
  const Bytes blocks = read_bytes(path("blocks.ozk"));
  fs::remove(path("dump.sql"));
  fs::remove(path("blocks.ozk"));
  struct Case {
    const char* name;
    Bytes archive;
    Bytes expected;
    bool has_tail;
  };
  const std::vector<Case> cases = {
      {"streams, single block", single_block(key, concat({xz(a), xz(b), xz(c), xz(a)})), sql, true},
      {"one stream of one block", chunked(key, xz(sql), 70000), sql, true},
      {"pieces of many blocks", blocks, sql, true},
      {"one short stream", single_block(key, xz(b)), b, true},
      {"raw", single_block(key, b, 0), b, true},
      {"gzip", single_block(key, gzip(sql), 1), sql, false},
  };
  fs::create_directories(path("own"));
  ReaderTuning tuning;
  tuning.temp_dir = path("own");
  for (const std::uint64_t bound : {std::uint64_t{0}, READER_SINGLE_BLOCK_IN_MEMORY}) {
    tuning.single_block_in_memory = bound;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bound == 0 ? " (through a file)" : ""));
      write_bytes(path("a.ozk"), c.archive);
      for (const std::size_t want : {std::size_t{1000}, std::size_t{1} << 22}) {
        SCOPED_TRACE(want);
        Bytes got;
        std::optional<std::string> tail;
        bool whole = false, told = false, told_first = false;
        std::vector<std::string> temp_files;
        detail::stream_archive(
            path("a.ozk"), key,
            [&](const std::uint8_t* p, std::size_t n) {
              if (got.empty()) told_first = told;
              got.insert(got.end(), p, p + n);
            },
            tuning, want,
            [&](const std::optional<std::string>& t, bool w) {
              told = true;
              tail = t;
              whole = w;
              for (const auto& e : fs::directory_iterator(path("own"))) temp_files.push_back(e.path().filename());
            });
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(told_first);
        ASSERT_EQ(tail.has_value(), c.has_tail);
        if (tail) {
          const std::string expected(c.expected.begin(), c.expected.end());
          ASSERT_GE(tail->size(), std::min(want, expected.size()));
          ASSERT_LE(tail->size(), expected.size());
          EXPECT_EQ(expected.compare(expected.size() - tail->size(), tail->size(), *tail), 0);
          // "whole" only when it is all of the SQL (a tail may be all of it
          // without saying so).
          if (whole) {
            EXPECT_EQ(*tail, expected);
          }
        }
        if (bound == 0) {
          ASSERT_EQ(temp_files.size(), 1u);
          EXPECT_EQ(temp_files[0].rfind("qv_ozk_st_", 0), 0u);
        }
        EXPECT_TRUE(fs::is_empty(path("own")));
        EXPECT_EQ(leftovers({"a.ozk", "own"}), std::vector<std::string>{});
      }
    }
  }
  // A short single-stream SQL asked for in full is told whole.
  write_bytes(path("a.ozk"), single_block(key, xz(b)));
  bool whole = false;
  detail::stream_archive(
      path("a.ozk"), key, [](const std::uint8_t*, std::size_t) {}, ReaderTuning{}, 1 << 20,
      [&](const std::optional<std::string>& t, bool w) { whole = w && t && t->size() == b.size(); });
  EXPECT_TRUE(whole);
}

// An archive that arrives as a stream of bytes (a download) is read once, in
// the pieces it comes in, into the same payload the file readers make, with
// the same refusals; a source that fails leaves nothing behind.
class PiecewiseSource : public ArchiveSource {
 public:
  PiecewiseSource(Bytes bytes, std::size_t piece, std::optional<std::size_t> fail_at = std::nullopt)
      : bytes_(std::move(bytes)), piece_(piece), fail_at_(fail_at) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read(std::uint8_t* buffer, std::size_t n) override {
    if (fail_at_ && pos_ >= *fail_at_) throw core::RuntimeFailure("connection lost");
    const std::size_t m = std::min({n, piece_, bytes_.size() - pos_});
    if (m > 0) std::memcpy(buffer, bytes_.data() + pos_, m);
    pos_ += m;
    return m;
  }
  std::size_t delivered() const { return pos_; }

 private:
  Bytes bytes_;
  std::size_t piece_;
  std::optional<std::size_t> fail_at_;
  std::size_t pos_ = 0;
};

TEST_F(ArchiveReader, DecryptsAnArchiveAsItArrives) {
  const Bytes key = test_key();
  const Bytes a = sample_sql(300000, 7), c = sample_sql(900000, 9);
  const Bytes sql = concat({a, c});
  const Bytes streams = concat({xz(a), xz(c)});
  struct Case {
    const char* name;
    Bytes archive;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"streams, single block", single_block(key, streams), sql},
      {"streams in records", chunked(key, streams, 100000), sql},
      {"gzip", single_block(key, gzip(sql), 1), sql},
      {"raw records", chunked(key, sql, 70000, 4), sql},
  };
  fs::create_directories(path("own"));
  tuning.temp_dir = path("own");
  for (const auto& [c, bound, segment] : cross(cases)) {
    SCOPED_TRACE(std::string(c.name) + route(bound, segment));
    tuning.single_block_in_memory = bound;
    tuning.decrypt_segment = segment;
    PiecewiseSource source(c.archive, 4093);
    detail::DecryptedArchive payload = detail::decrypt_archive(source, key, tuning);
    EXPECT_EQ(source.delivered(), c.archive.size());
    const bool in_file = !payload.payload_file().empty();
    EXPECT_EQ(in_file, bound == 0 || std::string(c.name).find("records") != std::string::npos);
    if (in_file) {
      EXPECT_EQ(payload.payload_file().parent_path(), path("own"));
      EXPECT_EQ(fs::status(payload.payload_file()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    // The payload streams as often as it is asked, the end of the SQL first.
    for (int pass = 0; pass < 2; ++pass) {
      Bytes got;
      std::optional<std::string> tail;
      detail::stream_decrypted(
          payload, [&](const std::uint8_t* p, std::size_t n) { got.insert(got.end(), p, p + n); }, tuning, 100,
          [&](const std::optional<std::string>& t, bool) { tail = t; });
      EXPECT_EQ(got, c.expected);
      if (tail) {
        EXPECT_EQ(*tail, std::string(c.expected.end() - tail->size(), c.expected.end()));
      }
    }
    detail::extract_decrypted(std::move(payload), path("out.sql"), tuning);
    EXPECT_EQ(read_bytes(path("out.sql")), c.expected);
    fs::remove(path("out.sql"));
    EXPECT_TRUE(fs::is_empty(path("own")));

    // Several keys are tried in the same single read.
    const Bytes third(KEY_SIZE, 0x5a);
    for (const auto& [keys, want] : std::vector<std::pair<std::vector<KeyInput>, std::size_t>>{
             {{other_key(), third, key}, 2}, {{key, other_key()}, 0}, {{third, key}, 1}}) {
      SCOPED_TRACE(want);
      PiecewiseSource again(c.archive, 5000);
      std::size_t chosen = 99;
      const detail::DecryptedArchive opened = detail::decrypt_archive(again, keys, tuning, &chosen);
      EXPECT_EQ(chosen, want);
      EXPECT_EQ(again.delivered(), c.archive.size());
      Bytes got;
      detail::stream_decrypted(
          opened, [&](const std::uint8_t* p, std::size_t n) { got.insert(got.end(), p, p + n); }, tuning, 0, {});
      EXPECT_EQ(got, c.expected);
    }
    PiecewiseSource refused(c.archive, 5000);
    try {
      detail::decrypt_archive(refused, std::vector<KeyInput>{other_key(), third}, tuning);
      ADD_FAILURE() << "no key should open it";
    } catch (const core::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), kDecrypt);
    }
    EXPECT_TRUE(fs::is_empty(path("own")));
  }

  // The refusals read as they read from a file.
  const Bytes chunks = chunked(key, streams, 100000);
  const Bytes single = single_block(key, streams);
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"empty", {}},
      {"other magic", {'P', 'K', 3, 4, 1, 3}},
      {"single block cut", Bytes(single.begin(), single.end() - 1)},
      {"single block header only", header(3)},
      {"chunk cut in sealed bytes", Bytes(chunks.begin(), chunks.end() - 1)},
      {"chunk stray byte", concat({chunks, Bytes{0}})},
  };
  for (const auto& [name, bytes] : refused) {
    for (const std::uint64_t bound : {std::uint64_t{0}, READER_SINGLE_BLOCK_IN_MEMORY}) {
      SCOPED_TRACE(std::string(name) + (bound == 0 ? " (through a file)" : ""));
      tuning.single_block_in_memory = bound;
      const std::string from_file = extract_error(bytes);
      ASSERT_NE(from_file, "<ok>");
      for (const Bytes& k : {key, other_key()}) {
        PiecewiseSource source(bytes, 1000);
        std::string from_source = "<ok>";
        try {
          detail::decrypt_archive(source, k, tuning);
        } catch (const core::InvalidValueError& e) {
          from_source = e.what();
        }
        EXPECT_EQ(from_source, k == key ? from_file : extract_error(bytes, k));
      }
      EXPECT_TRUE(fs::is_empty(path("own")));
    }
  }
  for (const Bytes* whole : {&single, &chunks}) {
    PiecewiseSource source(*whole, 1000);
    EXPECT_THROW(detail::decrypt_archive(source, other_key(), tuning), core::InvalidValueError);
  }

  // A source that fails half-way: its error passes and no payload stays.
  for (const Bytes* whole : {&single, &chunks}) {
    tuning.single_block_in_memory = 0;
    PiecewiseSource source(*whole, 1000, whole->size() / 2);
    EXPECT_THROW(detail::decrypt_archive(source, key, tuning), core::RuntimeFailure);
    EXPECT_TRUE(fs::is_empty(path("own")));
  }
  // A key that is no key is refused before a byte is read.
  PiecewiseSource untouched(single, 1000);
  EXPECT_THROW(detail::decrypt_archive(untouched, KeyInput(std::string("short")), tuning), core::InvalidValueError);
  EXPECT_EQ(untouched.delivered(), 0u);
}

// The end of the SQL is read a slice at a time from a block larger than a
// slice; damage in that block stops the read before anything is told or
// handed on.
TEST_F(ArchiveReader, DamagedLastBlockStopsTheTailRead) {
  const Bytes key = test_key();
  const Bytes a = sample_sql(200000, 4), b = sample_sql(3000000, 5);
  const Bytes last = xz(b);
  ASSERT_GT(last.size(), std::size_t{600} << 10);  // several slices of its block
  for (const std::size_t at : {last.size() / 3, last.size() - 200}) {
    SCOPED_TRACE(at);
    Bytes damaged = last;
    damaged[at] ^= 0x21;
    const Bytes payload = concat({xz(a), damaged});
    write_bytes(path("a.ozk"), single_block(key, payload));
    bool told = false;
    std::size_t handed = 0;
    tuning.single_block_in_memory = 0;
    EXPECT_THROW(detail::stream_archive(
                     path("a.ozk"), key, [&](const std::uint8_t*, std::size_t n) { handed += n; }, tuning, 1000,
                     [&](const std::optional<std::string>&, bool) { told = true; }),
                 LzmaError);
    EXPECT_FALSE(told);
    EXPECT_EQ(handed, 0u);
    EXPECT_EQ(leftovers({"a.ozk"}), std::vector<std::string>{});
  }
}

TEST_F(ArchiveReader, MissingArchiveIsAFileError) {
  try {
    extract_archive(path("none.ozk"), path("out.sql"), test_key());
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_THROW(measure_decompressed_size(path("none.ozk"), test_key()), core::OsError);
  EXPECT_THROW(extract_archive(path("none.ozk"), path("out.sql"), Bytes(3)), core::InvalidValueError);
}

// A sealed unit opened a segment at a time on several threads decrypts and
// authenticates exactly as one pass of the cipher does, whatever its length
// against the segment size; a bit changed anywhere in it or in its tag is
// refused, and a failed read passes through.
TEST(SegmentedOpening, AgreesWithOnePassOfTheCipher) {
  const Bytes key = test_key();
  const Bytes nonce = random_nonce();
  const auto open = [&](const Bytes& sealed, std::size_t length, std::size_t segment, unsigned threads, Bytes& out) {
    out.assign(length, 0);
    return detail::open_sealed_in_segments(
        key, nonce.data(), length, sealed.data() + length,
        [&](std::uint64_t offset, std::size_t n, std::uint8_t* buffer) {
          ASSERT_LE(offset + n, length);
          std::memcpy(buffer, sealed.data() + offset, n);
        },
        [&](std::uint64_t offset, const std::uint8_t* p, std::size_t n) { std::memcpy(out.data() + offset, p, n); },
        threads, segment);
  };
  for (const std::size_t segment : {std::size_t{16}, std::size_t{48}, std::size_t{4096}}) {
    for (const std::size_t length : {0, 1, 15, 16, 17, 47, 48, 49, 95, 4095, 4096, 3 * 4096 + 7, 40000}) {
      const Bytes plain = sample_sql(length, static_cast<unsigned>(length + 1));
      const Bytes sealed = seal(key, nonce, plain);
      for (const unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE("segment " + std::to_string(segment) + ", length " + std::to_string(length) + ", threads " +
                     std::to_string(threads));
        Bytes out;
        EXPECT_TRUE(open(sealed, length, segment, threads, out));
        EXPECT_EQ(out, plain);
      }
      std::vector<std::size_t> spots = {length, sealed.size() - 1};  // the tag's ends
      if (length > 0) spots.insert(spots.end(), {0, length / 2, length - 1, std::min(length - 1, segment)});
      for (const std::size_t spot : spots) {
        SCOPED_TRACE("segment " + std::to_string(segment) + ", length " + std::to_string(length) + ", bit at " +
                     std::to_string(spot));
        Bytes altered = sealed;
        altered[spot] ^= 0x04;
        Bytes out;
        EXPECT_FALSE(open(altered, length, segment, 3, out));
      }
    }
  }
  const Bytes plain = sample_sql(10000, 5);
  const Bytes sealed = seal(key, nonce, plain);
  EXPECT_THROW(detail::open_sealed_in_segments(
                   key, nonce.data(), plain.size(), sealed.data() + plain.size(),
                   [](std::uint64_t offset, std::size_t, std::uint8_t*) {
                     if (offset >= 4096) throw core::RuntimeFailure("read failed");
                   },
                   [](std::uint64_t, const std::uint8_t*, std::size_t) {}, 3, 1024),
               core::RuntimeFailure);
}

// The segments are opened in the order the caller gives, each once, and the
// opening ends between two segments once it is told to stop.
TEST(SegmentedOpening, TakesTheCallersOrderAndStops) {
  const Bytes key = test_key();
  const Bytes nonce = random_nonce();
  const Bytes plain = sample_sql(1000, 6);
  const Bytes sealed = seal(key, nonce, plain);
  constexpr std::uint64_t kCount = (1000 + 63) / 64;
  const auto open = [&](const detail::SegmentPick& pick, const std::function<bool()>* stop, Bytes& out) {
    out.assign(plain.size(), 0);
    return detail::open_sealed_in_segments(
        key, nonce.data(), plain.size(), sealed.data() + plain.size(),
        [&](std::uint64_t offset, std::size_t n, std::uint8_t* buffer) { std::memcpy(buffer, sealed.data() + offset, n); },
        [&](std::uint64_t offset, const std::uint8_t* p, std::size_t n) { std::memcpy(out.data() + offset, p, n); }, 3,
        64, pick, stop);
  };
  // From the last segment back, from a list.
  const auto from = [](std::vector<std::uint64_t> order) {
    auto shared = std::make_shared<std::vector<std::uint64_t>>(std::move(order));
    auto at = std::make_shared<std::atomic<std::size_t>>(0);
    return [shared, at]() -> std::uint64_t {
      const std::size_t i = at->fetch_add(1);
      return i < shared->size() ? (*shared)[i] : kCount;
    };
  };
  std::vector<std::uint64_t> backwards;
  for (std::uint64_t j = kCount; j-- > 0;) backwards.push_back(j);
  Bytes out;
  EXPECT_TRUE(open(from(backwards), nullptr, out));
  EXPECT_EQ(out, plain);
  std::vector<std::uint64_t> twice = backwards;
  twice.back() = twice.front();
  EXPECT_THROW(open(from(twice), nullptr, out), core::RuntimeFailure);
  backwards.pop_back();
  EXPECT_THROW(open(from(backwards), nullptr, out), core::RuntimeFailure);
  std::atomic<int> asks{0};
  const std::function<bool()> stop = [&asks] { return ++asks > 4; };
  std::atomic<int> opened{0};
  EXPECT_THROW(open([&]() -> std::uint64_t { return static_cast<std::uint64_t>(opened++); }, &stop, out), ReadStopped);
  EXPECT_LE(opened.load(), 4);
}

class LzmaDecoders : public ScratchTest {};

TEST_F(LzmaDecoders, StreamsEndingOnReadBoundaries) {
  const Bytes a = sample_sql(3000, 5), b = sample_sql(100, 6);
  const Bytes xa = xz(a), xb = xz(b);
  const Bytes payload = concat({xa, xb, xz(a)});
  // Read sizes that make the first stream end exactly at a read boundary, and others.
  for (std::size_t chunk : {xa.size(), xa.size() / 2, std::size_t{1}, std::size_t{7}, payload.size()}) {
    SCOPED_TRACE(chunk);
    write_bytes(path("p.xz"), payload);
    detail::stream_lzma_file_to_file(path("p.xz"), path("o1"), chunk);
    detail::stream_lzma_to_file(payload, path("o2"), chunk);
    EXPECT_EQ(read_bytes(path("o1")), concat({a, b, a}));
    EXPECT_EQ(read_bytes(path("o2")), concat({a, b, a}));
    EXPECT_EQ(detail::stream_lzma_file_count_bytes(path("p.xz"), chunk), 2 * a.size() + b.size());
  }
  write_bytes(path("empty.xz"), {});
  detail::stream_lzma_file_to_file(path("empty.xz"), path("o3"));
  EXPECT_EQ(read_bytes(path("o3")), Bytes{});
  detail::stream_lzma_to_file({}, path("o4"));
  EXPECT_EQ(read_bytes(path("o4")), Bytes{});
}

TEST_F(LzmaDecoders, ParallelDecodingKeepsOrderAndFallsBackOnDamage) {
  const Bytes a = sample_sql(20000, 1), b = sample_sql(30000, 2), c = sample_sql(5000, 3);
  const Bytes payload = concat({xz(a), xz(b), xz(c), xz({})});
  auto from_memory = [](const Bytes& p) {
    return detail::ReadAt([&p](std::uint64_t off, std::size_t n, std::uint8_t* out) {
      std::memcpy(out, p.data() + off, n);
    });
  };
  Bytes got;
  std::mutex got_lock;
  const detail::PositionalSink sink = [&](std::uint64_t off, const std::uint8_t* d, std::size_t n) {
    std::lock_guard<std::mutex> g(got_lock);
    if (got.size() < off + n) got.resize(off + n);
    std::memcpy(got.data() + off, d, n);
  };
  const auto spans = detail::locate_xz_streams(payload.size(), from_memory(payload));
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 4u);
  EXPECT_EQ((*spans)[1].uncompressed, b.size());
  for (unsigned threads : {2u, 3u, 8u}) {
    got.clear();
    ASSERT_TRUE(detail::decode_lzma_parallel(payload.size(), from_memory(payload), sink, 4096, threads));
    EXPECT_EQ(got, concat({a, b, c}));
  }
  // Not applicable: one stream, too few threads, no memory, not XZ streams end to end.
  const Bytes single = xz(a);
  EXPECT_FALSE(detail::decode_lzma_parallel(single.size(), from_memory(single), sink, 4096, 4));
  EXPECT_FALSE(detail::decode_lzma_parallel(payload.size(), from_memory(payload), sink, 4096, 1));
  EXPECT_FALSE(detail::decode_lzma_parallel(payload.size(), from_memory(payload), sink, 4096, 4, 1));
  const Bytes padded = concat({xz(a), Bytes(4, 0), xz(b)});
  EXPECT_FALSE(detail::decode_lzma_parallel(padded.size(), from_memory(padded), sink, 4096, 4));

  // A damaged middle stream: the sequential decoder's error and partial output.
  Bytes damaged = payload;
  damaged[(*spans)[1].offset + (*spans)[1].size / 2] ^= 0x55;
  got.clear();
  EXPECT_THROW(detail::decode_lzma_parallel(damaged.size(), from_memory(damaged), sink, 4096, 4), LzmaError);
  for (bool in_file : {false, true}) {
    SCOPED_TRACE(in_file);
    std::string error;
    try {
      if (in_file) {
        write_bytes(path("p.xz"), damaged);
        detail::stream_lzma_file_to_file(path("p.xz"), path("out"), 4096);
      } else {
        detail::stream_lzma_to_file(damaged, path("out"), 4096);
      }
    } catch (const LzmaError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "Corrupt input data");
    const Bytes out = read_bytes(path("out"));
    ASSERT_GE(out.size(), a.size());
    EXPECT_LT(out.size(), a.size() + b.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(a.size())), a);
  }
}

// The in-order decoder hands on every block in order however many streams
// and blocks there are and however little may wait ahead, and its decoders
// hold the same memory for 3 blocks as for 40: a dictionary per worker,
// given back at the end.
TEST_F(LzmaDecoders, InOrderDecodingKeepsOrderInFixedMemory) {
  auto from_memory = [](const Bytes& p) {
    return detail::ReadAt([&p](std::uint64_t off, std::size_t n, std::uint8_t* out) {
      std::memcpy(out, p.data() + off, n);
    });
  };
  lzma_options_lzma preset{};
  ASSERT_FALSE(lzma_lzma_preset(&preset, 1));
  const std::uint64_t dictionary = preset.dict_size;  // what xz() and xz_blocks() use
  ASSERT_GE(dictionary, std::uint64_t{1} << 20);
  constexpr std::size_t kPiece = std::size_t{256} << 10;  // the decoder's output piece
  struct Layout {
    const char* name;
    Bytes payload, sql;
    std::size_t blocks = 0;  // with output
    void add(const Bytes& part, std::uint64_t block_size) {
      const Bytes packed = block_size == 0 ? xz(part) : xz_blocks(part, block_size);
      sql.insert(sql.end(), part.begin(), part.end());
      payload.insert(payload.end(), packed.begin(), packed.end());
      blocks += part.empty() ? 0 : block_size == 0 ? 1 : (part.size() + block_size - 1) / block_size;
    }
  };
  std::vector<Layout> layouts(5);
  layouts[0].name = "3 streams of one block";
  layouts[1].name = "40 streams of one block";
  for (const auto& [l, streams] : {std::pair{&layouts[0], 3}, std::pair{&layouts[1], 40}}) {
    for (std::size_t k = 0; k < static_cast<std::size_t>(streams); ++k) {
      // Empty streams and ones of many output pieces among them.
      l->add(k % 7 == 3 ? Bytes{} : sample_sql(k % 5 == 0 ? 700000 : 90000 + 1000 * k, static_cast<unsigned>(20 + k)), 0);
    }
  }
  layouts[2].name = "one stream of 40 small blocks";
  layouts[2].add(sample_sql(40 * 25000, 7), 25000);
  // Blocks that end on a piece's end and one byte after it, behind a first
  // block of 24 pieces.
  layouts[3].name = "blocks of whole pieces";
  layouts[3].add(sample_sql(24 * kPiece, 8), 0);
  layouts[3].add(sample_sql(4 * 4 * kPiece, 9), 4 * kPiece);
  layouts[3].add(sample_sql(3 * (4 * kPiece + 1), 10), 4 * kPiece + 1);
  // Empty blocks among blocks of several pieces, the first one empty.
  layouts[4].name = "empty blocks among others";
  {
    std::vector<Bytes> parts;
    for (std::size_t k = 0; k < 12; ++k)
      parts.push_back(k % 3 != 1 ? Bytes{} : sample_sql(k == 4 ? 4 * kPiece : 600000 + 7 * k, static_cast<unsigned>(40 + k)));
    for (const Bytes& part : parts) layouts[4].sql.insert(layouts[4].sql.end(), part.begin(), part.end());
    layouts[4].payload = xz_of_blocks(parts);
    layouts[4].blocks = 4;
  }
  for (const Layout& layout : layouts) {
    ASSERT_FALSE(layout.payload.empty()) << layout.name;
    const auto located = detail::locate_xz_blocks(layout.payload.size(), from_memory(layout.payload));
    ASSERT_TRUE(located.has_value()) << layout.name;
    std::size_t with_output = 0;
    bool large = false;  // a block whose decoder is alive while its first pieces are handed on
    for (const auto& blk : *located) {
      with_output += blk.uncompressed > 0 ? 1 : 0;
      large = large || blk.uncompressed > kPiece;
    }
    EXPECT_EQ(with_output, layout.blocks) << layout.name;
    for (const unsigned threads : {2u, 3u, 8u}) {
      for (const std::size_t lookahead : {std::size_t{0}, 4 * kPiece}) {
        SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(threads) + " threads, look-ahead " +
                     std::to_string(lookahead));
        Bytes got;
        std::uint64_t most = 0;
        ASSERT_TRUE(detail::decode_lzma_in_order(
            layout.payload.size(), from_memory(layout.payload),
            [&](const std::uint8_t* p, std::size_t n) {
              most = std::max(most, detail::decoder_mapped_bytes());
              got.insert(got.end(), p, p + n);
              std::this_thread::yield();
            },
            4096, threads, lookahead));
        EXPECT_EQ(got, layout.sql);
        if (large) {
          EXPECT_GT(most, 0u);
        }
        EXPECT_LE(most, std::min<std::uint64_t>(threads, located->size()) * dictionary);
        EXPECT_EQ(detail::decoder_mapped_bytes(), 0u);
      }
    }
  }
  // A memory budget that holds a single decoder leaves the blocks to the
  // sequential decoder too, before any is handed on.
  EXPECT_FALSE(detail::decode_lzma_in_order(
      layouts[2].payload.size(), from_memory(layouts[2].payload),
      [](const std::uint8_t*, std::size_t) { ADD_FAILURE() << "handed on"; }, 4096, 8, 0, std::uint64_t{100} << 20));
  // A single block is left to the sequential decoder.
  const Bytes single = xz(sample_sql(50000, 3));
  EXPECT_FALSE(detail::decode_lzma_in_order(single.size(), from_memory(single), [](const std::uint8_t*, std::size_t) {},
                                            4096, 2, 0));
}

// A damaged block, an index that lies (its own check intact) or a sink that
// fails stops the in-order decoder with that error, the decoders all ended,
// after a prefix of the output that stops before the block at fault; a
// damaged index leaves the payload to the sequential decoder before anything
// is handed on.
TEST_F(LzmaDecoders, InOrderDecodingStopsAtADamagedBlock) {
  auto from_memory = [](const Bytes& p) {
    return detail::ReadAt([&p](std::uint64_t off, std::size_t n, std::uint8_t* out) {
      std::memcpy(out, p.data() + off, n);
    });
  };
  const Bytes sql = sample_sql(12 * 50000, 11);
  const Bytes payload = xz_blocks(sql, 50000);
  const auto blocks = detail::locate_xz_blocks(payload.size(), from_memory(payload));
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 12u);
  // The index with block 6 one byte shorter than it is.
  const Bytes lying = with_index_lying(payload, 6, -1);
  ASSERT_FALSE(lying.empty());
  lzma_stream_flags footer{};
  ASSERT_EQ(lzma_stream_footer_decode(&footer, payload.data() + payload.size() - LZMA_STREAM_HEADER_SIZE), LZMA_OK);
  const std::size_t index_at = payload.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  struct Case {
    const char* name;
    std::size_t at;  // byte flipped, or none
  };
  const auto& sixth = (*blocks)[6];
  for (const Case& c : {Case{"block data", sixth.offset + sixth.size / 2}, Case{"block header", sixth.offset + 2},
                        Case{"index that lies", SIZE_MAX}, Case{"failing sink", SIZE_MAX}}) {
    SCOPED_TRACE(c.name);
    Bytes damaged = std::string(c.name) == "index that lies" ? lying : payload;
    if (c.at != SIZE_MAX) damaged[c.at] ^= 0x55;
    const bool failing_sink = std::string(c.name) == "failing sink";
    Bytes got;
    try {
      detail::decode_lzma_in_order(
          damaged.size(), from_memory(damaged),
          [&](const std::uint8_t* p, std::size_t n) {
            if (failing_sink && got.size() >= 6 * 50000) throw std::runtime_error("sink full");
            got.insert(got.end(), p, p + n);
          },
          4096, 3, std::size_t{1} << 20);
      ADD_FAILURE() << "no error";
    } catch (const LzmaError&) {
      EXPECT_FALSE(failing_sink);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(failing_sink) << e.what();
    }
    EXPECT_LE(got.size(), 6u * 50000);
    EXPECT_EQ(got, Bytes(sql.begin(), sql.begin() + static_cast<long>(got.size())));
    EXPECT_EQ(detail::decoder_mapped_bytes(), 0u);
  }
  // The tail read refuses a last block the index lies about, as the whole
  // decoding would.
  for (const std::int64_t delta : {std::int64_t{-1}, std::int64_t{1}}) {
    const Bytes tail_lying = with_index_lying(payload, 11, delta);
    ASSERT_FALSE(tail_lying.empty());
    const auto spans = detail::locate_xz_streams(tail_lying.size(), from_memory(tail_lying));
    ASSERT_TRUE(spans.has_value());
    bool whole = true;
    EXPECT_THROW(detail::decode_xz_stream_tail(spans->front(), from_memory(tail_lying), 1000, whole), LzmaError);
  }
  Bytes bad_index = payload;
  bad_index[index_at + 1] ^= 0x55;
  bool called = false;
  EXPECT_FALSE(detail::decode_lzma_in_order(bad_index.size(), from_memory(bad_index),
                                            [&](const std::uint8_t*, std::size_t) { called = true; }, 4096, 3, 0));
  EXPECT_FALSE(called);
}

// The in-order workers' slices: the caller's while few workers read at
// once, a share of one bound on them all for many, never under 64 KiB.
TEST(InOrderSlices, ShareOneBoundAmongTheWorkers) {
  constexpr std::size_t KiB = 1024;
  struct Case {
    std::size_t chunk;
    unsigned threads;
    std::size_t slice;
  };
  for (const Case& c : {Case{1024 * KiB, 2, 1024 * KiB}, Case{1024 * KiB, 4, 512 * KiB}, Case{1024 * KiB, 12, 128 * KiB},
                        Case{256 * KiB, 2, 256 * KiB}, Case{256 * KiB, 12, 128 * KiB}, Case{1024 * KiB, 16, 128 * KiB},
                        Case{1024 * KiB, 40, 64 * KiB}, Case{4096, 12, 4096}, Case{0, 1, 2048 * KiB},
                        Case{0, 3, 640 * KiB}}) {
    EXPECT_EQ(detail::in_order_slice(c.chunk, c.threads), c.slice) << c.chunk << " bytes, " << c.threads << " threads";
  }
}

}  // namespace
}  // namespace quorvane::archive
