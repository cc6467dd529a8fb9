// SQL Server adapter: connection, connection test and administration.
#include "db_engines/mssql.hpp"

#include <set>
#include <thread>

#include "core/text.hpp"

namespace quorvane::db_engines {

namespace {

// Zero and negative waits return at once.
void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Null becomes empty text here; callers that must tell null from "" go through opt_text. A Decimal
// gives its stored text, so no digits are lost in a conversion to floating point.
std::string text_of(const odbc::Value& v) {
  if (odbc::is_null(v)) return {};
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<odbc::Decimal>(&v)) return d->text;
  return odbc::describe(v);
}

std::optional<std::string> opt_text(const odbc::Value& v) {
  if (odbc::is_null(v)) return std::nullopt;
  return text_of(v);
}

// The fraction is added only when it is not zero, padded to six digits: 4500 microseconds end as
// ".004500". A value that is no Timestamp falls back to text_of.
std::string timestamp_str(const odbc::Value& v) {
  if (auto t = std::get_if<odbc::Timestamp>(&v)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day, t->hour, t->minute,
                  t->second);
    std::string s = buf;
    if (t->microsecond) {
      std::snprintf(buf, sizeof buf, ".%06d", t->microsecond);
      s += buf;
    }
    return s;
  }
  return text_of(v);
}

// Value of a connection-string attribute: braced when it holds ; { } or
// blanks at its ends.
std::string attr_value(const std::string& v) {
  // A bare ; would end the attribute early. Inside braces a } must be doubled, so a;b} becomes
  // {a;b}}}.
  bool brace = v.find_first_of(";{}") != std::string::npos ||
               (!v.empty() && (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t'));
  if (!brace) return v;
  return "{" + core::replace_all(v, "}", "}}") + "}";
}

bool is_freetds(const std::string& driver) { return core::ascii_lower(driver).find("freetds") != std::string::npos; }

// Blank port text means 1433. Text that is no number makes python_int throw, and the error passes
// to the caller.
int port_of(const ServerCredentials& c) {
  if (core::trim(c.port).empty()) return 1433;
  return static_cast<int>(core::python_int(c.port));
}

}  // namespace

// --- construction

MssqlAdapter::MssqlAdapter(std::optional<ServerCredentials> credentials)
    : DatabaseAdapter(std::move(credentials)), driver_(nullptr), clock_(&core::system_clock()), sleep_(&real_sleep) {}

// The driver and clock are kept as pointers and not owned, so both must outlive the adapter. An
// empty sleep function is replaced below, since calling one would throw std::bad_function_call.
MssqlAdapter::MssqlAdapter(std::optional<ServerCredentials> credentials, odbc::Driver& driver, core::Clock& clock,
                           SleepFunction sleep)
    : DatabaseAdapter(std::move(credentials)), driver_(&driver), clock_(&clock), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = &real_sleep;
}

// --- helpers of the connect operation

std::vector<std::string> mssql_server_candidates(std::string_view host, std::string_view port,
                                                 std::string_view instance, bool quick) {
  std::string h = core::trim(host);
  if (h.empty()) h = "127.0.0.1";
  std::int64_t p = core::trim(port).empty() ? 1433 : core::python_int(port);
  std::string inst = core::trim(instance);
  // Explicit ports come first. Host "db1" with a blank port and instance "X" gives "tcp:db1,1433",
  // "db1,1433", "db1\X" and "db1"; quick leaves out the last.
  std::vector<std::string> forms = {"tcp:" + h + "," + std::to_string(p), h + "," + std::to_string(p)};
  if (!inst.empty()) forms.push_back(h + "\\" + inst);
  if (!quick) forms.push_back(h);
  std::vector<std::string> out;
  for (auto& f : forms)
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

namespace detail {

// Driver 18 wins wherever it stands in the list; among several FreeTDS names the first is taken.
// The final fallback is returned even though it is not installed, so connect has a name to try.
std::string mssql_default_driver(const std::vector<std::string>& installed) {
  const std::string odbc18 = "ODBC Driver 18 for SQL Server";
  if (std::find(installed.begin(), installed.end(), odbc18) != installed.end()) return odbc18;
  for (const auto& d : installed)
    if (is_freetds(d)) return d;
  return odbc18;
}

std::vector<std::string> mssql_driver_candidates(const std::string& preferred,
                                                 const std::vector<std::string>& installed, bool quick) {
  std::vector<std::string> out;
  // Keeps the first place of a name and ignores repeats, so a preferred driver that is also in the
  // fixed list or among the installed ones is not tried twice.
  auto add = [&](const std::string& d) {
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  };
  add(preferred);
  if (!quick) {
    add("ODBC Driver 18 for SQL Server");
    add("ODBC Driver 17 for SQL Server");
    add("SQL Server");
    // The installed list is walked from its end, so among the remaining SQL Server drivers the
    // last listed is tried first.
    for (auto it = installed.rbegin(); it != installed.rend(); ++it)
      if (core::ascii_lower(*it).find("sql server") != std::string::npos) add(*it);
  }
  return out;
}

std::string mssql_connection_string(const std::string& driver, const std::string& server_candidate,
                                    const std::string& host, int port, const std::string& instance,
                                    const std::string& user, const std::string& password,
                                    const std::optional<std::string>& database) {
  std::string s = "DRIVER={" + core::replace_all(driver, "}", "}}") + "};";
  const bool tds = is_freetds(driver);
  if (tds) {
    // FreeTDS takes the port as an attribute of its own and no tcp: prefix.
    const std::string p = std::to_string(port);
    // Both "tcp:db1,1433" and "db1,1433" become Server=db1;Port=1433. The two strings are then
    // equal, and connect skips the second through its set of tried strings. An instance or bare
    // host form goes to the branch below without a port.
    if (server_candidate == "tcp:" + host + "," + p || server_candidate == host + "," + p) {
      s += "Server=" + attr_value(host) + ";Port=" + p + ";";
    } else {
      s += "Server=" + attr_value(server_candidate) + ";";
    }
    (void)instance;
  } else {
    s += "SERVER=" + attr_value(server_candidate) + ";";
  }
  s += "UID=" + attr_value(user) + ";PWD=" + attr_value(password) + ";";
  // Without this attribute the session starts in the login's default database.
  if (database && !database->empty()) s += "DATABASE=" + attr_value(*database) + ";";
  if (tds) {
    // The encryption attributes differ by driver family. The plain "SQL Server" driver matches
    // neither test and gets none.
    s += "TDS_Version=7.4;Encryption=require;";
  } else if (core::ascii_lower(driver).find("odbc driver") != std::string::npos) {
    s += "TrustServerCertificate=yes;Encrypt=yes;";
  }
  return s;
}

}  // namespace detail

// --- connect

std::unique_ptr<odbc::Connection> MssqlAdapter::connect(const std::optional<std::string>& database, int timeout,
                                                        bool quick) {
  odbc::Driver* drv = driver_;
  // A default-constructed adapter has no driver of its own and looks up the shared one at each
  // connect. The cause of a failed lookup stays nested in the thrown error.
  if (!drv) {
    try {
      drv = &odbc::default_driver();
    } catch (const std::exception&) {
      std::throw_with_nested(core::RuntimeFailure("Missing dependency: pyodbc"));
    }
  }
  const ServerCredentials& c = credentials();
  const std::string host = c.host.empty() ? "127.0.0.1" : c.host;
  // Read outside the attempt loop, so a malformed port reaches the caller as its own error and not
  // as the "last error" of a failed connection.
  const int port = port_of(c);
  const std::string instance = core::trim(c.instance);
  const std::string user = c.username.empty() ? "sa" : c.username;
  const std::string password = c.password;
  const auto servers = mssql_server_candidates(host, std::to_string(port), instance, quick);
  // One deadline covers every driver and address pair, and the time taken to list the drivers
  // counts towards it.
  const auto deadline = clock_->now() + std::chrono::seconds(quick ? 8 : 20);
  std::vector<std::string> installed;
  // A failed listing is not fatal: the list stays empty, the driver choice falls back to its fixed
  // names, and the final message shows "(none)".
  try {
    installed = drv->drivers();
  } catch (const std::exception&) {
    installed.clear();
  }
  const std::string preferred = c.driver.empty() ? detail::mssql_default_driver(installed) : c.driver;
  const auto drivers = detail::mssql_driver_candidates(preferred, installed, quick);
  const int t = timeout > 0 ? timeout : 5;
  // mssql_server_candidates trims the host itself, so the FreeTDS comparison needs the same
  // trimmed form. With " db1 " it would not match, and the tcp: prefix would reach FreeTDS.
  std::string trimmed_host = core::trim(host);
  if (trimmed_host.empty()) trimmed_host = "127.0.0.1";

  std::optional<std::string> last_err;
  std::set<std::string> tried;
  bool stop = false;
  for (const auto& d : drivers) {
    if (stop) break;
    for (const auto& server : servers) {
      const std::string cs =
          detail::mssql_connection_string(d, server, trimmed_host, port, instance, user, password, database);
      // Different address forms can give the same string; a repeat is skipped before it costs any
      // login time.
      if (!tried.insert(cs).second) continue;
      const double remaining = std::chrono::duration<double>(deadline - clock_->now()).count();
      if (remaining <= 0) {
        // An earlier driver error is kept, as it says more than the expired deadline does.
        if (!last_err) last_err = "MS SQL login deadline exceeded";
        stop = true;
        break;
      }
      // Whole seconds are cut to what is left: with t = 5 and 3.7 s remaining the login gets 3.
      // With 0.4 s remaining it gets 1, because 0 means no limit in ODBC, so the last attempt may
      // run slightly past the deadline.
      int r = static_cast<int>(remaining);
      if (r == 0) r = 1;
      const int login_timeout = std::max(1, std::min(t, r));
      try {
        auto conn = drv->connect(cs, login_timeout);
        // A connection without this converter is not handed out. It is closed, and the rethrown
        // error counts as a failed attempt, so the loop goes on to the next address.
        try {
          conn->add_output_converter(odbc::kSqlSsTimestampOffset, &mssql_datetimeoffset_converter);
        } catch (...) {
          conn->close();
          throw;
        }
        try {
          // Scales with the login time-out but stays at 30 s or more: t = 5 gives 60, t = 2 gives
          // 30.
          conn->set_query_timeout(std::max(30, t * 12));
        } catch (const std::exception&) {
          // the connection keeps its time-out
        }
        return conn;
      } catch (const std::exception& e) {
        last_err = e.what();
      }
    }
  }
  std::string err = last_err.value_or("");
  // A driver may echo attribute values; the password never leaves here.
  if (password.size() >= 3) {
    // The attribute form goes first because doubling can hide the plain text: a}b is sent as
    // {a}}b}, which a search for a}b would miss.
    err = core::replace_all(err, attr_value(password), "***");
    err = core::replace_all(err, password, "***");
  }
  std::string names = installed.empty() ? "(none)" : core::join(installed, ", ");
  throw core::RuntimeFailure("MS SQL connection failed for server '" + host + "'" +
                             (instance.empty() ? "" : "\\" + instance) + ". Installed ODBC drivers: " + names +
                             "; last error: " + err);
}

// Standard exceptions become a failed result carrying their text, a malformed port included. Quick
// mode shortens the login time-out to 2 s and leaves connect one driver to try.
ConnectionTestResult MssqlAdapter::test_connection(bool quick) {
  try {
    auto conn = connect(std::nullopt, quick ? 2 : 5, quick);
    conn->close();
    return {true, "OK"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

void MssqlAdapter::apply_query_timeout(odbc::Connection& conn, double seconds) {
  try {
    // The fraction is cut off, so 30.9 becomes 30.
    conn.set_query_timeout(static_cast<int>(seconds));
  } catch (const std::exception&) {
    // keeps the time-out it had
  }
}

void consume_odbc_results(odbc::Cursor* cur) {
  if (!cur) return;
  for (;;) {
    try {
      cur->fetch_all();
    } catch (const std::exception&) {
      // the current result carries no rows
    }
    // Stands outside the try because the error of a later statement in the batch surfaces at this
    // step. Swallowing it would make a failed statement look like success.
    if (!cur->next_result()) return;
  }
}

// --- administration

std::vector<std::string> MssqlAdapter::list_databases() {
  // If a statement below throws, the cursor is destroyed before its connection, as it was declared
  // later. The other methods here rely on the same order.
  auto conn = connect();
  auto cur = conn->cursor();
  cur->execute(
      "SELECT name\nFROM sys.databases\nWHERE name NOT IN ('master', 'model', 'msdb', 'tempdb', 'Quorvane')\n"
      "ORDER BY name");
  std::vector<std::string> out;
  for (const auto& row : cur->fetch_all())
    if (!row.empty()) out.push_back(text_of(row[0]));
  cur->close();
  conn->close();
  return out;
}

std::optional<std::string> MssqlAdapter::database_named(const std::string& name) {
  auto conn = connect();
  apply_query_timeout(*conn, 30);
  auto cur = conn->cursor();
  // DB_ID finds the database by the server's own comparison and DB_NAME turns the id back into a
  // name. On a case-insensitive server "sales" can thus return "Sales"; an unknown name gives
  // null.
  cur->execute("SELECT DB_NAME(DB_ID(?))", {odbc::Value(name)});
  const auto row = cur->fetch_one();
  cur->close();
  conn->close();
  if (!row || row->empty() || odbc::is_null(row->front())) return std::nullopt;
  const std::string named = text_of(row->front());
  if (named.empty()) return std::nullopt;
  return named;
}

std::vector<SessionRow> MssqlAdapter::list_active_connections() {
  auto conn = connect();
  auto cur = conn->cursor();
  cur->execute(
      "SELECT\ns.session_id,\nDB_NAME(s.database_id) AS dbname,\ns.login_name,\ns.host_name,\ns.program_name,\n"
      "s.status,\ns.login_time\nFROM sys.dm_exec_sessions s\nWHERE s.is_user_process = 1\n"
      "AND DB_NAME(s.database_id) IS NOT NULL\nORDER BY DB_NAME(s.database_id), s.login_name");
  std::vector<SessionRow> out;
  for (const auto& row : cur->fetch_all()) {
    // The fields are read by position in the order of the SELECT list, so a shorter row would be
    // indexed past its end.
    if (row.size() < 7) continue;
    SessionRow s;
    // Any other value type leaves the pid at its default.
    if (auto p = std::get_if<std::int64_t>(&row[0])) s.pid = *p;
    s.database = text_of(row[1]);
    s.user = opt_text(row[2]);
    s.client_address = opt_text(row[3]);
    s.application_name = opt_text(row[4]);
    s.state = opt_text(row[5]);
    if (!odbc::is_null(row[6])) s.started_at = timestamp_str(row[6]);
    out.push_back(std::move(s));
  }
  cur->close();
  conn->close();
  return out;
}

// False means that the session had already ended; other ODBC errors are thrown on. KILL takes no
// parameter marker, so the pid is written into the text, which its integer type limits to digits
// and a sign.
bool MssqlAdapter::terminate_connection(long long pid) {
  auto conn = connect();
  auto cur = conn->cursor();
  try {
    cur->execute("KILL " + std::to_string(pid));
  } catch (const odbc::OdbcError& e) {
    // 6106: "Process ID ... is not an active process ID" (the session ended).
    if (e.native_error() == 6106) {
      conn->close();
      return false;
    }
    throw;
  }
  cur->close();
  conn->commit();
  conn->close();
  return true;
}

bool MssqlAdapter::terminate_connection(const std::string& pid) {
  return terminate_connection(static_cast<long long>(core::python_int(pid)));
}

void MssqlAdapter::create_database(const std::string& db_name) {
  auto conn = connect(std::string("master"));
  // SQL Server refuses CREATE DATABASE inside a user transaction, so autocommit must be on before
  // the statement runs.
  conn->set_autocommit(true);
  apply_query_timeout(*conn, 60);
  auto cur = conn->cursor();
  // The name appears once as text and once as an identifier, and each place needs its own
  // escaping. An existing database is left as it is, but the wait below still applies to it.
  cur->execute("IF DB_ID(N'" + sql_escape(db_name) + "') IS NULL CREATE DATABASE " + q_ident(db_name));
  consume_odbc_results(cur.get());
  const auto deadline = clock_->now() + std::chrono::seconds(30);
  std::string last_state;
  while (clock_->now() < deadline) {
    cur->execute("SELECT state_desc FROM sys.databases WHERE name = ?", {odbc::Value(db_name)});
    auto row = cur->fetch_one();
    // fetch_one may leave results pending, and they are drained so that the same cursor can
    // execute the next poll.
    consume_odbc_results(cur.get());
    last_state = (row && !row->empty()) ? text_of((*row)[0]) : std::string();
    if (core::unicode_upper(last_state) == "ONLINE") break;
    // At 0.4 s a round, the 30 s deadline allows about 75 polls.
    sleep_(0.4);
  }
  cur->close();
  conn->close();
  // A database still in a state such as RECOVERING at the last poll ends in this error.
  if (!last_state.empty() && core::unicode_upper(last_state) != "ONLINE")
    throw core::RuntimeFailure("MS SQL database '" + db_name + "' did not become ONLINE (state=" + last_state + ")");
}

void MssqlAdapter::drop_database(const std::string& db_name) {
  // A session inside the database would itself count as a user and block the drop, so the work is
  // done from master.
  auto conn = connect(std::string("master"));
  conn->set_autocommit(true);
  apply_query_timeout(*conn, 30);
  auto cur = conn->cursor();
  const std::string guard = "IF DB_ID(N'" + sql_escape(db_name) + "') IS NOT NULL ";
  // Disconnects the other sessions and rolls back their open transactions; DROP DATABASE would
  // fail while they used the database. If this step fails, the error leaves directly, as the drop
  // has not been tried.
  cur->execute(guard + "ALTER DATABASE " + q_ident(db_name) + " SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
  consume_odbc_results(cur.get());
  try {
    cur->execute(guard + "DROP DATABASE " + q_ident(db_name));
    consume_odbc_results(cur.get());
  } catch (const std::exception&) {
    // A database that stays must not stay locked to one session.
    try {
      cur->execute(guard + "ALTER DATABASE " + q_ident(db_name) + " SET MULTI_USER");
      consume_odbc_results(cur.get());
    } catch (const std::exception&) {
      // the drop's error is the one to report
    }
    // The inner handler has finished by now, so this rethrows the error of the drop and not one
    // from restoring MULTI_USER.
    throw;
  }
  cur->close();
  conn->close();
}

// Host " db1 " and port "1444" give "tcp:db1,1444"; a blank port gives 1433. The instance name is
// left out because the explicit port already selects the server.
std::string MssqlAdapter::sqlcmd_server_arg() const {
  const ServerCredentials& c = credentials();
  std::string host = core::trim(c.host.empty() ? "127.0.0.1" : c.host);
  return "tcp:" + host + "," + std::to_string(port_of(c));
}

}  // namespace quorvane::db_engines
