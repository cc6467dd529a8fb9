// The report branding of the settings page: header text, accent colour,
// report language, logo and the report layout (which branding elements and
// columns each report type shows).
//
// Empty or invalid values leave the stored ones (an invalid colour or
// language is told as a warning beside the saved answer); the layout is written whole
// on every accepted post. A logo must be a PNG, JPEG or WEBP image whose
// first bytes are the signature of its extension; each accepted logo gets a
// new file (NAME.tmp, then renamed) in static/uploaded under the data folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "config/translations.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "reports/report_layout.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/context.hpp"
#include "web/settings_actions/settings_actions.hpp"

namespace quorvane::web::settings_actions {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogoFormats = "Dozwolone formaty logo: PNG/JPG/JPEG/WEBP";

Response answer(bool ok, const std::string& message, int status) {
  return json_response({{"status", ok ? "OK" : "ERROR"}, {"message", message}}, status);
}

// The extension of the name's last part (after any slash), from its last
// dot, lower-cased; none when its only dots lead the name.
std::string extension_of(const std::string& filename) {
  std::string base = filename;
  const auto slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  const auto first = base.find_first_not_of('.');
  if (first == std::string::npos) return {};
  const auto dot = base.find_last_of('.');
  if (dot == std::string::npos || dot < first) return {};
  return core::ascii_lower(base.substr(dot));
}

bool starts_with_bytes(const std::string& content, std::string_view signature, std::size_t at = 0) {
  return content.size() >= at + signature.size() && std::string_view(content).substr(at, signature.size()) == signature;
}

// True when the file begins with the signature of the format its extension
// names.
bool signature_fits(const std::string& extension, const std::string& content) {
  using namespace std::string_view_literals;
  if (extension == ".png") return starts_with_bytes(content, "\x89PNG\r\n\x1a\n"sv);
  if (extension == ".jpg" || extension == ".jpeg") return starts_with_bytes(content, "\xff\xd8\xff"sv);
  if (extension == ".webp") return starts_with_bytes(content, "RIFF"sv) && starts_with_bytes(content, "WEBP"sv, 8);
  return false;
}

// "#" and six lower-case hex digits, or nothing for text that is not a
// three- or six-digit colour.
std::optional<std::string> normalized_color(std::string typed) {
  if (typed.empty()) return std::nullopt;
  if (typed.front() != '#') typed = "#" + typed;
  static const std::regex kColor("#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})");
  std::smatch m;
  if (!std::regex_match(typed, m, kColor)) return std::nullopt;
  std::string digits = m[1].str();
  if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  return "#" + core::ascii_lower(digits);
}

// A typed value as a refusal quotes it: at most 64 characters.
std::string quoted(const std::string& typed) {
  std::string cut = typed.substr(0, 64);
  while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
  if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
  return cut.size() < typed.size() ? cut + "…" : cut;
}

// 32 hex digits of a random (version 4) UUID.
std::string uuid4_hex() {
  std::string b = core::random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  return core::hex_encode(b);
}

fs::path write_new_file(const fs::path& folder, const std::string& name, const std::string& bytes) {
  const fs::path target = folder / name;
  const fs::path tmp = folder / (name + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw core::OsError("Nie można zapisać " + tmp.string(), errno);
  std::size_t done = 0;
  std::error_code ec;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fs::remove(tmp, ec);
      throw core::OsError("Nie można zapisać " + tmp.string(), err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    fs::remove(tmp, ec);
    throw core::OsError("Nie można zapisać " + tmp.string(), err);
  }
  fs::rename(tmp, target);
  return fs::absolute(target);
}

}  // namespace

Response upload_report_branding(Request& request) {
  if (!auth::is_signed_in(request)) return answer(false, "Brak autoryzacji", 401);
  if (!auth::can_access_section(request, "can_settings")) return answer(false, "Brak uprawnień", 403);
  try {
    // Each value refused is told beside the saved answer, with why.
    const std::string lang = page_language(request);
    core::json warnings = core::json::array();
    const std::string header = core::trim(request.form_or("report_header_text"));
    if (!header.empty()) appdb::set_setting("app", "report_header_text", header);
    const std::string typed_color = core::trim(request.form_or("report_accent_color"));
    if (const auto color = normalized_color(typed_color)) {
      appdb::set_setting("app", "report_accent_color", *color);
    } else if (!typed_color.empty()) {
      warnings.push_back(config::get_text(
          lang, "The report accent colour “{value}” was not saved: it must be a colour of three or six hex digits, such as #1f6feb.",
          {{"value", quoted(typed_color)}}));
    }
    const std::string typed_language = core::trim(request.form_or("report_language"));
    const std::string language = core::ascii_lower(typed_language);
    if (language == "pl" || language == "en") {
      appdb::set_setting("app", "report_language", language);
    } else if (!typed_language.empty()) {
      warnings.push_back(config::get_text(lang, "The report language “{value}” was not saved: it must be pl or en.",
                                          {{"value", quoted(typed_language)}}));
    }

    const UploadedFile* logo = request.file("report_logo_file");
    if (logo != nullptr && !logo->filename.empty()) {
      const std::string extension = extension_of(logo->filename);
      if (!signature_fits(extension, logo->content)) return answer(false, kLogoFormats, 400);
      const fs::path folder = config::data_dir() / "static" / "uploaded";
      fs::create_directories(folder);
      const fs::path stored = write_new_file(folder, "report_logo_" + uuid4_hex() + extension, logo->content);
      appdb::set_setting("app", "report_logo_path", stored.string());
    }

    reports::Layout layout = reports::Layout::object();
    layout["common"] = reports::Layout::object();
    for (const auto& [flag, def] : reports::COMMON_DEFAULTS())
      layout["common"][flag] = request.form_or(std::string("rl_common_") + flag) == "1";
    for (const auto& type : reports::REPORT_COLUMNS()) {
      reports::Layout columns = reports::Layout::object();
      for (const auto& column : type.columns)
        columns[column.key] = request.form_or(std::string("rl_") + type.name + "_" + column.key) == "1";
      layout[type.name] = columns;
    }
    appdb::set_setting("app", "report_content_json", reports::normalize_report_layout(layout).dump());
    appdb::load_runtime_settings();
    return json_response({{"status", "OK"}, {"message", "Ustawienia raportów zapisane"}, {"warnings", warnings}}, 200);
  } catch (const std::exception& e) {
    core::log_error("upload_report_branding: {}", e.what());
    return answer(false, std::string("Błąd zapisu brandingu: ") + e.what(), 500);
  }
}

}  // namespace quorvane::web::settings_actions
