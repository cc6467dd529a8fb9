// The sealing of a payload of unknown length as it arrives, and the parallel
// writer built on it: the layout must be exactly the one a payload of the
// final length gets when it is sealed all at once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ozk_archive.hpp"
#include "archive/ozk_io.hpp"
#include "archive_test_support.hpp"
#include "core/errors.hpp"

namespace quorvane::archive {
namespace {

using namespace testing;

std::uint32_t be32(const Bytes& b, std::size_t pos) {
  return (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) | (std::uint32_t{b[pos + 2]} << 8) |
         b[pos + 3];
}

// Checks that `archive` holds `payload` in the layout of the format: one
// block when it fits `threshold`, else records of `plain_max` bytes with only
// the last one shorter.
void expect_layout(const Bytes& archive, const Bytes& payload, std::uint64_t threshold, std::uint64_t plain_max) {
  ASSERT_GE(archive.size(), 34u);
  EXPECT_EQ(Bytes(archive.begin(), archive.begin() + 5), (Bytes{'O', 'Z', 'K', 'A', 1}));
  if (payload.size() <= threshold) {
    EXPECT_EQ(archive[5], 3);
    EXPECT_EQ(archive.size(), payload.size() + 34);
  } else {
    ASSERT_EQ(archive[5], 7);
    const std::size_t records = (payload.size() + plain_max - 1) / plain_max;
    EXPECT_EQ(archive.size(), payload.size() + 6 + 32 * records);
    std::size_t pos = 6;
    for (std::size_t r = 0; r < records && pos + 4 <= archive.size(); ++r) {
      const std::uint64_t expected = r + 1 < records ? plain_max : payload.size() - plain_max * r;
      EXPECT_EQ(be32(archive, pos), expected + 16) << "record " << r;
      pos += 16 + be32(archive, pos);
    }
    EXPECT_EQ(pos, archive.size());
  }
  EXPECT_EQ(payload_of(test_key(), archive), payload);
}

class IncrementalSealing : public ScratchTest {};

TEST_F(IncrementalSealing, LayoutFollowsTheFinalLengthWhateverTheFeeding) {
  struct Limits {
    std::uint64_t threshold;
    std::uint64_t plain_max;
  };
  // The format's own relation (threshold below the record size), the two
  // equal, a threshold above the record size (bytes held back until the
  // form is known) and a zero threshold.
  const std::vector<Limits> limits = {{300, 1000}, {512, 512}, {500, 400}, {0, 256}};
  const std::vector<std::size_t> slices = {1, 7, 333, 1 << 20};
  for (const auto& l : limits) {
    const std::vector<std::uint64_t> sizes = {0,
                                              1,
                                              l.threshold,
                                              l.threshold + 1,
                                              l.plain_max,
                                              l.plain_max + 1,
                                              3 * l.plain_max,
                                              3 * l.plain_max + 5};
    for (std::uint64_t size : sizes) {
      for (std::size_t slice : slices) {
        SCOPED_TRACE("threshold " + std::to_string(l.threshold) + " record " + std::to_string(l.plain_max) +
                     " size " + std::to_string(size) + " slice " + std::to_string(slice));
        const Bytes payload = sample_sql(static_cast<std::size_t>(size), static_cast<unsigned>(size + slice));
        {
          detail::File out(path("a.ozk"), detail::File::Mode::read_write_truncate);
          const Bytes key = test_key();
          detail::IncrementalSealer sealer(out, key, l.threshold, l.plain_max);
          Bytes scratch = payload;
          for (std::size_t pos = 0; pos < scratch.size(); pos += slice) {
            sealer.add(scratch.data() + pos, std::min(slice, scratch.size() - pos));
          }
          sealer.finish();
          EXPECT_EQ(sealer.payload_size(), size);
          EXPECT_EQ(sealer.chunked(), size > l.threshold);
          EXPECT_EQ(sealer.records(), size > l.threshold ? (size + l.plain_max - 1) / l.plain_max : 0);
          out.close();
        }
        expect_layout(read_bytes(path("a.ozk")), payload, l.threshold, l.plain_max);
      }
    }
  }
}

TEST_F(IncrementalSealing, MovesABlockLargerThanItsCopySlices) {
  // The block written so far is moved in slices of a few MiB, last first.
  const std::uint64_t threshold = (std::uint64_t{17} << 20) + 3;
  const std::uint64_t plain_max = std::uint64_t{32} << 20;
  const Bytes payload = sample_sql(static_cast<std::size_t>(threshold + 4), 3);
  {
    detail::File out(path("a.ozk"), detail::File::Mode::read_write_truncate);
    const Bytes key = test_key();
    detail::IncrementalSealer sealer(out, key, threshold, plain_max);
    Bytes scratch = payload;
    const std::size_t slice = (std::size_t{3} << 20) + 1;
    for (std::size_t pos = 0; pos < scratch.size(); pos += slice) {
      sealer.add(scratch.data() + pos, std::min(slice, scratch.size() - pos));
    }
    sealer.finish();
    out.close();
  }
  expect_layout(read_bytes(path("a.ozk")), payload, threshold, plain_max);
}

TEST_F(IncrementalSealing, RefusesRecordSizesTheFormatCannotHold) {
  detail::File out(path("a.ozk"), detail::File::Mode::read_write_truncate);
  const Bytes key = test_key();
  EXPECT_THROW(detail::IncrementalSealer(out, key, 10, 0), core::InvalidValueError);
  EXPECT_THROW(detail::IncrementalSealer(out, key, 10, std::uint64_t{1} << 32), core::InvalidValueError);
}

struct Recorder {
  std::mutex m;
  std::vector<std::pair<int, std::string>> calls;
  ProgressCallback callback() {
    return [this](int p, const std::string& msg) {
      std::lock_guard<std::mutex> g(m);
      calls.emplace_back(p, msg);
    };
  }
};

class ParallelWriter : public ScratchTest {
 protected:
  WriterTuning tuning() const {
    WriterTuning t;
    t.in_memory_limit = 4096;
    t.streaming_limit = 8192;
    t.chunk_size = 3000;
    t.stream_read_size = 1000;
    return t;
  }
  // The payload size of `sql` through the parallel path (the compression is
  // deterministic, so every run gives the same).
  std::size_t payload_size(const Bytes& sql) {
    write_bytes(path("in.sql"), sql);
    detail::create_archive(path("in.sql"), path("probe.ozk"), test_key(), 1, nullptr, 3, "en", tuning());
    const std::size_t n = payload_of(test_key(), read_bytes(path("probe.ozk"))).size();
    std::filesystem::remove(path("probe.ozk"));
    return n;
  }
};

TEST_F(ParallelWriter, BlockOrRecordsByTheCompressedSize) {
  const Bytes sql = sample_sql(30001, 5);  // 11 pieces
  const std::size_t c = payload_size(sql);
  ASSERT_GT(c, 100u);
  struct Case {
    std::uint64_t threshold;
    std::uint64_t plain_max;
    int workers;
  };
  const std::vector<Case> cases = {
      {c, 1 << 20, 3},           // exactly at the threshold: one block
      {c - 1, 1 << 20, 3},       // one byte over: one record
      {c / 3, c / 2, 2},         // outgrows the block mid-run, then two records
      {c / 3, c / 4 + 1, 4},     // four records, the first begun as a block
      {c / 2, c / 5, 1},         // threshold above the record size
      {0, 97, 3},                // records from the first byte
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("threshold " + std::to_string(k.threshold) + " record " + std::to_string(k.plain_max));
    WriterTuning t = tuning();
    t.chunk_encrypt_threshold = k.threshold;
    t.chunk_plain_max = k.plain_max;
    Recorder r;
    detail::create_archive(path("in.sql"), path("out.ozk"), test_key(), 1, r.callback(), k.workers, "en", t);
    const Bytes archive = read_bytes(path("out.ozk"));
    const Bytes payload = payload_of(test_key(), archive);
    ASSERT_EQ(payload.size(), c);
    expect_layout(archive, payload, k.threshold, k.plain_max);
    EXPECT_EQ(count_xz_streams(payload), 11);
    extract_archive(path("out.ozk"), path("back.sql"), test_key());
    EXPECT_EQ(read_bytes(path("back.sql")), sql);
    EXPECT_EQ(leftovers({"in.sql", "out.ozk", "back.sql"}), std::vector<std::string>{});

    // After the pieces: 50, then the encryption reports of the form, then 100.
    std::vector<int> tail;
    for (std::size_t i = 2 + 11; i < r.calls.size(); ++i) tail.push_back(r.calls[i].first);
    if (c <= k.threshold) {
      EXPECT_EQ(tail, (std::vector<int>{50, 60, 80, 100}));
    } else {
      const std::size_t records = (c + k.plain_max - 1) / k.plain_max;
      std::vector<int> expected = {50};
      for (std::size_t i = 1; i <= records; ++i) {
        expected.push_back(std::min(60 + static_cast<int>(static_cast<double>(i) / records * 40), 100));
      }
      expected.push_back(100);
      EXPECT_EQ(tail, expected);
      EXPECT_EQ(r.calls[2 + 11 + 1].second, "Encrypting AES-256-GCM (chunk 1/" + std::to_string(records) + ")...");
    }
  }
}

TEST_F(ParallelWriter, PiecesFinishingOutOfOrderAreSealedInOrder) {
  // The first report is held until two more pieces have reported, so the
  // piece behind it is complete before it is.
  const Bytes sql = sample_sql(30001, 9);
  write_bytes(path("in.sql"), sql);
  std::mutex m;
  std::condition_variable cv;
  int piece_reports = 0;
  ProgressCallback cb = [&](int, const std::string& message) {
    if (message.rfind("Compressing in parallel:", 0) != 0) return;
    std::unique_lock<std::mutex> lock(m);
    const int mine = ++piece_reports;
    cv.notify_all();
    if (mine == 1) cv.wait_for(lock, std::chrono::seconds(20), [&] { return piece_reports >= 3; });
  };
  WriterTuning t = tuning();
  t.chunk_encrypt_threshold = 2000;
  t.chunk_plain_max = 1500;
  detail::create_archive(path("in.sql"), path("out.ozk"), test_key(), 1, cb, 3, "en", t);
  extract_archive(path("out.ozk"), path("back.sql"), test_key());
  EXPECT_EQ(read_bytes(path("back.sql")), sql);
  EXPECT_EQ(piece_reports, 11);
}

TEST_F(ParallelWriter, CancelOrWriteFailureLeavesTheOldArchive) {
  const Bytes sql = sample_sql(30001, 11);
  write_bytes(path("in.sql"), sql);
  write_bytes(path("out.ozk"), Bytes{'o', 'l', 'd'});
  struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
  };
  WriterTuning t = tuning();
  t.chunk_encrypt_threshold = 100;
  t.chunk_plain_max = 700;
  // Cancelled at a piece report, at the 50 report, at a record report.
  for (const std::string prefix :
       {"Compressing in parallel: 5/", "Compression completed", "Encrypting AES-256-GCM (chunk 2/"}) {
    SCOPED_TRACE(prefix);
    ProgressCallback cb = [&](int, const std::string& message) {
      if (message.rfind(prefix, 0) == 0) throw Cancelled();
    };
    EXPECT_THROW(detail::create_archive(path("in.sql"), path("out.ozk"), test_key(), 1, cb, 3, "en", t), Cancelled);
    EXPECT_EQ(read_bytes(path("out.ozk")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(leftovers({"in.sql", "out.ozk"}), std::vector<std::string>{});
  }

  // A write that fails half-way (file size limit): the file error, the old
  // archive kept, no part file.
  const std::size_t c = payload_of(test_key(), [&] {
    detail::create_archive(path("in.sql"), path("probe.ozk"), test_key(), 1, nullptr, 3, "en", t);
    Bytes a = read_bytes(path("probe.ozk"));
    std::filesystem::remove(path("probe.ozk"));
    return a;
  }()).size();
  ASSERT_GT(c, 400u);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = c / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(detail::create_archive(path("in.sql"), path("out.ozk"), test_key(), 1, nullptr, 3, "en", t),
               core::OsError);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read_bytes(path("out.ozk")), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(leftovers({"in.sql", "out.ozk"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane::archive
