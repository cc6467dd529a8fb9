// The streamed multipart reader: the same body cut into pieces of every
// size gives the same staged file and fields; malformed and oversized bodies
// are refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "web/multipart_stream.hpp"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;

// Surrounds the wanted file with what a reader has to pass over: a preamble, a part without
// headers, a file under another name and an epilogue. One plain field stands before the file and
// one behind it, so reading must go on after the file ends.
std::string body_of(const std::string& boundary, const std::string& file_bytes) {
  return "preamble\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nimport\r\n--" + boundary +
         "\r\n\r\na part without headers\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"other\"; filename=\"skip.bin\"\r\n\r\nskipped\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shop \\\"x\\\";1.sql.gz\"\r\nContent-Type: "
         "application/gzip\r\n\r\n" +
         file_bytes + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"database\"\r\n\r\nshop\r\n--" + boundary + "--\r\nepilogue";
}

class MultipartStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five random bytes, ten hex digits, keep the directories of parallel runs apart.
    dir_ = fs::temp_directory_path() / ("qvmp_" + core::hex_encode(core::random_bytes(5)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(MultipartStreamTest, BoundaryOfTheContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipart_boundary("application/json"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
}

TEST_F(MultipartStreamTest, AnyCuttingGivesTheSameResult) {
  // File bytes that hold the boundary's beginning and line ends.
  const std::string boundary = "----qvBoundary42";
  // The bytes "\r\n------qvBound" agree with the delimiter up to "ary42". A reader has to hold
  // them back while they might be the delimiter and write them to the file once the match fails.
  const std::string file = core::random_bytes(70'000) + "\r\n--" + "----qvBound" + "\r\n" + core::random_bytes(999);
  const std::string body = body_of(boundary, file);
  int n = 0;
  // Pieces of one byte split each delimiter and header at every possible place; the last size
  // hands over the whole body in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{4096}, body.size()}) {
    const fs::path staged = dir_ / ("f" + std::to_string(n++));
    StagedMultipartReader reader(boundary, staged.string());
    // substr shortens the last piece to what is left. The views point into body, which outlives
    // the reader.
    for (std::size_t i = 0; i < body.size(); i += piece) reader.feed(std::string_view(body).substr(i, piece));
    reader.finish();
    ASSERT_TRUE(reader.has_file()) << piece;
    // The escaped quotes are undone, and the semicolon inside the quoted name does not end the
    // parameter.
    EXPECT_EQ(reader.filename(), "shop \"x\";1.sql.gz");
    EXPECT_EQ(reader.content_type(), "application/gzip");
    EXPECT_EQ(core::read_file(staged), file) << piece;
    // The part without headers and the file named "other" leave no field, and the two fields keep
    // the order of the body.
    const std::vector<std::pair<std::string, std::string>> want = {{"mode", "import"}, {"database", "shop"}};
    EXPECT_EQ(reader.fields(), want) << piece;
    // The staged file may be read and written by its owner alone, mode 0600.
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(MultipartStreamTest, RefusedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t max_fields;
    int status;
  };
  const std::string b = "xyz";
  const Case cases[] = {
      {"cut short", "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", 1024, 400},
      {"no delimiter", "just text", 1024, 400},
      {"fields too large", "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(2000, 'v') +
                               "\r\n--xyz--\r\n",
       1024, 413},
      {"many empty fields",
       [] {
         // Empty names and values add up to zero bytes, yet 100 such parts must exceed the limit
         // of 1024. The limit therefore has to count something for each part, not just its text.
         std::string body;
         for (int i = 0; i < 100; ++i) body += "--xyz\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n\r\n";
         return body + "--xyz--\r\n";
       }(),
       1024, 413},
      {"endless headers", "--xyz\r\n" + std::string(20'000, 'h'), 1 << 20, 400},
  };
  for (const auto& c : cases) {
    // The endless header case gets a field limit of 1 MiB, so its 20,000 bytes are refused as a
    // bad header with 400 and not as oversized fields with 413.
    StagedMultipartReader reader(b, (dir_ / c.name).string(), "file", c.max_fields);
    // Either call may refuse: an oversized field can be noticed while feeding, but a body that is
    // cut short shows itself only at finish.
    try {
      reader.feed(c.body);
      reader.finish();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const MultipartError& e) {
      EXPECT_EQ(e.status(), c.status) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvane::web
