#include "web/plans/folder_opener.hpp"

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"

namespace quorvane::web::plan_views {

namespace {

class XdgOpener : public FolderOpener {
 public:
  void open(const std::string& folder) override {
    core::ProcessOptions options;
    options.argv = {"xdg-open", folder};
    options.stdout_to = core::Redirect::inherit();
    options.stderr_to = core::Redirect::inherit();
    auto child = std::make_shared<core::Process>(options);
    // The child outlives the request; this thread only reaps it.
    std::thread([child] {
      try {
        child->wait();
      } catch (...) {
      }
    }).detach();
  }
};

std::mutex g_opener_lock;
std::shared_ptr<FolderOpener> g_opener;

}  // namespace

FolderOpener& folder_opener() {
  std::lock_guard lock(g_opener_lock);
  if (!g_opener) g_opener = std::make_shared<XdgOpener>();
  return *g_opener;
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
