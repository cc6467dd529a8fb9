#include "web/plans/folder_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::web::plan_views {

namespace {

// Started with posix_spawn rather than core::Process: the opener (and the
// file manager it hands the folder to) may outlive the request and even the
// server, so it must not inherit any descriptor beyond the standard three
// (the listening socket above all), and it is never killed with its handle.
class XdgOpener : public FolderOpener {
 public:
  void open(const std::string& folder) override {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string program = "xdg-open";
    std::vector<char*> argv = {program.data(), const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      throw core::OsError("[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": 'xdg-open'", rc);
    // This thread only reaps the child, so that it leaves no defunct process.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  bool has_desktop() const override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* value = std::getenv(name);
      if (value && *value) return true;
    }
    return false;
  }
};

std::mutex g_opener_lock;
std::shared_ptr<FolderOpener> g_opener;

}  // namespace

std::shared_ptr<FolderOpener> folder_opener() {
  std::lock_guard lock(g_opener_lock);
  if (!g_opener) g_opener = std::make_shared<XdgOpener>();
  return g_opener;
}

void set_folder_opener(std::shared_ptr<FolderOpener> opener) {
  std::lock_guard lock(g_opener_lock);
  g_opener = std::move(opener);
}

std::string normalize_folder_path(const std::string& path) {
  if (path.empty()) return ".";
  std::size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  const std::string prefix = leading == 0 ? "" : leading == 2 ? "//" : "/";
  std::vector<std::string> kept;
  for (const std::string& part : core::split(path.substr(leading), "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (prefix.empty()) kept.push_back(part);
      continue;
    }
    kept.push_back(part);
  }
  const std::string joined = core::join(kept, "/");
  if (prefix.empty()) return joined.empty() ? "." : joined;
  return prefix + joined;
}

}  // namespace quorvane::web::plan_views
