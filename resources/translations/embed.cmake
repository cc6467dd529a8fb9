# Turns translations.json into the compiled-in source of the table:
#   cmake -P resources/translations/embed.cmake
# (run from the repository root after editing translations.json).
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
file(READ "${root}/resources/translations/translations.json" text)
string(FIND "${text}" ")qvjson\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "translations.json holds the raw-string delimiter")
endif()
file(WRITE "${root}/src/config/translation_data.cpp"
"// Generated from resources/translations/translations.json by
// resources/translations/embed.cmake; edit the JSON file, then run it again.
#include \"config/translations.hpp\"

namespace quorvane::config::detail {

std::string_view embedded_translations_json() {
  static const char text[] = R\"qvjson(${text})qvjson\";
  return std::string_view(text, sizeof text - 1);
}

}  // namespace quorvane::config::detail
")
