// Outgoing HTTP GET of the self-update: the release manifest and the
// release packages.
//
// Certificates and host names are always checked, against the system's
// authorities plus the file named by QUORV_UPDATE_CA_FILE when set. Only
// https:// addresses are fetched unless QUORV_UPDATE_ALLOW_HTTP is "1"; an
// http:// address is otherwise refused before any request. At most five
// redirects are followed, never from https to http, and for a request that
// keeps to its origin only to the same scheme, host and port (a redirect
// elsewhere is a FetchError and no byte goes there). Every fetch has an
// overall time limit besides its connect and idle limits. The body goes to
// a sink piece by piece, never collected here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace quorvane::update {

// The fetch ended without a usable answer: refused address, connection,
// TLS, time-out, a status of 400 or above, a sink that stopped. The text
// never holds the address's query.
class FetchError : public core::RuntimeFailure {
 public:
  using core::RuntimeFailure::RuntimeFailure;
};

struct FetchRequest {
  std::string url;
  std::chrono::seconds connect_timeout{12};
  // Longest wait for more data.
  std::chrono::seconds read_timeout{12};
  // The whole exchange, every redirect hop included.
  std::chrono::milliseconds total_timeout{20000};
  // Redirects only within the first address's scheme, host and port.
  bool same_origin_redirects = false;
  // The body may not pass this many bytes (0: no bound besides the sink's);
  // a larger announced length is refused before the body is read.
  std::uint64_t max_bytes = 0;
  // Called with each piece of the body and the announced size (0 when
  // unknown); answers false to stop the transfer (FetchError `stop_text`).
  std::function<bool(std::string_view piece, std::uint64_t announced)> sink;
  std::string stop_text = "transfer stopped";
};

// Throws FetchError.
void fetch(const FetchRequest& request);

// The address before its first "?".
std::string display_url(std::string_view url);

// True while QUORV_UPDATE_ALLOW_HTTP is exactly "1".
bool plain_http_allowed();

// Ends every fetch in progress and refuses new ones (process shutdown).
void stop_all_fetches();

namespace detail {
// Takes back stop_all_fetches (tests).
void allow_fetches_again();
}  // namespace detail

}  // namespace quorvane::update
