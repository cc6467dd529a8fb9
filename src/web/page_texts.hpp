// Texts of the shell's pages (navigation, log and history pages, general
// pages) in English and Polish.
//
// page_text() asks the shared translation table first; a key the table does
// not hold yet is looked up in the shell's own list below, so the pages read
// well in both languages while the shared table grows.
#pragma once

#include <string>
#include <string_view>

#include "config/translations.hpp"

namespace quorvane::web {

// The text of `key` in `lang` (English for any language but "pl"); the key
// itself when neither table has it.
std::string page_text(std::string_view lang, std::string_view key, const config::TextArgs& args = {});

}  // namespace quorvane::web
