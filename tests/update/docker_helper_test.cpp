// The recreation helper against the stand-in Engine: the swap, the
// rollback after each failing step, and what reaches standard error.
#include <gtest/gtest.h>

#include "update/docker_engine.hpp"
#include "update/docker_update.hpp"
#include "fake_engine.hpp"
#include "update_test_support.hpp"

namespace quorvane::update {
namespace {

using qv_test::FakeEngine;
using J = nlohmann::ordered_json;

// The failure tests search standard error for both Env values. The socket bind makes the new
// container run as root despite User "1000", and the "bridge" mode is expected to be left out of
// the new spec.
const J kOldInspect = {
    {"Config", {{"Env", J::array({"QUORV_FERNET_KEY=very-secret-key", "TZ=Europe/Warsaw"})}, {"User", "1000"}}},
    {"HostConfig",
     {{"Binds", J::array({"/srv/q:/data", "/var/run/docker.sock:/var/run/docker.sock"})},
      {"RestartPolicy", {{"Name", "unless-stopped"}}},
      {"NetworkMode", "bridge"}}},
    {"NetworkSettings", {{"Networks", {{"bridge", J::object()}}}}}};

struct HelperRun {
  // What docker_recreate_main returned, or 99 if an exception left it.
  int code;
  std::string stderr_text;
};

// Runs the helper inside the test process. The target variable is unset, so the tests rely on the
// default name "quorvane".
HelperRun run_helper(FakeEngine& fake, const std::optional<std::string>& image) {
  qv_test::ScopedEnv env;
  env.set("QUORV_DOCKER_SOCK", fake.path());
  env.set("QUORV_UPDATE_TARGET", std::nullopt);
  env.set("QUORV_UPDATE_IMAGE", image);
  // The capture has to be ended on each path, which is why exceptions are turned into a code here
  // and do not reach the test.
  testing::internal::CaptureStderr();
  int code = -1;
  try {
    code = docker_recreate_main();
  } catch (const std::exception&) {
    code = 99;
  }
  return {code, testing::internal::GetCapturedStderr()};
}

TEST(DockerHelper, SwapsTheContainerKeepingItsSpec) {
  FakeEngine fake;
  const std::string old_id = fake.add_container("quorvane", "app:1", kOldInspect);
  fake.add_container("quorvane-preupdate", "app:0");  // a leftover of an earlier run
  const HelperRun r = run_helper(fake, std::string(" app:2 "));
  EXPECT_EQ(r.code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");
  const auto all = fake.containers();
  // One container is left: the old one and the leftover are both gone once the swap succeeds.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "quorvane");
  EXPECT_EQ(all[0].image, "app:2");
  EXPECT_EQ(all[0].state, "running");
  // A different id under the same name shows that the container was replaced and not just
  // restarted.
  EXPECT_NE(all[0].id, old_id);
  EXPECT_EQ(all[0].spec["Config"]["Env"], kOldInspect["Config"]["Env"]);
  EXPECT_EQ(all[0].spec["Config"]["User"], "0:0");  // the socket is bound
  EXPECT_EQ(all[0].spec["HostConfig"]["Binds"], kOldInspect["HostConfig"]["Binds"]);
  EXPECT_FALSE(all[0].spec["HostConfig"].contains("NetworkMode"));
}

TEST(DockerHelper, NoImageDoesNothing) {
  FakeEngine fake;
  fake.add_container("quorvane", "app:1", kOldInspect);
  const HelperRun r = run_helper(fake, std::string("  "));
  EXPECT_EQ(r.code, 2);
  // A blank image counts as missing, and the helper gives up before it contacts the Engine.
  EXPECT_EQ(r.stderr_text, "ERROR:root:QUORV_UPDATE_IMAGE missing\n");
  EXPECT_TRUE(fake.seen().empty());
}

class DockerHelperFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(DockerHelperFailure, PutsTheOldContainerBack) {
  FakeEngine fake;
  const std::string old_id = fake.add_container("quorvane", "app:1", kOldInspect);
  // The Engine's message repeats both Env values. TZ does not look like a secret by name, yet its
  // value must be masked as well, since it comes from the container's environment.
  fake.inject(GetParam(), {500, R"({"message":"failed; env QUORV_FERNET_KEY=very-secret-key TZ=Europe/Warsaw"})"});
  const HelperRun r = run_helper(fake, std::string("app:2"));
  EXPECT_EQ(r.code, 1) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.rfind("ERROR:root:docker recreate failed: ", 0), 0u) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("very-secret-key"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("Europe/Warsaw"), std::string::npos) << r.stderr_text;
  // A rollback that works is silent; the word appears when the rollback itself fails.
  EXPECT_EQ(r.stderr_text.find("rollback"), std::string::npos) << r.stderr_text;
  const auto all = fake.containers();
  ASSERT_EQ(all.size(), 1u) << GetParam();
  // The same id shows that the old container itself is back, under its old name and running, with
  // no half-made successor beside it.
  EXPECT_EQ(all[0].id, old_id);
  EXPECT_EQ(all[0].name, "quorvane");
  EXPECT_EQ(all[0].state, "running");
}

// Each route is one request of the swap. Deleting the renamed old container is among them, so a
// failure there is rolled back too.
INSTANTIATE_TEST_SUITE_P(EachSwapStep, DockerHelperFailure,
                         ::testing::Values("POST /v1.41/containers/quorvane/stop",
                                           "POST /v1.41/containers/quorvane/rename",
                                           "POST /v1.41/containers/create",
                                           "POST /v1.41/containers/quorvane/start",
                                           "DELETE /v1.41/containers/quorvane-preupdate"));

TEST(DockerHelper, AFailedRenameBackIsRecordedAndSkipsTheStart) {
  FakeEngine fake;
  const std::string old_id = fake.add_container("quorvane", "app:1", kOldInspect);
  fake.inject("POST /v1.41/containers/create", {500, "{}"});
  // The rename back addresses the container by id, not by name, so the injected route needs the
  // id. The create failure above is what sets off the rollback.
  fake.inject("POST /v1.41/containers/" + old_id + "/rename", {500, "{}"});
  const HelperRun r = run_helper(fake, std::string("app:2"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.stderr_text.find("\nERROR:root:rollback of quorvane failed\n"), std::string::npos) << r.stderr_text;
  const auto all = fake.containers();
  ASSERT_EQ(all.size(), 1u);
  // Without its name back the container is not started either; it stays stopped under the backup
  // name.
  EXPECT_EQ(all[0].name, "quorvane-preupdate");
  EXPECT_NE(all[0].state, "running");
}

TEST(DockerHelper, AMissingTargetEscapesBeforeAnyChange) {
  FakeEngine fake;
  fake.add_container("other", "app:1");
  // 99 stands for an exception that left the helper, unlike the code 1 of a swap that failed and
  // was rolled back.
  EXPECT_EQ(run_helper(fake, std::string("app:2")).code, 99);
  EXPECT_EQ(fake.containers().size(), 1u);
}

}  // namespace
}  // namespace quorvane::update
