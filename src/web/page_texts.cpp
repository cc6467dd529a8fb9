// The shell's own page texts.
#include "web/page_texts.hpp"

#include <map>

namespace quorvane::web {

namespace {

struct Pair {
  const char* en;
  const char* pl;
};

const std::map<std::string, Pair, std::less<>>& shell_texts() {
  static const std::map<std::string, Pair, std::less<>> texts = {
      {"Changelog", {"Changelog", "Lista zmian"}},
      {"Signed in as", {"Signed in as", "Zalogowano jako"}},
      {"Clear filters", {"Clear filters", "Wyczyść filtry"}},
      {"Search", {"Search", "Szukaj"}},
      {"Download CSV", {"Download CSV", "Pobierz CSV"}},
      {"Operations of the last 365 days.", {"Operations of the last 365 days.", "Operacje z ostatnich 365 dni."}},
      {"No operations recorded yet.", {"No operations recorded yet.", "Brak zapisanych operacji."}},
      {"records", {"records", "wpisów"}},
      {"Previous", {"Previous", "Poprzednia"}},
      {"Page", {"Page", "Strona"}},
      {"of", {"of", "z"}},
      {"Rows per page", {"Rows per page", "Wierszy na stronę"}},
      {"Application log", {"Application log", "Log aplikacji"}},
      {"Last 200 lines of app.log", {"Last 200 lines of app.log", "Ostatnie 200 linii app.log"}},
      {"Last 5000 characters of restore_error.log",
       {"Last 5000 characters of restore_error.log", "Ostatnie 5000 znaków restore_error.log"}},
      {"Newest 200 entries", {"Newest 200 entries", "200 najnowszych wpisów"}},
      {"IP address", {"IP address", "Adres IP"}},
      {"Failure", {"Failure", "Błąd"}},
      {"From", {"From", "Od"}},
      {"To", {"To", "Do"}},
      {"No audit entries match the filters.", {"No audit entries match the filters.", "Brak wpisów audytu dla tych filtrów."}},
      {"Follow the end", {"Follow the end", "Przewiń na koniec"}},
      {"Releases", {"Releases", "Wydania"}},
      {"No release notes are available.", {"No release notes are available.", "Brak informacji o wydaniach."}},
      {"Documentation of this installation", {"Documentation of this installation", "Dokumentacja tej instalacji"}},
      {"Open the documentation", {"Open the documentation", "Otwórz dokumentację"}},
      {"Not available yet", {"Not available yet", "Jeszcze niedostępne"}},
      {"This part of the console is not available in this version yet.",
       {"This part of the console is not available in this version yet.",
        "Ta część konsoli nie jest jeszcze dostępna w tej wersji."}},
      {"Back to the logs", {"Back to the logs", "Wróć do logów"}},
      {"Sort", {"Sort", "Sortuj"}},
      {"Add your first source database server in the settings to start making backups.",
       {"Add your first source database server in the settings to start making backups.",
        "Dodaj w ustawieniach pierwszy serwer baz danych, aby zacząć tworzyć kopie."}},
  };
  return texts;
}

}  // namespace

std::string page_text(std::string_view lang, std::string_view key, const config::TextArgs& args) {
  std::string text = config::get_text(lang, key, args);
  if (text != key) return text;
  const auto& texts = shell_texts();
  auto it = texts.find(key);
  if (it == texts.end()) return text;
  const std::string own = lang == "pl" ? it->second.pl : it->second.en;
  return args.empty() ? own : config::format_text(own, args);
}

}  // namespace quorvane::web
