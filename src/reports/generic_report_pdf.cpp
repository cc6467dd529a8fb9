/*
 * Draws an operation report of a page header and one table, and turns a drawing into PDF bytes by
 * way of a temporary file. generate_generic_operation_pdf passes the drawing as a callback to
 * render_pdf, which creates the document, runs the callback, saves, reads the file back and
 * removes it. The drawing keeps an order: page and page break first, then the font, the page
 * header, the column widths, and the table header with its rows.
 */
#include "reports/generic_report_pdf.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "config/translations.hpp"
#include "core/files.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/task_status.hpp"
#include "reports/backup_report_pdf.hpp"

namespace quorvane::reports {

namespace fs = std::filesystem;

std::string render_pdf(const std::function<void(PdfDocument&)>& draw, double page_w, double page_h) {
  // Together with the process id it gives reports drawn at once by several threads or processes
  // different file names.
  static std::atomic<unsigned long> counter{0};
  const fs::path path = fs::temp_directory_path() /
                        fmt::format("quorvane-report-{}-{}.pdf", ::getpid(), counter.fetch_add(1));
  // The file is on the staging list of the job drawing it while it lasts:
  // a process killed meanwhile leaves it to the recovery of its job.
  const std::string job = jobs::thread_job_id();
  jobs::add_job_staging_file(job, path.string());
  // Runs on an exception of the drawing too. The file goes first and its list entry after, so a
  // kill in between leaves an entry without a file rather than a file without an entry. The
  // exception is swallowed because one leaving a destructor would end the program.
  struct Cleanup {
    fs::path p;
    std::string job;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(p, ec);
      try {
        if (!job.empty()) jobs::drop_job_staging_entry(job, core::json(p.string()));
      } catch (const std::exception&) {
        // the row's list is written again with the job's next step
      }
    }
  } cleanup{path, job};
  std::string bytes;
  {
    // The inner block ends the document's life before the file is read; cleanup removes the file
    // only after the bytes are in hand.
    CairoPdfDocument pdf(path, page_w, page_h);
    draw(pdf);
    pdf.save();
  }
  return core::read_file(path);
}

void draw_generic_operation_pdf(PdfDocument& pdf, const std::string& title, const std::string& subtitle,
                                const std::vector<Cell>& headers, const std::vector<std::vector<Cell>>& rows,
                                const std::string& lang, const GenericPdfOptions& o) {
  const Rgb accent = parse_hex_rgb(o.accent_color);
  const Rgb header_fill = lighten_rgb(accent, 0.78);
  pdf.add_page();
  pdf.set_auto_page_break(true, 15);
  const std::string font = select_report_font(pdf, o.base_dir, 10);
  const std::string chrome_font = pdf_font_name(o.base_dir);
  ChromeOptions chrome;
  chrome.base_dir = o.base_dir;
  chrome.title = font_safe(chrome_font, title);
  chrome.subtitle = font_safe(chrome_font, subtitle);
  chrome.header_text = font_safe(chrome_font, o.report_header_text);
  chrome.logo_path = o.report_logo_path;
  chrome.show_logo = o.show_logo;
  chrome.show_generated_at = o.show_generated_at;
  chrome.generated_label = font_safe(chrome_font, config::get_text(lang, "Generated:"));
  chrome.accent_rgb = accent;
  draw_report_chrome(pdf, chrome);

  const std::size_t ncols = headers.size();
  const double usable = 190.0;
  std::vector<double> widths;
  if (!o.col_widths || o.col_widths->empty()) {
    widths = suggest_col_widths(headers, usable);
  } else {
    widths = *o.col_widths;
    double total = 0;
    for (double w : widths) total += w;
    if (total == 0) total = 1.0;
    // Widths off by more than 1 are scaled to the table width: 60, 60 and 60 add up to 180, so
    // each becomes 60 * 190 / 180 = 63.3. A sum of 0 was set to 1 above, against a division by
    // zero.
    if (std::fabs(total - usable) > 1.0) {
      for (double& w : widths) w = w * usable / total;
    }
  }
  const auto status_idx = find_status_column_index(headers);
  pdf.set_font(font, "", 8);
  std::vector<Cell> safe_headers;
  for (const auto& h : headers) safe_headers.emplace_back(font_safe(font, h.is_string() ? h.get<std::string>() : h.dump()));
  draw_wrapped_table_header(pdf, safe_headers, widths, 4.5, header_fill);
  for (std::size_t ri = 0; ri < rows.size(); ++ri) {
    std::vector<Cell> cells;
    cells.reserve(ncols);
    for (std::size_t i = 0; i < ncols; ++i) {
      // A short row is filled with empty cells and surplus cells are dropped, so a row has as many
      // cells as there are headers.
      const Cell c = i < rows[ri].size() ? rows[ri][i] : Cell("");
      cells.push_back(c.is_string() ? Cell(font_safe(font, c.get<std::string>())) : c);
    }
    RowOptions ro;
    ro.line_height = 5;
    ro.min_row_height = 7;
    ro.max_lines_per_cell = 4;
    if (status_idx) ro.status_col_index = static_cast<int>(*status_idx);
    if (ri % 2 == 1) ro.zebra_fill = Rgb{245, 248, 252};
    draw_table_row(pdf, cells, widths, ro);
  }
}

std::string generate_generic_operation_pdf(const std::string& title, const std::string& subtitle,
                                           const std::vector<Cell>& headers,
                                           const std::vector<std::vector<Cell>>& rows, const std::string& lang,
                                           const GenericPdfOptions& options) {
  return render_pdf([&](PdfDocument& pdf) {
    draw_generic_operation_pdf(pdf, title, subtitle, headers, rows, lang, options);
  });
}

}  // namespace quorvane::reports
