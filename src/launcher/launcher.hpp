// Launcher: the program's entry.
//
// Either the update-helper mode (--apply-docker-update anywhere among the
// arguments) or the server: announce the loading on standard error, load the
// web application, work out host, port and worker threads, guard the port
// and serve until stopped. SIGTERM or SIGINT ends the process within a bound
// (25 s) with status 0: requests waiting on an outside peer end their
// exchanges at once, and a run still waiting on one when the bound comes
// ends with the process, its row left for the recovery that follows a kill.
#pragma once

#include <string>

namespace quorvane::launcher {

// Runs the program; returns the process exit status.
int run(int argc, char** argv);

// Listen values of one start.
struct ListenSettings {
  std::string host;
  long long port = 8444;
  long long threads = 8;
  // QUORV_WAITRESS_BODY_TIMEOUT / waitress_body_timeout (1..3600 s) and
  // QUORV_WAITRESS_UPLOAD_MIN_RATE / waitress_upload_min_rate (bytes a
  // second, at least 1 KiB), read the same way.
  long long body_timeout_seconds = 60;
  long long upload_min_rate = 64 * 1024;
  // QUORV_PEER_REQUEST_LIMIT / peer_request_limit: request workers that may
  // wait on one outside peer at once (1 .. half the workers).
  long long peer_request_limit = 2;
};

// Host from QUORV_WAITRESS_HOST (any value, unchanged) else "127.0.0.1";
// port and threads from QUORV_WAITRESS_PORT / QUORV_WAITRESS_THREADS
// (Python int() rules; a bad value throws InvalidValueError) else the
// runtime options waitress_port / waitress_threads, which are read in every
// case.
ListenSettings listen_settings();

}  // namespace quorvane::launcher
