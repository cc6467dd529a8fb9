// PostgreSQL text forms of the cross-engine copy's values.
//
// A PostgreSQL source is read in the text protocol (DateStyle ISO, TimeZone
// UTC, extra_float_digits 3, so doubles and times come out exact); each
// cell becomes a `CrossValue` by its column's type OID: arrays element by
// element, interval as a duration (a month 30 days, a year 365), json as a
// decoded document. A PostgreSQL target takes a chunk as one COPY in text
// form, one field per value.
#pragma once

#include <string>
#include <string_view>

#include "db_engines/cross_values.hpp"

namespace quorvane::db_engines {

// The value of one text cell of a column of type `oid`. A text the type's
// form does not match (a date "infinity", an exotic offset) stays text.
CrossValue pg_text_value(unsigned oid, std::string_view text);
// One COPY text field: "\N" for NULL, backslash, tab, line feed and carriage
// return escaped, bytes as "\\x" and hexadecimal digits.
void append_pg_copy_field(std::string& out, const CrossValue& value);

}  // namespace quorvane::db_engines
