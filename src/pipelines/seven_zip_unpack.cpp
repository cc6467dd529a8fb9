// Bounded unpacking with 7-Zip (see seven_zip_unpack.hpp).
#include "pipelines/seven_zip_unpack.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "config/expansion_limit.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "db_engines/client_env.hpp"

namespace quorvane::pipelines {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a listing may take, and how much of its text is read.
constexpr auto kListingLimit = 60s;
constexpr std::size_t kListingTextMax = std::size_t{16} << 20;
// What an unpacking keeps of the program's messages.
constexpr std::size_t kMessageTail = 4096;
// How often a running unpacking's output is measured.
constexpr auto kWatchTick = 20ms;

// What is kept of one pipe: its first `cap` bytes, or its last.
struct Capture {
  int fd = -1;
  std::size_t cap = 0;
  bool keep_tail = false;
  std::string text;
  bool cut = false;

  void take(const char* data, std::size_t n) {
    text.append(data, n);
    if (text.size() <= cap) return;
    cut = true;
    if (keep_tail)
      text.erase(0, text.size() - cap);
    else
      text.resize(cap);
  }
};

// Reads whatever the open pipes hold, waiting up to `wait` for the first
// byte; a pipe at its end is closed off (fd -1).
void drain(std::vector<Capture*>& pipes, std::chrono::milliseconds wait) {
  std::vector<pollfd> pfds;
  for (Capture* c : pipes)
    if (c->fd >= 0) pfds.push_back({c->fd, POLLIN, 0});
  if (pfds.empty()) {
    if (wait.count() > 0) ::poll(nullptr, 0, static_cast<int>(wait.count()));
    return;
  }
  const int n = ::poll(pfds.data(), pfds.size(), static_cast<int>(wait.count()));
  if (n <= 0) return;
  char buffer[65536];
  for (const pollfd& p : pfds) {
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    for (Capture* c : pipes) {
      if (c->fd != p.fd) continue;
      const ssize_t got = ::read(c->fd, buffer, sizeof buffer);
      if (got > 0)
        c->take(buffer, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        c->fd = -1;
    }
  }
}

core::ProcessOptions seven_zip_options(std::vector<std::string> argv) {
  core::ProcessOptions o;
  o.argv = std::move(argv);
  db_engines::set_child_environment(o, db_engines::client_tool_environment({}));
  o.stdin_from = core::Redirect::null();
  o.stdout_to = core::Redirect::pipe();
  o.stderr_to = core::Redirect::pipe();
  o.new_session = true;
  return o;
}

// Runs the child to its end or `timeout`, calling `watch` between reads
// (an exception from it kills the group and goes on to the caller).
SevenZipOutcome run_watched(core::Process& child, Capture& out, Capture& err, std::chrono::milliseconds timeout,
                            const std::function<void()>& watch) {
  std::vector<Capture*> pipes = {&out, &err};
  for (Capture* c : pipes)
    if (c->fd >= 0) ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SevenZipOutcome outcome;
  try {
    for (;;) {
      drain(pipes, kWatchTick);
      if (watch) watch();
      if (auto rc = child.poll()) {
        outcome.exit_code = rc;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        child.kill();
        outcome.timed_out = true;
        break;
      }
    }
    // What the pipes still hold once the child has ended (a grandchild
    // that keeps them open is not waited for).
    for (int i = 0; i < 50 && (out.fd >= 0 || err.fd >= 0); ++i) drain(pipes, 10ms);
  } catch (...) {
    child.kill();
    throw;
  }
  outcome.out = std::move(out.text);
  outcome.err = std::move(err.text);
  return outcome;
}

// The bytes of the regular files under `dir` (links not followed); files
// that come and go while it counts are skipped.
std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->symlink_status(fec).type() != fs::file_type::regular || fec) continue;
    const auto size = it->file_size(fec);
    if (!fec) total += size;
  }
  return total;
}

void remove_output(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) core::log_warning("7-Zip output {}: {}", dir.string(), ec.message());
}

// Caps every file the child writes at `bytes` and takes away its core dump.
// The program as the child's PATH finds it; core::OsError as a start of
// it would throw when there is none.
std::string resolved_program(const core::ProcessOptions& o) {
  const std::string& program = o.argv.front();
  std::optional<std::filesystem::path> found;
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) {
      const int err = errno;
      throw core::OsError("Cannot start " + program + ": " + std::strerror(err), err);
    }
    return program;
  }
  if (const auto path = o.env_add.find("PATH"); path != o.env_add.end()) {
    for (const auto& dir : core::split(path->second, ":")) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
    }
  } else {
    found = core::find_program(program);
  }
  if (!found) throw core::OsError("[Errno 2] No such file or directory: '" + program + "'", ENOENT);
  return found->string();
}

// The command run under a file size cap set before 7-Zip starts: a shell
// sets it (in 512-byte blocks, rounded up) and becomes 7-Zip, whose own
// arguments stay positional. The exact cap is set on the running child
// too (cap_child_files); whichever comes second cannot raise the other's,
// and a shell refused a raise goes on under the lower one.
core::ProcessOptions capped_options(std::uint64_t bytes, core::ProcessOptions o) {
  std::string script = "ulimit -c 0 2>/dev/null; ";
  if (bytes < static_cast<std::uint64_t>(RLIM_INFINITY) / 2)
    script += "ulimit -f " + std::to_string((bytes + 511) / 512) + " 2>/dev/null; ";
  script += "exec \"$0\" \"$@\"";
  std::vector<std::string> argv = {"/bin/sh", "-c", script, resolved_program(o)};
  argv.insert(argv.end(), std::make_move_iterator(o.argv.begin() + 1), std::make_move_iterator(o.argv.end()));
  o.argv = std::move(argv);
  return o;
}

void cap_child_files(int pid, std::uint64_t bytes) {
  const rlim_t cap = bytes >= static_cast<std::uint64_t>(RLIM_INFINITY) ? RLIM_INFINITY : static_cast<rlim_t>(bytes);
  const struct rlimit file_limit {cap, cap};
  const struct rlimit no_core {0, 0};
  if (::prlimit(pid, RLIMIT_FSIZE, &file_limit, nullptr) != 0 || ::prlimit(pid, RLIMIT_CORE, &no_core, nullptr) != 0)
    core::log_warning("7-Zip: the file size cap could not be set: {}", std::strerror(errno));
}

}  // namespace

namespace detail {

SevenZipListing parse_seven_zip_listing(const std::string& text) {
  SevenZipListing listing;
  bool in_entries = false, any = false, complete = true;
  std::uint64_t sum = 0;
  for (std::string_view line : core::split(text, "\n")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!in_entries) {
      if (line.starts_with("----------")) {
        in_entries = true;
      } else if (line.starts_with("Type = ") && listing.type.empty()) {
        listing.type = core::ascii_lower(std::string(line.substr(7)));
      }
      continue;
    }
    if (line.starts_with("Path = ")) any = true;
    if (!line.starts_with("Size =")) continue;
    const std::string value = core::trim(line.substr(6));
    std::uint64_t size = 0;
    bool ok = !value.empty() && value.size() <= 19;
    for (char c : value) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!ok) {
      complete = false;
      continue;
    }
    sum = size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                  : sum + size;
  }
  // gzip keeps its length modulo 2^32 only: no declaration at all.
  if (any && complete && listing.type != "gzip") listing.declared = sum;
  return listing;
}

}  // namespace detail

SevenZipListing list_seven_zip_archive(const std::string& program, const fs::path& archive,
                                       const std::function<void()>& check) {
  try {
    core::Process child(seven_zip_options({program, "l", "-slt", archive.string()}));
    Capture out{child.stdout_fd(), kListingTextMax, false, {}, false};
    Capture err{child.stderr_fd(), kMessageTail, true, {}, false};
    SevenZipOutcome outcome = run_watched(child, out, err, kListingLimit, [&] {
      if (check) check();
      if (out.cut) child.kill();
    });
    if (out.cut || outcome.timed_out || outcome.exit_code != 0) return {};
    return detail::parse_seven_zip_listing(outcome.out);
  } catch (const core::OsError& e) {
    core::log_warning("7-Zip listing of {}: {}", archive.filename().string(), e.what());
    return {};
  }
}

SevenZipOutcome unpack_with_seven_zip(const std::string& program, const fs::path& archive, const fs::path& out_dir,
                                      std::chrono::milliseconds timeout, const std::string& lang,
                                      const std::function<void()>& check) {
  fs::create_directories(out_dir);
  const SevenZipListing listing = list_seven_zip_archive(program, archive, check);
  std::error_code ec;
  const std::uint64_t compressed = fs::file_size(archive, ec);
  std::optional<config::ExpansionGuard> guard;
  try {
    guard.emplace(out_dir, listing.declared, ec ? 0 : compressed, lang);
  } catch (const config::ExpansionLimitError&) {
    remove_output(out_dir);
    throw;
  }
  // One byte over the bound is how a capped file shows that it was cut.
  const std::uint64_t limit = guard->limit();
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  core::Process child(capped_options(cap, seven_zip_options({program, "e", archive.string(), "-o" + out_dir.string(), "-y"})));
  cap_child_files(child.pid(), cap);
  Capture out{child.stdout_fd(), kMessageTail, true, {}, false};
  Capture err{child.stderr_fd(), kMessageTail, true, {}, false};
  SevenZipOutcome outcome;
  try {
    // A folder of many files takes long to measure: it is measured again
    // after four times what the last measure took at the least, so that the
    // watch never costs more than a fifth of a processor.
    auto next_measure = std::chrono::steady_clock::now();
    outcome = run_watched(child, out, err, timeout, [&] {
      if (check) check();
      const auto start = std::chrono::steady_clock::now();
      if (start < next_measure) return;
      guard->check(folder_bytes(out_dir));
      next_measure = std::chrono::steady_clock::now() + 4 * (std::chrono::steady_clock::now() - start);
    });
    guard->check_written(folder_bytes(out_dir));
    if (outcome.exit_code == -SIGXFSZ) guard->check_written(limit + 1);
  } catch (const config::ExpansionLimitError& e) {
    core::log_warning("7-Zip {}: {}", archive.filename().string(), e.what());
    remove_output(out_dir);
    throw;
  } catch (...) {
    remove_output(out_dir);  // a stop: nothing half-unpacked stays
    throw;
  }
  // Whatever a failed or cut run wrote is no archive's content.
  if (outcome.timed_out || !outcome.exit_code || *outcome.exit_code != 0) remove_output(out_dir);
  if (outcome.exit_code && *outcome.exit_code != 0)
    core::log_warning("7-Zip {} ended with code {}: {}", archive.filename().string(), *outcome.exit_code,
                      core::trim(outcome.err.empty() ? outcome.out : outcome.err));
  return outcome;
}

}  // namespace quorvane::pipelines
