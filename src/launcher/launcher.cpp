#include "launcher/launcher.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "appdb/pool.hpp"
#include "appdb/runtime_settings.hpp"
#include "core/log.hpp"
#include "core/peer_gate.hpp"
#include "core/text.hpp"
#include "launcher/port_guard.hpp"
#include "notify/webhook_alerts.hpp"
#include "pipelines/restore.hpp"
#include "pipelines/test_database.hpp"
#include "update/app_updater.hpp"
#include "update/docker_update.hpp"
#include "update/http_fetch.hpp"
#include "update/update_checker.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"

namespace quorvane::launcher {
namespace {

long long env_or_option(const char* env_name, const char* option, int fallback) {
  // The runtime option is read first in every case (this may load the
  // runtime settings), then the environment variable wins when present.
  long long from_option = appdb::opt_int(option, fallback);
  if (const char* v = std::getenv(env_name)) return core::python_int(v);
  return from_option;
}

// A stop signal ends the process within kStopBound, whatever it waits on.
// Requests waiting on a peer end their transfers at once; a run still
// waiting on one when the bound comes ends with the process, as a kill
// would end it, and the recovery of the next start (or another console's
// sweep) closes its row as interrupted and removes what it staged.
constexpr auto kStopBound = std::chrono::seconds(25);

void begin_bounded_stop() {
  core::log_warning("Zatrzymywanie: sygnał stopu; koniec najpóźniej za {} s", kStopBound.count());
  core::request_process_stop();
  std::thread([] {
    std::this_thread::sleep_for(kStopBound);
    core::log_warning("Zatrzymywanie: minęło {} s; praca, która wciąż czeka, kończy się z procesem",
                      kStopBound.count());
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
}

int serve(const ListenSettings& ls) {
  web::ServerOptions options;
  options.host = ls.host.empty() ? "0.0.0.0" : ls.host;
  options.port = static_cast<unsigned short>(ls.port);
  options.threads = static_cast<std::size_t>(ls.threads > 0 ? ls.threads : 1);
  options.limits.body_timeout = std::chrono::seconds(ls.body_timeout_seconds);
  options.limits.upload_min_rate = static_cast<std::uint64_t>(ls.upload_min_rate);
  // Every worker, and every thread of the sign-in pool, can hold a pooled
  // application-database connection.
  appdb::app_db_pool().set_capacity(options.threads + std::max<std::size_t>(1, options.threads / 2));
  // Request workers that may wait on one outside peer at once: a few, and
  // never more than half of them.
  core::set_peer_limit(static_cast<std::size_t>(
      std::clamp<long long>(ls.peer_request_limit, 1, std::max<long long>(1, ls.threads / 2))));
  // The port guard tested the address with these same options.
  options.socket_options = [](int fd) { apply_listener_socket_options(fd); };
  web::HttpServer server(options);
  web::install(server);
  try {
    server.listen();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  // SIGTERM / SIGINT end the serving normally. The signals are blocked in
  // every thread (the mask was set before loading) and taken here.
  std::atomic<bool> serving_ended{false};
  std::thread stopper([&server, &serving_ended] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
    if (!serving_ended.load()) begin_bounded_stop();
    server.stop();
  });
  server.run();
  // run() also returns when the serving ended some other way: wake the
  // watcher so that it can be joined.
  serving_ended.store(true);
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  // A database still waiting for its server is left to its job's row.
  pipelines::end_deferred_drops();
  return 0;
}

}  // namespace

ListenSettings listen_settings() {
  ListenSettings ls;
  const char* host = std::getenv("QUORV_WAITRESS_HOST");
  ls.host = host ? host : "127.0.0.1";
  ls.port = env_or_option("QUORV_WAITRESS_PORT", "waitress_port", 8444);
  ls.threads = env_or_option("QUORV_WAITRESS_THREADS", "waitress_threads", 8);
  ls.peer_request_limit = env_or_option("QUORV_PEER_REQUEST_LIMIT", "peer_request_limit", 2);
  // Request bodies: the whole in-memory body within this many seconds, an
  // upload at least this many bytes a second over each 30 s.
  ls.body_timeout_seconds =
      std::clamp<long long>(env_or_option("QUORV_WAITRESS_BODY_TIMEOUT", "waitress_body_timeout", 60), 1, 3600);
  ls.upload_min_rate = std::clamp<long long>(
      env_or_option("QUORV_WAITRESS_UPLOAD_MIN_RATE", "waitress_upload_min_rate", 64 * 1024), 1024, 1ll << 30);
  return ls;
}

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--apply-docker-update") == 0) {
      try {
        return update::docker_recreate_main();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::fflush(stderr);
        return 1;
      }
    }
  }
  std::fputs("Quorvane: ładowanie aplikacji (import app)...\n", stderr);
  std::fflush(stderr);

  // Block the stop signals before any thread starts, so that only the
  // serving loop's watcher receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // libpq treats an empty password as "not given" and would then send a
  // process-wide PGPASSWORD to whatever server it connects to. Passwords
  // reach libpq and the client programs per connection only.
  ::unsetenv("PGPASSWORD");

  try {
    web::load_application();
    ListenSettings ls = listen_settings();
    ensure_port_available(ls.host, ls.port);
    core::log_warning("Start Waitress: host={}, port={}, threads={}", ls.host, ls.port, ls.threads);
    int status = serve(ls);
    // Let the start-up work finish its current step before the process
    // tears down what it uses.
    web::wait_for_startup_work(std::chrono::seconds(30));
    // A test-database creation in progress ends before the process does.
    pipelines::join_test_db_worker();
    // An update run or a release check in progress ends before the process.
    update::stop_all_fetches();
    update::join_update_worker();
    update::join_status_refresh();
    // An alert on its way ends before the process does (its post is bounded).
    notify::stop_webhook_sender(std::chrono::seconds(6));
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    // The start-up thread may still be running; end without running the
    // destructors it depends on.
    std::_Exit(1);
  }
}

}  // namespace quorvane::launcher
