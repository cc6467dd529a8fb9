// The container update of a run, end to end against the stand-ins: the
// release server with its ZIP, the Engine, and a compose folder.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <fstream>

#include "config/expansion_limit.hpp"
#include "update/app_updater.hpp"
#include "update/docker_engine.hpp"
#include "fake_engine.hpp"
#include "update_test_support.hpp"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using qv_test::FakeEngine;
using qv_test::ReleaseServer;

// The archive is built in memory: libarchive passes its output to the write callback, which
// appends it to the string behind the user pointer, so out has to live until the archive is
// closed. Member names go into the entries unchanged, which lets tests supply backslashes, ".." or
// two members with the same file name.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        // Returning n reports the whole block as taken.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, data] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size is declared before the header is written, because the writer limits the member's
    // data to it.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the central directory through the callback, so out is a complete ZIP only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The hash is taken from a file, by the same sha256_file the update code offers. The stream is a
// temporary that closes at the end of its statement, so the bytes are on disk before they are read
// back. The scratch file stays in the caller's folder.
std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  return sha256_file(scratch);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Mixes what the editor has to tell apart: CRLF endings, a comment, another key, an indented
// QUORV_IMAGE line and an "export" form. Just the indented line is expected to get the new image.
const std::string kEnv = "# deployment\r\nQUORV_FERNET_KEY=abc=\r\n  QUORV_IMAGE=app:1\r\nexport QUORV_IMAGE=x\r\n";

class DockerApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.env().set("QUORV_UPDATE_CA_FILE", server_.ca_file());
    inst_.env().set("QUORV_COMPOSE_DIR", compose_.path().string());
    inst_.env().set("QUORV_DOCKER_SOCK", fake_.path());
    inst_.env().set("QUORV_CONTAINER_NAME", std::string("quorvane-prod"));
    std::ofstream(compose_.path() / ".env", std::ios::binary) << kEnv;
    // Two binds on purpose: the helper container is expected to receive the socket bind and not
    // the data folder.
    fake_.add_container("quorvane-prod", "app:1",
                        J{{"HostConfig", {{"Binds", J::array({"/srv:/data", "/var/run/docker.sock:/var/run/docker.sock"})}}}});
    // The helper's create request is expected to reuse this Entrypoint but to replace "serve" with
    // its own argument.
    fake_.add_image("app:2", J{{"Entrypoint", J::array({"/app/quorvane"})}, {"Cmd", J::array({"serve"})}});
    // The name the Engine reports after a load; it is what must end up in .env and in the helper's
    // Image.
    fake_.set_loaded_reference("app:2");
    detail::reset_update_job();
    reset_apply_paths();
  }
  void TearDown() override {
    detail::reset_update_job();
    reset_apply_paths();
  }
  // Publishes a package and answers the status record that offers it.
  J offer(const std::string& zip, const std::string& sha, const std::string& image = "") {
    // Served without a query although the offered URL carries "?sig=1"; the hit count further down
    // uses the bare path as well.
    server_.serve("/dl/Quorvane-Docker-1.0.45.zip", {200, zip, ""});
    J status = {{"update_available", true},
                {"latest_version", "1.0.45"},
                {"distribution", "docker"},
                {"docker",
                 {{"image", image},
                  {"compose_package_url", zip.empty() ? "" : server_.url("/dl/Quorvane-Docker-1.0.45.zip?sig=1")},
                  {"sha256", sha},
                  {"filename", ""}}}};
    // The record is captured by value, so the stub stays valid after offer returns, and it ignores
    // its argument.
    apply_paths().get_status = [status](bool) { return status; };
    return status;
  }
  // Waits for the worker before reading the job, so callers see its final state and not a step in
  // between. The dereference relies on a job existing once the update was started.
  J run() {
    start_in_app_update();
    join_update_worker();
    return *get_update_job();
  }
  // A prefix match: rfind with position 0 can match at the very start only. It looks at all
  // requests the fake has recorded in this test, not just those of the last run.
  bool saw(const std::string& method, const std::string& path_start) {
    for (const auto& s : fake_.seen())
      if (s.method == method && s.target.rfind(path_start, 0) == 0) return true;
    return false;
  }
  // Lists what is left in the updates folder. An empty result means a run removed its own work
  // files; the iterator throws if the folder itself does not exist.
  std::vector<fs::path> work_folder() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(updates_dir())) out.push_back(e.path());
    return out;
  }

  ReleaseServer server_;
  FakeEngine fake_;
  qv_test::Installation inst_{"docker", std::string("")};
  qv_test::TempDir compose_;
};

TEST_F(DockerApplyTest, PackageRoadLoadsRecordsAndHandsOver) {
  // Version 1.0.45 must beat 1.0.9, which a plain text comparison would get the wrong way round.
  // The winner sits behind a backslash path and has its own content, so the load body shows which
  // member was picked.
  const std::string zip = zip_of({{"README.txt", "r"},
                                  {"images/Quorvane-app-1.0.9.tar", "old"},
                                  {"images\\Quorvane-app-1.0.45.tar", std::string(3000, 'i')}});
  offer(zip, sha256_of(zip, compose_.path() / "scratch"));
  const J job = run();
  EXPECT_EQ(job["status"], "restarting") << job.dump();
  EXPECT_EQ(job["progress"], 100);
  EXPECT_EQ(job["mode"], "docker_socket");
  // Only the value on the indented line changes; its two spaces stay, the "export" line is left
  // alone, and CRLF endings come out as LF.
  EXPECT_EQ(read_all(compose_.path() / ".env"),
            "# deployment\nQUORV_FERNET_KEY=abc=\n  QUORV_IMAGE=app:2\nexport QUORV_IMAGE=x\n");
  const auto seen = fake_.seen();
  std::string load_body, helper_body;
  for (const auto& s : seen) {
    if (s.target == "/v1.41/images/load") load_body = s.body;
    if (s.target == "/v1.41/containers/create?name=quorvane-updater") helper_body = s.body;
  }
  EXPECT_EQ(load_body, std::string(3000, 'i'));
  // Compared as exact text, so key order and the spaces after commas and colons count too. Of the
  // container's two binds only the socket is handed on.
  EXPECT_EQ(helper_body,
            R"({"Image": "app:2", "Entrypoint": ["/app/quorvane"], "Cmd": ["--apply-docker-update"], "Env": )"
            R"(["QUORV_UPDATE_TARGET=quorvane-prod", "QUORV_UPDATE_IMAGE=app:2", "QUORV_DOCKER_SOCK=)" +
                fake_.path() +
                R"(", "QUORV_IN_DOCKER=1"], "User": "0:0", "HostConfig": {"Binds": ["/var/run/docker.sock:/var/run/docker.sock"], )"
                R"("AutoRemove": true, "NetworkMode": "none"}})");
  EXPECT_TRUE(work_folder().empty());
  bool helper_running = false;
  for (const auto& c : fake_.containers())
    if (c.name == "quorvane-updater") helper_running = c.state == "running";
  EXPECT_TRUE(helper_running);
}

TEST_F(DockerApplyTest, RefusalsLeaveTheComposeSettingsAlone) {
  const std::string zip = zip_of({{"Quorvane-app-1.0.45.tar", "img"}});
  // The first checksum is well formed but wrong, the second is absent. The last image has no
  // digest either, yet the expected reason is the version, so the version check comes before the
  // digest check.
  struct Case {
    std::string sha, image, reason;
    bool with_zip;
  } cases[] = {
      {std::string(64, '0'), "", "update_checksum_mismatch", true},
      {"", "", "update_checksum_mismatch", true},
      {"", "registry.example.test/quorvane/app:1.0.45", "update_checksum_mismatch", false},  // a tag alone
      {"", "registry.example.test/quorvane/app:1.0.44", "update_not_newer", false},
  };
  for (const auto& c : cases) {
    // Without a ZIP the package URL is empty, which leaves the image reference as the only road.
    offer(c.with_zip ? zip : "", c.sha, c.image);
    const J job = run();
    EXPECT_EQ(job["status"], "error") << c.image;
    EXPECT_EQ(job["reason_key"], c.reason) << job.dump();
    EXPECT_EQ(read_all(compose_.path() / ".env"), kEnv);
    // The prefix covers both loading and pulling, and the record runs from SetUp on, so no earlier
    // case may have sent such a request either.
    EXPECT_FALSE(saw("POST", "/v1.41/images/"));
    EXPECT_TRUE(work_folder().empty());
  }
  // Two of the four cases offer a ZIP, and both are fetched: an absent checksum is refused after
  // the download, not before it.
  EXPECT_EQ(server_.hits("/dl/Quorvane-Docker-1.0.45.zip"), 2);
  // A package of the running version is refused after its checksum.
  const std::string same = zip_of({{"Quorvane-app-1.0.44.tar", "img"}});
  // The checksum is right this time, so the version is the only ground left for refusal.
  offer(same, sha256_of(same, compose_.path() / "scratch"));
  EXPECT_EQ(run()["reason_key"], "update_not_newer");
  EXPECT_FALSE(saw("POST", "/v1.41/images/load"));
}

TEST_F(DockerApplyTest, RegistryRoadPullsAPinnedImage) {
  const std::string pinned = "registry.example.test/quorvane/app:1.0.45@sha256:" + std::string(64, 'c');
  offer("", "", pinned);
  fake_.add_image(pinned);
  const J job = run();
  EXPECT_EQ(job["status"], "restarting") << job.dump();
  // The pinned reference travels whole in fromImage, with "/" as %2F, ":" as %3A and "@" as %40;
  // its tag is not split off.
  EXPECT_TRUE(saw("POST", "/v1.41/images/create?fromImage=registry.example.test%2Fquorvane%2Fapp%3A1.0.45%40sha256"));
  EXPECT_NE(read_all(compose_.path() / ".env").find("  QUORV_IMAGE=" + pinned + "\n"), std::string::npos);
}

TEST(ComposeSettings, EditRules) {
  qv_test::TempDir dir;
  const fs::path env = dir.path() / ".env";
  // The literal is split after the byte order mark because the "A" would otherwise be read as one
  // more hex digit of \xBF. The text also has a lone CR, a commented key, a key with a space
  // before "=" and no final newline.
  std::ofstream(env, std::ios::binary) << "\xEF\xBB\xBF" "A=1\r# QUORV_IMAGE=no\nQUORV_IMAGE =no";
  ::chmod(env.c_str(), 0640);
  // The key is trimmed before use. Neither the comment nor "QUORV_IMAGE =no" counts as the
  // setting, so a new line is appended after the missing newline is added; the byte order mark is
  // gone and the lone CR has become LF.
  set_dotenv_value(env, " QUORV_IMAGE ", "app:3");
  EXPECT_EQ(read_all(env), "A=1\n# QUORV_IMAGE=no\nQUORV_IMAGE =no\nQUORV_IMAGE=app:3\n");
  struct stat st {};
  ::stat(env.c_str(), &st);
  // The rewrite has to keep the permissions; the mask removes the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A protected key, an empty key, and a value whose newline would smuggle in a second setting.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"QUORV_FERNET_KEY", "x"}, {"", "x"}, {"QUORV_IMAGE", "app:3\nQUORV_FERNET_KEY=evil"}};
  for (const auto& [key, value] : refused) EXPECT_THROW(set_dotenv_value(env, key, value), UpdateError) << key;
  try {
    set_dotenv_value(env, "QUORV_PG_PASSWORD", "x");
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.reason_key(), "update_env_protected");
  }
  // The refused edits must leave the file exactly as the accepted one wrote it.
  EXPECT_EQ(read_all(env), "A=1\n# QUORV_IMAGE=no\nQUORV_IMAGE =no\nQUORV_IMAGE=app:3\n");
  EXPECT_THROW(set_dotenv_value(dir.path() / "none", "K", "v"), UpdateError);

  // Letter case and text before the name do not matter, but ".tar" has to be the end and a version
  // has to be present; otherwise the answer is empty.
  EXPECT_EQ(version_from_tar_name("quorvane-APP-1.0.45.TAR"), "1.0.45");
  EXPECT_EQ(version_from_tar_name("old-Quorvane-app-2.1.tar"), "2.1");
  EXPECT_EQ(version_from_tar_name("Quorvane-app-1.0.45.tar.gz"), "");
  EXPECT_EQ(version_from_tar_name("Quorvane-app-.tar"), "");
  // Null and absent fields become empty strings, and the checksum is trimmed and lowercased.
  const J art = parse_docker_artifact({{"docker", {{"sha256", " ABCDEF "}, {"image", nullptr}}}});
  EXPECT_EQ(art.dump(), R"({"image":"","compose_package_url":"","sha256":"abcdef","filename":"","pull_command":""})");
  EXPECT_TRUE(is_digest_pinned("a/b@sha256:" + std::string(64, 'e')));
  EXPECT_FALSE(is_digest_pinned("a/b:1.0"));
}

TEST(UpdatePackage, PicksTheNewestImageArchive) {
  qv_test::TempDir dir;
  const fs::path zip = dir.path() / "p.zip";
  // 1.0.10 beats 1.0.9 by number. Two members share that version and the first one wins, so the
  // content is "10" and not "10b". The folder part of a name is dropped: "../../" still lands
  // directly in the run folder.
  std::ofstream(zip, std::ios::binary) << zip_of({{"a/Quorvane-app-1.0.9.tar", "9"},
                                                  {"../../Quorvane-app-1.0.10.tar", "10"},
                                                  {"x/Quorvane-app-1.0.10.tar", "10b"}});
  const fs::path out = extract_app_tar(zip, dir.path() / "run");
  EXPECT_EQ(out, dir.path() / "run" / "Quorvane-app-1.0.10.tar");
  EXPECT_EQ(read_all(out), "10");
  // Here the name is matched with its letter case, unlike in version_from_tar_name, so this
  // package holds no usable archive.
  std::ofstream(zip, std::ios::binary) << zip_of({{"quorvane-app-1.0.10.tar", "x"}});
  EXPECT_THROW(extract_app_tar(zip, dir.path() / "run2"), UpdateError);
}

TEST(UpdatePackage, MemberStopsAtItsDeclaredSizeAndTheFreeSpace) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  // Zeros compress so well that 64 MiB fit in a ZIP of less than 1 MiB; the next check makes sure
  // of it.
  const std::string honest = zip_of({{"Quorvane-app-1.0.10.tar", std::string(64 * MiB, '\0')}});
  ASSERT_LT(honest.size(), MiB);
  // The same member whose local header and central directory say 1 MiB.
  std::string lying = honest;
  // The uncompressed size is a four-byte little-endian field at offset 22 of a local header and 24
  // of a central directory entry. 1 MiB is written as the bytes 00 00 10 00.
  for (const auto& [signature, field] : {std::pair<std::string, std::size_t>{"PK\x03\x04", 22}, {"PK\x01\x02", 24}}) {
    const auto at = lying.find(signature);
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = 0; i < 4; ++i) lying[at + field + i] = static_cast<char>(((1u << 20) >> (8 * i)) & 0xff);
  }
  struct Case {
    std::string zip;
    std::uint64_t available;  // over the reserve
    std::uint64_t limit;
  };
  // The smaller bound applies. The honest member declares 64 MiB but has 16 MiB of room, so it
  // stops at 16; the lying one has 1024 MiB of room but declares 1, so it stops at 1.
  const std::vector<Case> cases = {{honest, 16 * MiB, 16 * MiB}, {lying, 1024 * MiB, MiB}};
  for (const auto& c : cases) {
    qv_test::TempDir dir;
    // Reports 1 GiB plus the case's room as free, the 1 GiB being the reserve. The probe refers to
    // the loop's case, so it is taken out again before the next turn.
    config::detail::set_space_probe([&](const fs::path&) {
      return config::SpaceInfo{std::uint64_t{100} << 30, (std::uint64_t{1} << 30) + c.available};
    });
    const fs::path zip = dir.path() / "p.zip";
    std::ofstream(zip, std::ios::binary) << c.zip;
    try {
      extract_app_tar(zip, dir.path() / "run");
      ADD_FAILURE() << "unpacked past " << c.limit;
    } catch (const config::ExpansionLimitError& e) {
      EXPECT_EQ(e.limit(), c.limit);
    }
    config::detail::set_space_probe(nullptr);
    // The run folder remains, but the partly written file must be gone.
    EXPECT_TRUE(fs::is_empty(dir.path() / "run"));
  }
  // With room, the honest member comes out whole.
  qv_test::TempDir dir;
  std::ofstream(dir.path() / "p.zip", std::ios::binary) << honest;
  EXPECT_EQ(fs::file_size(extract_app_tar(dir.path() / "p.zip", dir.path() / "run")), 64 * MiB);
}

}  // namespace
}  // namespace quorvane::update
