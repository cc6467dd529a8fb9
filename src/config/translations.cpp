// Translation lookup over the compiled-in English/Polish table.
#include "config/translations.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/errors.hpp"

namespace quorvane::config {
namespace {

using Table = std::map<std::string, std::map<std::string, std::string>>;

Table build_table() {
  Table t;
  // The table is the program's own; it is read under the same rules as any text.
  auto doc = core::read_json_or_throw(detail::embedded_translations_json(), "translations.json");
  // The document must be an object of objects with string values; get throws on a value of another
  // type, so a malformed table fails as a whole.
  for (auto& [lang, entries] : doc.items())
    for (auto& [key, text] : entries.items()) t[lang][key] = text.get<std::string>();
  return t;
}

}  // namespace

const Table& translations() {
  // Built on the first call. Initialisation of a local static runs once even when threads race,
  // and if build_table throws, the next call tries again.
  static const Table table = build_table();
  return table;
}

namespace {

// Fills `text`; nothing when a placeholder has no value.
std::optional<std::string> fill(std::string_view text, const TextArgs& args) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only a brace outside a placeholder gets here, because the one that closes a field is skipped
    // at the end of the loop body.
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') { out += '}'; ++i; continue; }
      throw core::InvalidValueError("Single '}' encountered in format string");
    }
    if (c != '{') { out += c; continue; }
    if (i + 1 < text.size() && text[i + 1] == '{') { out += '{'; ++i; continue; }
    auto close = text.find('}', i + 1);
    if (close == std::string_view::npos) throw core::InvalidValueError("Single '{' encountered in format string");
    std::string_view field = text.substr(i + 1, close - i - 1);
    if (field.find('{') != std::string_view::npos)
      throw core::InvalidValueError("Unexpected '{' in field name: {" + std::string(field) + "}");
    // The field name is what stands before "!" or ":" (conversions and
    // format options; no text uses them, and they are ignored).
    const std::size_t name_end = std::min(field.find_first_of("!:"), field.size());
    // For "{count:>5}" name_end is 5 and the name is "count". A name_end of 0 covers both "{}" and
    // "{:>5}"; "{0}" fails the digit test.
    if (name_end == 0 || std::all_of(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(name_end),
                                     [](char ch) { return ch >= '0' && ch <= '9'; }))
      throw core::InvalidValueError("Format string uses a positional field: {" + std::string(field) + "}");
    if (field.substr(0, name_end).find_first_of(".[") != std::string_view::npos)
      throw core::InvalidValueError("Unsupported placeholder: {" + std::string(field) + "}");
    std::string_view name = field.substr(0, name_end);
    const std::string* value = nullptr;
    // The loop runs on after a match, so the last of several equal names wins.
    for (const auto& [n, v] : args)
      if (n == name) value = &v;
    // Scanning stops here, so a stray brace later in the text is not reported.
    if (!value) return std::nullopt;
    // The value goes in as it is; braces inside it are not read as placeholders.
    out += *value;
    i = close;
  }
  return out;
}

}  // namespace

std::string format_text(std::string_view text, const TextArgs& args, bool missing_ok) {
  // Malformed text throws from here whatever missing_ok says.
  auto filled = fill(text, args);
  if (filled) return *filled;
  if (missing_ok) return std::string(text);
  throw core::InvalidValueError("Missing value for a placeholder in: " + std::string(text));
}

std::string get_text(std::string_view lang, std::string_view key, const TextArgs& args) {
  const Table& t = translations();
  auto lit = (lang == "en" || lang == "pl") ? t.find(std::string(lang)) : t.find("en");
  std::string text(key);
  if (lit != t.end()) {
    auto kit = lit->second.find(text);
    if (kit != lit->second.end()) text = kit->second;
  }
  if (args.empty()) return text;
  // Without a table entry the key itself is the template, so its placeholders are filled too.
  return format_text(text, args, true);
}

std::string counted_key(std::string_view lang, std::string_view key, long long n) {
  const bool polish = lang == "pl";
  // In Polish, 22 gives units 2 and tens 22, hence " [few]"; 112 gives tens 12 and keeps the plain
  // key, as does 21. Remainders of a negative n are never positive, so it also gets the plain key.
  const long long tens = n % 100, units = n % 10;
  const char* form = n == 1                                                        ? " [one]"
                     : polish && units >= 2 && units <= 4 && !(tens >= 12 && tens <= 14) ? " [few]"
                                                                                        : nullptr;
  if (!form) return std::string(key);
  const Table& t = translations();
  const auto lit = t.find(polish ? "pl" : "en");
  std::string counted = std::string(key) + form;
  // get_text returns an unknown key as text, so without this check the " [one]" or " [few]" suffix
  // would be shown to the user.
  if (lit == t.end() || !lit->second.count(counted)) return std::string(key);
  return counted;
}

}  // namespace quorvane::config
