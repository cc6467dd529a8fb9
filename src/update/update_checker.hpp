// Release check: is a newer release offered for this installation, and
// where are its packages?
//
// The release manifest (a small JSON document beside the vendor's release
// pages) is read and reduced to one update status record, kept for an
// hour. A manifest problem never reaches the caller: the record then says
// `manifest_ok` false. Versions are ordered by their digit runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::update {

using ojson = nlohmann::ordered_json;

inline constexpr double kStatusCacheTtl = 3600.0;
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// The manifest fetch as a whole, redirects included, and its connect.
inline constexpr std::chrono::milliseconds kManifestFetchLimit{20000};
inline constexpr std::chrono::seconds kManifestConnectTimeout{10};

// ---- Versions (pure) ----

// The digit runs of a text as decimal numbers without leading zeros
// ("1.0.44-rc2" -> 1, 0, 44, 2); no digit at all gives the one run "0".
std::vector<std::string> parse_version(std::string_view version_text);
// -1, 0, 1: runs compared in order, a longer sequence beating its prefix.
int compare_versions(std::string_view left, std::string_view right);
bool version_gt(std::string_view left, std::string_view right);
// The first version "1.2" .. "1.2.3.4.5" after the text start or one of
// ": - _ /", an optional v, and not followed by a digit; empty when none.
std::string version_from_text(std::string_view text);
// The version a channel block's package names ("windows": filename, then
// download_url; others: image, filename, compose_package_url,
// pull_command), else `fallback` trimmed.
std::string channel_package_version(const ojson& channel, std::string_view kind, std::string_view fallback = {});

// ---- Status ----

// The manifest object, or nothing (no address, any failure, not an object);
// then `failure`, when given, receives the reason.
std::optional<ojson> fetch_manifest(std::string* failure = nullptr);

// The update status record from the hour-long cache, or evaluated now: the
// calling thread waits for the manifest (bounded by kManifestFetchLimit), so
// only a job's own thread calls it. One fetch runs at a time; a caller that
// waited for another's fetch takes the record it stored.
ojson get_update_status(bool force_refresh = false);

// For requests: never waits on the network. The last record (the record
// without a manifest before any) with "checking" true while a background
// refresh runs. A stale or missing record, or `force_refresh`, starts one
// background refresh unless one runs already.
ojson update_status_now(bool force_refresh);

// update_status_now(false) for the pages' navigation.
ojson cached_update_status();

// True while a background refresh runs.
bool status_refresh_running();

// Waits for a background refresh in progress (shutdown).
void join_status_refresh();

// The record built from a manifest object (or from none). Without a
// manifest latest_version is empty and check_error holds `failure` (the
// reason the check failed; empty while no check has run).
ojson status_from_manifest(const std::optional<ojson>& manifest, const std::string& failure = {});

namespace detail {
// Stands in for the wall clock (seconds since the epoch); empty restores it.
void set_clock(std::function<double()> clock);
// Forgets the cached record.
void reset_status_cache();
// Stands in for kManifestFetchLimit; zero restores it.
void set_manifest_fetch_limit(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace quorvane::update
