// The generic operation report PDF: the report page header and one table,
// and the rendering of a document to bytes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reports/pdf_document.hpp"
#include "reports/pdf_report_util.hpp"

namespace quorvane::reports {

// Draws on a new Cairo document of the page size and returns the finished
// PDF's bytes. Errors of the drawing reach the caller.
std::string render_pdf(const std::function<void(PdfDocument&)>& draw, double page_w = 210.0,
                       double page_h = 297.0);

struct GenericPdfOptions {
  std::filesystem::path base_dir;
  std::string report_logo_path;
  std::string report_header_text;
  std::optional<std::vector<double>> col_widths;
  bool show_logo = true;
  bool show_generated_at = true;
  std::string accent_color;
};
// Draws the generic report (A4 portrait, page break 15 mm above the bottom,
// 8 pt table, zebra rows) on `pdf`.
void draw_generic_operation_pdf(PdfDocument& pdf, const std::string& title, const std::string& subtitle,
                                const std::vector<Cell>& headers, const std::vector<std::vector<Cell>>& rows,
                                const std::string& lang, const GenericPdfOptions& options);
// The same as PDF bytes.
std::string generate_generic_operation_pdf(const std::string& title, const std::string& subtitle,
                                           const std::vector<Cell>& headers,
                                           const std::vector<std::vector<Cell>>& rows, const std::string& lang,
                                           const GenericPdfOptions& options);

}  // namespace quorvane::reports
