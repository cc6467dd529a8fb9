// Server sessions of the client programs a run starts.
//
// Ending a client program does not end what its server session is doing: a
// PostgreSQL backend that is building an index or running a long statement
// goes on until it next talks to its client, long after the run has
// reported its end. A run therefore names each psql it starts with a tag of
// its own (the session's application_name, through PGAPPNAME), and once it
// has ended such a client before its work was done, it ends the tagged
// session on the server too: its statement cancelled, then the session
// terminated, then awaited, before the run drops or reports what the client
// was filling.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "appdb/pg.hpp"

namespace quorvane::pipelines {

// How long end_tagged_sessions waits for its own session to the server (a
// server that does not answer leaves the run to say what it left).
inline constexpr std::chrono::milliseconds kSessionConnectLimit{5000};
// How long end_tagged_sessions waits for a cancelled statement to end its
// session before it terminates the session.
inline constexpr std::chrono::milliseconds kSessionCancelWait{2000};
// How long it waits in all for the sessions to be gone.
inline constexpr std::chrono::milliseconds kSessionEndLimit{10000};

// The server process of one client's session: its process id and its
// backend_start (UTC text); a later session of the same process id is not
// that one.
struct ClientSession {
  std::string pid;
  std::string start;
};

// How long find_tagged_session waits for a started client's session.
inline constexpr std::chrono::milliseconds kSessionFindLimit{10000};

// ---- Functions ----

// A tag no other session carries ("quorvane-" and 16 random hexadecimal
// digits), fit for an application_name.
std::string client_session_tag();

// `env` with the client's session named `tag` (PGAPPNAME).
std::map<std::string, std::string> with_session_tag(std::map<std::string, std::string> env, const std::string& tag);

// Ends the sessions of the server reached with `params` whose
// application_name is `tag`: their statements are cancelled, a session
// still there after kSessionCancelWait is terminated, and all are awaited
// up to `limit`. True when no such session remains (none there counts);
// false when one outlived the wait or the server could not be asked, which
// is logged. Never throws.
bool end_tagged_sessions(const appdb::PgConnectParams& params, const std::string& tag,
                         std::chrono::milliseconds limit = kSessionEndLimit);

// The session whose application_name is `tag`, once it is seen, asked
// until `limit` has passed or `go_on` says false (the client has ended, a
// stop came). A session's application_name is the client's to change: the
// session is found before the client is given anything to run, and ended
// later by what it is (end_client_session), never by its name. Nothing
// when it was not seen or the server could not be asked (logged). Never
// throws.
std::optional<ClientSession> find_tagged_session(const appdb::PgConnectParams& params, const std::string& tag,
                                                 const std::function<bool()>& go_on,
                                                 std::chrono::milliseconds limit = kSessionFindLimit);

// Ends the session `session` of the server reached with `params`: its
// statement is cancelled, the session terminated after kSessionCancelWait,
// and awaited up to `limit`. True when it is gone; false when it outlived
// the wait or the server could not be asked, which is logged. Never throws.
bool end_client_session(const appdb::PgConnectParams& params, const ClientSession& session,
                        std::chrono::milliseconds limit = kSessionEndLimit);

}  // namespace quorvane::pipelines
