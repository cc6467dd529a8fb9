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
      {"Dashboard", {"Dashboard", "Pulpit"}},
      {"Operations", {"Operations", "Operacje"}},
      {"Backup / restore", {"Backup / restore", "Kopia / odtwarzanie"}},
      {"Backup plans", {"Backup plans", "Plany kopii"}},
      {"History", {"History", "Historia"}},
      {"Reports", {"Reports", "Raporty"}},
      {"Charts", {"Charts", "Wykresy"}},
      {"Connections", {"Connections", "Połączenia"}},
      {"Settings", {"Settings", "Ustawienia"}},
      {"Logs", {"Logs", "Logi"}},
      {"Documentation", {"Documentation", "Dokumentacja"}},
      {"Changelog", {"Changelog", "Lista zmian"}},
      {"Log out", {"Log out", "Wyloguj"}},
      {"Language", {"Language", "Język"}},
      {"Signed in as", {"Signed in as", "Zalogowano jako"}},
      {"Version", {"Version", "Wersja"}},
      {"Date", {"Date", "Data"}},
      {"Type", {"Type", "Typ"}},
      {"Database", {"Database", "Baza danych"}},
      {"File", {"File", "Plik"}},
      {"Status", {"Status", "Status"}},
      {"User", {"User", "Użytkownik"}},
      {"All", {"All", "Wszystkie"}},
      {"Filter", {"Filter", "Filtruj"}},
      {"Clear filters", {"Clear filters", "Wyczyść filtry"}},
      {"Search", {"Search", "Szukaj"}},
      {"Download CSV", {"Download CSV", "Pobierz CSV"}},
      {"Operation history", {"Operation history", "Historia operacji"}},
      {"Operations of the last 365 days.", {"Operations of the last 365 days.", "Operacje z ostatnich 365 dni."}},
      {"No operations recorded yet.", {"No operations recorded yet.", "Brak zapisanych operacji."}},
      {"records", {"records", "wpisów"}},
      {"Previous", {"Previous", "Poprzednia"}},
      {"Next", {"Next", "Następna"}},
      {"Page", {"Page", "Strona"}},
      {"of", {"of", "z"}},
      {"Rows per page", {"Rows per page", "Wierszy na stronę"}},
      {"Application log", {"Application log", "Log aplikacji"}},
      {"Error log", {"Error log", "Log błędów"}},
      {"Audit log", {"Audit log", "Dziennik audytu"}},
      {"Last 200 lines of app.log", {"Last 200 lines of app.log", "Ostatnie 200 linii app.log"}},
      {"Last 5000 characters of restore_error.log",
       {"Last 5000 characters of restore_error.log", "Ostatnie 5000 znaków restore_error.log"}},
      {"Newest 200 entries", {"Newest 200 entries", "200 najnowszych wpisów"}},
      {"Time", {"Time", "Czas"}},
      {"IP address", {"IP address", "Adres IP"}},
      {"Action", {"Action", "Akcja"}},
      {"Details", {"Details", "Szczegóły"}},
      {"Result", {"Result", "Wynik"}},
      {"Success", {"Success", "Sukces"}},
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
      {"Show", {"Show", "Pokaż"}},
      {"Refresh", {"Refresh", "Odśwież"}},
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
