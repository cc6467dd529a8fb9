/*
 * Turns cells into CSV records and parses CSV text back into records. Writing handles each field
 * in a fixed order: direction characters are neutralised, the formula guard looks at the first
 * character left, and quoting is decided on the guarded text. Re-guarding a whole text joins both
 * halves, reading it leniently and writing each record again. The functions share no state.
 */
#include "reports/report_csv.hpp"

#include "core/text.hpp"
#include "reports/pdf_text_forms.hpp"

namespace quorvane::reports {

namespace {

// Takes an optional sign, digits and at most one dot, with at least one digit: "-12.5" and "+.5"
// pass, while "-", "1e5" and "-1+2" do not.
bool is_plain_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

}  // namespace

std::string csv_cell_text(const nlohmann::ordered_json& cell) {
  if (cell.is_null()) return {};
  return cell_text(cell);
}

std::string guard_csv_formula(std::string field) {
  if (field.empty() || field == "-") return field;
  const char c = field.front();
  if (c != '=' && c != '+' && c != '-' && c != '@' && c != '\t' && c != '\r') return field;
  if ((c == '-' || c == '+') && is_plain_number(field)) return field;
  // The result begins with an apostrophe, which is not among the guarded characters, so a second
  // pass adds no other.
  return "'" + field;
}

std::string csv_record(const std::vector<std::string>& fields) {
  // Without the quotes this record would be a bare CR LF, which read_csv skips as an empty line.
  if (fields.size() == 1 && fields.front().empty()) return "\"\"\r\n";
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    // A direction override would show a name reversed in the spreadsheet.
    const std::string f = guard_csv_formula(core::neutral_direction_text(fields[i]));
    if (f.find_first_of(",\"\r\n") != std::string::npos) {
      out += '"';
      for (char c : f) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    } else {
      out += f;
    }
  }
  out += "\r\n";
  return out;
}

std::string csv_record(const std::vector<nlohmann::ordered_json>& cells) {
  std::vector<std::string> fields;
  fields.reserve(cells.size());
  for (const auto& c : cells) fields.push_back(csv_cell_text(c));
  return csv_record(fields);
}

std::vector<std::vector<std::string>> read_csv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool in_quotes = false, quoted_field = false, any = false;
  auto end_record = [&] {
    // An empty line sets none of these and leaves no record, while "a," still gives two fields,
    // "a" and "".
    if (any || !field.empty() || quoted_field || !record.empty()) {
      record.push_back(std::move(field));
      records.push_back(std::move(record));
    }
    // These were moved from or may hold leftovers, so they are cleared before the next record
    // fills them.
    record.clear();
    field.clear();
    any = quoted_field = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    // A quote opens a quoted field only at its very start; in ab"c it is an ordinary character.
    if (c == '"' && field.empty() && !quoted_field) {
      in_quotes = quoted_field = true;
      any = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
      quoted_field = false;
      any = true;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_record();
    } else {
      field += c;
      any = true;
    }
  }
  // Stores a last record that has no line break; after a final line break there is nothing left to
  // add.
  end_record();
  return records;
}

std::string guarded_csv_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const auto& record : read_csv(text)) out += csv_record(record);
  return out;
}

}  // namespace quorvane::reports
