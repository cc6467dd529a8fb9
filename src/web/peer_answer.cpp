#include "web/peer_answer.hpp"

#include "config/translations.hpp"
#include "core/log.hpp"
#include "core/peer_gate.hpp"
#include "web/session.hpp"

namespace quorvane::web {

std::string peer_unanswered_text(Request& request, std::string_view key, const std::string& lang) {
  std::string chosen = lang;
  if (chosen.empty()) chosen = request.session().get_string("lang").value_or("");
  if (chosen.empty()) chosen = std::string(config::DEFAULT_LANGUAGE);
  core::log_warning("{}: {} requests wait on the peer already; answered at once", request.path(),
                    core::peer_limit());
  return config::get_text(chosen, key);
}

}  // namespace quorvane::web
