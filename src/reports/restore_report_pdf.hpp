// The restore report PDF: an A4 landscape page with the branded page head,
// one table of up to eleven columns (the report layout's restore columns)
// whose rows take the colour of their status, and a closing line with the
// product title.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reports/operation_reports.hpp"
#include "reports/pdf_document.hpp"

namespace quorvane::reports {

// The eleven restore report headers in `lang`, in column order.
std::vector<std::string> restore_report_headers(const std::string& lang);

struct RestorePdfOptions {
  std::filesystem::path base_dir;
  std::vector<std::string> enabled_columns;  // layout keys; empty: the first column
  bool show_logo = true;
  bool show_header_text = true;
  bool show_generated_at = true;
  std::string report_logo_path;    // empty: static/logo.png
  std::string report_header_text;  // empty: the product title
  std::string accent_color;        // empty or invalid: the default accent
  std::string generated_at;        // empty: now
};
// The options from the current layout and branding settings.
RestorePdfOptions restore_pdf_options_from_settings();

// Draws the report on `pdf` (a landscape A4 document). Rows that are not
// lists or have fewer than nine cells are skipped, their position still
// counting for the zebra shading. Errors of the drawing reach the caller.
void draw_restore_report(PdfDocument& pdf, const Rows& rows, const std::string& lang,
                         const RestorePdfOptions& options);
// The restore report PDF's bytes, with the current layout and settings.
std::string generate_pdf_restore_report(const Rows& rows, const std::string& lang = "en");
// The same with the given options.
std::string generate_pdf_restore_report(const Rows& rows, const std::string& lang, const RestorePdfOptions& options);

// The PDF generator the restore pipeline hands to finalisation.
PdfGenerator make_restore_pdf_generator();

}  // namespace quorvane::reports
