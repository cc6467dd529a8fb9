// The container update: package, compose settings, helper container and
// the apply path of a run.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <system_error>
#include <vector>

#include "config/expansion_limit.hpp"
#include "config/translations.hpp"
#include "config/version.hpp"
#include "core/text.hpp"
#include "update/app_updater.hpp"
#include "update/docker_engine.hpp"

namespace quorvane::update {

namespace fs = std::filesystem;

namespace {

// set_dotenv_value compares these names exactly after trimming its key, so " QUORV_FERNET_KEY " is
// refused too; a further setting that updates must not write belongs in this list.
const char* const kProtectedKeys[] = {"QUORV_PG_PASSWORD", "QUORV_FERNET_KEY"};

// Turns a member of unknown type into text without throwing on a wrong type: absent, null, false
// and empty containers give "", a string comes back as it is, and the rest becomes JSON text, so
// the number 12 gives "12".
std::string member_text(const ojson& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return {};
  if (it->is_string()) return it->get<std::string>();
  if ((it->is_array() || it->is_object()) && it->empty()) return {};
  return it->dump();
}

// Reads errno itself, so it has to follow the failed call directly; a library call in between may
// replace the value.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The pattern is tied to the end of the name only, so a prefix is accepted:
// "x-Quorvane-app-1.2.tar" matches with version "1.2". `version` is left untouched when nothing
// matches.
bool app_tar_name(const std::string& last, bool any_case, std::string* version) {
  static const std::regex exact(R"(Quorvane-app-([0-9.]+)\.tar$)");
  static const std::regex loose(R"(Quorvane-app-([0-9.]+)\.tar$)", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(last, m, any_case ? loose : exact)) return false;
  if (version) *version = m[1].str();
  return true;
}

std::string uuid4() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  // These two lines set the version and variant bits of a random UUID and keep the other bits:
  // 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// Text without a slash comes back whole and text ending in one gives "", which is why run_docker
// tests the result before using it as a file name.
std::string last_part(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Copies the current member's data to `fd`, asking `guard` as it grows.
// Throws config::ExpansionLimitError past the bound, std::runtime_error for
// a damaged member, std::system_error for a failed write.
void copy_member_bounded(archive* a, int fd, const fs::path& out, const config::ExpansionGuard& guard) {
  std::vector<char> buffer(std::size_t{1} << 20);
  std::uint64_t written = 0, last_space_check = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) return;
    if (n < 0) throw std::runtime_error(std::string("update package: ") + archive_error_string(a));
    written += static_cast<std::uint64_t>(n);
    // The full check runs once 16 MiB or more have come in since the last one, the other reads
    // take the lighter call. Both happen before the write below, so a block that makes the guard
    // throw never reaches the file.
    if (written - last_space_check >= (std::uint64_t{16} << 20)) {
      guard.check(written);
      last_space_check = written;
    } else {
      guard.check_written(written);
    }
    // write may take fewer bytes than offered, so the loop resumes at `done` until the whole block
    // is out; an interrupted call is repeated.
    for (la_ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw std::system_error(errno, std::generic_category(), "write " + out.string());
      done += w;
    }
  }
}

}  // namespace

// A status without a "docker" object still yields all five members as empty strings, so run_docker
// can read them as strings without testing for them.
ojson parse_docker_artifact(const ojson& status) {
  const ojson block = status.is_object() && status.contains("docker") && status["docker"].is_object()
                          ? status["docker"]
                          : ojson::object();
  ojson a = ojson::object();
  a["image"] = core::trim(member_text(block, "image"));
  a["compose_package_url"] = core::trim(member_text(block, "compose_package_url"));
  a["sha256"] = core::ascii_lower(core::trim(member_text(block, "sha256")));
  a["filename"] = core::trim(member_text(block, "filename"));
  a["pull_command"] = core::trim(member_text(block, "pull_command"));
  return a;
}

// An unmatched name gives "", which run_docker takes as "version unknown" and then skips its
// comparison; "quorvane-APP-2.4.1.TAR" gives "2.4.1".
std::string version_from_tar_name(std::string_view name) {
  std::string version;
  if (name.empty() || !app_tar_name(std::string(name), true, &version)) return {};
  return version;
}

// Works in two passes, because the archive is read forwards only: the first lists the matching
// members and picks one, the second opens the ZIP again and stops at the picked name. The result
// keeps the folders of the stored name below `dest`.
fs::path extract_app_tar(const fs::path& zip_path, const fs::path& dest) {
  struct Candidate {
    std::string stored, version;
  };
  auto open = [&] {
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, zip_path.c_str(), 65536) != ARCHIVE_OK) {
      // The error text belongs to the archive handle, so it is copied before the handle is freed.
      const std::string why = archive_error_string(a) ? archive_error_string(a) : "cannot open archive";
      archive_read_free(a);
      throw std::runtime_error("update package: " + why);
    }
    return std::unique_ptr<archive, decltype(&archive_read_free)>(a, &archive_read_free);
  };
  std::vector<Candidate> found;
  {
    auto a = open();
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
      const char* p = archive_entry_pathname(entry);
      const std::string stored = p ? p : "";
      std::string version;
      // Backslashes count as folder separators for the name test only; `stored` keeps the raw
      // name, since the second pass finds the member by comparing it.
      if (archive_entry_filetype(entry) == AE_IFREG &&
          app_tar_name(last_part(core::replace_all(stored, "\\", "/")), false, &version))
        found.push_back({stored, version});
    }
    // The loop also stops on a damaged header. The list may then lack a newer member, so the run
    // ends here instead of choosing from a partial list.
    if (rc != ARCHIVE_EOF) throw std::runtime_error(std::string("update package: ") + archive_error_string(a.get()));
  }
  if (found.empty()) throw UpdateError("ZIP does not contain Quorvane-app-*.tar");
  // Newest first; the stable sort leaves members of equal version in archive order, so the earlier
  // one is picked.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& x, const Candidate& y) { return compare_versions(x.version, y.version) > 0; });
  const Candidate& pick = found.front();
  // The stored name's parts, without empty, "." and ".." ones: nothing
  // lands outside `dest`.
  fs::path out = dest;
  fs::path rel;
  // For example "a/../b/Quorvane-app-1.2.tar" becomes "a/b/Quorvane-app-1.2.tar": the ".." is
  // dropped, not resolved.
  for (const auto& part : core::split(pick.stored, "/")) {
    if (part.empty() || part == "." || part == "..") continue;
    rel /= part;
  }
  if (rel.empty()) throw UpdateError("ZIP does not contain Quorvane-app-*.tar");
  out /= rel;
  fs::create_directories(out.parent_path());
  auto a = open();
  archive_entry* entry = nullptr;
  bool written = false;
  while (!written && archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    const char* p = archive_entry_pathname(entry);
    if (p == nullptr || pick.stored != p) continue;
    // The member may not pass the size the central directory gives it, nor
    // the free-space reserve of the folder it lands in.
    std::error_code size_error;
    const std::uint64_t zip_size = fs::file_size(zip_path, size_error);
    const config::ExpansionGuard guard(
        out.parent_path(),
        archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0
            ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(archive_entry_size(entry)))
            : std::nullopt,
        size_error ? 0 : zip_size, config::DEFAULT_LANGUAGE);
    // O_EXCL makes the call fail when the name already exists, so the unlink in the error paths
    // below removes only a file created here.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("create " + out.string());
    try {
      copy_member_bounded(a.get(), fd, out, guard);
    } catch (...) {
      ::close(fd);
      ::unlink(out.c_str());
      throw;
    }
    // close can be the first call to report a failed write, so its result decides whether the file
    // counts as complete. errno is saved first because unlink may change it.
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(out.c_str());
      throw std::system_error(err, std::generic_category(), "close " + out.string());
    }
    written = true;
  }
  if (!written) throw UpdateError("ZIP does not contain Quorvane-app-*.tar");
  return out;
}

// The first character must be a letter or digit, so a reference cannot start with "-" or "/". The
// length test comes first and keeps the pattern from running on more than 512 characters.
bool is_image_reference(std::string_view image) {
  static const std::regex re(R"([A-Za-z0-9][A-Za-z0-9._\-/:@]*)");
  return !image.empty() && image.size() <= 512 && std::regex_match(std::string(image), re);
}

// The whole text has to match, so 63 digits or anything after the 64th fails; a tag before the "@"
// is accepted.
bool is_digest_pinned(std::string_view image) {
  static const std::regex re(R"(.+@sha256:[0-9a-fA-F]{64})");
  return is_image_reference(image) && std::regex_match(std::string(image), re);
}

// The file is read whole, edited in memory, written to a temporary file and renamed over the old
// one, so a failure before the rename leaves the old settings in place. Line ends become LF and a
// leading byte order mark is dropped on the way.
void set_dotenv_value(const fs::path& env_path, std::string_view key_in, std::string_view value) {
  const std::string key = core::trim(key_in);
  if (key.empty()) throw UpdateError("empty env key");
  for (const char* p : kProtectedKeys)
    if (key == p)
      throw UpdateError("Refusing to change protected key " + key + " during update.", "update_env_protected");
  // One line stays one line: no line break or other control character.
  for (unsigned char c : std::string(key) + std::string(value))
    if (c < 0x20 || c == 0x7f) throw UpdateError("Refusing to write a control character into .env.");
  // Without this test the key "QUORV_FERNET_KEY=x" would pass the list of protected names and
  // still write a line that sets the protected one.
  if (key.find('=') != std::string::npos) throw UpdateError("Invalid env key " + key + ".");
  struct stat st {};
  // A missing file is an error and is not created. `st` is used again below to give the new file
  // the old owner and mode.
  if (::stat(env_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw UpdateError("missing .env: " + env_path.string());
  std::string text;
  {
    std::ifstream in(env_path, std::ios::binary);
    if (!in) throw_errno("read " + env_path.string());
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (!core::is_valid_utf8(text)) throw std::runtime_error(".env is not valid UTF-8: " + env_path.string());
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  text = core::replace_all(core::replace_all(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> lines = core::split(text, "\n");
  // Text ending in a line break splits into one empty piece too many. That piece is removed here,
  // and `ended` puts the final break back when the lines are joined.
  const bool ended = !text.empty() && text.back() == '\n';
  if (ended) lines.pop_back();
  bool replaced = false;
  for (auto& line : lines) {
    const auto start = line.find_first_not_of(" \t\f\v");
    if (start == std::string::npos) continue;
    // The "=" must follow the key at once, so "QUORV_IMAGE_OLD=" and "# QUORV_IMAGE=" do not match
    // QUORV_IMAGE. Only the first match is replaced, with its indentation kept.
    if (line.compare(start, key.size(), key) == 0 && line.size() > start + key.size() && line[start + key.size()] == '=') {
      line = line.substr(0, start) + key + "=" + std::string(value);
      replaced = true;
      break;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() || ended ? "\n" : "");
  if (!replaced) {
    // Without the added break a new key would be glued to an unterminated last line, as in
    // "A=1QUORV_IMAGE=...".
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += key + "=" + std::string(value) + "\n";
  }
  // A new file beside the old one takes its place whole, with its owner and mode.
  const fs::path tmp = env_path.parent_path() / (".env.update-" + uuid4());
  // Created with mode 0600, so the settings are private to this user until the old mode is applied
  // below.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("create " + tmp.string());
  try {
    std::string_view rest(out);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("write " + tmp.string());
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A process that owns the old file but may not hand the new one to its group carries on after
    // EPERM; every other chown failure ends the edit.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && (st.st_uid != ::geteuid() || errno != EPERM))
      throw_errno("chown " + tmp.string());
    // Comes after fchown, because a change of owner can clear the set-id bits of the mode.
    if (::fchmod(fd, st.st_mode & 07777) != 0) throw_errno("chmod " + tmp.string());
    // The data goes to disk before the rename, so that a crash does not leave the final name
    // pointing at an incomplete file.
    if (::fsync(fd) != 0) throw_errno("fsync " + tmp.string());
    ::close(fd);
    fs::rename(tmp, env_path);
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

// Needs `image` to be present in the Engine already: its own configuration decides how the helper
// is started. The helper receives its task through its environment and one command-line flag.
void spawn_docker_helper(const DockerEngine& engine, const std::optional<nlohmann::ordered_json>& self_info,
                         const std::string& target, const std::string& image) {
  using J = nlohmann::ordered_json;
  try {
    // A helper left over from an earlier run would hold the name and make the create below fail.
    // An error here is passed over, as a lasting problem shows up again in that create.
    engine.remove_container(HELPER_NAME, true);
  } catch (const std::exception&) {
  }
  J binds = J::array();
  // The socket binding of the running container is copied whole, so a host path other than the
  // default one carries over to the helper.
  if (self_info && self_info->is_object() && self_info->contains("HostConfig") &&
      (*self_info)["HostConfig"].is_object() && (*self_info)["HostConfig"].contains("Binds") &&
      (*self_info)["HostConfig"]["Binds"].is_array())
    for (const auto& b : (*self_info)["HostConfig"]["Binds"])
      if (b.is_string() && b.get<std::string>().find("docker.sock") != std::string::npos) binds.push_back(b);
  if (binds.empty()) binds.push_back("/var/run/docker.sock:/var/run/docker.sock");

  J entrypoint = nullptr;
  J cmd = J::array();
  try {
    const J info = engine.inspect_image(image);
    const J cfg = info.contains("Config") && info["Config"].is_object() ? info["Config"] : J::object();
    if (cfg.contains("Entrypoint")) entrypoint = cfg["Entrypoint"];
    if (cfg.contains("Cmd") && cfg["Cmd"].is_array()) cmd = cfg["Cmd"];
  } catch (const DockerEngineError&) {
    entrypoint = J::array({"/app/quorvane"});
  }
  const bool has_entry = !(entrypoint.is_null() || ((entrypoint.is_array() || entrypoint.is_string()) && entrypoint.empty()));
  J send_entry = entrypoint;
  J send_cmd;
  // The Engine appends Cmd to Entrypoint. With an entry point the flag alone is enough:
  // ["/app/quorvane"] runs as "/app/quorvane --apply-docker-update". Without one, Cmd names the
  // program and the flag has to go after it.
  if (has_entry) {
    send_cmd = J::array({HELPER_FLAG});
  } else if (!cmd.empty()) {
    // The program is started by its own executable: no interpreter row.
    send_cmd = cmd;
    send_cmd.push_back(HELPER_FLAG);
  } else {
    send_cmd = J::array({HELPER_FLAG});
  }
  const char* sock_env = std::getenv("QUORV_DOCKER_SOCK");
  const std::string sock = sock_env != nullptr && *sock_env != '\0' ? sock_env : DEFAULT_SOCK;
  J spec = J::object();
  spec["Image"] = image;
  spec["Entrypoint"] = send_entry;
  spec["Cmd"] = send_cmd;
  spec["Env"] = J::array({"QUORV_UPDATE_TARGET=" + target, "QUORV_UPDATE_IMAGE=" + image,
                          "QUORV_DOCKER_SOCK=" + sock, "QUORV_IN_DOCKER=1"});
  spec["User"] = "0:0";
  // The helper talks to the Engine through the bound socket file, so it needs no network;
  // AutoRemove deletes it after it exits.
  spec["HostConfig"] = J{{"Binds", binds}, {"AutoRemove", true}, {"NetworkMode", "none"}};
  engine.create_container(HELPER_NAME, spec);
  engine.start_container(HELPER_NAME);
}

// The order matters: the image is fetched first, then the compose settings are changed, and the
// helper starts last. A download, digest or version failure therefore leaves the settings and the
// running container as they were.
void run_docker(const ojson& status) {
  const ojson art = parse_docker_artifact(status);
  const std::string named = channel_package_version(art, "docker", "");
  // An equal version is refused as well as an older one; a channel that names no version goes on.
  if (!named.empty() && !version_gt(named, config::APP_VERSION))
    throw UpdateError("Docker channel still offers " + named + "; current is " + config::APP_VERSION +
                          ". Refuse no-op update (hybrid manifest).",
                      "update_not_newer");
  const fs::path env_path = fs::path(compose_dir()) / ".env";
  const DockerEngine engine(docker_socket_path(), DOWNLOAD_TIMEOUT);
  std::string image = art["image"].get<std::string>();
  const std::string package_url = art["compose_package_url"].get<std::string>();

  const fs::path run_dir = updates_dir() / uuid4();
  // mkdir fails on an existing name, so the run works in a folder it has just made, open to its
  // own user only.
  if (::mkdir(run_dir.c_str(), 0700) != 0) throw_errno("create " + run_dir.string());
  struct RemoveRunDir {
    fs::path dir;
    // Runs on success and on every throw below. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    ~RemoveRunDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{run_dir};

  if (!package_url.empty()) {
    // Only the last part of the offered name is used, so the package stays inside the run folder.
    // Without one the URL gives it, cut at "?": "/files/pkg.zip?x=1" gives "pkg.zip".
    std::string name = last_part(art["filename"].get<std::string>());
    if (name.empty()) name = last_part(package_url.substr(0, package_url.find('?')));
    if (name.empty() || name == "." || name == "..") name = "Quorvane-Docker.zip";
    const fs::path package = run_dir / name;
    set_job({{"status", "downloading"}});
    download(package_url, package, &job_progress);
    set_job({{"status", "verifying"}, {"progress", 82}, {"message", "Verifying checksum\u2026"}});
    // Has to come before the package is unpacked or loaded; `true` turns a missing digest into an
    // error too.
    verify_sha256(package, art["sha256"].get<std::string>(), true);
    const fs::path tar = extract_app_tar(package, run_dir);
    const std::string version = version_from_tar_name(tar.filename().string());
    // The digest shows that the bytes are the announced ones, not that they are newer, so the
    // version is compared again from the name of the tar itself.
    if (!version.empty() && !version_gt(version, config::APP_VERSION))
      throw UpdateError("Package contains Quorvane-app-" + version + ".tar but current is " + config::APP_VERSION + ".",
                        "update_not_newer");
    set_job({{"status", "installing"}, {"progress", 85}, {"message", "Loading Docker image\u2026"}});
    const std::string loaded = engine.load_image(tar.string(), [](int p, const std::string& m) {
      // Maps the load's 0 to 100 onto 85 to 93 of the job: 50 gives 85 + 400 / 100 = 89.
      job_progress(85 + (p * 8) / 100, m);
    });
    // When the load names no image, the manifest's reference stays in use; if that is empty too,
    // the test below ends the run.
    if (!loaded.empty()) image = loaded;
  } else if (!image.empty()) {
    // Only a digest names exactly the bytes the release was built with.
    if (!is_digest_pinned(image))
      throw UpdateError("Manifest gives no image digest \u2014 refusing to pull.", "update_checksum_mismatch");
    set_job({{"status", "installing"}, {"progress", 40}, {"message", "docker pull " + image}});
    engine.pull_image(image, [](int p, const std::string& m) { job_progress(p, m); });
  } else {
    throw UpdateError("Manifest has neither Docker ZIP nor image tag.");
  }
  if (image.empty()) throw UpdateError("Could not determine the new Docker image tag.");
  // The name may come from the Engine's answer instead of the manifest, so it is tested before it
  // enters the settings file and the helper's environment.
  if (!is_image_reference(image)) throw UpdateError("The new Docker image reference is not valid.");
  set_dotenv_value(env_path, "QUORV_IMAGE", image);
  set_job({{"log_line", "QUORV_IMAGE=" + image + " (Fernet untouched)"}});
  const auto self = find_self_container(engine);
  std::string target;
  if (self && self->contains("Name") && (*self)["Name"].is_string()) {
    target = (*self)["Name"].get<std::string>();
    // The Engine writes container names with a leading slash: "/quorvane" becomes "quorvane". A
    // name made of slashes only becomes empty and gets the default below.
    target.erase(0, target.find_first_not_of('/') == std::string::npos ? target.size() : target.find_first_not_of('/'));
  }
  if (target.empty()) target = "quorvane";
  spawn_docker_helper(engine, self, target, image);
  set_job({{"message", "Update installed. The container is restarting \u2014 refresh this page."},
           {"log_line", "spawned docker helper container"}});
}

}  // namespace quorvane::update
