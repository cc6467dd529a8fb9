// Restore target rules, report headers and elapsed-time texts.
#include <algorithm>
#include <cmath>

#include "config/translations.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "db_engines/pg_psql_commands.hpp"
#include "pipelines/restore.hpp"

namespace quorvane::pipelines {

namespace {

// The ranges are plain ASCII and do not follow the locale, so each byte of a UTF-8 letter such as
// "ó" is refused.
bool general_first(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// "-" is allowed here but not as the first character, where a command-line client could take the
// name for an option.
bool general_rest(char c) { return general_first(c) || c == '$' || c == '#' || c == '-'; }

// A usable id: digits only after trimming (a JSON number >= 0 too).
std::optional<long long> usable_id(const core::json& v) {
  // Numbers and strings are brought to the same text before parse_id, so 7 and "7" give equal ids.
  // Booleans, arrays and objects give nothing.
  std::string text;
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) {
    text = std::to_string(v.get<long long>());
  } else if (v.is_number_unsigned()) {
    text = std::to_string(v.get<unsigned long long>());
  } else if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_number_float()) {
    text = core::python_float_str(v.get<double>());
  } else {
    return std::nullopt;
  }
  return core::parse_id(text);
}

}  // namespace

std::string validate_db_name_for_engine(const std::optional<std::string>& name,
                                        const std::optional<std::string>& engine) {
  // A missing or blank engine counts as postgres, which has its own name rule. For the others the
  // trimmed name is checked and returned: " shop-1 " gives "shop-1", while "-shop" throws.
  std::string eng = core::ascii_lower(core::trim(engine.value_or("")));
  if (eng.empty()) eng = "postgres";
  if (eng == "postgres") return db_engines::pg_validate_db_name(name);
  const std::string given = name.value_or("");
  const std::string trimmed = core::trim(given);
  // The empty test must come first, since it guards trimmed[0]. The limit of 128 counts bytes.
  bool ok = !trimmed.empty() && trimmed.size() <= 128 && general_first(trimmed[0]);
  for (std::size_t i = 1; ok && i < trimmed.size(); ++i) ok = general_rest(trimmed[i]);
  if (!ok) {
    // A long name is shown by its start only.
    std::size_t cut = std::min<std::size_t>(given.size(), 64);
    while (cut < given.size() && cut > 0 && (static_cast<unsigned char>(given[cut]) & 0xC0) == 0x80) --cut;
    // The cut has moved back off UTF-8 continuation bytes: with a two-byte letter at bytes 63 and
    // 64 it goes from 64 to 63, so no half letter is shown.
    const std::string shown = cut < given.size() ? given.substr(0, cut) + "…" : given;
    throw core::InvalidValueError("Nieprawidłowa nazwa bazy: " + (name ? core::python_repr(shown) : "None"));
  }
  return trimmed;
}

std::string validate_db_name_as_given(const std::optional<std::string>& name,
                                      const std::optional<std::string>& engine) {
  // The same check runs first, but a name it had to change is refused instead of being quietly
  // replaced: " shop" would be accepted as "shop", another name than the caller holds.
  std::string accepted = validate_db_name_for_engine(name, engine);
  if (name && accepted != *name) {
    std::size_t cut = std::min<std::size_t>(name->size(), 64);
    while (cut < name->size() && cut > 0 && (static_cast<unsigned char>((*name)[cut]) & 0xC0) == 0x80) --cut;
    const std::string shown = cut < name->size() ? name->substr(0, cut) + "…" : *name;
    throw core::InvalidValueError("Nieprawidłowa nazwa bazy: " + core::python_repr(shown) +
                                  " (odstęp na początku lub końcu nazwy)");
  }
  return accepted;
}

std::optional<long long> enforce_restore_same_server(const core::json& source_server_id,
                                                     const core::json& target_server_id,
                                                     const std::optional<std::string>& lang) {
  const std::string language = lang && !lang->empty() ? *lang : config::DEFAULT_LANGUAGE;
  const auto src = usable_id(source_server_id);
  const auto tgt = usable_id(target_server_id);
  // The rule applies when both ids are known; with one known, that one is returned, and with
  // neither, nothing. So 3 and "3" give 3, null and 5 give 5, and 3 and 5 throw.
  if (!src) return tgt;
  if (!tgt) return src;
  if (*src != *tgt) {
    throw core::InvalidValueError(config::get_text(
        language,
        "Restore must use the same server as the backup source. To move data to another server or engine, use "
        "Migration."));
  }
  return src;
}

std::vector<std::string> restore_report_headers(const std::string& lang) {
  // The order here is the column order, so rows printed under these headers must follow it. The
  // English texts are the keys for the translation.
  static const char* const keys[] = {"Repository",      "Source server", "Target server", "Source database",
                                     "Target database", "File",          "Size",          "Time",
                                     "Tables",          "Rows",          "Status"};
  std::vector<std::string> out;
  for (const char* k : keys) out.push_back(config::get_text(lang, k));
  return out;
}

std::string restore_seconds_text(double seconds) {
  // Rounds to hundredths: 12.346 becomes 1234.6, then 1235, then 12.35.
  const double rounded = std::round(seconds * 100.0) / 100.0;
  std::string s = core::python_float_str(rounded);
  // A whole number still shows a decimal part, as in "3.0"; text with an exponent is left as it
  // is.
  if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".0";
  return s;
}

std::string restore_elapsed_text(double seconds) {
  // A negative span, as from a clock set back, is shown as zero. The casts below cut off
  // fractions: 3725.4 gives 1 hour with 125.4 left, then 2 minutes with 5.4 left, so "1h 2min 5s".
  if (seconds < 0) seconds = 0;
  const long long h = static_cast<long long>(seconds / 3600);
  const double rest = seconds - static_cast<double>(h) * 3600;
  const long long m = static_cast<long long>(rest / 60);
  const double sec = rest - static_cast<double>(m) * 60;
  const long long s = static_cast<long long>(std::nearbyint(sec));  // halves to the even neighbour
  return std::to_string(h) + "h " + std::to_string(m) + "min " + std::to_string(s) + "s";
}

}  // namespace quorvane::pipelines
