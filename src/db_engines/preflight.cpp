#include "db_engines/preflight.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quorvane::db_engines {

namespace {

constexpr const char* kSystemDbNames[] = {
    "postgres", "template0", "template1",                           // PostgreSQL
    "mysql",    "information_schema", "performance_schema", "sys",  // MySQL
    "master",   "model",     "msdb",  "tempdb",                     // SQL Server
};

PreflightError path_in_name(std::string_view name) {
  return PreflightError("bad_filename",
                        "Niedozwolona nazwa pliku kopii (separatory/ścieżka): " + core::python_repr(name) + ".");
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string os_error_text(int err) { return std::strerror(err); }

}  // namespace

std::string application_db_name() {
  std::string name = core::trim(config::get("DB_NAME"));
  return name.empty() ? APP_METADATA_DB : name;
}

std::set<std::string> protected_db_names(std::string_view app_metadata_db) {
  std::set<std::string> names;
  for (const char* n : kSystemDbNames) names.insert(n);
  if (!app_metadata_db.empty()) names.insert(core::unicode_lower(core::trim(app_metadata_db)));
  // The application database may be configured under another name.
  const std::string configured = core::trim(config::get("DB_NAME"));
  if (!configured.empty()) names.insert(core::unicode_lower(configured));
  return names;
}

std::string assert_not_protected_db(std::optional<std::string_view> name, std::string_view app_metadata_db) {
  const std::string trimmed = core::trim(name.value_or(""));
  if (trimmed.empty()) {
    throw PreflightError("empty_db_name", "Nazwa bazy docelowej nie może być pusta.");
  }
  if (protected_db_names(app_metadata_db).count(core::unicode_lower(trimmed)) != 0) {
    throw PreflightError("protected_db",
                         "Operacja zablokowana: baza '" + trimmed +
                             "' jest bazą systemową lub bazą aplikacji Quorvane i nie może być celem "
                             "odtwarzania/migracji (ochrona przed utratą danych).");
  }
  return trimmed;
}

namespace detail {

std::string assert_safe_filename_for(std::optional<std::string_view> file_name, bool windows) {
  const std::string_view name = file_name.value_or("");
  if (name.empty()) throw PreflightError("empty_filename", "Brak nazwy pliku kopii zapasowej.");
  if (name.find('\0') != std::string_view::npos) {
    throw PreflightError("null_byte", "Niedozwolony znak NUL w nazwie pliku.");
  }
  // Not its own last path component, absolute, "." or "..".
  bool path_like = name.find('/') != std::string_view::npos || name == "." || name == "..";
  if (windows) {
    path_like = path_like || name.find('\\') != std::string_view::npos || (name.size() >= 2 && name[1] == ':');
  }
  if (path_like) throw path_in_name(name);
  if ((name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') || name.front() == '\\' ||
      name.front() == '/') {
    throw PreflightError("bad_filename", "Niedozwolona ścieżka w nazwie pliku: " + core::python_repr(name) + ".");
  }
  // SMB paths use the backslash as separator: a name holding one could step
  // out of a share folder, so it is refused on every platform.
  if (name.find('\\') != std::string_view::npos) throw path_in_name(name);
  return std::string(name);
}

}  // namespace detail

std::string assert_safe_filename(std::optional<std::string_view> file_name) {
#ifdef _WIN32
  return detail::assert_safe_filename_for(file_name, true);
#else
  return detail::assert_safe_filename_for(file_name, false);
#endif
}

std::string safe_join_within(std::string_view base_dir, const std::vector<std::string>& parts) {
  namespace fs = std::filesystem;
  if (base_dir.empty()) throw PreflightError("bad_base_dir", "Brak katalogu bazowego dla operacji na plikach.");
  fs::path joined{std::string(base_dir)};
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..")
      throw PreflightError("path_component", "Niedozwolony element ścieżki: " + core::python_repr(part) + ".");
    if (part.find('\0') != std::string::npos)
      throw PreflightError("null_byte", "Niedozwolony znak NUL w ścieżce.");
    if (part.front() == '/' || part.front() == '\\' ||
        (part.size() >= 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':'))
      throw PreflightError("absolute_path",
                           "Niedozwolona ścieżka absolutna w argumencie: " + core::python_repr(part) + ".");
    std::string seg;
    for (std::size_t i = 0; i <= part.size(); ++i) {
      if (i == part.size() || part[i] == '/' || part[i] == '\\') {
        if (seg == "..")
          throw PreflightError("path_traversal",
                               "Wykryto próbę path traversal w argumencie: " + core::python_repr(part) + ".");
        seg.clear();
      } else {
        seg += part[i];
      }
    }
    joined /= part;
  }
  const fs::path base_abs = fs::absolute(fs::path(std::string(base_dir))).lexically_normal();
  const fs::path result = fs::absolute(joined).lexically_normal();
  std::string b = base_abs.string();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  const std::string r = result.string();
  if (!(r == b || (r.size() > b.size() && r.compare(0, b.size(), b) == 0 && (b == "/" || r[b.size()] == '/'))))
    throw PreflightError("path_escape", "Ścieżka wynikowa wychodzi poza katalog repozytorium.");
  return joined.lexically_normal().string();
}

std::string assert_backup_extension(std::optional<std::string_view> file_name) {
  const std::string_view name = file_name.value_or("");
  const std::string lower = core::unicode_lower(name);
  for (const char* ext : ALLOWED_BACKUP_EXT) {
    if (core::ends_with(lower, ext)) return std::string(name);
  }
  std::string allowed;
  for (const char* ext : ALLOWED_BACKUP_EXT) {
    if (!allowed.empty()) allowed += ", ";
    allowed += ext;
  }
  throw PreflightError("bad_extension", "Nieobsługiwane rozszerzenie pliku kopii: " + core::python_repr(name) +
                                            ". Dozwolone: " + allowed + ".");
}

std::uintmax_t assert_backup_file_present(std::string_view archive_path, std::intmax_t min_bytes) {
  namespace fs = std::filesystem;
  const std::string path_text(archive_path);
  const fs::path path(path_text);
  std::error_code ec;
  // A path holding NUL names no file: the system calls would stop at the
  // NUL and look at a different path.
  if (path_text.find('\0') != std::string::npos) {
    // Shown with the NUL written out, so that the message is whole text.
    std::string shown;
    for (char c : path_text) shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
    throw PreflightError("file_missing", "Plik archiwum nie istnieje: " + shown);
  }
  if (path_text.empty() || !fs::exists(path, ec) || ec) {
    throw PreflightError("file_missing", "Plik archiwum nie istnieje: " + path_text);
  }
  if (!fs::is_regular_file(path, ec) || ec) {
    throw PreflightError("not_a_file", "Ścieżka archiwum nie wskazuje na plik: " + path_text);
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    throw PreflightError("file_unreadable", "Nie można odczytać rozmiaru archiwum: " + ec.message());
  }
  const std::intmax_t minimum = min_bytes > 1 ? min_bytes : 1;
  if (size < static_cast<std::uintmax_t>(minimum)) {
    throw PreflightError("file_empty", "Plik archiwum jest pusty lub uszkodzony (rozmiar " + std::to_string(size) +
                                           " B): " + path_text);
  }
  // Read through a descriptor that is a regular file's: a fifo put at the
  // name since the check above never holds the read.
  int fd = -1;
  try {
    fd = core::open_regular_file(path, O_RDONLY);
  } catch (const core::OsError& e) {
    throw PreflightError("file_unreadable", "Brak dostępu do odczytu archiwum: " + os_error_text(e.error_number()));
  }
  unsigned char byte = 0;
  const ssize_t got = ::read(fd, &byte, 1);
  const int read_errno = errno;
  ::close(fd);
  if (got < 0) {
    throw PreflightError("file_unreadable", "Brak dostępu do odczytu archiwum: " + os_error_text(read_errno));
  }
  return size;
}

}  // namespace quorvane::db_engines
