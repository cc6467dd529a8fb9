// Shared rules of the cross-engine table copy.
#include "db_engines/cross_copy.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::db_engines {

std::string mysql_q(std::string_view ident) {
  std::string out = "`";
  for (char c : ident) {
    // A name such as a`b comes out as `a``b`, so an accent inside it cannot end the quoted
    // identifier early.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string cross_table_key(std::string_view schema, std::string_view table) {
  std::string key(schema);
  key += '.';
  key += table;
  return key;
}

std::string mysql_target_table(std::string_view schema, std::string_view table, std::string_view default_schema) {
  // Only the schema is lower-cased here, so default_schema must be passed in lower case to match.
  if (core::unicode_lower(schema) == default_schema) return std::string(table);
  std::string name(schema);
  name += '_';
  name += table;
  return name;
}

void check_distinct_targets(const std::vector<CrossTarget>& targets, bool target_ignores_case) {
  std::map<std::string, const CrossTarget*> seen;
  for (const CrossTarget& t : targets) {
    // The schema's length keeps apart names that read alike: schema "a.b" with table "c" gives
    // "3:a.b.c", schema "a" with table "b.c" gives "1:a.b.c".
    const std::string name = std::to_string(t.schema.size()) + ":" +
                             (target_ignores_case ? core::unicode_lower(t.target) : t.target);
    // emplace leaves an existing entry in place, so on a clash `it` still points to the earlier
    // table and the message can name both.
    const auto [it, fresh] = seen.emplace(name, &t);
    if (!fresh) {
      throw core::RuntimeFailure("Tabele " + it->second->key + " i " + t.key + " trafiają do jednej tabeli docelowej " +
                                 t.target + ".");
    }
  }
}

std::string group_thousands(std::int64_t value) {
  const bool negative = value < 0;
  // Digits of the magnitude, without overflow for the smallest value.
  std::string digits;
  // Negating in unsigned arithmetic is defined for the smallest value too, whose magnitude does
  // not fit in int64_t.
  std::uint64_t magnitude = negative ? std::uint64_t(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // The body runs once even for zero, which therefore gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude > 0);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when a multiple of three digits remains: for 1234567, at i = 1
    // (six left) and i = 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string cross_table_start_message(std::string_view label, std::string_view key, std::size_t index,
                                      std::size_t total) {
  return std::string(label) + std::string(key) + " (" + std::to_string(index) + "/" + std::to_string(total) + ")";
}

std::string cross_table_done_message(std::string_view label, std::string_view key, std::int64_t target_rows) {
  return std::string(label) + std::string(key) + " OK (" + group_thousands(target_rows) + " wierszy)";
}

void verify_counts(std::string_view table_key, std::int64_t src_count, std::int64_t tgt_count) {
  if (src_count == tgt_count) return;
  throw core::RuntimeFailure("Tabela " + std::string(table_key) + ": źródło " + std::to_string(src_count) +
                             " wierszy, cel " + std::to_string(tgt_count) +
                             " wierszy (liczba wierszy celu różni się od źródła).");
}

// ---- Stop guard ---------------------------------------------------------------

CopyStopGuard::Hold& CopyStopGuard::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The hold's own entry is dropped first; otherwise its cut would stay registered with nothing
    // left to remove it.
    release();
    guard_ = std::exchange(other.guard_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

// Erasing under the mutex waits for a cut in progress, so once this returns the connection can be
// closed without its cut running later. A second call does nothing. The guard must outlive its
// holds, and a cut must not release one, as the mutex is not recursive.
void CopyStopGuard::Hold::release() noexcept {
  if (!guard_) return;
  std::lock_guard lock(guard_->mutex_);
  guard_->cuts_.erase(id_);
  guard_ = nullptr;
}

CopyStopGuard::CopyStopGuard(CrossCopyStop stop) : stop_(std::move(stop)) {
  if (stop_.requested) thread_ = std::thread([this] { run(); });
}

CopyStopGuard::~CopyStopGuard() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that run() cannot miss it between testing done_ and starting to wait.
    // The lock is let go before the join because run() needs it to finish.
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool CopyStopGuard::check() {
  if (stopped_.load()) return true;
  if (!stop_.requested || !stop_.requested()) return false;
  note_stop();
  return true;
}

void CopyStopGuard::note_stop() {
  {
    std::lock_guard lock(mutex_);
    // The copy's threads and the guard's thread may both see the stop; only the first sets seen_,
    // so later ones cannot push the cut back.
    if (stopped_.load()) return;
    seen_ = std::chrono::steady_clock::now();
    stopped_ = true;
  }
  wake_.notify_all();
}

CopyStopGuard::Hold CopyStopGuard::hold(int fd) {
  if (fd < 0) return {};
  // shutdown ends the traffic but leaves the descriptor open, so its owner still closes it.
  return hold(std::function<void()>([fd] { ::shutdown(fd, SHUT_RDWR); }));
}

CopyStopGuard::Hold CopyStopGuard::hold(std::function<void()> cut) {
  if (!cut) return {};
  std::lock_guard lock(mutex_);
  // cut_all() sets cut_ under this same mutex, so a new cut is either in the map when the cuts run
  // or is run here; none falls between.
  if (cut_.load()) cut();
  const std::uint64_t id = next_id_++;
  cuts_.emplace(id, std::move(cut));
  return Hold(this, id);
}

void CopyStopGuard::cut_all() {
  std::lock_guard lock(mutex_);
  cut_ = true;
  // The calls blocked on these sockets (and statements) return with an
  // error; the connections are closed by their owners as usual.
  for (const auto& [id, cut] : cuts_) cut();
}

void CopyStopGuard::run() {
  std::unique_lock lock(mutex_);
  while (!done_) {
    if (!stopped_.load()) {
      // The mutex is free while the caller's function runs, and note_stop() locks it itself.
      lock.unlock();
      if (stop_.requested()) note_stop();
      lock.lock();
    }
    if (stopped_.load() && !cut_.load() && std::chrono::steady_clock::now() - seen_ >= stop_.cut_after) {
      lock.unlock();
      cut_all();
      lock.lock();
    }
    // The destructor may have set done_ while the mutex was free, and its notification would then
    // have been missed.
    if (done_) break;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    // The wait is shortened to meet the deadline: with cut_after at 2000 ms and 1950 ms gone, it
    // lasts 50 ms instead of 100.
    if (stopped_.load() && !cut_.load()) until = std::min(until, seen_ + stop_.cut_after);
    wake_.wait_until(lock, until);
  }
}

}  // namespace quorvane::db_engines
