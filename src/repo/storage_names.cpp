/*
 * Decides whether a folder name would survive on the storage that is to hold it, by joining two
 * independent answers: a plain text check of the name, and a lookup of the storage's kind. SMB
 * paths are recognised by their form alone; a local path is resolved to a real folder and matched
 * against the mount table, which is read afresh on each lookup. Where the kind cannot be found
 * out, the storage counts as one that keeps names and letter case.
 */
#include "repo/storage_names.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "repo/repo_access.hpp"

namespace quorvane::repo {

namespace {

// File system types (as /proc/self/mountinfo names them) that follow
// Windows' naming rules.
bool windows_named_type(std::string_view type) {
  // Types are compared whole, and "fuseblk" does not tell which file system lies behind it, so
  // every FUSE block mount counts.
  static constexpr std::array<std::string_view, 10> kTypes = {
      "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk", "fuse.exfat", "fuse.ntfs-3g", "cifs", "smb3"};
  for (std::string_view t : kTypes)
    if (type == t) return true;
  return false;
}

// A mountinfo field with its octal escapes ("\040" for a blank) undone.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is kept as an ordinary character.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view oct = field.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos) {
        // For "\040" this gives 0 + 4*8 + 0 = 32, a blank.
        out += static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The type of the file system mounted at the longest mount point holding
// `real` (a resolved absolute path); empty when none is found.
std::string mount_type_of(const std::filesystem::path& real) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best_type;
  std::size_t best_len = 0;
  const std::string text = real.string();
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options... - type source ...
    std::size_t pos = 0;
    std::string_view fields[5];
    std::string_view rest(line);
    bool ok = true;
    for (auto& f : fields) {
      const std::size_t sp = rest.find(' ', pos);
      if (sp == std::string_view::npos) {
        ok = false;
        break;
      }
      f = rest.substr(pos, sp - pos);
      pos = sp + 1;
    }
    if (!ok) continue;
    // The number of optional fields before the separator varies, so the type is found by searching
    // for " - " and not by counting fields.
    const std::size_t dash = line.find(" - ", pos);
    if (dash == std::string::npos) continue;
    const std::size_t type_end = line.find(' ', dash + 3);
    const std::string type = line.substr(dash + 3, type_end == std::string::npos ? std::string::npos : type_end - dash - 3);
    const std::string mount_point = unescape_mount_field(fields[4]);
    // The '/' after the prefix keeps "/mnt/usb" from claiming "/mnt/usb2/x"; "/" needs its own
    // case because it already ends in the slash.
    const bool holds = mount_point == "/" || text == mount_point ||
                       (text.size() > mount_point.size() && text.compare(0, mount_point.size(), mount_point) == 0 &&
                        text[mount_point.size()] == '/');
    // A later line of the same mount point is mounted over the earlier one.
    if (holds && mount_point.size() >= best_len) {
      best_len = mount_point.size();
      best_type = type;
    }
  }
  return best_type;
}

}  // namespace

std::optional<std::string> windows_name_change(std::string_view name) {
  for (const char ch : name) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and so
    // pass for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::string("it holds a control character");
    if (std::string_view("\"*:<>?\\|").find(ch) != std::string_view::npos)
      return fmt::format("it holds the character '{}'", ch);
  }
  if (!name.empty() && name.back() == ' ') return std::string("it ends with a blank");
  if (!name.empty() && name.back() == '.') return std::string("it ends with a dot");
  return std::nullopt;
}

bool storage_follows_windows_names(const std::string& path) {
  if (is_smb_path(path)) return true;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path at = fs::absolute(path, ec);
  if (ec) return false;
  at = at.lexically_normal();
  // Stopping at the root matters: its parent is itself, so the loop could otherwise run forever.
  while (!at.empty() && !fs::exists(at, ec)) {
    if (at == at.root_path()) break;
    at = at.parent_path();
  }
  // Mount points are compared as text, so links must be resolved first.
  const fs::path real = fs::canonical(at, ec);
  if (ec) return false;
  return windows_named_type(mount_type_of(real));
}

bool storage_ignores_case(const std::string& path) { return storage_follows_windows_names(path); }

std::optional<std::string> folder_name_change(const std::string& parent, std::string_view name) {
  const std::optional<std::string> change = windows_name_change(name);
  // The name is checked first, so an ordinary name costs no file system access.
  if (!change || !storage_follows_windows_names(parent)) return std::nullopt;
  return change;
}

}  // namespace quorvane::repo
