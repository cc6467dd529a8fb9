// Scripted fake of the ODBC seam.
//
// Every connection, statement, parameter set, commit and rollback is
// recorded. Statements are answered by rules (first rule whose text is part
// of the SQL wins; a rule may apply a limited number of times) or by a
// handler function. The fake keeps transactions: executed statements stay
// pending until a commit (or at once in autocommit) and a rollback or a
// close without commit drops them, so a test can tell exactly what the
// server would hold. A result may block its call until the statement is
// cancelled (a server that gives no answer). Calls may come from several
// threads (a server watch probes beside the work it watches).
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db_engines/odbc.hpp"

namespace quorvane::testing {

namespace odbc = quorvane::db_engines::odbc;

// Text of a server error as the real layer writes it.
inline std::string odbc_error_text(const std::string& state, const std::string& message, long native) {
  return "[" + state + "] " + message + " (" + std::to_string(native) + ")";
}

// The native error number at the end of such a text ("... (6106)"), else 0.
inline long odbc_native_of(const std::string& text) {
  const auto open = text.rfind('(');
  if (open == std::string::npos || text.empty() || text.back() != ')') return 0;
  try {
    return std::stol(text.substr(open + 1, text.size() - open - 2));
  } catch (const std::exception&) {
    return 0;
  }
}

struct FakeResult {
  std::vector<std::vector<odbc::Row>> sets;     // result sets; empty: a statement without rows
  std::optional<std::string> error;             // raised by execute
  std::optional<std::string> next_result_error; // raised by the first move to a next result
  // Raised by a fetch once this many rows of the first set were fetched (a
  // connection lost while reading).
  std::optional<std::pair<std::size_t, std::string>> fetch_error = {};
  // The call (execute, or each row of execute_many) waits until its
  // statement is cancelled, then fails as the driver does ("HY008").
  bool blocks = false;
  static FakeResult rows(std::vector<odbc::Row> r) { return FakeResult{{std::move(r)}, {}, {}}; }
  static FakeResult value(odbc::Value v) { return rows({odbc::Row{std::move(v)}}); }
  static FakeResult fail(const std::string& text) { return FakeResult{{}, text, {}}; }
  static FakeResult hang() {
    FakeResult r;
    r.blocks = true;
    return r;
  }
};

struct FakeRule {
  std::string contains;
  FakeResult result;
  int times = -1;  // -1: always
};

class FakeOdbc : public odbc::Driver {
 public:
  std::vector<std::string> installed = {"FreeTDS"};
  std::vector<std::string> log;        // every event in order
  std::vector<std::string> executed;   // statement texts ("sql | p1, p2" with parameters)
  std::vector<std::string> committed;  // statement texts that reached the database
  std::vector<std::pair<std::string, int>> connects;  // connection string, login time-out
  std::function<void(const std::string&, int)> on_connect;  // may throw to refuse
  std::function<std::optional<FakeResult>(const std::string& sql, const std::vector<odbc::Value>&)> handler;
  std::vector<FakeRule> rules;
  std::atomic<int> open_connections{0};
  // Guards the records and rules above while calls are made; on_connect
  // and handler run outside it.
  std::recursive_mutex mutex;

  void on(std::string contains, FakeResult r, int times = -1) {
    rules.push_back({std::move(contains), std::move(r), times});
  }

  std::vector<std::string> drivers() override { return installed; }
  std::unique_ptr<odbc::Connection> connect(const std::string& cs, int login_timeout) override;

  FakeResult answer(const std::string& sql, const std::vector<odbc::Value>& params) {
    if (handler) {
      if (auto r = handler(sql, params)) return *r;
    }
    std::lock_guard lock(mutex);
    for (auto& rule : rules) {
      if (rule.times == 0 || sql.find(rule.contains) == std::string::npos) continue;
      if (rule.times > 0) --rule.times;
      return rule.result;
    }
    if (sql.rfind("SELECT", 0) == 0) return FakeResult::rows({});  // an empty result
    return {};
  }
};

inline std::string fake_render(const std::string& sql, const std::vector<odbc::Value>& params) {
  if (params.empty()) return sql;
  std::string s = sql + " |";
  for (std::size_t i = 0; i < params.size(); ++i) s += (i ? ", " : " ") + odbc::describe(params[i]);
  return s;
}

class FakeConnection;

class FakeCursor : public odbc::Cursor {
 public:
  explicit FakeCursor(FakeConnection& c) : conn_(c) {}
  void cancel() noexcept override {
    {
      std::lock_guard lock(cancel_mutex_);
      cancelled_ = true;
    }
    cancelled_cv_.notify_all();
  }
  void execute(const std::string& sql, const std::vector<odbc::Value>& params) override;
  void execute_many(const std::string& sql, const std::vector<odbc::Row>& rows) override;
  std::optional<odbc::Row> fetch_one() override {
    check_rows();
    if (result_.fetch_error && set_ == 0 && pos_ >= result_.fetch_error->first) {
      throw odbc::OdbcError(result_.fetch_error->second, "08S01", 0);
    }
    auto& set = result_.sets[set_];
    if (pos_ >= set.size()) return std::nullopt;
    return set[pos_++];
  }
  std::vector<odbc::Row> fetch_many(std::size_t n) override {
    std::vector<odbc::Row> out;
    while (out.size() < n) {
      auto r = fetch_one();
      if (!r) break;
      out.push_back(*r);
    }
    return out;
  }
  std::vector<odbc::Row> fetch_all() override { return fetch_many(static_cast<std::size_t>(-1)); }
  bool next_result() override {
    if (result_.next_result_error) {
      std::string e = *result_.next_result_error;
      result_.next_result_error.reset();
      throw odbc::OdbcError(e, "42000", 0);
    }
    if (set_ + 1 < result_.sets.size()) {
      ++set_;
      pos_ = 0;
      return true;
    }
    set_ = result_.sets.size();
    return false;
  }
  void close() override {}

 private:
  void check_rows() {
    if (set_ >= result_.sets.size())
      throw odbc::OdbcError("[24000] No results. Previous SQL was not a query. (0)", "24000", 0);
  }
  // A blocking result's wait: until cancel() (a cancel that came while no
  // call waited is forgotten, as the driver forgets it).
  void block_until_cancelled() {
    std::unique_lock lock(cancel_mutex_);
    cancelled_cv_.wait(lock, [this] { return cancelled_; });
    cancelled_ = false;
    throw odbc::OdbcError("[HY008] Operation canceled (0)", "HY008", 0);
  }
  FakeConnection& conn_;
  FakeResult result_;
  std::size_t set_ = 0, pos_ = 0;
  std::mutex cancel_mutex_;
  std::condition_variable cancelled_cv_;
  bool cancelled_ = false;
};

class FakeConnection : public odbc::Connection {
 public:
  explicit FakeConnection(FakeOdbc& d) : d_(d) { ++d_.open_connections; }
  ~FakeConnection() override { close(); }
  std::unique_ptr<odbc::Cursor> cursor() override { return std::make_unique<FakeCursor>(*this); }
  void set_autocommit(bool on) override {
    std::lock_guard lock(d_.mutex);
    if (on && !pending_.empty()) commit();
    autocommit_ = on;
    d_.log.push_back(std::string("autocommit=") + (on ? "on" : "off"));
  }
  bool autocommit() const override { return autocommit_; }
  void set_query_timeout(int s) override {
    timeout_ = s;
    std::lock_guard lock(d_.mutex);
    d_.log.push_back("timeout=" + std::to_string(s));
  }
  int query_timeout() const override { return timeout_; }
  void add_output_converter(int type, odbc::OutputConverter) override {
    std::lock_guard lock(d_.mutex);
    d_.log.push_back("converter=" + std::to_string(type));
  }
  void commit() override {
    std::lock_guard lock(d_.mutex);
    d_.log.push_back("commit");
    for (auto& s : pending_) d_.committed.push_back(std::move(s));
    pending_.clear();
  }
  void rollback() override {
    std::lock_guard lock(d_.mutex);
    d_.log.push_back("rollback");
    pending_.clear();
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lock(d_.mutex);
    pending_.clear();
    --d_.open_connections;
    d_.log.push_back("close");
  }
  void record(const std::string& text) {
    std::lock_guard lock(d_.mutex);
    if (autocommit_) d_.committed.push_back(text);
    else pending_.push_back(text);
  }
  FakeOdbc& driver() { return d_; }

 private:
  FakeOdbc& d_;
  bool autocommit_ = false;
  bool closed_ = false;
  int timeout_ = 0;
  std::vector<std::string> pending_;
};

inline std::unique_ptr<odbc::Connection> FakeOdbc::connect(const std::string& cs, int login_timeout) {
  {
    std::lock_guard lock(mutex);
    connects.emplace_back(cs, login_timeout);
    log.push_back("connect");
  }
  if (on_connect) on_connect(cs, login_timeout);
  return std::make_unique<FakeConnection>(*this);
}

inline void FakeCursor::execute(const std::string& sql, const std::vector<odbc::Value>& params) {
  auto& d = conn_.driver();
  const std::string text = fake_render(sql, params);
  {
    std::lock_guard lock(d.mutex);
    d.log.push_back("execute: " + text);
    d.executed.push_back(text);
  }
  result_ = d.answer(sql, params);
  set_ = 0;
  pos_ = 0;
  if (result_.blocks) block_until_cancelled();
  if (result_.error) throw odbc::OdbcError(*result_.error, "42000", odbc_native_of(*result_.error));
  if (sql.rfind("SELECT", 0) != 0) conn_.record(text);  // reads change nothing
}

inline void FakeCursor::execute_many(const std::string& sql, const std::vector<odbc::Row>& rows) {
  auto& d = conn_.driver();
  {
    std::lock_guard lock(d.mutex);
    d.log.push_back("execute_many: " + sql + " x " + std::to_string(rows.size()));
  }
  for (const auto& r : rows) {
    const std::string text = fake_render(sql, r);
    {
      std::lock_guard lock(d.mutex);
      d.executed.push_back(text);
    }
    auto res = d.answer(sql, r);
    if (res.blocks) block_until_cancelled();
    if (res.error) throw odbc::OdbcError(*res.error, "42000", odbc_native_of(*res.error));
    conn_.record(text);
  }
  result_ = {};
}

}  // namespace quorvane::testing
