// Bounds of an archive's expansion (see expansion_limit.hpp).
#include "config/expansion_limit.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "config/translations.hpp"

namespace quorvane::config {
namespace {

// Caps how much an archive may write into the staging folder and keeps part of that file system
// free. The ExpansionGuard constructor asks staging_space once, derives the reserve from the
// capacity and fixes the byte limit; it throws at once if the reserve is already reached. While
// data is written, check_written compares against that fixed limit, and check also measures the
// free space again. Space queries go through a replaceable probe shared by the process and guarded
// by a mutex.
constexpr const char* kReserveText = "Unpacking stopped: less than {limit} would be left free in the staging folder.";
constexpr const char* kLimitText =
    "Unpacking stopped: the unpacked data passed the limit of {limit} set by the archive's size and the free space "
    "of the staging folder.";

std::mutex g_probe_mutex;
std::function<SpaceInfo(const std::filesystem::path&)> g_probe;

SpaceInfo statvfs_space(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) throw core::os_error_from_errno("statvfs " + dir.string());
  // statvfs counts blocks in units of f_frsize; f_bsize stands in where the file system reports
  // that as zero, since a zero unit would make every disk look full.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return {static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // A wrapped product would turn a huge archive into a tiny limit, so the result sticks at the
  // largest value instead.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

SpaceInfo staging_space(const std::filesystem::path& dir) {
  std::function<SpaceInfo(const std::filesystem::path&)> probe;
  {
    // Only the copy is made under the lock; the probe then runs unlocked, so it may call
    // set_space_probe itself without a deadlock.
    std::lock_guard lock(g_probe_mutex);
    probe = g_probe;
  }
  return probe ? probe(dir) : statvfs_space(dir);
}

std::uint64_t expansion_reserve(const SpaceInfo& space) {
  // Dividing before multiplying keeps the product from overflowing. The 1 GiB cap takes over from
  // about 20 GiB of capacity upwards.
  return std::min(kExpansionReserveMax, space.capacity / 100 * kExpansionReservePercent);
}

std::string byte_size_text(std::uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at TiB however large the value is. For 1536 bytes the loop does not run and the text is
  // "1.5 KiB".
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

ExpansionGuard::ExpansionGuard(const std::filesystem::path& dir, std::optional<std::uint64_t> declared,
                               std::uint64_t compressed_size, std::string lang)
    : dir_(dir), lang_(std::move(lang)) {
  const SpaceInfo space = staging_space(dir_);
  reserve_ = expansion_reserve(space);
  // The comparison includes equality, so the unsigned subtraction for limit_ below is at least 1
  // and cannot wrap.
  if (space.available <= reserve_)
    throw ExpansionLimitError(get_text(lang_, kReserveText, {{"limit", byte_size_text(reserve_)}}), reserve_);
  const std::uint64_t by_size = declared ? *declared : saturating_mul(compressed_size, kMaxUndeclaredRatio);
  limit_ = std::min(space.available - reserve_, by_size);
}

void ExpansionGuard::check_written(std::uint64_t written) const {
  if (written > limit_)
    throw ExpansionLimitError(get_text(lang_, kLimitText, {{"limit", byte_size_text(limit_)}}), limit_);
}

void ExpansionGuard::check(std::uint64_t written) const {
  check_written(written);
  if (staging_space(dir_).available < reserve_)
    throw ExpansionLimitError(get_text(lang_, kReserveText, {{"limit", byte_size_text(reserve_)}}), reserve_);
}

namespace detail {
void set_space_probe(std::function<SpaceInfo(const std::filesystem::path&)> probe) {
  std::lock_guard lock(g_probe_mutex);
  g_probe = std::move(probe);
}
}  // namespace detail

}  // namespace quorvane::config
