// The setup wizard's page.
#include <optional>
#include <string>

#include "appdb/installation_key.hpp"
#include "appdb/key_store.hpp"
#include "config/config.hpp"
#include "config/version.hpp"
#include "web/error_pages.hpp"
#include "web/setup/setup_guard.hpp"
#include "web/setup/setup_routes.hpp"
#include "web/setup/wizard_support.hpp"

namespace quorvane::web::setup {

Response render_setup_template(Request& request, const std::optional<std::string>& error,
                               const core::json& extra) {
  const bool configured = is_setup_configured();
  const bool unlocked = configured ? setup_reconfig_unlocked(request) : true;
  const std::string running_key = appdb::installation_key_text();
  const bool key_present =
      appdb::preferred_install_fernet_key(running_key.empty() ? std::nullopt : std::optional<std::string_view>(running_key))
          .has_value();
  core::json prefill;
  if (configured && unlocked) {
    prefill = setup_collect_prefill();
  } else if (!configured) {
    prefill = setup_first_run_defaults();
  }
  core::json vars = core::json::object();
  vars["page_title_key"] = "Quorvane setup";
  vars["error"] = error ? core::json(*error) : core::json();
  vars["setup_configured"] = configured;
  vars["setup_unlocked"] = unlocked;
  vars["setup_gate_only"] = configured && !unlocked;
  // A section shows for any text, an empty one too: an empty folder leaves
  // the proposal below to the template.
  if (prefill.is_object() && prefill.contains("repo_path") && prefill["repo_path"] == "") prefill.erase("repo_path");
  vars["setup_prefill"] = prefill;
  vars["setup_in_docker"] = wizard_in_container();
  vars["setup_backup_host_path"] = docker_backup_host_path();
  // The folder the wizard proposes when none is stored or typed.
  vars["setup_default_backup_dir"] =
      wizard_in_container() ? std::string(kContainerBackupDir) : (config::data_dir() / "backups").string();
  vars["setup_install_key_present"] = key_present;
  vars["setup_lock_initial_key"] = !configured && key_present;
  // A key this start made is new, not found: the page says which, and where.
  vars["setup_key_made_now"] = !configured && key_present && appdb::installation_key_made_at_start();
  vars["setup_key_file"] = appdb::fernet_key_file_path().string();
  for (auto it = extra.begin(); it != extra.end(); ++it) vars[it.key()] = it.value();
  Response r = render(request, "setup.html", vars);
  r.set_header("Cache-Control", "no-store");
  return r;
}

Response setup_page(Request& request) {
  (void)setup_wizard_lang(request);
  if (request.method() == "POST") return setup_submit(request);
  return render_setup_template(request, std::nullopt, core::json::object());
}

}  // namespace quorvane::web::setup
