// The backup report PDF and the report font choice of the report PDFs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reports/pdf_document.hpp"

namespace quorvane::reports {

// Registers (once per document, see register_dejavu) and selects "DejaVu"
// at `size`. Never throws for a missing or broken font file. Returns the
// family selected ("DejaVu"); the style argument is not used.
std::string select_report_font(PdfDocument& pdf, const std::filesystem::path& base_dir, double size,
                               const std::string& helvetica_style = "");
// The text as the family can write it: unchanged for "DejaVu", characters
// above U+00FF replaced by "?" for the core fonts.
std::string font_safe(const std::string& family, const std::string& text);

// The size value in KiB of a size text ("2.00 MB", "512 B", "0 B"); 0 when
// unreadable.
long long backup_size_value_kb(const nlohmann::ordered_json& size_text);

// The backup report PDF (A4 portrait) of the seven-cell backup rows, in the
// report layout's backup columns; retention rows go under the table.
std::string generate_pdf_report(const std::vector<std::vector<nlohmann::ordered_json>>& csv_rows,
                                const std::string& lang = "en");
// The same drawing on a given document (tests).
void draw_backup_report(PdfDocument& pdf, const std::vector<std::vector<nlohmann::ordered_json>>& csv_rows,
                        const std::string& lang, const std::filesystem::path& base_dir);

}  // namespace quorvane::reports
