// Bounds of an archive's expansion into staging.
//
// Unpacking an uploaded or stored archive (7-Zip, gzip, ZIP) writes as much
// as the archive decodes to, and a few hundred kilobytes of compressed zeros
// decode to gigabytes. Every expansion therefore runs under an
// ExpansionGuard, which it asks after each piece written:
// - the output may not pass the archive's own declaration of its size (the
//   7-Zip listing's sizes, a ZIP central directory's sizes) when it has one;
//   without one (gzip, whose length field is only the size modulo 2^32), it
//   may not pass kMaxUndeclaredRatio times the compressed size, the most
//   that Deflate can ever decode to;
// - it may not leave less than the reserve free on the staging file system:
//   the smaller of 1 GiB and 5 % of that file system (the smaller, so that
//   a small disk can still unpack what fits), checked against the space
//   that was free when the expansion started and again as it runs.
// A guard that trips throws ExpansionLimitError, whose text (English or
// Polish) names the limit; the caller removes what it wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/errors.hpp"

namespace quorvane::config {

// ---- Constants ----

// The most free space an expansion keeps back on the staging file system.
inline constexpr std::uint64_t kExpansionReserveMax = std::uint64_t{1} << 30;
// The reserve's share of the file system's size, when that is smaller.
inline constexpr std::uint64_t kExpansionReservePercent = 5;
// Deflate's greatest expansion (one 258-byte match in two bits): the bound
// of an archive that declares no size.
inline constexpr std::uint64_t kMaxUndeclaredRatio = 1032;

// ---- Types ----

// Size and free space (for this process) of one file system, in bytes.
struct SpaceInfo {
  std::uint64_t capacity = 0;
  std::uint64_t available = 0;
};

// An expansion that was stopped; what() is the translated text.
class ExpansionLimitError : public core::RuntimeFailure {
 public:
  ExpansionLimitError(const std::string& message, std::uint64_t limit)
      : core::RuntimeFailure(message), limit_(limit) {}
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
};

// The bound of one expansion into `dir`, fixed when it is made.
class ExpansionGuard {
 public:
  // `declared`: the archive's own total of its content, when it gives one;
  // `compressed_size`: the archive file's size; `lang`: the language of the
  // error text. Throws ExpansionLimitError when the staging file system
  // already holds less than the reserve free, core::OsError when its space
  // cannot be read.
  ExpansionGuard(const std::filesystem::path& dir, std::optional<std::uint64_t> declared,
                 std::uint64_t compressed_size, std::string lang);

  // The most bytes the expansion may write.
  std::uint64_t limit() const { return limit_; }
  // Throws ExpansionLimitError when `written` passes the limit.
  void check_written(std::uint64_t written) const;
  // check_written, and throws ExpansionLimitError when the staging file
  // system now has less than the reserve free (asked again on every call).
  void check(std::uint64_t written) const;

 private:
  std::filesystem::path dir_;
  std::uint64_t reserve_ = 0;
  std::uint64_t limit_ = 0;
  std::string lang_;
};

// ---- Functions ----

// The space of the file system that holds `dir` (through the test probe when
// one is set). Throws core::OsError when it cannot be read.
SpaceInfo staging_space(const std::filesystem::path& dir);

// The free space an expansion keeps back: min(1 GiB, 5 % of the capacity).
std::uint64_t expansion_reserve(const SpaceInfo& space);

// A byte count as people read it ("1.0 GiB", "64.0 MiB", "512 B").
std::string byte_size_text(std::uint64_t bytes);

namespace detail {
// Replaces the file-system query of staging_space (tests); an empty
// function restores the real one.
void set_space_probe(std::function<SpaceInfo(const std::filesystem::path&)> probe);
}  // namespace detail

}  // namespace quorvane::config
