// Port guard: makes sure the HTTP address can be bound before serving.
//
// When the port is taken it lists the processes that listen there (through
// `netstat`), stops stale `python.exe` server processes when the auto-kill
// switch allows it (`tasklist`/`taskkill`), and tests again. Where those
// Windows programs cannot run, the outcome rests on the two bind tests.
#pragma once

#include <string>
#include <vector>

namespace quorvane::launcher {

// Returns when (host, port) can be bound; otherwise throws RuntimeFailure
// "Port <host>:<port> jest nadal zajęty. ...". A port outside 0-65535
// throws InvalidValueError from the bind test itself.
void ensure_port_available(const std::string& host, long long port);

// The socket options of the HTTP listener, which the guard's test bind uses
// too: SO_REUSEADDR only. A listener that also set SO_REUSEPORT would leave
// TIME-WAIT sockets that refuse a later SO_REUSEADDR bind, and SO_REUSEPORT
// on the test socket would let it bind beside a live listener of the same
// user. Ignores errors (the bind that follows reports them).
void apply_listener_socket_options(int fd);

namespace detail {

// True when a test socket with the listener's options binds to the address;
// false on an operating-system error.
bool can_bind(const std::string& host, long long port);

// PIDs (ascending, distinct, > 0) that the listing shows listening exactly
// on host:port. Errors are logged and give an empty list.
std::vector<int> list_listening_pids(const std::string& host, long long port);

// The same, over a listing's text (what `netstat -ano -p tcp` printed).
std::vector<int> parse_listening_pids(const std::string& listing, const std::string& host, long long port);

// Lower-cased image name of the process, or "" (from `tasklist`).
std::string process_name(int pid);

// The image name from a task listing's text: first word of the fourth
// non-empty trimmed line, lower-cased; "" when there are fewer lines.
std::string parse_process_name(const std::string& listing);

// The auto-kill switch from QUORV_AUTO_KILL_STALE_PORT (default on).
bool auto_kill_enabled();

// "[1, 2]" as the warning writes a PID list.
std::string format_pid_list(const std::vector<int>& pids);

}  // namespace detail
}  // namespace quorvane::launcher
