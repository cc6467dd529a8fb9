// Grandfather-father-son thinning of the default backup folder.
//
// Each database folder directly under the backup folder is judged alone:
// every backup of the last 30 days stays, one per calendar month for 36
// months (the month's newest), one per calendar year for 8 years (the
// year's oldest), and the newest backup of the folder always stays, so a
// database that is no longer backed up keeps its last copy. The rest is
// removed, or only reported in simulation. Server folders hold folders, not
// backups, at the level read here and are left alone. Where the backup
// folder ignores letter case, the backups of "shop" and "Shop" share one
// folder: each database its files' names record is judged alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/backup_naming.hpp"

namespace quorvane::pipelines {

inline constexpr int kRetentionKeepDays = 30;
inline constexpr int kRetentionKeepMonths = 36;
inline constexpr int kRetentionKeepYears = 8;

// One row per removed (or, in simulation, would-be removed) file:
// {database folder, file name, type, action}, texts in `lang`. A file that
// cannot be removed, or a database folder that cannot be listed, gives an
// "Error" row and the run goes on. `now` defaults to the local time.
std::vector<std::vector<std::string>> run_retention(bool simulate = false, const std::string& lang = "en",
                                                    std::optional<archive::DateTime> now = std::nullopt);

}  // namespace quorvane::pipelines
