// Version facts and container detection.
//
// The one place that names the product version, the engines backups
// support, the PostgreSQL client majors this release ships, the update
// locations and the distribution channel; plus the container test that
// pages and the setup wizard use to choose container-specific texts.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quorvane::config {

inline constexpr const char* APP_VERSION = "1.0.44";

// Engines that backups support: "postgres", "mysql", "mssql".
const std::set<std::string>& supported_backup_engines();
// PostgreSQL client majors shipped with this release, ascending (9 … 17).
const std::vector<int>& bundled_pg_majors();

// Values fixed at first use from the environment (later changes have no effect).
// QUORV_RELEASE_PAGE_URL (when present, even empty) else the vendor's site;
// every trailing "/" removed.
const std::string& release_page_url();
// QUORV_UPDATE_MANIFEST_URL when present, else release page +
// "/releases/release_manifest.json"; trimmed.
const std::string& update_manifest_url();
// QUORV_REGISTRY_IMAGE when present, else the vendor registry + "/quorvane/app"; trimmed.
const std::string& docker_registry_image();
// detect_distribution_channel() at first use: "docker" or "windows".
const std::string& distribution_channel();

// "docker" when QUORV_DISTRIBUTION (trimmed, lower-cased) is "docker" or
// "container", or any entry "/.dockerenv" exists and this process runs the
// image's program (/app/quorvane), or QUORV_IN_DOCKER trimmed is "1"; else
// "windows" (a build run from a checkout, also inside a container).
std::string detect_distribution_channel();

// Evaluated at every call: a regular file "/.dockerenv", or QUORV_IN_DOCKER
// exactly "1", or QUORV_IGNORE_CONFIG_LOCAL exactly "1".
bool in_docker_runtime();
// Same as in_docker_runtime().
bool in_docker();

namespace detail {
// Recomputes the fixed values from the current environment (tests).
void reset_version_facts();
// The program path of the container image ("/app/quorvane"; tests).
void set_image_program_path(std::filesystem::path path);
}  // namespace detail

}  // namespace quorvane::config
