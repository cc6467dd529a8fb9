// The installer update of a Windows installation: the installer is
// downloaded into the work folder, its SHA-256 checked, and it is started
// silently, by a helper script that a scheduled task (or a detached
// PowerShell) runs outside the service, or through the elevation prompt.
//
// The script text, the installer switches and the file names are pure
// functions; what touches the host (elevation, Task Scheduler, detached
// start) goes through WindowsHost, which answers "not available" on
// other systems.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "update/update_checker.hpp"

namespace quorvane::update {

inline constexpr const char* WINDOWS_SERVICE_NAME = "Quorvane";
inline constexpr const char* WINDOWS_TASK_NAME = "QuorvaneInAppUpdate";
inline constexpr const char* WINDOWS_POWERSHELL = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
inline constexpr const char* WINDOWS_HELPER_SCRIPT = "qv-apply-update.ps1";

struct WindowsHost {
  // ShellExecuteW(NULL, "runas", installer, parameters, NULL, 1).
  std::function<long(const std::string& installer, const std::string& parameters)> shell_execute_runas;
  // Registers and starts the one-shot SYSTEM task; false when unavailable.
  std::function<bool(const std::string& powershell, const std::string& helper)> schedule_helper;
  // Starts PowerShell on the script, detached, without waiting.
  std::function<void(const std::string& powershell, const std::string& helper)> spawn_detached;
  // Creates the update log folder; false when it cannot.
  std::function<bool(const std::filesystem::path& folder)> make_log_folder;
};
WindowsHost& windows_host();
void reset_windows_host();

// {"download_url", "sha256", "filename"}.
ojson parse_windows_artifact(const ojson& status);
std::vector<std::string> inno_args(const std::string& log_path);
// PowerShell's single-quoted literal.
std::string ps_quote(std::string_view text);
// The 22-line helper script with CR LF line ends.
std::string windows_helper_script(const std::string& installer, const std::string& log_path,
                                  const std::string& setup_log_path);
// The stored installer name: filename's last part, else the address's
// last part without its query, else "Quorvane-Setup.exe".
std::string installer_file_name(const ojson& artifact);
// The apply step of a run on Windows.
void run_windows(const ojson& status, const ojson& readiness);

}  // namespace quorvane::update
