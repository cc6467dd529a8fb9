#include "pipelines/server_watch.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::pipelines {

ServerSign probe_server(const appdb::PgConnectParams& params, std::chrono::milliseconds limit,
                        const std::function<bool()>& should_stop) {
  try {
    appdb::query_within(params, "SELECT 1", {}, limit, should_stop);
    return ServerSign::answered;
  } catch (const appdb::PgWaitStopped&) {
    return ServerSign::stopped;
  } catch (const appdb::PgError& e) {
    // libpq's own connect_timeout says the same words.
    return core::starts_with(e.what(), "timeout expired") ? ServerSign::silent : ServerSign::answered;
  } catch (const std::exception&) {
    return ServerSign::answered;
  }
}

appdb::PgConnectParams watch_params(const db_engines::ServerCredentials& c) {
  return {{"host", c.host},          {"port", c.port},       {"user", c.username},
          {"password", c.password}, {"dbname", "postgres"}, {"client_encoding", "UTF8"}};
}

std::string silent_server_failure(const std::string& label, const ServerWatchTimes& times) {
  return "Serwer " + label + " nie odpowiada od " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(times.silence).count()) +
         " s; import przerwano.";
}

ServerWatch::ServerWatch(appdb::PgConnectParams params, std::function<bool()> should_stop, ServerWatchTimes times)
    : params_(std::move(params)), should_stop_(std::move(should_stop)), times_(times) {
  thread_ = std::thread([this] { run(); });
}

ServerWatch::~ServerWatch() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ServerWatch::run() {
  const auto ended = [this] { return done_.load() || (should_stop_ && should_stop_()); };
  auto last_sign = std::chrono::steady_clock::now();
  int missed = 0;
  while (!ended()) {
    const auto started = std::chrono::steady_clock::now();
    switch (probe_server(params_, times_.probe_limit, ended)) {
      case ServerSign::stopped: return;
      case ServerSign::answered:
        last_sign = std::chrono::steady_clock::now();
        missed = 0;
        break;
      case ServerSign::silent:
        ++missed;
        if (missed >= times_.probes && std::chrono::steady_clock::now() - last_sign >= times_.silence) {
          core::log_warning("Serwer nie odpowiada od {} s", std::chrono::duration_cast<std::chrono::seconds>(
                                                                 std::chrono::steady_clock::now() - last_sign)
                                                                 .count());
          silent_ = true;
          return;
        }
        break;
    }
    std::unique_lock lock(mutex_);
    // The next probe a period after this one began; a stop is asked about
    // every 200 ms meanwhile.
    const auto next = started + times_.every;
    while (!done_ && std::chrono::steady_clock::now() < next) {
      wake_.wait_until(lock, std::min(next, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
      if (should_stop_ && should_stop_()) return;
    }
  }
}

}  // namespace quorvane::pipelines
