// The archive key a request needs, or the answer that refuses it.
//
// Downloads as SQL, SQL sizes, prepared SQL, extraction, the key view and an
// upload that encrypts plain SQL all need the archive key in force. When it
// cannot be had (a stored key that this installation's key cannot read, or
// a key that cannot be stored yet), the request is refused with that
// condition's own message, in the session's language, never with the
// general server error: as JSON {"error": ...} to a JSON client, as plain
// text otherwise (the download routes' own form of an error).
#pragma once

#include <optional>
#include <string>

#include "web/http.hpp"

namespace quorvane::web {

struct ArchiveKeyAnswer {
  std::string key;                  // the key in force, trimmed; empty when none is set
  std::optional<Response> refusal;  // set when the key cannot be read
};

// ---- Functions ----

// The archive key in force (appdb::backup_encryption_key()), or the refusal
// to answer with status 500. Never throws for the key's own conditions.
ArchiveKeyAnswer archive_key_for(const Request& request);

}  // namespace quorvane::web
