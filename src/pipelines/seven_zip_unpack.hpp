// Bounded unpacking of older backups with 7-Zip.
//
// The ".7z", ".sql.7z", ".sql.gz" and ".gz" backups, uploaded or stored, are
// unpacked by the 7-Zip program into a folder of the run's own. The program
// decodes whatever the archive holds, so it runs under an expansion bound
// (config/expansion_limit.hpp): its listing gives the archive's declared size
// first (not for gzip, whose stored length is only the size modulo 2^32),
// and while it unpacks, the folder's content is measured several times a
// second and every file it writes is capped by the kernel at the bound. When
// the bound is passed the child's process group is killed and the folder is
// removed. The child gets the client programs' environment (nothing of the
// console's own secrets), no input and no terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvane::pipelines {

// ---- Types ----

// What the 7-Zip listing says of an archive.
struct SevenZipListing {
  std::string type;                       // "7z", "zip", "gzip" ... (empty when not listed)
  std::optional<std::uint64_t> declared;  // the sum of the entries' sizes, when every one is given and trusted
};

// How an unpacking ended (a bound that was passed is thrown instead).
struct SevenZipOutcome {
  std::optional<int> exit_code;  // empty on time-out
  bool timed_out = false;
  std::string out;  // the last 4 KiB of standard output
  std::string err;  // the last 4 KiB of standard error
};

// ---- Functions ----

// Lists `archive` with `program l -slt`. A listing that fails, ends
// non-zero or takes over a minute gives an empty type and no declaration.
// `check` is called while the program runs: what it throws kills the
// program's group and goes on to the caller.
SevenZipListing list_seven_zip_archive(const std::string& program, const std::filesystem::path& archive,
                                       const std::function<void()>& check = {});

// Runs `program e ARCHIVE -oOUT_DIR -y` into `out_dir` (created here, and
// holding only this run's output) and waits at most `timeout`; a time-out
// kills the group and removes `out_dir`. Throws config::ExpansionLimitError
// (text in `lang`) when the output passes its bound, after the group is
// killed and `out_dir` removed; core::OsError when the program cannot be
// started. `check` is called several times a second while the listing and
// the unpacking run: what it throws (a stop) kills the group, removes
// `out_dir` and goes on to the caller.
SevenZipOutcome unpack_with_seven_zip(const std::string& program, const std::filesystem::path& archive,
                                      const std::filesystem::path& out_dir, std::chrono::milliseconds timeout,
                                      const std::string& lang, const std::function<void()>& check = {});

namespace detail {
// The listing's meaning, from the text of `7z l -slt` (tests).
SevenZipListing parse_seven_zip_listing(const std::string& text);
}  // namespace detail

}  // namespace quorvane::pipelines
