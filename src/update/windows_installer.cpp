#include "update/windows_installer.hpp"

#include <fstream>
#include <system_error>

#include "core/text.hpp"
#include "update/app_updater.hpp"

namespace quorvane::update {

namespace fs = std::filesystem;

namespace {

WindowsHost default_host() {
  WindowsHost h;
  // This build runs on hosts without the Windows shell and Task Scheduler.
  h.shell_execute_runas = [](const std::string&, const std::string&) { return 0L; };
  h.schedule_helper = [](const std::string&, const std::string&) { return false; };
  h.spawn_detached = [](const std::string&, const std::string&) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                            "Windows PowerShell is not available on this host");
  };
  h.make_log_folder = [](const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return !ec && fs::is_directory(folder, ec);
  };
  return h;
}

std::string text_of(const ojson& block, const char* key) {
  if (!block.is_object()) return {};
  auto it = block.find(key);
  // Missing, null and every false value (false, 0, "", [] and {}) give the empty text.
  if (it == block.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return {};
  if (it->is_number() && it->get<double>() == 0.0) return {};
  if ((it->is_array() || it->is_object()) && it->empty()) return {};
  return core::trim(it->is_string() ? it->get<std::string>() : it->dump());
}

std::string last_component(std::string_view text) {
  const auto cut = text.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

}  // namespace

WindowsHost& windows_host() {
  static WindowsHost host = default_host();
  return host;
}
void reset_windows_host() { windows_host() = default_host(); }

ojson parse_windows_artifact(const ojson& status) {
  const ojson block = status.is_object() && status.contains("windows") && status["windows"].is_object()
                          ? status["windows"]
                          : ojson::object();
  ojson a = ojson::object();
  a["download_url"] = text_of(block, "download_url");
  a["sha256"] = core::ascii_lower(text_of(block, "sha256"));
  a["filename"] = text_of(block, "filename");
  return a;
}

std::vector<std::string> inno_args(const std::string& log_path) {
  return {"/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES", "/CLOSEAPPLICATIONS", "/FORCECLOSEAPPLICATIONS",
          "/TASKS=",     "/LOG=" + log_path};
}

std::string ps_quote(std::string_view text) { return "'" + core::replace_all(text, "'", "''") + "'"; }

std::string windows_helper_script(const std::string& installer, const std::string& log_path,
                                  const std::string& setup_log_path) {
  std::string args;
  for (const auto& a : inno_args(setup_log_path)) args += (args.empty() ? "" : ", ") + ps_quote(a);
  const std::vector<std::string> lines = {
      "$ErrorActionPreference = 'Continue'",
      "$installer = " + ps_quote(installer),
      "$service = " + ps_quote(WINDOWS_SERVICE_NAME),
      "$log = " + ps_quote(log_path),
      R"(function L($m) { Add-Content -LiteralPath $log -Value ("{0} {1}" -f (Get-Date -Format o), $m) -ErrorAction SilentlyContinue })",
      "L \"helper start\"",
      "try { schtasks.exe /Delete /TN " + ps_quote(WINDOWS_TASK_NAME) + " /F | Out-Null } catch {}",
      "Start-Sleep -Seconds 8",
      "try {",
      "  $svc = Get-Service -Name $service -ErrorAction SilentlyContinue",
      "  if ($svc) {",
      "    L \"stopping $service\"",
      "    Stop-Service -Name $service -Force -ErrorAction SilentlyContinue",
      "    $deadline = (Get-Date).AddSeconds(60)",
      "    do { Start-Sleep -Seconds 1 } while (((Get-Service -Name $service).Status -ne 'Stopped') -and ((Get-Date) -lt $deadline))",
      "    L (\"service=\" + (Get-Service -Name $service).Status)",
      "  }",
      "} catch { L \"stop: $_\" }",
      "$p = Start-Process -FilePath $installer -ArgumentList @(" + args + ") -Wait -PassThru",
      "L (\"installer exit=\" + $p.ExitCode)",
      "try { Start-Service -Name $service -ErrorAction SilentlyContinue; L \"start attempted\" } catch { L \"start: $_\" }",
      "exit $p.ExitCode",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

std::string installer_file_name(const ojson& artifact) {
  std::string name = last_component(text_of(artifact, "filename"));
  if (name.empty()) {
    const std::string url = text_of(artifact, "download_url");
    name = last_component(url.substr(0, url.find('?')));
  }
  if (name.empty() || name == "." || name == "..") name = "Quorvane-Setup.exe";
  return name;
}

void run_windows(const ojson& status, const ojson& readiness) {
  const ojson art = parse_windows_artifact(status);
  const std::string url = art["download_url"].get<std::string>();
  if (url.empty()) throw UpdateError("Manifest has no Windows installer URL.");
  const fs::path work = updates_dir();
  const fs::path installer = work / installer_file_name(art);
  set_job({{"status", "downloading"}});
  download(url, installer, &job_progress);
  set_job({{"status", "verifying"}, {"progress", 90}, {"message", "Verifying checksum\u2026"}, {"log_line", "SHA256"}});
  verify_sha256(installer, art["sha256"].get<std::string>(), true);
  set_job({{"status", "installing"}, {"progress", 95}, {"message", "Installing update\u2026"}});
  std::string mode = readiness.is_object() && readiness.contains("mode") && readiness["mode"].is_string()
                         ? readiness["mode"].get<std::string>()
                         : std::string();
  if (mode.empty()) mode = "windows_installer";
  const WindowsHost host = windows_host();
  if (mode == "windows_installer_uac") {
    std::string params;
    for (const auto& a : inno_args((work / "inno-update.log").string())) params += (params.empty() ? "" : " ") + a;
    if (host.shell_execute_runas(installer.string(), params) <= 32)
      throw UpdateError("UAC prompt could not start the installer. Download and install manually.",
                        "update_windows_uac_no_ui");
    return;
  }
  const fs::path helper = work / WINDOWS_HELPER_SCRIPT;
  fs::path log_folder = work.parent_path() / "logs";
  if (!host.make_log_folder(log_folder)) log_folder = work;
  const std::string script = windows_helper_script(
      installer.string(), (log_folder / "in-app-update.log").string(), (log_folder / "in-app-update-inno.log").string());
  {
    std::ofstream out(helper, std::ios::binary | std::ios::trunc);
    out << script;
    if (!out) throw std::system_error(errno, std::generic_category(), "write " + helper.string());
  }
  if (host.schedule_helper(WINDOWS_POWERSHELL, helper.string())) {
    set_job({{"log_line", std::string("scheduled ") + WINDOWS_TASK_NAME + " as SYSTEM"}});
  } else {
    host.spawn_detached(WINDOWS_POWERSHELL, helper.string());
    set_job({{"log_line", "spawned detached PowerShell helper (schtasks unavailable)"}});
  }
  set_job({{"message", "Update installed. The service is restarting \u2014 refresh this page."}});
}

}  // namespace quorvane::update
