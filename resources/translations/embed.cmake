# Turns translations.json into the compiled-in source of the table. The build
# runs it (src/config/CMakeLists.txt):
#   cmake -DIN=<translations.json> -DOUT=<generated .cpp> -P embed.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")qvjson\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "translations.json holds the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp"
"// Generated at build time from resources/translations/translations.json.
#include \"config/translations.hpp\"

namespace quorvane::config::detail {

std::string_view embedded_translations_json() {
  static const char text[] = R\"qvjson(${text})qvjson\";
  return std::string_view(text, sizeof text - 1);
}

}  // namespace quorvane::config::detail
")
file(RENAME "${OUT}.tmp" "${OUT}")
