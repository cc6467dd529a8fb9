// Version facts and container detection.
#include "config/version.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "config/config.hpp"
#include "config/private_file.hpp"
#include "core/text.hpp"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using detail::env;
using detail::trim_ws;

// Vendor locations used when the environment names none.
constexpr const char* kDefaultReleasePage = "https://quorvane.example.com";
constexpr const char* kDefaultRegistryHost = "registry.quorvane.example.com";

struct Facts {
  std::string release_page;
  std::string manifest;
  std::string image;
  std::string channel;
};

Facts compute_facts() {
  Facts f;
  f.release_page = env("QUORV_RELEASE_PAGE_URL").value_or(kDefaultReleasePage);
  while (!f.release_page.empty() && f.release_page.back() == '/') f.release_page.pop_back();
  // A manifest is checked only where one is named: by its own variable, or
  // under a release page the environment names. The shipped default points
  // nowhere, so an installation that names neither makes no release check.
  const auto named_page = env("QUORV_RELEASE_PAGE_URL");
  std::string derived;
  if (named_page && !f.release_page.empty()) derived = f.release_page + "/releases/release_manifest.json";
  f.manifest = std::string(trim_ws(env("QUORV_UPDATE_MANIFEST_URL").value_or(derived)));
  f.image = std::string(trim_ws(env("QUORV_REGISTRY_IMAGE").value_or(std::string(kDefaultRegistryHost) + "/quorvane/app")));
  f.channel = detect_distribution_channel();
  return f;
}

std::mutex g_facts_mutex;
std::unique_ptr<Facts> g_facts;

const Facts& facts() {
  std::lock_guard lock(g_facts_mutex);
  if (!g_facts) g_facts = std::make_unique<Facts>(compute_facts());
  return *g_facts;
}

}  // namespace

const std::set<std::string>& supported_backup_engines() {
  static const std::set<std::string> engines = {"postgres", "mysql", "mssql"};
  return engines;
}

const std::vector<int>& bundled_pg_majors() {
  static const std::vector<int> majors = {9, 10, 11, 12, 13, 14, 15, 16, 17};
  return majors;
}

const std::string& release_page_url() { return facts().release_page; }
const std::string& update_manifest_url() { return facts().manifest; }
const std::string& docker_registry_image() { return facts().image; }
const std::string& distribution_channel() { return facts().channel; }

namespace {

std::mutex g_image_program_mutex;
fs::path g_image_program = "/app/quorvane";

// True when this process runs the program of the container image: a build
// run from a checkout inside some container is not that distribution.
bool runs_image_program() {
  fs::path image;
  {
    std::lock_guard lock(g_image_program_mutex);
    image = g_image_program;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return fs::equivalent(self, image, ec) && !ec;
}

}  // namespace

std::string detect_distribution_channel() {
  const std::string d = core::unicode_lower(trim_ws(env("QUORV_DISTRIBUTION").value_or("")));
  if (d == "docker" || d == "container") return "docker";
  std::error_code ec;
  if (fs::exists(detail::dockerenv_path(), ec) && runs_image_program()) return "docker";
  if (trim_ws(env("QUORV_IN_DOCKER").value_or("")) == "1") return "docker";
  return "windows";
}

void detail::set_image_program_path(fs::path path) {
  std::lock_guard lock(g_image_program_mutex);
  g_image_program = std::move(path);
}

bool in_docker_runtime() {
  std::error_code ec;
  if (fs::is_regular_file(detail::dockerenv_path(), ec)) return true;
  if (env("QUORV_IN_DOCKER").value_or("") == "1") return true;
  return env("QUORV_IGNORE_CONFIG_LOCAL").value_or("") == "1";
}

bool in_docker() { return in_docker_runtime(); }

namespace detail {
void reset_version_facts() {
  std::lock_guard lock(g_facts_mutex);
  g_facts.reset();
}
}  // namespace detail

}  // namespace quorvane::config
