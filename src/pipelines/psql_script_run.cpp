/*
 * Checks that a psql program is new enough for \restrict, then runs a script through its standard
 * input while collecting its output. run_psql_script checks the version before it starts the
 * child; a PsqlScriptFeed thread then writes the guard's header and the checked script while the
 * calling thread polls the output pipes. The two meet in finish(), which joins the feed and
 * rethrows its failure. Version answers are shared in one cache behind a mutex.
 */
#include "pipelines/psql_script_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "db_engines/client_env.hpp"
#include "db_engines/pg_tools.hpp"

namespace quorvane::pipelines {

namespace {

// What the feed reads and checks at a time, and the pipe it writes into:
// large enough that psql finds its next statements waiting and that the feed
// and psql wake a few times per megabyte, not once per page.
constexpr std::size_t kFeedChunk = std::size_t{256} << 10;
constexpr int kFeedPipeBytes = 1 << 20;

// major.minor of the first "N.N" (or "N" followed by a letter, as in
// "18beta1") in the text.
std::optional<std::pair<int, int>> version_numbers(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    // A digit starts a version only at the beginning or after a blank or bracket. In "psql
    // (PostgreSQL) 16.10" the scan stops at the 1 after the blank and gives 16 and 10; "18beta1"
    // gives 18 and 0.
    if (i > 0 && text[i - 1] != ' ' && text[i - 1] != '(') continue;
    int major = 0;
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && major < 10000) major = major * 10 + (text[j++] - '0');
    int minor = 0;
    if (j < text.size() && text[j] == '.') {
      ++j;
      if (j >= text.size() || text[j] < '0' || text[j] > '9') return std::nullopt;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9' && minor < 10000) minor = minor * 10 + (text[j++] - '0');
    }
    return std::make_pair(major, minor);
  }
  return std::nullopt;
}

std::mutex& support_mutex() {
  static std::mutex m;
  return m;
}
// The program file as it is now: its path with the device, inode, size and
// change time of what the path leads to, so that a program replaced under
// the same path (an upgrade, a downgrade) is asked again. Nothing when it
// cannot be looked at.
std::optional<std::string> program_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return path + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
         std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
         std::to_string(st.st_ctim.tv_nsec);
}

// program identity -> the refusal text ("" when the program knows \restrict).
std::map<std::string, std::string>& support_cache() {
  static std::map<std::string, std::string> cache;
  return cache;
}

std::string first_line(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return core::trim(line.substr(0, 120));
}

}  // namespace

// Compares the numbers as integers, so 16.10 passes and 16.9 does not, which a text comparison
// would get wrong. Text without a version counts as unsupported.
bool psql_version_has_restrict(std::string_view version_text) {
  const auto v = version_numbers(version_text);
  if (!v) return false;
  const auto [major, minor] = *v;
  switch (major) {
    case 13: return minor >= 22;
    case 14: return minor >= 19;
    case 15: return minor >= 14;
    case 16: return minor >= 10;
    case 17: return minor >= 6;
    default: return major >= 18 && major < 1000;
  }
}

void assert_psql_restrict_supported(const std::string& psql) {
  std::string refusal;
  {
    // Held while the program is asked too, so that callers arriving together wait for one answer
    // instead of each starting psql.
    std::lock_guard<std::mutex> lock(support_mutex());
    const auto identity = program_identity(psql);
    auto it = identity ? support_cache().find(*identity) : support_cache().end();
    if (it != support_cache().end()) {
      refusal = it->second;
    } else {
      std::string version;
      try {
        const auto r = db_engines::pg_tool_version_output(psql);
        if (r && r->exit_code == 0) version = first_line(r->out);
      } catch (const std::exception&) {
        version.clear();
      }
      if (version.empty()) {
        refusal = "Nie można uruchomić programu psql (" + psql + ") ani odczytać jego wersji.";
      } else if (!psql_version_has_restrict(version)) {
        refusal = "Program psql (" + version +
                  ") nie obsługuje trybu ograniczonego (\\restrict): skrypty SQL uruchamia tylko psql 13.22, 14.19, "
                  "15.14, 16.10, 17.6, 18 lub nowszy.";
      }
      // A program that could not be run is asked again next time.
      if (!version.empty() && identity) support_cache()[*identity] = refusal;
    }
  }
  if (!refusal.empty()) throw core::RuntimeFailure(refusal);
}

std::vector<std::string> psql_stdin_script_arguments() { return {"-f", "-"}; }

std::string fresh_restrict_key() { return core::hex_encode(core::random_bytes(32)); }

core::RunResult run_psql_script(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                                const std::filesystem::path& script, const PsqlScriptRules& rules,
                                std::optional<std::chrono::milliseconds> timeout, bool capture_out) {
  if (argv.empty()) throw core::InvalidValueError("psql program missing");
  assert_psql_restrict_supported(argv.front());
  for (auto& a : psql_stdin_script_arguments()) argv.push_back(std::move(a));
  core::ProcessOptions options;
  options.argv = argv;
  db_engines::set_child_environment(options, env);
  options.stdin_from = core::Redirect::pipe();
  options.stdout_to = capture_out ? core::Redirect::pipe() : core::Redirect::null();
  options.stderr_to = core::Redirect::pipe();
  core::Process child(options);
  // Declared after the child so that it is destroyed first: when an exception leaves this
  // function, the feed's thread is joined while the child it writes to still exists.
  PsqlScriptFeed feed(child, script, rules);

  core::RunResult result;
  const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  int out_fd = child.stdout_fd(), err_fd = child.stderr_fd();
  char buffer[16384];
  constexpr std::size_t kKept = 4 * 1024 * 1024;
  while (out_fd >= 0 || err_fd >= 0) {
    int wait_ms = 500;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 500));
    }
    pollfd fds[2];
    int n = 0, i_out = -1, i_err = -1;
    if (out_fd >= 0) i_out = n, fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) i_err = n, fds[n++] = {err_fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0) {
      if (errno == EINTR) continue;
      throw core::os_error_from_errno("poll");
    }
    auto drain = [&](int index, int& fd, std::string& into) {
      if (index < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        // Past the limit the output is still read and thrown away, since a child facing a full
        // pipe would stall. The limit is tested before appending, so the text can pass it by less
        // than one buffer.
        if (into.size() < kKept) into.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // The end of the stream or a real read error takes it out of the poll; an interrupted read
        // is tried again next round.
        fd = -1;
      }
    };
    drain(i_out, out_fd, result.out);
    drain(i_err, err_fd, result.err);
  }
  if (result.timed_out) {
    // finish() joins the feed without setting stop_, so the child is killed first to end a feed
    // still writing to it. A failure the feed kept is thrown here in place of the timed-out
    // result.
    child.kill();
    feed.finish();
    return result;
  }
  // A refused script gets here too, because the feed kills the child; finish() then throws and the
  // exit code never reaches the caller.
  result.exit_code = child.wait();
  feed.finish();
  return result;
}

// ---- PsqlScriptFeed ----

PsqlScriptFeed::PsqlScriptFeed(core::Process& child, Reader reader, const PsqlScriptRules& rules) : child_(child) {
  if (child_.stdin_fd() < 0) throw core::InvalidValueError("psql child has no standard input pipe");
  const int fd = child_.stdin_fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A larger pipe where the system allows it; the default one otherwise.
  ::fcntl(fd, F_SETPIPE_SZ, kFeedPipeBytes);
  // The thread owns its copies of the reader and the rules; the child, and whatever the reader
  // refers to, must outlive it.
  thread_ = std::thread([this, reader = std::move(reader), rules] { run(reader, rules); });
}

PsqlScriptFeed::PsqlScriptFeed(core::Process& child, const std::filesystem::path& script,
                               const PsqlScriptRules& rules)
    : PsqlScriptFeed(
          child,
          [file = std::shared_ptr<std::FILE>(
               [&] {
                 // Opened while the arguments are still being built, so a missing file throws in
                 // the caller before any thread starts.
                 std::FILE* f = std::fopen(script.c_str(), "rbe");
                 if (f == nullptr) throw core::os_error_from_errno("Nie można odczytać pliku SQL " + script.string());
                 return f;
               }(),
               [](std::FILE* f) { std::fclose(f); }),
           name = script.string()](char* buffer, std::size_t size) {
            const std::size_t n = std::fread(buffer, 1, size, file.get());
            // fread returns 0 at the end and on an error alike; taken for the end, an error would
            // pass a cut script off as whole.
            if (n == 0 && std::ferror(file.get()))
              throw core::os_error_from_errno("Nie można odczytać pliku SQL " + name);
            return n;
          },
          rules) {}

PsqlScriptFeed::~PsqlScriptFeed() {
  // write_all hands this flag to each write, so the join need not wait for the whole script. A
  // failure that finish() did not collect is dropped here.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PsqlScriptFeed::finish() {
  if (thread_.joinable()) thread_.join();
  // Read only after the join, which makes the feed thread's write to failure_ visible here. The
  // exchange empties it, so a second call neither waits nor throws.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

bool PsqlScriptFeed::write_all(std::string_view bytes) { return core::write_child_stdin(child_, bytes, &stop_); }

void PsqlScriptFeed::run(Reader reader, const PsqlScriptRules& rules) {
  const core::StdinFeedSignals signals;
  try {
    PsqlScriptGuard guard(rules, fresh_restrict_key());
    std::vector<char> buffer(kFeedChunk);
    std::string out = guard.header();
    bool open = write_all(out);
    while (open) {
      const std::size_t n = reader(buffer.data(), buffer.size());
      out.clear();
      if (n == 0) {
        guard.finish(out);
        open = write_all(out);
        break;
      }
      // When the guard throws on a piece, nothing of that piece is written, though psql may
      // already have run the pieces before it.
      guard.feed(std::string_view(buffer.data(), n), out);
      open = write_all(out);
    }
  } catch (...) {
    // An exception leaving a thread's function would end the whole process, so it is kept for
    // finish(). The child is killed before its input is closed, since psql would take the closing
    // for the normal end of the script.
    failure_ = std::current_exception();
    child_.kill();
  }
  child_.close_stdin();
}

}  // namespace quorvane::pipelines
