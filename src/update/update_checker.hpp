// Release check: is a newer release offered for this installation, and
// where are its packages?
//
// The release manifest (a small JSON document beside the vendor's release
// pages) is read and reduced to one update status record, kept for an
// hour. A manifest problem never reaches the caller: the record then says
// `manifest_ok` false. Versions are ordered by their digit runs.
#pragma once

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

// The update status record from the hour-long cache, or evaluated now (the
// calling thread waits for the manifest).
ojson get_update_status(bool force_refresh = false);

// For pages: never waits on the network. A fresh cached record as it is;
// on a miss or a stale record, one background refresh is started and the
// stale record (or the record without a manifest) is answered meanwhile.
ojson cached_update_status();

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
}  // namespace detail

}  // namespace quorvane::update
