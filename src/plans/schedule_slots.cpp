// Cron subset, slot keys and slot claims.
#include "plans/schedule_slots.hpp"

#include <fmt/format.h>

#include "appdb/pg.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/job_registry.hpp"
#include "plans/cron.hpp"

namespace quorvane::plans {

namespace {

// "*" and a failed read both return nothing, so only ok tells them apart. The flag is cleared on
// failure and never set back, which lets a caller read several fields and test it once at the end.
std::optional<int> read_field(const std::string& field, bool& ok) {
  if (field == "*") return std::nullopt;
  auto v = core::parse_python_int(field);
  // The range test comes before the cast to int, so a number too large for int makes the field
  // invalid instead of wrapping. Negative numbers pass here; hour and minute ranges are tested by
  // the callers.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) {
    ok = false;
    return std::nullopt;
  }
  return static_cast<int>(*v);
}

ZonedTime reference_time(const std::optional<ZonedTime>& now) { return now ? *now : now_app_tz(); }

// Seconds since the epoch, as the job rows store their times.
std::string epoch_now() { return fmt::format("{:.6f}", jobs::now_epoch()); }

// Whether a typed cron text names some minute of `day`.
bool cron_day_matches(const CronFields& f, date::local_days day) {
  const date::year_month_day ymd{day};
  if (!f.months.test(unsigned(ymd.month()))) return false;
  const bool day_hit = f.days.test(unsigned(ymd.day()));
  // iso_encoding() runs from 1 for Monday to 7 for Sunday, so subtracting 1 gives bits 0 to 6.
  const bool weekday_hit = f.weekdays.test(date::weekday(day).iso_encoding() - 1);  // 0 = Monday
  // A "*" day field puts no limit on the date, so it must not count as a hit while the other field
  // is restricted. When both are restricted either one is enough: with day 1 and weekday 0, the
  // 1st of the month matches and so does each Monday.
  if (f.any_day && f.any_weekday) return true;
  if (f.any_day) return weekday_hit;
  if (f.any_weekday) return day_hit;
  return day_hit || weekday_hit;
}

bool cron_matches(const CronFields& f, date::local_seconds minute) {
  const auto day = date::floor<date::days>(minute);
  const date::hh_mm_ss<std::chrono::seconds> tod{minute - day};
  if (!f.minutes.test(static_cast<std::size_t>(tod.minutes().count()))) return false;
  if (!f.hours.test(static_cast<std::size_t>(tod.hours().count()))) return false;
  return cron_day_matches(f, day);
}

// Day offsets 0 to 400 are tried, which covers a full year and more. A date that comes round less
// often, such as 29 February, can lie beyond it and then gives no next run.
constexpr int kNextRunHorizonDays = 400;

// The first minute after `after` that a typed cron text names.
std::optional<date::local_seconds> next_cron_minute(const CronFields& f, date::local_seconds after) {
  const auto first_day = date::floor<date::days>(after);
  for (int d = 0; d <= kNextRunHorizonDays; ++d) {
    const date::local_days day = first_day + date::days(d);
    if (!cron_day_matches(f, day)) continue;
    for (int h = 0; h < 24; ++h) {
      if (!f.hours.test(static_cast<std::size_t>(h))) continue;
      for (int m = 0; m < 60; ++m) {
        if (!f.minutes.test(static_cast<std::size_t>(m))) continue;
        const date::local_seconds at = day + std::chrono::hours(h) + std::chrono::minutes(m);
        // Strictly later, which matters on the first day only: with after at 10:15:30 the minute
        // 10:15 is passed over and 10:16 can be returned.
        if (at > after) return at;
      }
    }
  }
  return std::nullopt;
}

// The latest minute of today, up to `now`, that a typed cron text names.
std::optional<date::local_seconds> latest_cron_minute(std::string_view cron, const ZonedTime& now) {
  const auto parsed = parse_cron_fields(cron);
  if (!parsed.fields) return std::nullopt;
  // The seconds are cut off so that the current minute itself counts: at 10:15:30 the search
  // begins at 10:15.
  const auto local = date::floor<std::chrono::minutes>(now.get_local_time());
  const auto midnight = date::floor<date::days>(local);
  // Steps back minute by minute and stops at midnight, at most 1440 tests. A text that names only
  // 23:59 therefore gives nothing at 00:05; yesterday's slot is not carried over.
  for (auto minute = local; minute >= midnight; minute -= std::chrono::minutes(1)) {
    const date::local_seconds at = minute;
    if (cron_matches(*parsed.fields, at)) return at;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ParsedCron> parse_cron_time(std::optional<std::string_view> cron_expr) {
  if (!cron_expr || cron_expr->empty()) return std::nullopt;
  const auto fields = core::split_whitespace(*cron_expr);
  if (fields.size() < 5) return std::nullopt;
  bool ok = true;
  ParsedCron out;
  out.minute = read_field(fields[0], ok);
  out.hour = read_field(fields[1], ok);
  out.day_of_month = read_field(fields[2], ok);
  // Index 4, not 3: the fourth field is never read, so whatever it holds cannot make the text
  // invalid. Fields after the fifth are ignored too.
  out.day_of_week = read_field(fields[4], ok);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<date::local_seconds> scheduled_slot_local(std::optional<std::string_view> schedule_type,
                                                        std::optional<std::string_view> schedule_cron,
                                                        const std::optional<ZonedTime>& now) {
  if (!schedule_type || schedule_type->empty() || *schedule_type == "manual") return std::nullopt;
  if (!schedule_cron || schedule_cron->empty()) return std::nullopt;
  // The "cron" type leaves before parse_cron_time, which takes only whole numbers or "*" and would
  // turn down the richer texts that parse_cron_fields reads.
  if (*schedule_type == "cron") return latest_cron_minute(*schedule_cron, reference_time(now));
  const auto cron = parse_cron_time(schedule_cron);
  // A slot needs a fixed time of day, so "*" in the minute or the hour gives no slot for these
  // types.
  if (!cron || !cron->minute || !cron->hour) return std::nullopt;
  const ZonedTime ref = reference_time(now);
  // The ranges are tested before the type is looked at, so a bad hour throws even on a day when a
  // weekly or monthly plan has no slot.
  if (*cron->hour < 0 || *cron->hour > 23) throw core::InvalidValueError("hour must be in 0..23");
  if (*cron->minute < 0 || *cron->minute > 59) throw core::InvalidValueError("minute must be in 0..59");
  const auto day = date::floor<date::days>(ref.get_local_time());
  const date::local_seconds candidate = day + std::chrono::hours(*cron->hour) + std::chrono::minutes(*cron->minute);
  // The candidate may still lie ahead of the reference time; due_schedule_slot_key makes that
  // comparison. With "30 2 * * *" the result is today 02:30 at whatever hour it is asked. The day
  // fields play no part for this type.
  if (*schedule_type == "daily") return candidate;
  if (*schedule_type == "weekly") {
    const int weekday = static_cast<int>(date::weekday(day).iso_encoding()) - 1;  // 0 = Monday
    // A weekly plan with "*" as its weekday never has a slot, since an empty day_of_week matches
    // no day.
    if (cron->day_of_week && *cron->day_of_week == weekday) return candidate;
    return std::nullopt;
  }
  if (*schedule_type == "monthly") {
    const date::year_month_day ymd{day};
    // The day must exist in the month: with day 31 there is no slot in April, and the run is not
    // moved to the 30th.
    if (cron->day_of_month && *cron->day_of_month == static_cast<int>(unsigned(ymd.day()))) return candidate;
    return std::nullopt;
  }
  return std::nullopt;
}

// The claims compare this text for equality, so one slot must give the same key each time. Zero
// padding and the dropped seconds see to that: a daily slot on 5 March 2024 at 02:30 gives
// "daily:2024-03-05T02:30". Because the type is part of the key, changing a plan's type makes a
// different slot even at the same time.
std::string schedule_slot_key(std::string_view schedule_type, date::local_seconds scheduled_local) {
  const auto day = date::floor<date::days>(scheduled_local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{scheduled_local - day};
  return fmt::format("{}:{:04d}-{:02d}-{:02d}T{:02d}:{:02d}", schedule_type, int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), tod.hours().count(), tod.minutes().count());
}

std::optional<std::string> due_schedule_slot_key(std::optional<std::string_view> schedule_type,
                                                 std::optional<std::string_view> schedule_cron,
                                                 const std::optional<ZonedTime>& now) {
  // The time is fixed once and handed on, so the slot and the due test below use the same instant
  // even across midnight.
  const ZonedTime ref = reference_time(now);
  const auto slot = scheduled_slot_local(schedule_type, schedule_cron, ref);
  if (!slot) return std::nullopt;
  if (ref.get_local_time() < *slot) return std::nullopt;
  // A slot is only returned for a type that is present, so the type can be dereferenced here.
  return schedule_slot_key(*schedule_type, *slot);
}

// Works in two steps: first today's slot, if it has come and was not served, then a search forward
// from now. For a daily 02:30 plan seen at 10:00, an unserved slot returns today 02:30, a time
// already past; a served one returns tomorrow 02:30.
std::optional<date::local_seconds> next_schedule_run_local(std::optional<std::string_view> schedule_type,
                                                           std::optional<std::string_view> schedule_cron,
                                                           std::optional<std::string_view> last_run_at,
                                                           std::optional<std::string_view> slot_key,
                                                           const std::optional<ZonedTime>& now) {
  if (!schedule_type || schedule_type->empty() || *schedule_type == "manual") return std::nullopt;
  if (!schedule_cron || schedule_cron->empty()) return std::nullopt;
  const ZonedTime ref = reference_time(now);
  const date::local_seconds now_local = date::floor<std::chrono::seconds>(ref.get_local_time());
  std::optional<date::local_seconds> current;
  try {
    current = scheduled_slot_local(schedule_type, schedule_cron, ref);
  } catch (const core::InvalidValueError&) {
    // An hour or minute out of range means no next run here, whereas scheduled_slot_local passes
    // the exception to its caller.
    return std::nullopt;
  }
  if (current && *current <= now_local) {
    // The stored key is enough by itself, so a run that was claimed but has not yet written its
    // last run time is not announced again.
    bool served = slot_key && *slot_key == schedule_slot_key(*schedule_type, *current);
    if (!served && last_run_at) {
      // The stored time is UTC text and must be turned into local time before it is compared with
      // the slot. A last run at 02:31 serves a 02:30 slot, one at 02:29 does not.
      if (const auto last = as_app_local(last_run_at); last && last->get_local_time() >= *current) served = true;
    }
    if (!served) return current;
  }
  if (*schedule_type == "cron") {
    const auto parsed = parse_cron_fields(*schedule_cron);
    if (!parsed.fields) return std::nullopt;
    return next_cron_minute(*parsed.fields, now_local);
  }
  const auto cron = parse_cron_time(schedule_cron);
  if (!cron || !cron->minute || !cron->hour) return std::nullopt;
  if (*cron->hour < 0 || *cron->hour > 23 || *cron->minute < 0 || *cron->minute > 59) return std::nullopt;
  const auto today = date::floor<date::days>(now_local);
  for (int d = 0; d <= kNextRunHorizonDays; ++d) {
    const date::local_days day = today + date::days(d);
    const date::local_seconds at = day + std::chrono::hours(*cron->hour) + std::chrono::minutes(*cron->minute);
    // Today's slot is skipped once its time has been reached, because the step above has already
    // found it served.
    if (at <= now_local) continue;
    if (*schedule_type == "daily") return at;
    if (*schedule_type == "weekly") {
      if (cron->day_of_week && *cron->day_of_week == static_cast<int>(date::weekday(day).iso_encoding()) - 1) return at;
    } else if (*schedule_type == "monthly") {
      if (cron->day_of_month && *cron->day_of_month == static_cast<int>(unsigned(date::year_month_day{day}.day())))
        return at;
    } else {
      // An unknown type never gets a slot, so the search ends at the first later candidate.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool claim_due_schedule_slot(int plan_id, std::optional<std::string_view> schedule_type,
                             std::optional<std::string_view> schedule_cron, const std::optional<ZonedTime>& now) {
  // Computed outside the try block, so an hour or minute out of range reaches the caller and is
  // not logged as a database failure.
  const auto key = due_schedule_slot_key(schedule_type, schedule_cron, now);
  // With nothing due there is nothing to claim, and true lets the start go ahead.
  if (!key) return true;
  std::int64_t changed = 0;
  try {
    auto conn = appdb::app_db_connect();
    // to_regclass gives NULL for a missing table instead of an error. The test is needed because a
    // statement that names operation_jobs would fail as a whole without that table.
    const bool jobs_table =
        !conn.query("SELECT 1 WHERE to_regclass($1) IS NOT NULL", std::string("public.operation_jobs")).empty();
    // Test and write in one statement: concurrent claims serialise on the
    // row lock and the later one sees the key (and the claim time) the
    // earlier one committed. A slot claimed by a first run that never
    // finished (no last run) is claimed again once that run's job has ended
    // after the claim: an interrupted first run is retried, a run still
    // under way (or claimed a moment ago elsewhere) is not.
    std::string sql =
        "UPDATE backup_plans SET schedule_slot_key = $1, schedule_slot_claimed_at = $4 WHERE id = $2 "
        "AND (schedule_slot_key IS NULL OR schedule_slot_key <> $3";
    // The claim time is what separates an ended run from an earlier one: for a claim at 1000, a
    // job that finished at 1060 reopens the slot and one that finished at 990 does not. A NULL
    // claim time counts as 0, so any finished job reopens it.
    if (jobs_table)
      sql +=
          " OR (last_run_at IS NULL AND EXISTS (SELECT 1 FROM operation_jobs j WHERE j.plan_id = backup_plans.id "
          "AND j.status <> 'running' AND j.finished_at IS NOT NULL "
          "AND j.finished_at >= COALESCE(backup_plans.schedule_slot_claimed_at, 0)))";
    sql += ")";
    // The key is passed twice, as $1 to store and as $3 to compare, so the argument order must
    // follow the numbering in the text.
    auto res = conn.query(sql, *key, plan_id, *key, epoch_now());
    changed = res.affected();
  } catch (const std::exception& e) {
    core::log_warning("execute_plan_internal: could not claim schedule slot for plan {}: {}", plan_id, e.what());
    // A failed claim counts as not claimed, so a plan is not started without a stored key.
    return false;
  }
  if (changed > 0) {
    core::log_info("execute_plan_internal: claimed schedule slot {} for plan {}", *key, plan_id);
    return true;
  }
  core::log_info("execute_plan_internal: schedule slot {} already claimed for plan {} — skip", *key, plan_id);
  return false;
}

void mark_due_schedule_slot(int plan_id, std::optional<std::string_view> schedule_type,
                            std::optional<std::string_view> schedule_cron, const std::optional<ZonedTime>& now) {
  const auto key = due_schedule_slot_key(schedule_type, schedule_cron, now);
  if (!key) return;
  try {
    auto conn = appdb::app_db_connect();
    // There is no test of the old key, so a start by hand at 10:00 takes over today's 02:30 slot
    // and a later claim finds it stored. A start at 01:00 finds no due slot and changes nothing,
    // which leaves 02:30 to the scheduler.
    conn.query("UPDATE backup_plans SET schedule_slot_key = $1, schedule_slot_claimed_at = $3 WHERE id = $2", *key,
               plan_id, epoch_now());
  } catch (const std::exception& e) {
    core::log_warning("execute_plan_internal: mark schedule slot for plan {}: {}", plan_id, e.what());
  }
}

}  // namespace quorvane::plans
