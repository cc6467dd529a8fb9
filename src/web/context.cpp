// Page context: base values and the registered providers.
#include "web/context.hpp"

#include <mutex>
#include <vector>

#include "config/translations.hpp"
#include "config/version.hpp"
#include "web/auth/permissions.hpp"
#include "web/http.hpp"
#include "web/page_texts.hpp"
#include "web/session.hpp"

namespace quorvane::web {

namespace {
// Guards g_providers; held while a provider is added, while the list is cleared and while
// build_page_context copies it.
std::mutex g_mutex;
std::vector<ContextProvider> g_providers;
}  // namespace

void add_context_provider(ContextProvider provider) {
  std::lock_guard lock(g_mutex);
  g_providers.push_back(std::move(provider));
}

void clear_context_providers() {
  std::lock_guard lock(g_mutex);
  g_providers.clear();
}

std::string page_language(const Request& request) {
  auto lang = request.session().get_string("lang");
  // A stored "de" or an empty text falls through to the default, so callers need no check of their
  // own.
  if (lang && (*lang == "en" || *lang == "pl")) return *lang;
  return config::DEFAULT_LANGUAGE;
}

PageContext build_page_context(Request& request) {
  PageContext ctx;
  const std::string lang = page_language(request);
  ctx.values["lang"] = lang;
  ctx.values["lang_pl"] = lang == "pl";
  ctx.values["lang_en"] = lang == "en";
  ctx.values["app_version"] = config::APP_VERSION;
  ctx.values["request_path"] = request.path();
  ctx.values["endpoint"] = request.endpoint();
  if (auto user = request.session().get_string("user")) {
    ctx.values["user"] = *user;
    ctx.values["logged_in"] = true;
  } else {
    ctx.values["logged_in"] = false;
  }
  // The language is captured by value, because the context is returned and the lambda runs after
  // this function's local is gone.
  ctx.lambdas["trans"] = [lang](const std::string& key) { return page_text(lang, key); };
  // Navigation flags from the session; the navigation provider refines them.
  for (const auto& section : auth::PERMISSION_SECTIONS) {
    ctx.values[std::string(section.key)] = auth::can_access_section(request, section.key);
  }
  ctx.values["can_operations"] = auth::can_access_section(request, "can_backup_restore");
  ctx.values["is_admin"] = auth::session_is_admin(request);
  // Providers run on a copy, with the mutex released: one that registered another provider under
  // the lock would block on itself, as std::mutex is not recursive. They run last so that they can
  // replace the base values; a provider added meanwhile counts from the next page.
  std::vector<ContextProvider> providers;
  {
    std::lock_guard lock(g_mutex);
    providers = g_providers;
  }
  for (const auto& p : providers) p(request, ctx);
  return ctx;
}

}  // namespace quorvane::web
