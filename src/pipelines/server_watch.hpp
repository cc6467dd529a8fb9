// Watch over a PostgreSQL server while a client program works on it.
//
// A client that imports into a server waits for it as long as the server
// gives no answer: a server stopped in its tracks, or a host gone without a
// reset, holds the client (and the run behind it) for good. While the client
// works, a ServerWatch asks the server for a sign of life on a session of
// its own: every `every` a new connection and "SELECT 1", the whole probe
// given up after `probe_limit`. A server that answers anything lives: rows,
// or an error of its own (too many clients, a refused login, a database
// that is gone). Only probes that time out count against it; once they have
// done so `probes` times in a row over at least `silence`, the server is
// silent and the client's caller ends the client. A long statement of the
// client never trips the watch, since the probe does not wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "appdb/pg.hpp"
#include "db_engines/base.hpp"

namespace quorvane::pipelines {

// How long one probe of the watch waits for a server's answer: time for a
// distant server's connection, its TLS and login, and "SELECT 1".
inline constexpr std::chrono::milliseconds kWatchProbeLimit{3000};

// How the watch probes and when it gives up on a server.
struct ServerWatchTimes {
  std::chrono::milliseconds every{5000};
  std::chrono::milliseconds probe_limit{kWatchProbeLimit};
  std::chrono::milliseconds silence{45000};
  int probes = 3;
};

// What one probe learnt.
enum class ServerSign { answered, silent, stopped };

// One probe of a server: waits at most `limit` for its answer, and answers
// stopped as soon as `should_stop` (when set) says so. Never throws.
using ServerProbe =
    std::function<ServerSign(std::chrono::milliseconds limit, const std::function<bool()>& should_stop)>;

// What the client ended by a watch was doing on the server.
enum class WatchedWork { import, dump, copy };

// ---- Functions ----

// Connects with `params` and runs "SELECT 1", all within `limit`: answered
// when the server answered (with rows or an error of its own), silent when
// the probe timed out, stopped when `should_stop` answered true first.
// Never throws.
ServerSign probe_server(const appdb::PgConnectParams& params, std::chrono::milliseconds limit,
                        const std::function<bool()>& should_stop = {});

// Logs in to the MySQL or MariaDB server of `c` and runs "SELECT 1", all
// within `limit`: answered when the server answered anything (rows, or an
// error of its own such as a refused login), silent when no answer came
// within `limit`, stopped when `should_stop` answered true first. The
// client library blocks, so the session works on a thread of its own, which
// a probe given up leaves to end by the library's time-outs (`limit` again
// for the connection and for each read). Never throws.
ServerSign probe_mysql_server(const db_engines::ServerCredentials& c, std::chrono::milliseconds limit,
                              const std::function<bool()>& should_stop = {});

// The same over ODBC for the SQL Server of `c`: the quick connect, its
// logins and "SELECT 1" given the library's time-outs past `limit`
// (through the ODBC driver the adapters use, which tests may script).
ServerSign probe_mssql_server(const db_engines::ServerCredentials& c, std::chrono::milliseconds limit,
                              const std::function<bool()>& should_stop = {});

// libpq's connection values for the maintenance database of the server of
// `c`, in UTF-8: what the watch of an import into that server probes.
appdb::PgConnectParams watch_params(const db_engines::ServerCredentials& c);

// The probe a watch over the server of `c` makes: "SELECT 1" over a session
// of the server's engine (postgres, mysql, mssql). Nothing for an engine the watch
// does not probe.
std::optional<ServerProbe> server_probe(const db_engines::ServerCredentials& c);

// "<name>, <host>:<port>": a watched server as its failure names it.
std::string watch_label(const std::string& name, const std::string& host, const std::string& port);

// The failure of a client ended by its watch: "Serwer <label> nie odpowiada
// od <silence> s; import przerwano." ("zrzut przerwano." of a dump,
// "kopiowanie przerwano." of a table copy between engines), the label
// naming the server by its name and address.
std::string silent_server_failure(const std::string& label, const ServerWatchTimes& times,
                                  WatchedWork work = WatchedWork::import);

// "<engine>/<host>:<port>": the name under which watches of one server share
// what they learnt (see ServerWatch).
std::string watch_key(const db_engines::ServerCredentials& c);

class ServerWatch {
 public:
  // ---- Constructors ----

  // Starts probing at once on a thread of its own; `should_stop` (asked
  // from that thread) ends the watch early, as the end of the object does.
  // A watch given the server's `key` (watch_key) starts from what another
  // watch of that server found: a server found silent within the last
  // `silence`, and not heard from since, has been silent since its last
  // answer, so that the next run on it is ended after `probes` missed
  // probes instead of a whole silence more.
  ServerWatch(ServerProbe probe, std::function<bool()> should_stop = {}, ServerWatchTimes times = {},
              std::string key = {});
  // A watch over a PostgreSQL server, probed with `params`.
  ServerWatch(appdb::PgConnectParams params, std::function<bool()> should_stop = {}, ServerWatchTimes times = {});
  // Ends the watch and waits for its thread (at most a moment: a probe in
  // flight is given up).
  ~ServerWatch();
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;

  // ---- Getters ----

  // True once the server has given no sign for the watch's silence.
  bool silent() const { return silent_.load(); }
  const ServerWatchTimes& times() const { return times_; }

  // ---- Functions ----

  // For a client that failed on its own: whether its server is silent. A
  // server whose last probe answered lives, told at once; while the watch
  // has no answer yet (no probe done, or the last one missed) it waits, at
  // most `limit`, for the watch to hear from the server or find it silent.
  bool silent_once_known(std::chrono::milliseconds limit);
  // The same, waiting at most as long as the watch takes to find a server
  // silent: what a caller whose client failed on its own asks.
  bool silent_once_known() { return silent_once_known(times_.silence + times_.every + times_.probe_limit); }

 private:
  void run();
  // Notes what a probe learnt and wakes a caller of silent_once_known.
  void note(ServerSign sign);

  ServerProbe probe_;
  std::function<bool()> should_stop_;
  ServerWatchTimes times_;
  std::string key_;
  std::atomic<bool> done_{false};
  std::atomic<bool> silent_{false};
  // What the last probe learnt (answered, or silent for a missed one);
  // nothing before the first, and stopped once the watch has ended.
  std::optional<ServerSign> last_;  // guarded by mutex_
  std::condition_variable learnt_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace quorvane::pipelines
