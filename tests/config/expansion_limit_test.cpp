// The expansion bound: the free-space reserve, the declared and undeclared
// bounds, and the texts of a stopped expansion.
#include "config/expansion_limit.hpp"

#include <gtest/gtest.h>

namespace quorvane::config {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

struct ProbeScope {
  explicit ProbeScope(SpaceInfo s) : space(s) {
    detail::set_space_probe([this](const std::filesystem::path&) { return space; });
  }
  ~ProbeScope() { detail::set_space_probe(nullptr); }
  SpaceInfo space;
};

TEST(ExpansionLimit, ReserveAndBoundTakeTheSmallerRule) {
  // The reserve is 1 GiB, or 5 % of a file system smaller than 20 GiB.
  EXPECT_EQ(expansion_reserve({100 * GiB, 50 * GiB}), GiB);
  EXPECT_EQ(expansion_reserve({10 * GiB, 5 * GiB}), 10 * GiB / 100 * 5);
  struct Case {
    SpaceInfo space;
    std::optional<std::uint64_t> declared;
    std::uint64_t compressed;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {{100 * GiB, 50 * GiB}, 3 * GiB, 1, 3 * GiB},             // the declaration
      {{100 * GiB, GiB + 64 * MiB}, 3 * GiB, 1, 64 * MiB},      // the free space left over the reserve
      {{100 * GiB, 50 * GiB}, std::nullopt, MiB, 1032 * MiB},  // no declaration: Deflate's greatest ratio
      {{100 * GiB, 50 * GiB}, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    ProbeScope probe(c.space);
    const ExpansionGuard guard("/", c.declared, c.compressed, "en");
    EXPECT_EQ(guard.limit(), c.limit);
    EXPECT_NO_THROW(guard.check(c.limit));
    EXPECT_THROW(guard.check_written(c.limit + 1), ExpansionLimitError);
  }
}

TEST(ExpansionLimit, StoppedExpansionNamesItsLimitInBothLanguages) {
  ProbeScope probe({100 * GiB, GiB + 64 * MiB});
  const ExpansionGuard pl("/", std::nullopt, MiB, "pl");
  try {
    pl.check_written(64 * MiB + 1);
    FAIL();
  } catch (const ExpansionLimitError& e) {
    EXPECT_EQ(e.limit(), 64 * MiB);
    EXPECT_EQ(std::string(e.what()),
              "Rozpakowywanie przerwane: rozpakowane dane przekroczyły limit 64.0 MiB, wynikający z rozmiaru archiwum "
              "i wolnego miejsca w folderze tymczasowym.");
  }
  // Space taken by others while it runs stops it at the reserve.
  const ExpansionGuard en("/", std::nullopt, MiB, "en");
  probe.space.available = GiB - 1;
  EXPECT_THROW(
      {
        try {
          en.check(MiB);
        } catch (const ExpansionLimitError& e) {
          EXPECT_EQ(std::string(e.what()),
                    "Unpacking stopped: less than 1.0 GiB would be left free in the staging folder.");
          throw;
        }
      },
      ExpansionLimitError);
  // A file system already at its reserve unpacks nothing.
  EXPECT_THROW(ExpansionGuard("/", MiB, MiB, "en"), ExpansionLimitError);
}

}  // namespace
}  // namespace quorvane::config
