// Shared set-up of the jobs unit tests: a clean registry and an application
// database that cannot be reached (a socket folder that does not exist), so
// that the table writes fail at once and are only logged.
#pragma once

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_store.hpp"

namespace quorvane::jobs::testing {

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::set("SERVER", "/nonexistent/quorvane-jobs-test");
    detail::reset_registry();
  }
  void TearDown() override {
    detail::set_job_clock(nullptr);
    detail::reset_registry();
  }
};

}  // namespace quorvane::jobs::testing
