// Page context: the values every rendered page receives besides its own.
//
// The shared layout needs the page language, the translation function, the
// signed-in user, the navigation flags (`can_*`), the version and the update
// status. The web layer builds a PageContext for each render: first the base
// values (lang, trans, version, static URLs), then every registered context
// provider in registration order (the users module adds the user and the
// navigation flags), then the view's own variables on top.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/json.hpp"

namespace quorvane::web {

class Request;

struct PageContext {
  // Plain values (strings, numbers, flags, lists, objects).
  core::json values = core::json::object();
  // Text lambdas usable as sections: {{#trans}}Key{{/trans}} gives the
  // (HTML-escaped) translation of "Key" in the page language.
  std::map<std::string, std::function<std::string(const std::string&)>> lambdas;
};

// A context provider adds or replaces values of the page context.
using ContextProvider = std::function<void(Request&, PageContext&)>;

// Registers a provider (the application registers the navigation context
// once at start, before the first request).
void add_context_provider(ContextProvider provider);
// Removes every provider (tests).
void clear_context_providers();

// The page language of a request: the session's `lang` when it is "en" or
// "pl", else the default language.
std::string page_language(const Request& request);

// The base values, then every provider.
PageContext build_page_context(Request& request);

}  // namespace quorvane::web
