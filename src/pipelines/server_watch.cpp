#include "pipelines/server_watch.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "db_engines/mssql.hpp"
#include "db_engines/mysql_session.hpp"
#include "core/text.hpp"

namespace quorvane::pipelines {

namespace {

// Servers found silent, by their watch key: when, and the time of their
// last answer before it. A probe that answers takes its server off.
struct SilentServers {
  std::mutex mutex;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
      found;  // key → (found silent at, last answer)
};

SilentServers& silent_servers() {
  static SilentServers* servers = new SilentServers();  // lives as long as the process
  return *servers;
}

ServerProbe pg_probe(appdb::PgConnectParams params) {
  return [params = std::move(params)](std::chrono::milliseconds limit, const std::function<bool()>& should_stop) {
    return probe_server(params, limit, should_stop);
  };
}

}  // namespace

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

namespace {

// Runs `session` (a login and "SELECT 1" through a client library that
// blocks) on a thread of its own and waits at most `limit` for it to end:
// answered when it ended (an error is an answer too), silent when it had
// not ended by then, stopped when `should_stop` answered true first. A
// session given up ends on its own by the library's time-outs, which lie
// past the probe's limit, so that a silent server is told by this deadline
// and never by an error the library raises when it gives up.
ServerSign answer_within(const char* engine, std::function<void()> session, std::chrono::milliseconds limit,
                         const std::function<bool()>& should_stop) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable came;
    bool done = false;
  };
  const auto answer = std::make_shared<Answer>();
  try {
    std::thread([answer, session = std::move(session)] {
      try {
        session();
      } catch (const std::exception&) {
        // An error is an answer too.
      }
      {
        std::lock_guard lock(answer->mutex);
        answer->done = true;
      }
      answer->came.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: this probe counts nothing against the server.
    core::log_warning("Serwer {}: sprawdzenie pominięto: {}", engine, e.what());
    return ServerSign::answered;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(answer->mutex);
  while (!answer->done) {
    lock.unlock();
    if (should_stop && should_stop()) return ServerSign::stopped;
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return answer->done ? ServerSign::answered : ServerSign::silent;
    answer->came.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  return ServerSign::answered;
}

// Whole seconds of `limit`, rounded up, and two more: the client
// library's own time-outs of a probe.
int library_timeout(std::chrono::milliseconds limit) {
  return static_cast<int>(std::max<long long>(1, (limit.count() + 999) / 1000) + 2);
}

}  // namespace

ServerSign probe_mysql_server(const db_engines::ServerCredentials& c, std::chrono::milliseconds limit,
                              const std::function<bool()>& should_stop) {
  db_engines::MysqlOpenOptions options;
  options.connect_timeout = static_cast<unsigned int>(library_timeout(limit));
  options.read_timeout = options.connect_timeout;
  options.autocommit = true;
  return answer_within(
      "MySQL", [c, options] { db_engines::MysqlSession::open(c, options).exec("SELECT 1"); }, limit, should_stop);
}

ServerSign probe_mssql_server(const db_engines::ServerCredentials& c, std::chrono::milliseconds limit,
                              const std::function<bool()>& should_stop) {
  const int seconds = library_timeout(limit);
  return answer_within(
      "MSSQL",
      [c, seconds] {
        db_engines::MssqlAdapter adapter(c);
        // The quick connect (one driver), each login given `seconds`
        // (SQL_ATTR_LOGIN_TIMEOUT) and the statement as many
        // (SQL_ATTR_QUERY_TIMEOUT).
        auto conn = adapter.connect(std::nullopt, seconds, true);
        db_engines::MssqlAdapter::apply_query_timeout(*conn, seconds);
        auto cur = conn->cursor();
        cur->execute("SELECT 1");
        cur->close();
        conn->close();
      },
      limit, should_stop);
}

appdb::PgConnectParams watch_params(const db_engines::ServerCredentials& c) {
  return {{"host", c.host},          {"port", c.port},       {"user", c.username},
          {"password", c.password}, {"dbname", "postgres"}, {"client_encoding", "UTF8"}};
}

std::optional<ServerProbe> server_probe(const db_engines::ServerCredentials& c) {
  const std::string engine = core::ascii_lower(core::trim(c.engine));
  if (engine.empty() || engine == "postgres") {
    return pg_probe(watch_params(c));
  }
  if (engine == "mysql") {
    return ServerProbe([c](std::chrono::milliseconds limit, const std::function<bool()>& should_stop) {
      return probe_mysql_server(c, limit, should_stop);
    });
  }
  if (engine == "mssql") {
    return ServerProbe([c](std::chrono::milliseconds limit, const std::function<bool()>& should_stop) {
      return probe_mssql_server(c, limit, should_stop);
    });
  }
  return std::nullopt;
}

std::string watch_key(const db_engines::ServerCredentials& c) {
  std::string engine = core::ascii_lower(core::trim(c.engine));
  if (engine.empty()) engine = "postgres";
  return engine + "/" + c.host + ":" + c.port;
}

std::string watch_label(const std::string& name, const std::string& host, const std::string& port) {
  return name + ", " + host + ":" + port;
}

std::string silent_server_failure(const std::string& label, const ServerWatchTimes& times, WatchedWork work) {
  return "Serwer " + label + " nie odpowiada od " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(times.silence).count()) + " s; " +
         (work == WatchedWork::dump ? "zrzut" : work == WatchedWork::copy ? "kopiowanie" : "import") + " przerwano.";
}

ServerWatch::ServerWatch(ServerProbe probe, std::function<bool()> should_stop, ServerWatchTimes times, std::string key)
    : probe_(std::move(probe)), should_stop_(std::move(should_stop)), times_(times), key_(std::move(key)) {
  thread_ = std::thread([this] { run(); });
}

ServerWatch::ServerWatch(appdb::PgConnectParams params, std::function<bool()> should_stop, ServerWatchTimes times)
    : ServerWatch(pg_probe(std::move(params)), std::move(should_stop), times) {}

ServerWatch::~ServerWatch() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool ServerWatch::silent_once_known(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  learnt_.wait_for(lock, limit, [this] {
    return silent_.load() || (last_ && *last_ != ServerSign::silent);
  });
  return silent_.load();
}

void ServerWatch::note(ServerSign sign) {
  {
    std::lock_guard lock(mutex_);
    last_ = sign;
  }
  learnt_.notify_all();
}

void ServerWatch::run() {
  // However the watch ends, a caller waiting for its verdict is let go.
  struct Ended {
    ServerWatch& watch;
    ~Ended() { watch.note(ServerSign::stopped); }
  } ended_note{*this};
  const auto ended = [this] { return done_.load() || (should_stop_ && should_stop_()); };
  auto last_sign = std::chrono::steady_clock::now();
  if (!key_.empty()) {
    // A server another watch found silent a moment ago has been silent
    // since its last answer.
    auto& known = silent_servers();
    std::lock_guard lock(known.mutex);
    if (const auto it = known.found.find(key_); it != known.found.end()) {
      if (last_sign - it->second.first < times_.silence) last_sign = it->second.second;
      else known.found.erase(it);
    }
  }
  int missed = 0;
  while (!ended()) {
    const auto started = std::chrono::steady_clock::now();
    const ServerSign sign = probe_(times_.probe_limit, ended);
    switch (sign) {
      case ServerSign::stopped: return;
      case ServerSign::answered:
        last_sign = std::chrono::steady_clock::now();
        missed = 0;
        if (!key_.empty()) {
          auto& known = silent_servers();
          std::lock_guard lock(known.mutex);
          known.found.erase(key_);
        }
        break;
      case ServerSign::silent:
        ++missed;
        if (missed >= times_.probes && std::chrono::steady_clock::now() - last_sign >= times_.silence) {
          core::log_warning("Serwer nie odpowiada od {} s", std::chrono::duration_cast<std::chrono::seconds>(
                                                                 std::chrono::steady_clock::now() - last_sign)
                                                                 .count());
          if (!key_.empty()) {
            auto& known = silent_servers();
            std::lock_guard lock(known.mutex);
            known.found[key_] = {std::chrono::steady_clock::now(), last_sign};
          }
          silent_ = true;
          return;
        }
        break;
    }
    note(sign);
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
