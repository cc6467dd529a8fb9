// S3 back-end: configuration, keys, request signing, and the requests as a
// stand-in server sees them (Object Lock, retention, refusals, paging,
// retries).
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "repo/repo_s3.hpp"
#include "repo/s3_signing.hpp"
#include "repo/s3_stand_in.hpp"
#include "update/stalling_server.hpp"

namespace quorvane::repo {
namespace {

using core::json;

// ---- Configuration ----

TEST(S3ConfigTest, EmptyOrUnreadableInputGivesTheEmptyRecord) {
  for (const json& raw : {json(), json(""), json::object(), json("not json"), json("[1, 2]"), json::array({1}),
                          json(5)})
    EXPECT_EQ(parse_s3_config(raw), std::nullopt) << raw.dump();
}

TEST(S3ConfigTest, DefaultsAndUnknownFields) {
  auto cfg = parse_s3_config(json{{"other", 1}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, S3Config{});
  EXPECT_EQ(s3_config_document(*cfg),
            "{\"endpoint\":\"\",\"bucket\":\"\",\"prefix\":\"\",\"region\":\"us-east-1\",\"force_path_style\":true,"
            "\"object_lock_days\":0,\"object_lock_mode\":\"GOVERNANCE\"}");
  EXPECT_EQ(parse_s3_config(json("{}")), S3Config{});
}

TEST(S3ConfigTest, FieldNormalisation) {
  auto cfg = parse_s3_config(json{{"endpoint", "  https://s3.example.com/// "},
                                  {"bucket", " b "},
                                  {"prefix", " /a/b// "},
                                  {"region", "   "},
                                  {"object_lock_mode", " compliance "}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->endpoint, "https://s3.example.com");
  EXPECT_EQ(cfg->bucket, "b");
  EXPECT_EQ(cfg->prefix, "a/b");
  EXPECT_EQ(cfg->region, "us-east-1");
  EXPECT_EQ(cfg->object_lock_mode, "COMPLIANCE");
  EXPECT_EQ(parse_s3_config(*cfg), cfg);
  EXPECT_EQ(parse_s3_config(json(s3_config_document(*cfg))), cfg);
}

TEST(S3ConfigTest, PathStyleDaysAndMode) {
  auto with = [](const char* name, json value) { return *parse_s3_config(json{{"bucket", "b"}, {name, value}}); };
  EXPECT_TRUE(with("force_path_style", nullptr).force_path_style);
  EXPECT_FALSE(with("force_path_style", false).force_path_style);
  EXPECT_TRUE(with("force_path_style", "false").force_path_style);
  EXPECT_FALSE(with("force_path_style", 0).force_path_style);
  struct Days {
    json value;
    std::int64_t days;
  };
  for (const auto& d : {Days{30, 30}, Days{"30", 30}, Days{7.9, 7}, Days{-5, 0}, Days{"3.5", 0}, Days{true, 1},
                        Days{" 12 ", 12}, Days{"x", 0}, Days{json::array(), 0}})
    EXPECT_EQ(with("object_lock_days", d.value).object_lock_days, d.days) << d.value.dump();
  EXPECT_EQ(with("object_lock_mode", "legal").object_lock_mode, "GOVERNANCE");
  EXPECT_EQ(with("object_lock_mode", "").object_lock_mode, "GOVERNANCE");
}

TEST(S3ConfigTest, DisplayAndObjectKeys) {
  S3Config cfg;
  cfg.bucket = "b";
  cfg.prefix = "p/q";
  EXPECT_EQ(display_s3_path(cfg), "s3://b/p/q");
  cfg.prefix = "";
  EXPECT_EQ(display_s3_path(cfg), "s3://b");
  EXPECT_EQ(display_s3_path(std::nullopt), "s3://bucket");

  using P = std::vector<std::optional<std::string>>;
  struct Case {
    std::string prefix;
    P parts;
    std::string key;
  };
  const Case cases[] = {
      {"backups", {"server_3", "sales", "sales.ozk"}, "backups/server_3/sales/sales.ozk"},
      {"", {"/sales/", "", "a\\b"}, "sales/a/b"},
      {"team/db", {}, "team/db"},
      {"", {std::nullopt, ""}, ""},
      {"x", {"a//b/"}, "x/a//b"},
  };
  for (const auto& c : cases) {
    S3Config k;
    k.prefix = c.prefix;
    EXPECT_EQ(object_key(k, c.parts), c.key);
  }
}

// ---- Signing: the published Signature Version 4 examples for S3 ----

const SigV4Credentials kExampleCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1",
                                     "s3"};
const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4Test, GetObject) {
  SigV4Request r{"GET",
                 "/test.txt",
                 {},
                 {{"Host", "examplebucket.s3.amazonaws.com"},
                  {"Range", "bytes=0-9"},
                  {"x-amz-content-sha256", kEmptyHash},
                  {"x-amz-date", "20130524T000000Z"}},
                 kEmptyHash};
  EXPECT_EQ(core::sha256_hex(sigv4_canonical_request(r)),
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(sigv4_authorization(r, kExampleCreds, "20130524T000000Z"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Test, PutObject) {
  std::string payload_hash = core::sha256_hex("Welcome to Amazon S3.");
  EXPECT_EQ(payload_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  SigV4Request r{"PUT",
                 "/" + sigv4_uri_encode("test$file.text", true),
                 {},
                 {{"Host", "examplebucket.s3.amazonaws.com"},
                  {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                  {"x-amz-date", "20130524T000000Z"},
                  {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                  {"x-amz-content-sha256", payload_hash}},
                 payload_hash};
  EXPECT_EQ(sigv4_signature(r, kExampleCreds, "20130524T000000Z"),
            "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4Test, BucketQueries) {
  std::vector<std::pair<std::string, std::string>> base = {{"Host", "examplebucket.s3.amazonaws.com"},
                                                           {"x-amz-date", "20130524T000000Z"},
                                                           {"x-amz-content-sha256", kEmptyHash}};
  SigV4Request lifecycle{"GET", "/", {{"lifecycle", ""}}, base, kEmptyHash};
  EXPECT_EQ(sigv4_signature(lifecycle, kExampleCreds, "20130524T000000Z"),
            "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
  SigV4Request list{"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, base, kEmptyHash};
  EXPECT_EQ(sigv4_canonical_query(list.query), "max-keys=2&prefix=J");
  EXPECT_EQ(sigv4_signature(list, kExampleCreds, "20130524T000000Z"),
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4Test, Encoding) {
  EXPECT_EQ(sigv4_uri_encode("a b/c+d=é~", true), "a%20b/c%2Bd%3D%C3%A9~");
  EXPECT_EQ(sigv4_uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(sigv4_canonical_query({{"continuation-token", "1+/="}, {"b", ""}}), "b=&continuation-token=1%2B%2F%3D");
}

TEST(S3AddressTest, Styles) {
  S3Config cfg;
  cfg.bucket = "backups";
  cfg.endpoint = "http://127.0.0.1:9000/base";
  auto a = detail::s3_address(cfg);
  EXPECT_EQ(a.scheme_host, "http://127.0.0.1:9000");
  EXPECT_EQ(a.base_path, "/base/backups");
  cfg.endpoint = "";
  cfg.force_path_style = false;
  a = detail::s3_address(cfg);
  EXPECT_EQ(a.scheme_host, "https://backups.s3.amazonaws.com");
  EXPECT_EQ(a.base_path, "");
  cfg.region = "eu-central-1";
  cfg.bucket = "my.bucket";  // dots do not fit a TLS wildcard: path style
  a = detail::s3_address(cfg);
  EXPECT_EQ(a.host, "s3.eu-central-1.amazonaws.com");
  EXPECT_EQ(a.base_path, "/my.bucket");
}

TEST(S3TimeTest, Iso8601) {
  auto t = detail::parse_iso8601("2027-01-20T21:54:07.250Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(detail::iso8601_utc(*t), "2027-01-20T21:54:07Z");
  EXPECT_EQ(detail::parse_iso8601("2027-01-20T23:54:07+02:00"), detail::parse_iso8601("2027-01-20T21:54:07Z"));
  EXPECT_EQ(detail::parse_iso8601("yesterday"), std::nullopt);
  EXPECT_EQ(detail::iso8601_utc(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

// ---- Stand-in server ----

using s3_stand_in::error_xml;
using s3_stand_in::Seen;
using s3_stand_in::StandIn;
using s3_stand_in::xml;

S3TransferOptions fast() {
  S3TransferOptions o;
  o.retry_base_delay_ms = 1;
  return o;
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    path_ = (std::filesystem::temp_directory_path() / ("qv-s3-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter_++)))
                .string();
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST(S3StandInTest, PutWithComplianceLockSendsModeRetainUntilAndChecksums) {
  StandIn server([](const Seen&, httplib::Response& res) { res.status = 200; });
  TempFile file("archive bytes");
  auto before = std::chrono::system_clock::now();
  put_file(server.cfg(30, "COMPLIANCE"), "AK", "SK", file.path(), "srv/db/db_2026.ozk", fast());
  auto after = std::chrono::system_clock::now();

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& put = seen[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/locked/srv/db/db_2026.ozk");
  EXPECT_EQ(put.body, "archive bytes");
  EXPECT_EQ(put.header("x-amz-object-lock-mode"), "COMPLIANCE");
  auto until = detail::parse_iso8601(put.header("x-amz-object-lock-retain-until-date"));
  ASSERT_TRUE(until);
  EXPECT_TRUE(core::ends_with(put.header("x-amz-object-lock-retain-until-date"), "Z"));
  EXPECT_GE(*until, before + std::chrono::hours(24 * 30));
  EXPECT_LE(*until, after + std::chrono::hours(24 * 30) + std::chrono::seconds(1));
  EXPECT_EQ(put.header("Content-MD5"), core::base64_encode(core::md5("archive bytes")));
  EXPECT_EQ(put.header("x-amz-content-sha256"), core::sha256_hex("archive bytes"));
  std::string auth = put.header("Authorization");
  EXPECT_TRUE(core::starts_with(auth, "AWS4-HMAC-SHA256 Credential=AK/")) << auth;
  EXPECT_NE(auth.find("/us-east-1/s3/aws4_request,SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-object-lock-mode;x-amz-object-lock-retain-until-date,Signature="),
            std::string::npos)
      << auth;
}

TEST(S3StandInTest, PutWithoutLockSendsNoLockHeaders) {
  StandIn server([](const Seen&, httplib::Response& res) { res.status = 200; });
  TempFile file("x");
  put_file(server.cfg(0), "AK", "SK", file.path(), "k.ozk", fast());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has("x-amz-object-lock-mode"));
  EXPECT_FALSE(seen[0].has("x-amz-object-lock-retain-until-date"));
}

TEST(S3StandInTest, MultipartCarriesTheLockOnCreateAndAbortsOnFailure) {
  std::string content(11u << 20, 'q');
  StandIn server([](const Seen& s, httplib::Response& res) {
    if (s.method == "POST" && s.params.count("uploads"))
      return xml(res, 200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
    if (s.method == "PUT" && s.params.count("partNumber")) {
      if (s.params.find("partNumber")->second == "3") return xml(res, 400, error_xml("EntityTooLarge", "no"));
      res.set_header("ETag", "\"e" + s.params.find("partNumber")->second + "\"");
      res.status = 200;
      return;
    }
    res.status = 204;
  });
  TempFile file(content);
  S3TransferOptions o = fast();
  o.multipart_threshold = 1 << 20;
  o.part_size = 5 << 20;
  try {
    put_file(server.cfg(7, "GOVERNANCE"), "AK", "SK", file.path(), "big.ozk", o);
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_STREQ(e.what(), "An error occurred (EntityTooLarge) when calling the UploadPart operation: no");
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].header("x-amz-object-lock-mode"), "GOVERNANCE");
  EXPECT_TRUE(seen[0].has("x-amz-object-lock-retain-until-date"));
  EXPECT_EQ(seen[1].body.size(), 5u << 20);
  EXPECT_EQ(seen[1].header("Content-MD5"), core::base64_encode(core::md5(content.substr(0, 5 << 20))));
  EXPECT_EQ(seen[2].params.find("uploadId")->second, "U1");
  EXPECT_EQ(seen[4].method, "DELETE");
  EXPECT_EQ(seen[4].params.find("uploadId")->second, "U1");
}

// What the caller is told about a multipart upload, and when: the id before
// the first part, and its end after the completion or the abort.
TEST(S3StandInTest, MultipartUploadIdIsToldBeforeThePartsAndItsEndAfterwards) {
  for (const bool part_fails : {false, true}) {
    SCOPED_TRACE(part_fails ? "a part is refused" : "the upload completes");
    StandIn server([part_fails](const Seen& s, httplib::Response& res) {
      if (s.method == "POST" && s.params.count("uploads"))
        return xml(res, 200, "<InitiateMultipartUploadResult><UploadId>U/7+x</UploadId></InitiateMultipartUploadResult>");
      if (s.method == "PUT" && s.params.count("partNumber")) {
        if (part_fails) return xml(res, 400, error_xml("InvalidPart", "no"));
        res.set_header("ETag", "\"e\"");
        res.status = 200;
        return;
      }
      if (s.method == "POST")
        return xml(res, 200, "<CompleteMultipartUploadResult><ETag>\"x\"</ETag></CompleteMultipartUploadResult>");
      res.status = 204;
    });
    TempFile file(std::string(6u << 20, 'm'));
    S3TransferOptions o = fast();
    o.multipart_threshold = 1 << 20;
    o.part_size = 5 << 20;
    std::vector<std::string> told;
    o.on_multipart_open = [&](const std::string& id) {
      told.push_back("open " + id + " after " + std::to_string(server.seen().size()));
    };
    o.on_multipart_closed = [&](const std::string& id) {
      told.push_back("closed " + id + " after " + std::to_string(server.seen().size()));
    };
    if (part_fails) {
      EXPECT_THROW(put_file(server.cfg(), "AK", "SK", file.path(), "db/big.ozk", o), S3Error);
    } else {
      put_file(server.cfg(), "AK", "SK", file.path(), "db/big.ozk", o);
    }
    const auto seen = server.seen();
    // create, 2 parts, complete; or create, the refused part, abort
    ASSERT_EQ(seen.size(), part_fails ? 3u : 4u);
    EXPECT_EQ(told, (std::vector<std::string>{"open U/7+x after 1", "closed U/7+x after " + std::to_string(seen.size())}));
    if (part_fails) {
      EXPECT_EQ(seen[2].method, "DELETE");
      EXPECT_EQ(seen[2].path, "/locked/db/big.ozk");
      EXPECT_EQ(seen[2].params.find("uploadId")->second, "U/7+x");
    }
  }
}

TEST(S3StandInTest, AFailingNoticeOfTheUploadIdAbortsBeforeAnyPart) {
  StandIn server([](const Seen& s, httplib::Response& res) {
    if (s.method == "POST" && s.params.count("uploads"))
      return xml(res, 200, "<InitiateMultipartUploadResult><UploadId>U2</UploadId></InitiateMultipartUploadResult>");
    res.status = 204;
  });
  TempFile file(std::string(2u << 20, 'n'));
  S3TransferOptions o = fast();
  o.multipart_threshold = 1 << 20;
  o.on_multipart_open = [](const std::string&) { throw core::RuntimeFailure("cannot note the upload"); };
  EXPECT_THROW(put_file(server.cfg(), "AK", "SK", file.path(), "db/x.ozk", o), core::RuntimeFailure);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].params.find("uploadId")->second, "U2");
}

TEST(S3StandInTest, AbortSendsOneDeleteWithTheUploadIdAndReportsARefusal) {
  StandIn server([](const Seen& s, httplib::Response& res) {
    if (s.params.find("uploadId")->second == "gone") return xml(res, 404, error_xml("NoSuchUpload", "unknown"));
    res.status = 204;
  });
  abort_multipart_upload(server.cfg(), "AK", "SK", "srv/db/ząb.ozk", "a b&c", fast());
  try {
    abort_multipart_upload(server.cfg(), "AK", "SK", "srv/db/x.ozk", "gone", fast());
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.http_status(), 404);
    EXPECT_EQ(e.code(), "NoSuchUpload");
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].path, "/locked/srv/db/ząb.ozk");
  EXPECT_EQ(seen[0].params.find("uploadId")->second, "a b&c");
  EXPECT_THROW(abort_multipart_upload(server.cfg(), "AK", "SK", "", "U", fast()), core::InvalidValueError);
}

// A store that keeps its keys and refuses a conditional upload onto a taken
// one, as AWS S3 does, or (honours false) ignores the condition.
class KeyStore {
 public:
  explicit KeyStore(bool honours) : honours_(honours) {}
  void answer(const Seen& s, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (s.method == "POST" && s.params.count("uploads"))
      return xml(res, 200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
    if (s.method == "PUT" && s.params.count("partNumber")) {
      res.set_header("ETag", "\"e\"");
      res.status = 200;
      return;
    }
    const bool conditional = s.header("If-None-Match") == "*";
    if ((s.method == "PUT" || s.method == "POST") && honours_ && conditional && keys_.count(s.path))
      return xml(res, 412, error_xml("PreconditionFailed", "At least one of the pre-conditions you specified did not hold"));
    if (s.method == "PUT") keys_.insert(s.path);
    if (s.method == "POST" && s.params.count("uploadId")) {
      keys_.insert(s.path);
      return xml(res, 200, "<CompleteMultipartUploadResult><ETag>\"x\"</ETag></CompleteMultipartUploadResult>");
    }
    if (s.method == "DELETE") keys_.erase(s.path);
    res.status = s.method == "DELETE" ? 204 : 200;
  }
  std::set<std::string> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  bool honours_;
  std::mutex mutex_;
  std::set<std::string> keys_;
};

TEST(S3StandInTest, ConditionalUploadsAreFoundOutOnceAndRefuseATakenKey) {
  reset_s3_conditional_writes();
  for (const bool honours : {true, false}) {
    SCOPED_TRACE(honours ? "honours If-None-Match" : "ignores If-None-Match");
    KeyStore store(honours);
    StandIn server([&](const Seen& s, httplib::Response& res) { store.answer(s, res); });
    EXPECT_EQ(s3_conditional_writes(server.cfg(), "AK", "SK", fast()), honours);
    EXPECT_TRUE(store.keys().empty());  // the probe removed its object
    const auto probes = server.seen().size();
    EXPECT_EQ(s3_conditional_writes(server.cfg(), "AK", "SK", fast()), honours);
    EXPECT_EQ(server.seen().size(), probes);  // remembered

    TempFile small("archive bytes");
    TempFile big(std::string(6u << 20, 'b'));
    S3TransferOptions o = fast();
    o.only_if_absent = true;
    o.multipart_threshold = 1 << 20;
    o.part_size = 5 << 20;
    put_file(server.cfg(), "AK", "SK", small.path(), "db/db.ozk", o);
    put_file(server.cfg(), "AK", "SK", big.path(), "db/big.ozk", o);
    for (const Seen& seen : server.seen()) {
      const bool writes = (seen.method == "PUT" && !seen.params.count("partNumber")) ||
                          (seen.method == "POST" && seen.params.count("uploadId"));
      if (writes && seen.path.find("probe") == std::string::npos) {
        EXPECT_EQ(seen.header("If-None-Match"), "*") << seen.method << " " << seen.path;
      }
    }
    if (honours) {
      for (const auto& [file, key] : {std::pair{&small, "db/db.ozk"}, std::pair{&big, "db/big.ozk"}}) {
        try {
          put_file(server.cfg(), "AK", "SK", file->path(), key, o);
          ADD_FAILURE() << "a taken key was written: " << key;
        } catch (const S3Error& e) {
          EXPECT_EQ(e.http_status(), 412);
        }
      }
    }
    reset_s3_conditional_writes();
  }
}

TEST(S3StandInTest, CompleteAnsweringAnErrorIsAFailure) {
  StandIn server([](const Seen& s, httplib::Response& res) {
    if (s.method == "POST" && s.params.count("uploads"))
      return xml(res, 200, "<InitiateMultipartUploadResult><UploadId>U</UploadId></InitiateMultipartUploadResult>");
    if (s.method == "POST") {
      EXPECT_NE(s.body.find("<Part><PartNumber>1</PartNumber><ETag>&quot;e&quot;</ETag></Part>"), std::string::npos);
      return xml(res, 200, error_xml("InternalError", "try again"));
    }
    res.set_header("ETag", "\"e\"");
    res.status = 200;
  });
  TempFile file(std::string(2 << 20, 'z'));
  S3TransferOptions o = fast();
  o.multipart_threshold = 1 << 20;
  o.max_attempts = 1;
  EXPECT_THROW(put_file(server.cfg(), "AK", "SK", file.path(), "k", o), S3Error);
}

TEST(S3StandInTest, RetentionLookup) {
  StandIn server([](const Seen& s, httplib::Response& res) {
    if (s.path == "/locked/held.ozk")
      return xml(res, 200,
                 "<Retention xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Mode>COMPLIANCE</Mode>"
                 "<RetainUntilDate>2027-01-20T21:54:07.000Z</RetainUntilDate></Retention>");
    xml(res, 404, error_xml("NoSuchObjectLockConfiguration", "The specified object does not have a ObjectLock"));
  });
  auto until = object_locked_until(server.cfg(), "AK", "SK", "held.ozk", fast());
  ASSERT_TRUE(until);
  EXPECT_EQ(detail::iso8601_utc(*until), "2027-01-20T21:54:07Z");
  EXPECT_EQ(object_locked_until(server.cfg(), "AK", "SK", "free.ozk", fast()), std::nullopt);
  EXPECT_EQ(server.seen()[0].params.count("retention"), 1u);
  EXPECT_EQ(object_locked_until(std::optional<S3Config>{}, "AK", "SK", "x"), std::nullopt);
}

TEST(S3StandInTest, DeleteRecognisesObjectLockRefusals) {
  std::string long_message(400, 'm');
  StandIn server([&](const Seen& s, httplib::Response& res) {
    if (s.path == "/locked/denied") return xml(res, 403, error_xml("AccessDenied", "Access Denied"));
    if (s.path == "/locked/locked") return xml(res, 400, error_xml("ObjectLocked", "Object is WORM protected"));
    if (s.path == "/locked/lower") return xml(res, 400, error_xml("Other", "accessdenied " + long_message));
    if (s.path == "/locked/long") return xml(res, 403, error_xml("AccessDenied", long_message));
    res.status = 204;
  });
  auto cfg = server.cfg();
  EXPECT_EQ(delete_key(cfg, "AK", "SK", "gone", fast()), (std::pair<bool, std::string>{true, "OK"}));
  EXPECT_EQ(delete_key(cfg, "AK", "SK", "denied", fast()),
            (std::pair<bool, std::string>{false,
                                          "Object Lock / access denied: An error occurred (AccessDenied) when calling "
                                          "the DeleteObject operation: Access Denied"}));
  auto locked = delete_key(cfg, "AK", "SK", "locked", fast());
  EXPECT_FALSE(locked.first);
  EXPECT_TRUE(core::starts_with(locked.second, "Object Lock / access denied: An error occurred (ObjectLocked)"));
  auto lower = delete_key(cfg, "AK", "SK", "lower", fast());
  EXPECT_FALSE(core::starts_with(lower.second, "Object Lock"));
  EXPECT_EQ(lower.second.size(), 300u);
  auto cut = delete_key(cfg, "AK", "SK", "long", fast());
  EXPECT_EQ(cut.second.size(), std::string("Object Lock / access denied: ").size() + 220);
  auto empty = delete_key(std::optional<S3Config>{}, "AK", "SK", "x");
  EXPECT_FALSE(empty.first);
}

TEST(S3StandInTest, RetriesThrottlingAndServerErrors) {
  int calls = 0;
  StandIn server([&](const Seen&, httplib::Response& res) {
    ++calls;
    if (calls == 1) return xml(res, 503, error_xml("SlowDown", "Please reduce your request rate."));
    if (calls == 2) return xml(res, 500, error_xml("InternalError", "oops"));
    res.status = 204;
  });
  EXPECT_TRUE(delete_key(server.cfg(), "AK", "SK", "k", fast()).first);
  EXPECT_EQ(calls, 3);
  calls = 0;
  S3TransferOptions once = fast();
  once.max_attempts = 1;
  auto r = delete_key(server.cfg(), "AK", "SK", "k", once);
  EXPECT_EQ(r.second, "An error occurred (SlowDown) when calling the DeleteObject operation: Please reduce your request rate.");
}

TEST(S3StandInTest, ListingFollowsContinuationTokens) {
  const char* tokens[] = {"tok+1/=", "tok 2&"};
  StandIn server([&](const Seen& s, httplib::Response& res) {
    auto token = s.params.find("continuation-token");
    std::string page = token == s.params.end() ? "0" : (token->second == tokens[0] ? "1" : "2");
    std::string body = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    if (page == "0")
      body += "<Contents><Key>a/</Key><Size>0</Size></Contents><Contents><Key>a/one.ozk</Key><Size>1</Size></Contents>"
              "<IsTruncated>true</IsTruncated><NextContinuationToken>tok+1/=</NextContinuationToken>";
    if (page == "1")
      body += "<Contents><Key>a/two.ozk</Key><Size>2</Size></Contents><CommonPrefixes><Prefix>a/sub/</Prefix>"
              "</CommonPrefixes><IsTruncated>true</IsTruncated><NextContinuationToken>tok 2&amp;</NextContinuationToken>";
    if (page == "2") body += "<Contents><Key>a/three.ozk</Key></Contents><IsTruncated>false</IsTruncated>";
    xml(res, 200, body + "</ListBucketResult>");
  });
  auto keys = list_keys(server.cfg(), "AK", "SK", "a", fast());
  EXPECT_EQ(keys, (std::vector<S3Object>{{"a/one.ozk", "one.ozk", 1}, {"a/two.ozk", "two.ozk", 2},
                                         {"a/three.ozk", "three.ozk", 0}}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].params.find("prefix")->second, "a/");
  EXPECT_EQ(seen[0].params.find("delimiter")->second, "/");
  EXPECT_EQ(seen[0].params.find("list-type")->second, "2");
  EXPECT_EQ(seen[0].params.count("continuation-token"), 0u);
  EXPECT_EQ(seen[1].params.find("continuation-token")->second, tokens[0]);
  EXPECT_EQ(seen[2].params.find("continuation-token")->second, tokens[1]);
}

TEST(S3StandInTest, TruncatedPageWithoutTokenEndsInAnError) {
  StandIn server([](const Seen&, httplib::Response& res) {
    xml(res, 200, "<ListBucketResult><Contents><Key>k</Key></Contents><IsTruncated>true</IsTruncated></ListBucketResult>");
  });
  EXPECT_THROW(list_keys(server.cfg(), "AK", "SK", "", fast()), core::RuntimeFailure);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(S3StandInTest, AccessTest) {
  bool deny = false;
  StandIn server([&](const Seen&, httplib::Response& res) {
    if (deny) {
      res.status = 403;
      return;
    }
    xml(res, 200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  });
  using R = std::pair<bool, std::string>;
  S3Config cfg = server.cfg();
  S3Config no_bucket = cfg;
  no_bucket.bucket = "";
  EXPECT_EQ(test_s3_access(no_bucket, "", ""), (R{false, "S3 bucket is required."}));
  EXPECT_EQ(test_s3_access(cfg, "AK", "   "), (R{false, "S3 access key and secret key are required."}));
  EXPECT_TRUE(server.seen().empty());
  cfg.prefix = "team/db";
  EXPECT_EQ(test_s3_access(cfg, " AK ", " SK ", fast()), (R{true, "OK"}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[1].params.find("prefix")->second, "team/db/");
  EXPECT_EQ(seen[1].params.find("max-keys")->second, "1");
  EXPECT_NE(seen[1].header("Authorization").find("Credential=AK/"), std::string::npos);
  deny = true;
  EXPECT_EQ(test_s3_access(cfg, "AK", "SK", fast()),
            (R{false, "An error occurred (403) when calling the HeadBucket operation: Forbidden"}));
}

// A service that takes the connection and never answers fails the check
// after one try: the request waiting for it is not held through the
// retries of a transfer.
TEST(S3StandInTest, ACheckOfASilentServiceFailsAfterOneTry) {
  qv_test::StallingServer silent(qv_test::StallingServer::Mode::silent);
  S3Config cfg;
  cfg.endpoint = silent.url("");
  cfg.bucket = "quiet";
  const auto [ok, message] = test_s3_access(cfg, "AK", "SK");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(silent.connections(), 1);
}

// The listings and lookups a page waits for, with the check's options: a
// silent service fails each after one try with S3Unanswered, which the
// callers tell from a refusal.
TEST(S3StandInTest, ListingsOfASilentServiceFailAfterOneTry) {
  qv_test::StallingServer silent(qv_test::StallingServer::Mode::silent);
  S3Config cfg;
  cfg.endpoint = silent.url("");
  cfg.bucket = "quiet";
  const S3TransferOptions once = s3_check_options();
  EXPECT_EQ(once.max_attempts, 1);
  EXPECT_GT(once.overall_timeout_s, 0);
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"list_keys", [&] { list_keys(cfg, "AK", "SK", "server_1/shop", once); }},
      {"list_prefixes", [&] { list_prefixes(cfg, "AK", "SK", "server_1", once); }},
      {"head_object_size", [&] { head_object_size(cfg, "AK", "SK", "server_1/shop/a.ozk", once); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const int before = silent.connections();
    EXPECT_THROW(call(), S3Unanswered);
    EXPECT_EQ(silent.connections() - before, 1);
  }
}

// Services that answer, but not as S3 does: a HEAD answered "200 OK" and
// then garbage is an unreadable answer (never an object that exists, so
// never a taken name for a backup to step past), and an answer body longer
// than any listing is cut off as too large instead of being read on. Both
// are told as the repository's fault.
TEST(S3StandInTest, AnswersThatCannotBeReadFailAsTheServicesFault) {
  struct Case {
    std::string call;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"head_object_size", "Unreadable answer to the HeadObject operation"},
      {"list_keys", "Too large an answer"},
  };
  qv_test::StallingServer garbage(qv_test::StallingServer::Mode::garbage);
  StandIn huge([](const Seen&, httplib::Response& res) {
    xml(res, 200, "<ListBucketResult>" + std::string(12u << 20, ' ') + "</ListBucketResult>");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    S3Config cfg = huge.cfg();
    if (c.call == "head_object_size") cfg.endpoint = garbage.url("");
    cfg.bucket = "odd";
    const auto began = std::chrono::steady_clock::now();
    try {
      if (c.call == "head_object_size") head_object_size(cfg, "AK", "SK", "server_1/shop/a.ozk", s3_check_options());
      else list_keys(cfg, "AK", "SK", "server_1/shop", s3_check_options());
      ADD_FAILURE() << "no error";
    } catch (const core::RuntimeFailure& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      try {
        throw_s3_fault(e);
      } catch (const RepositoryFault& fault) {
        EXPECT_EQ(fault.fault(), "unreadable answer");
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(kS3CallLimitSeconds));
  }
}

// A body that drips behind valid headers ends at the read's overall limit,
// and one that stops sending ends at the stall limit: a read never waits on
// the service without an end.
TEST(S3StandInTest, ARangeReadOfADrippingOrStalledServiceEndsWithinItsLimit) {
  for (const auto mode : {qv_test::StallingServer::Mode::slow, qv_test::StallingServer::Mode::silent}) {
    qv_test::StallingServer peer(mode);
    S3Config cfg;
    cfg.endpoint = peer.url("");
    cfg.bucket = "drip";
    S3TransferOptions options = s3_check_options();
    options.overall_timeout_s = 3;
    options.read_stall_timeout_s = 2;
    S3RangeReader reader(cfg, "AK", "SK", "server_1/shop/a.ozk", 37000, 1u << 20, options);
    std::vector<char> buffer(4096);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(reader.read(buffer.data(), buffer.size()), S3Unanswered);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
  }
}

TEST(S3StandInTest, DownloadWritesTheFileOnlyWhenComplete) {
  StandIn server([](const Seen& s, httplib::Response& res) {
    if (s.path == "/locked/there.ozk") return res.set_content("remote bytes", "application/octet-stream");
    xml(res, 404, error_xml("NoSuchKey", "The specified key does not exist."));
  });
  auto dir = std::filesystem::temp_directory_path() / ("qv-s3-dl-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string target = (dir / "a" / "b" / "there.ozk").string();
  download_file(server.cfg(), "AK", "SK", "there.ozk", target, fast());
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "remote bytes");
  std::string missing = (dir / "missing.ozk").string();
  try {
    download_file(server.cfg(), "AK", "SK", "missing.ozk", missing, fast());
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
    EXPECT_STREQ(e.what(),
                 "An error occurred (NoSuchKey) when calling the GetObject operation: The specified key does not exist.");
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(missing + ".part"));
  std::filesystem::remove_all(dir);
}

TEST(S3StandInTest, OperationsNeedAConfiguration) {
  TempFile file("x");
  EXPECT_THROW(put_file(std::optional<S3Config>{}, "AK", "SK", file.path(), "k"), core::InvalidValueError);
  EXPECT_THROW(list_keys(std::string("not json"), "AK", "SK", ""), core::InvalidValueError);
}

}  // namespace
}  // namespace quorvane::repo
