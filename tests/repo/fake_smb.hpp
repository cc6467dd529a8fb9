// An in-memory SMB world for unit tests: servers, accounts, folders and
// files, with a log of every call and the account it was made as.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "repo/smb_client.hpp"

namespace quorvane::repo::testing {

// All connections and files share one world and work on its flat map of paths; there is no tree,
// and a folder's children are found by their parent path. Tests fill it with accounts and nodes,
// and can make servers silent or writes fail. The add functions take no lock, while has, data and
// calls_of do, so the latter must not be called with the mutex held.
struct FakeSmbWorld {
  struct Node {
    bool dir = false;
    // Keeps the spelling for listings, since the map key is lower case.
    std::string name;  // as created
    std::string data;
    // A fifo or a device on the server's disk: a stat and a listing describe
    // it as an empty file and it opens, but its data cannot be read (what a
    // Samba server speaking SMB2 does).
    bool special = false;
  };

  std::mutex mutex;
  std::map<std::string, std::string> accounts;  // user -> password
  // Only the connection's server name is lowered for the lookup, so an entry with capitals here
  // would never match.
  std::set<std::string> down;                   // lower-case servers that do not answer
  std::map<std::string, Node> nodes;            // lower-case UNC -> node
  // Calls are noted before the server and logon tests, so refused ones appear too.
  std::vector<std::string> calls;               // "op user path"
  int connects = 0;
  SmbVolumeStats volume{};
  // Called before every operation with (op, path); may throw.
  std::function<void(const std::string&, const std::string&)> before;
  // Writes fail with this text once this many bytes went to one file.
  std::optional<std::size_t> fail_write_after;
  std::string fail_write_text = "[Errno 28] No space left on device";
  int fail_write_errno = ENOSPC;

  static std::string key(const std::string& unc) { return core::ascii_lower(unc); }
  // Cuts at the last backslash: \\srv\share\a gives \\srv\share. Text without a backslash gives an
  // empty parent.
  static std::string parent(const std::string& unc) {
    auto cut = unc.rfind('\\');
    return cut == std::string::npos ? std::string() : unc.substr(0, cut);
  }
  // Neither asks for a parent nor minds an existing node, so a test can place a share root
  // directly; mkdir would refuse it without a node for \\srv.
  void add_dir(const std::string& unc) { nodes[key(unc)] = Node{true, unc, ""}; }
  void add_file(const std::string& unc, const std::string& data) { nodes[key(unc)] = Node{false, unc, data}; }
  void add_special(const std::string& unc) { nodes[key(unc)] = Node{false, unc, "", true}; }
  bool has(const std::string& unc) {
    std::lock_guard lock(mutex);
    return nodes.count(key(unc)) != 0;
  }
  std::string data(const std::string& unc) {
    std::lock_guard lock(mutex);
    // Returns a copy made under the lock; an unknown path throws std::out_of_range.
    return nodes.at(key(unc)).data;
  }
  std::vector<std::string> calls_of(const std::string& op) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (core::starts_with(c, op + " ")) out.push_back(c);
    return out;
  }
};

// Every operation first calls enter and holds the returned lock until it ends, so the map cannot
// change under its iterators. Objects must be owned by a shared_ptr, because open passes shared
// ownership to the file.
class FakeSmbConnection : public SmbConnection, public std::enable_shared_from_this<FakeSmbConnection> {
 public:
  FakeSmbConnection(std::shared_ptr<FakeSmbWorld> world, std::string server, std::string user, std::string password)
      : world_(std::move(world)), server_(std::move(server)), user_(std::move(user)), password_(std::move(password)) {}

  std::optional<SmbEntryInfo> stat(const std::string& unc) override {
    auto lock = enter("stat", unc);
    auto it = world_->nodes.find(FakeSmbWorld::key(unc));
    // A missing path is an answer here, not an error as in list or remove.
    if (it == world_->nodes.end()) return std::nullopt;
    return SmbEntryInfo{it->second.dir, it->second.data.size(), 0};
  }
  std::vector<SmbDirEntry> list(const std::string& unc) override {
    auto lock = enter("list", unc);
    auto it = world_->nodes.find(FakeSmbWorld::key(unc));
    if (it == world_->nodes.end()) fail(ENOENT, unc);
    if (!it->second.dir) fail(ENOTDIR, unc);
    std::vector<SmbDirEntry> out;
    // Goes through the whole map and keeps direct children only; keys are lower case already, so
    // only the asked path is lowered. Entries come out in key order.
    for (const auto& [k, node] : world_->nodes)
      if (FakeSmbWorld::parent(k) == FakeSmbWorld::key(unc))
        // As a share speaking SMB2 lists them: a special node as an empty
        // regular file, each file with its size.
        out.push_back({node.name.substr(node.name.rfind('\\') + 1), node.dir, false,
                       node.dir ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(node.data.size())});
    return out;
  }
  void mkdir(const std::string& unc) override {
    auto lock = enter("mkdir", unc);
    if (world_->nodes.count(FakeSmbWorld::key(unc))) fail(EEXIST, unc);
    need_parent(unc);
    // add_dir takes no lock, which matters as this method already holds the mutex.
    world_->add_dir(unc);
  }
  void remove(const std::string& unc) override {
    auto lock = enter("remove", unc);
    auto it = world_->nodes.find(FakeSmbWorld::key(unc));
    if (it == world_->nodes.end()) fail(ENOENT, unc);
    if (it->second.dir) fail(EISDIR, unc);
    world_->nodes.erase(it);
  }
  void rename(const std::string& from, const std::string& to, bool replace) override {
    // The log and the hook get both paths joined by " -> ".
    auto lock = enter("rename", from + " -> " + to);
    // Drops the two leading backslashes and keeps server and share: \\Srv\Data\a gives srv\data. A
    // rename between different results fails as a move across devices.
    auto share_of = [](const std::string& unc) {
      auto parts = core::split(core::ascii_lower(unc.substr(2)), "\\");
      return parts.size() >= 2 ? parts[0] + "\\" + parts[1] : std::string();
    };
    if (share_of(from) != share_of(to)) fail(EXDEV, to);
    auto it = world_->nodes.find(FakeSmbWorld::key(from));
    if (it == world_->nodes.end()) fail(ENOENT, from);
    // Paths that differ only in letter case share a key, so such a rename needs `replace` too.
    if (world_->nodes.count(FakeSmbWorld::key(to)) && !replace) fail(EEXIST, to);
    need_parent(to);
    // Copied before the erase, which ends the iterator. All refusals come earlier, so a failed
    // rename leaves the source in place.
    FakeSmbWorld::Node node = it->second;
    node.name = to;
    world_->nodes.erase(it);
    world_->nodes[FakeSmbWorld::key(to)] = node;
  }
  std::unique_ptr<SmbFile> open(const std::string& unc, std::string_view mode) override;
  SmbVolumeStats stat_volume(const std::string& unc) override {
    auto lock = enter("stat_volume", unc);
    return world_->volume;
  }

  // File calls.
  std::size_t read_at(const std::string& unc, std::size_t offset, char* buf, std::size_t size) {
    auto lock = enter("read", unc);
    auto it = world_->nodes.find(FakeSmbWorld::key(unc));
    if (it == world_->nodes.end()) fail(ENOENT, unc);
    if (it->second.special) fail(EACCES, unc);
    const std::string& d = it->second.data;
    // Reading at or past the end gives 0, the end of the file, and keeps the subtraction below
    // from wrapping.
    if (offset >= d.size()) return 0;
    std::size_t n = std::min(size, d.size() - offset);
    std::copy(d.data() + offset, d.data() + offset + n, buf);
    return n;
  }
  SmbEntryInfo info_of(const std::string& unc) {
    auto lock = enter("fstat", unc);
    auto it = world_->nodes.find(FakeSmbWorld::key(unc));
    if (it == world_->nodes.end()) fail(ENOENT, unc);
    // Unlike stat, this passes on the special flag, so an open file can be recognised as a fifo or
    // device.
    return SmbEntryInfo{it->second.dir, it->second.data.size(), 0, it->second.special};
  }
  void append(const std::string& unc, const char* buf, std::size_t size) {
    auto lock = enter("write", unc);
    auto it = world_->nodes.find(FakeSmbWorld::key(unc));
    if (it == world_->nodes.end()) fail(ENOENT, unc);
    std::string& d = it->second.data;
    // Reaching the limit exactly is allowed; only going past it fails.
    if (world_->fail_write_after && d.size() + size > *world_->fail_write_after) {
      // The part that still fits is kept, as on a full disk: with limit 10, 6 bytes stored and 8
      // more written, 4 are added before the throw. A file already over the limit gets nothing,
      // since min stops the subtraction from wrapping.
      d.append(buf, *world_->fail_write_after - std::min(*world_->fail_write_after, d.size()));
      throw core::OsError(world_->fail_write_text, world_->fail_write_errno);
    }
    d.append(buf, size);
  }
  // The caller must hold the lock. An existing node is replaced by an empty file, which is how
  // opening for writing truncates.
  void create(const std::string& unc) {
    need_parent(unc);
    world_->nodes[FakeSmbWorld::key(unc)] = FakeSmbWorld::Node{false, unc, ""};
  }
  // The common start of every operation: it logs, runs the hook, tests the server and the logon,
  // and hands the held lock to the caller. Logon is tested on each call, so a password changed in
  // the world also stops connections made earlier.
  std::unique_lock<std::mutex> enter(const std::string& op, const std::string& unc) {
    std::unique_lock lock(world_->mutex);
    world_->calls.push_back(op + " " + user_ + " " + unc);
    if (world_->before) {
      // The hook is copied and run unlocked, so it may use the locking helpers or replace itself.
      // It runs before the tests below, so it can take the server down for this very call.
      auto hook = world_->before;
      lock.unlock();
      hook(op, unc);
      lock.lock();
    }
    if (world_->down.count(core::ascii_lower(server_))) fail(EHOSTUNREACH, server_);
    auto acc = world_->accounts.find(user_);
    if (acc == world_->accounts.end() || acc->second != password_)
      throw core::OsError("[Errno 13] Permission denied: logon failure for " + user_, EACCES);
    return lock;
  }

 private:
  [[noreturn]] static void fail(int e, const std::string& unc) {
    // Gives texts such as "[Errno 2] No such file or directory: path" and carries the number as
    // well.
    throw core::OsError("[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": " + unc, e);
  }
  void need_parent(const std::string& unc) {
    auto it = world_->nodes.find(FakeSmbWorld::key(FakeSmbWorld::parent(unc)));
    if (it == world_->nodes.end() || !it->second.dir) fail(ENOENT, unc);
  }

  std::shared_ptr<FakeSmbWorld> world_;
  std::string server_;
  std::string user_;
  std::string password_;
};

// Holds only a path and a read position, so each call looks the node up again; after a remove, the
// next read fails with ENOENT. The shared pointer keeps the connection alive as long as the file.
class FakeSmbFile : public SmbFile {
 public:
  FakeSmbFile(std::shared_ptr<FakeSmbConnection> c, std::string unc) : c_(std::move(c)), unc_(std::move(unc)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    std::size_t n = c_->read_at(unc_, offset_, buffer, size);
    offset_ += n;
    return n;
  }
  // Writes go to the end of the data, whatever the read position is.
  void write(const char* buffer, std::size_t size) override { c_->append(unc_, buffer, size); }
  // Nothing is buffered, so written data is in the world before the close.
  void close() override {}
  SmbEntryInfo info() override { return c_->info_of(unc_); }

 private:
  std::shared_ptr<FakeSmbConnection> c_;
  std::string unc_;
  std::size_t offset_ = 0;
};

inline std::unique_ptr<SmbFile> FakeSmbConnection::open(const std::string& unc, std::string_view mode) {
  auto lock = enter("open", unc);
  auto it = world_->nodes.find(FakeSmbWorld::key(unc));
  // A mode with an "r" needs an existing file; one without it, such as "wb", starts an empty file.
  // A special node opens too and fails only when read.
  if (mode.find('r') != std::string_view::npos) {
    if (it == world_->nodes.end()) fail(ENOENT, unc);
    if (it->second.dir) fail(EISDIR, unc);
  } else {
    create(unc);
  }
  return std::make_unique<FakeSmbFile>(shared_from_this(), unc);
}

// Connecting itself always succeeds and is only counted and logged; a silent server or a wrong
// password shows at the first operation. Each call makes a new connection, so `connects` tells
// whether the code under test reuses them.
class FakeSmbConnector : public SmbConnector {
 public:
  explicit FakeSmbConnector(std::shared_ptr<FakeSmbWorld> world) : world_(std::move(world)) {}
  std::shared_ptr<SmbConnection> connect(const std::string& server, const std::string& username,
                                         const std::string& password) override {
    {
      std::lock_guard lock(world_->mutex);
      ++world_->connects;
      world_->calls.push_back("connect " + username + " " + server);
    }
    return std::make_shared<FakeSmbConnection>(world_, server, username, password);
  }

 private:
  std::shared_ptr<FakeSmbWorld> world_;
};

}  // namespace quorvane::repo::testing
