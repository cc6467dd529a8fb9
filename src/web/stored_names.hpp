// Names the console stores in its own columns, checked before they are.
//
// A server, repository or account text from a form or a request is stored
// whole or not at all: a NUL (the database client would end the value
// there), bytes that are no UTF-8 or more characters than the column holds
// are refused with a message naming the field, in English or Polish, and
// ending "Nothing was saved.". Every place that stores one of these records
// asks here, so that the settings forms, the setup wizard and the JSON API
// refuse alike.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::web {

// One text and the column it goes to; the labels name the field as a
// sentence's subject ("The server name", "Nazwa serwera").
struct StoredField {
  const char* label_pl;
  const char* label_en;
  std::string_view value;
  std::size_t max_chars;
};

// The refusal of the first field that cannot be stored whole, in English
// when `lang` is "en" and in Polish otherwise; nothing when every one fits.
std::optional<std::string> stored_field_refusal(std::string_view lang, std::initializer_list<StoredField> fields);

// The texts of a db_servers row: name, address, login and instance.
std::optional<std::string> server_record_refusal(std::string_view lang, std::string_view name, std::string_view host,
                                                 std::string_view login, std::string_view instance);

// The texts of a repositories row: name, path and login.
std::optional<std::string> repository_record_refusal(std::string_view lang, std::string_view name,
                                                     std::string_view path, std::string_view login);

// The texts of a users row: login and e-mail address.
std::optional<std::string> account_record_refusal(std::string_view lang, std::string_view login,
                                                  std::string_view email);

}  // namespace quorvane::web
