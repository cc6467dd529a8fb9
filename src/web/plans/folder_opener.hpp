// The desktop's folder opener: shows a repository folder in the file
// manager of the machine that runs the console.
//
// A seam, so that tests see what would be opened. The real opener starts
// `xdg-open` with the folder as its only argument (an argument vector, no
// shell, no descriptor beyond the standard three) and leaves a thread behind
// that waits for the child, so that it neither blocks the request nor stays
// a defunct process.
#pragma once

#include <memory>
#include <string>

namespace quorvane::web::plan_views {

class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  // Starts the opener for `folder` (an absolute path). Throws core::OsError
  // when the program cannot be started; does not wait for it.
  virtual void open(const std::string& folder) = 0;
  // Whether there is a desktop to show a folder on (true unless the opener
  // knows better; the xdg-open one asks for a display).
  virtual bool has_desktop() const { return true; }
};

// ---- Functions ----

// The opener in use (the xdg-open one unless a test set another); shared, so
// that a replacement never pulls it away from a request that holds it.
std::shared_ptr<FolderOpener> folder_opener();
// Replaces the opener; nullptr restores the xdg-open one.
void set_folder_opener(std::shared_ptr<FolderOpener> opener);

// The folder path in its lexical normal form with "/" separators (repeated
// separators collapse, "." goes, ".." removes the part before it, no
// trailing separator; a leading "//" is kept, "///" becomes "/").
std::string normalize_folder_path(const std::string& path);

}  // namespace quorvane::web::plan_views
