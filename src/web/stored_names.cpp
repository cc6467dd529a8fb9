/*
 * Turns the fault core::stored_text_fault finds in a text into one finished sentence for the user.
 * The three record functions hold no checks of their own: each pairs its texts with labels and
 * column limits and hands the list to stored_field_refusal, which stops at the first bad field.
 * The limits written here have to match the widths of the columns the texts go to, so a changed
 * column needs its number changed here too.
 */
#include "web/stored_names.hpp"

#include "core/text.hpp"

namespace quorvane::web {

// The order of the list decides the answer when several fields are bad: with a NUL in the name and
// an address that is too long, only the name is reported.
std::optional<std::string> stored_field_refusal(std::string_view lang, std::initializer_list<StoredField> fields) {
  const bool en = lang == "en";
  for (const auto& f : fields) {
    const auto fault = core::stored_text_fault(f.value, f.max_chars);
    if (!fault) continue;
    // The label is made a std::string first because the lines below join it with +, which two
    // plain char pointers do not allow.
    const std::string label = en ? f.label_en : f.label_pl;
    switch (*fault) {
      case core::StoredTextFault::nul:
        return label + (en ? " cannot contain a NUL character. Nothing was saved."
                           : " nie może zawierać znaku NUL. Nic nie zapisano.");
      case core::StoredTextFault::not_utf8:
        return label + (en ? " is not valid UTF-8 text. Nothing was saved."
                           : " nie jest poprawnym tekstem UTF-8. Nic nie zapisano.");
      case core::StoredTextFault::too_long:
        // The limit in the sentence is the one the check used: a 101-character server name answers
        // "The server name can have at most 100 characters. Nothing was saved."
        return label + (en ? " can have at most " + std::to_string(f.max_chars) + " characters. Nothing was saved."
                           : " może mieć najwyżej " + std::to_string(f.max_chars) + " znaków. Nic nie zapisano.");
    }
  }
  return std::nullopt;
}

std::optional<std::string> server_record_refusal(std::string_view lang, std::string_view name, std::string_view host,
                                                 std::string_view login, std::string_view instance) {
  return stored_field_refusal(lang, {{"Nazwa serwera", "The server name", name, 100},
                                     {"Adres serwera", "The server address", host, 255},
                                     {"Login serwera", "The server login", login, 100},
                                     {"Nazwa instancji", "The instance name", instance, 128}});
}

std::optional<std::string> repository_record_refusal(std::string_view lang, std::string_view name,
                                                     std::string_view path, std::string_view login) {
  return stored_field_refusal(lang, {{"Nazwa repozytorium", "The repository name", name, 100},
                                     {"Ścieżka repozytorium", "The repository path", path, 512},
                                     {"Login repozytorium", "The repository login", login, 100}});
}

std::optional<std::string> account_record_refusal(std::string_view lang, std::string_view login,
                                                  std::string_view email) {
  return stored_field_refusal(lang, {{"Login", "The login", login, 255},
                                     {"Adres e-mail", "The e-mail address", email, 255}});
}

}  // namespace quorvane::web
