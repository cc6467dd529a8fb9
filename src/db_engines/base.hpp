// Engine adapter interface.
//
// Every part of the program that talks to a registered database server goes
// through an engine adapter: one object per server and operation that hides
// whether the server runs PostgreSQL, MySQL or SQL Server. An adapter keeps
// the server's credentials record and two optional process hooks; every
// operation opens its own connection and closes it before it returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quorvane::core {
class Process;
}

namespace quorvane::db_engines {

// Credentials of one registered server as the adapters read them. An empty
// field stands for an absent one and takes the adapter's own default.
struct ServerCredentials {
  std::string engine;
  std::string host;
  std::string port;  // decimal text (the record may hold an integer or its text)
  std::string username;
  std::string password;
  std::string instance;  // SQL Server only
  std::string driver;    // SQL Server only

  // True when no field the adapters read is set.
  bool empty() const;
};

// Reads a record from JSON: absent or null fields stay empty, a numeric
// port becomes its decimal text. (There is no to_json: the record holds a
// password in clear and is never written out.)
void from_json(const core::json& j, ServerCredentials& creds);

// One client session of a server, as list_active_connections returns it.
struct SessionRow {
  long long pid = 0;                         // the value terminate_connection takes
  std::string database;
  std::optional<std::string> user;
  std::optional<std::string> client_address;
  std::optional<std::string> application_name;
  std::optional<std::string> state;
  // Start of the session: the server's own text (PostgreSQL, with zone) or
  // the local time of the application host ("YYYY-MM-DD HH:MM:SS", MySQL).
  std::optional<std::string> started_at;
};

// The row as a JSON array of its seven values (absent ones as null).
void to_json(core::json& j, const SessionRow& row);

// Result of test_connection: success flag and message ("OK" on success).
using ConnectionTestResult = std::pair<bool, std::string>;

// Progress of a long operation: percent (0 to 100, with its fraction) and a
// message.
using ProgressCallback = std::function<void(double, const std::string&)>;
// True when the running operation is to be cancelled.
using CancelCheck = std::function<bool()>;

// The text of the error that ends a cancelled operation; callers recognise
// cancellation by it.
inline constexpr const char* kCancelled = "CANCELLED";

// Callback slot for a child process an operation starts (the job registry
// registers it so that a cancel request can end it). The hook shares the
// ownership of the child: whoever holds the handle may still signal or poll
// it after the operation that started it has returned.
using ProcessHook = std::function<void(const std::shared_ptr<core::Process>&)>;

class DatabaseAdapter {
 public:
  explicit DatabaseAdapter(std::optional<ServerCredentials> credentials = std::nullopt);
  virtual ~DatabaseAdapter() = default;
  DatabaseAdapter(const DatabaseAdapter&) = delete;
  DatabaseAdapter& operator=(const DatabaseAdapter&) = delete;

  // The engine name of the adapter's class ("postgres", "mysql", "mssql").
  virtual const char* engine() const = 0;

  // Connects and disconnects. (true, "OK") on success, (false, the failure's
  // text) on any failure. Never throws. `quick` asks for shorter time-outs.
  virtual ConnectionTestResult test_connection(bool quick = false) = 0;

  // User databases, system and application databases left out, by name.
  // Throws the driver's error.
  virtual std::vector<std::string> list_databases() = 0;

  // Client sessions of the server. Throws the driver's error.
  virtual std::vector<SessionRow> list_active_connections() = 0;

  // Ends the session `pid`; true when the server reports it ended. Throws on
  // connection failures.
  virtual bool terminate_connection(long long pid) = 0;

  const ServerCredentials& credentials() const { return credentials_; }

  // Process hooks: empty unless a caller fills them. An operation that starts
  // a child process calls register_proc right after the start and
  // unregister_proc once the process has ended.
  ProcessHook register_proc;
  ProcessHook unregister_proc;

 private:
  ServerCredentials credentials_;
};

// The interface's engine name, for code that has no adapter at hand.
inline constexpr const char* kUnknownEngine = "unknown";

}  // namespace quorvane::db_engines
