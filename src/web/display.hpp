// Display and redirect helpers shared by the views.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "web/http.hpp"

namespace quorvane::web {

// "<H>h <M>min <S>s" of a finite number of seconds: hours and minutes
// floored, seconds the floored remainder rounded half to even (so 59.5 gives
// 60s; no carry).
std::string format_seconds(double sec);

// ---- Times as every page shows them ----
//
// One rule for the pages, the data handed to their scripts and the exports:
// the application time zone, "YYYY-MM-DD HH:MM:SS" (seconds floored, no
// fraction, no zone). Scripts show the text they are given and never format
// a time themselves.

// An instant.
std::string display_time(std::chrono::system_clock::time_point utc);
// Seconds since the epoch; nothing (empty text) for a missing, zero, negative
// or non-finite value.
std::string display_epoch(std::optional<double> epoch);
// A stored timestamp: ISO 8601 text, UTC when it names no offset. Text that
// is no timestamp is shown as it stands (nothing is lost from the page).
std::string display_stored_time(std::string_view stored);
// A time written as this machine's local wall-clock time without zone (as
// the history file writes it); unreadable text is shown as it stands.
std::string display_machine_local_time(std::string_view stored);

// ---- Engines as every page shows them ----

// The product name of a stored engine code: "PostgreSQL", "MySQL",
// "SQL Server"; another code is shown as it stands.
std::string engine_label(std::string_view engine);

// ---- Sizes as every page shows them ----

// A byte count with its unit: "<n> B" below 1 KiB, else one decimal in KiB,
// MiB, GiB or TiB ("1.5 KiB", "252.0 GiB"); a negative count is "0 B".
std::string display_bytes(std::int64_t bytes);

// For each member of `keys` that holds an epoch number in `view`, adds
// "<key>_text" with its display text (empty for none). Objects only.
void add_display_times(core::json& view, std::initializer_list<const char*> keys);

// ---- Notices carried to the next page ----
//
// A form that redirects after its POST leaves its notice in the session; the
// page it leads to takes the notices out (so a reload shows them no more)
// and hands them to the layout as `messages`. Categories are Bootstrap's
// alert colours: "success", "info", "warning", "danger". The session is a
// cookie: at most 3 notices wait, each cut to 200 bytes.

void flash(Request& request, std::string text, std::string category = "info");

// The notes of one action (each refused value of a form, say) as one
// notice, in their order; nothing when there is none.
void flash_notes(Request& request, const std::vector<std::string>& texts, std::string category = "info");
// The waiting notices, oldest first, as [{"category", "text"}], and none left.
core::json take_flashes(Request& request);

// Redirect (302) back to the Referer when it is an http(s) URL on this
// request's host (host and port compared as text, case-insensitive);
// otherwise to the URL of `default_endpoint`.
Response safe_redirect_back(const Request& request, std::string_view default_endpoint);

}  // namespace quorvane::web
