// Page templates: mustache files under templates/, partials under
// templates/partials/, every page given the page context.
#include <kainjow/mustache.hpp>

#include <filesystem>
#include <system_error>

#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "web/context.hpp"
#include "web/http.hpp"

namespace quorvane::web {

namespace {

namespace mst = kainjow::mustache;

// Asked anew on each use, so the folder follows the base directory the configuration gives at that
// moment.
std::filesystem::path template_dir() { return config::base_dir() / "templates"; }

// Converts JSON to template data recursively. Objects become sections' named values and arrays
// become lists.
mst::data to_data(const core::json& v) {
  switch (v.type()) {
    case core::json::value_t::object: {
      mst::data d{mst::data::type::object};
      for (const auto& [k, item] : v.items()) d.set(k, to_data(item));
      return d;
    }
    case core::json::value_t::array: {
      mst::data d{mst::data::type::list};
      for (const auto& item : v) d.push_back(to_data(item));
      return d;
    }
    case core::json::value_t::string: return mst::data{v.get<std::string>()};
    case core::json::value_t::boolean: return mst::data{v.get<bool>()};
    case core::json::value_t::null:
    // A null turns into false, so a section on it is skipped and its inverted section is shown.
    case core::json::value_t::discarded: return mst::data{false};
    // Numbers end here and go in as their JSON text, since the template data has no number type. A
    // 0 therefore becomes the text "0" and not false; pass a boolean where a section depends on
    // it.
    default: return mst::data{v.dump()};
  }
}

std::string load_template(const std::string& name) {
  // The empty test has to come first because front() on an empty string is undefined. A leading
  // slash is refused because joining an absolute path to the template folder would drop that
  // folder, and ".." is refused anywhere in the name, even in "a..b.html".
  if (name.empty() || name.find("..") != std::string::npos || name.front() == '/')
    throw core::InvalidValueError("bad template name: " + name);
  return core::read_file(template_dir() / name);
}

}  // namespace

// Builds the data in layers, and a later layer replaces an earlier one of the same name: context
// values, then the caller's variables, then the lambdas, then the partials.
std::string render_to_string(Request& request, std::string_view template_name, const core::json& variables) {
  const std::string text = load_template(std::string(template_name));
  PageContext ctx = build_page_context(request);
  core::json merged = ctx.values;
  // Anything but an object, such as null, adds nothing, and the page is rendered from the context
  // alone.
  if (variables.is_object()) {
    for (const auto& [k, v] : variables.items()) merged[k] = v;
  }
  mst::data data = to_data(merged);
  for (const auto& [name, fn] : ctx.lambdas) {
    // Passing false asks for the body unescaped, so the one html_escape after fn does all the
    // escaping; otherwise an ampersand in a value would be escaped twice. The lambda keeps its own
    // copy of fn.
    data.set(name, mst::lambda2{[fn](const std::string& body, const mst::renderer& render) {
               // The section body may hold tags ({{key}}); render it first,
               // then translate and escape the result.
               return mst::html_escape<std::string>(fn(render(body, false)));
             }});
  }
  // Partials are looked up among the data by name: their names ("layout_...")
  // must not be used as variables.
  std::error_code ec;
  const auto partial_dir = template_dir() / "partials";
  // With the error code given, a missing partials folder yields an empty loop instead of an
  // exception. The files are read again for each page, so an edited partial shows in the next
  // rendering.
  for (const auto& entry : std::filesystem::directory_iterator(partial_dir, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".html") continue;
    // The name is the file name without its extension: "layout_x.html" is used in a template as
    // "layout_x".
    data.set(entry.path().stem().string(), mst::data{core::read_file(entry.path())});
  }
  mst::mustache tmpl{text};
  // A syntax error in the page itself is known once it is parsed, before rendering.
  if (!tmpl.is_valid()) throw core::RuntimeFailure("template " + std::string(template_name) + ": " + tmpl.error_message());
  std::string out = tmpl.render(data);
  // Asked a second time because rendering can fail too, for instance on a partial with a syntax
  // error, which is parsed only then.
  if (!tmpl.is_valid()) throw core::RuntimeFailure("template " + std::string(template_name) + ": " + tmpl.error_message());
  return out;
}

// A template that cannot be read or rendered throws out of here, so no half-made page is answered
// and `status` applies to a complete one only.
Response render(Request& request, std::string_view template_name, const core::json& variables, int status) {
  return text_response(render_to_string(request, template_name, variables), status);
}

}  // namespace quorvane::web
