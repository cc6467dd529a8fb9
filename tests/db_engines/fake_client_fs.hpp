// A fake file-system view for client discovery: files, folders, programs
// with a fixed "--version" answer, and a search path.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "db_engines/pg_client_discovery.hpp"

namespace quorvane::tests {

// Tests fill the sets and maps first, then hand the object to the code under test, which sees only
// the const interface. Just the two counters are atomic; the containers have no lock, so finish
// the set-up before several threads read.
class FakeClientFs : public db_engines::ClientFileSystem {
 public:
  // Adds the folder and its parents: "/usr/lib/pg" also records "/usr/lib" and "/usr". The root
  // "/" is never added, because the loop ends when the cut is at 0.
  void add_dir(const std::string& path) {
    std::string p = path;
    while (!p.empty()) {
      dirs_.insert(p);
      const std::size_t cut = p.find_last_of(separator(p));
      if (cut == std::string::npos || cut == 0) break;
      p = p.substr(0, cut);
    }
  }
  void add_file(const std::string& path) {
    files_.insert(path);
    const std::size_t cut = path.find_last_of(separator(path));
    if (cut != std::string::npos && cut > 0) add_dir(path.substr(0, cut));
  }
  void add_program(const std::string& path, const std::string& out, const std::string& err = "",
                   int exit_code = 0) {
    add_file(path);
    programs_[path] = db_engines::ProgramOutput{exit_code, out, err};
  }
  void add_hanging_program(const std::string& path) {
    add_file(path);
    hanging_.insert(path);
  }
  void put_on_path(const std::string& name, const std::string& path) { path_[name] = path; }
  void mark_wrapper(const std::string& path) { wrappers_.insert(path); }
  int runs() const { return runs_; }
  int listings() const { return listings_; }

  bool is_regular_file(const std::string& path) const override { return files_.count(path) != 0; }
  bool is_directory(const std::string& path) const override { return dirs_.count(path) != 0; }
  // Gives the direct children only, sorted and without duplicates: with "/usr/lib/pg/psql" added,
  // "/usr" lists "lib" once. An unknown folder gives an empty list and still counts as a listing.
  std::vector<std::string> list_directory(const std::string& path) const override {
    ++listings_;
    std::set<std::string> names;
    const std::string prefix = path + std::string(1, separator(path)[0]);
    auto collect = [&](const std::set<std::string>& entries) {
      for (const auto& e : entries) {
        if (e.rfind(prefix, 0) != 0) continue;
        const std::string rest = e.substr(prefix.size());
        names.insert(rest.substr(0, rest.find_first_of("/\\")));
      }
    };
    collect(dirs_);
    collect(files_);
    return {names.begin(), names.end()};
  }
  std::optional<std::string> find_on_search_path(const std::string& name) const override {
    auto it = path_.find(name);
    if (it == path_.end()) return std::nullopt;
    return it->second;
  }
  // Returns nothing both for a hanging program and for one never added. Hanging wins if a path was
  // registered both ways, and the run is counted in each case.
  std::optional<db_engines::ProgramOutput> run_version(const std::string& program) const override {
    ++runs_;
    if (hanging_.count(program) != 0) return std::nullopt;  // passed the time limit
    auto it = programs_.find(program);
    if (it == programs_.end()) return std::nullopt;
    return it->second;
  }
  bool is_system_folder_wrapper(const std::string& program) const override { return wrappers_.count(program) != 0; }

 private:
  // Decided per path: one backslash makes it a Windows path, so both styles can live in one fake.
  static const char* separator(const std::string& path) {
    return path.find('\\') != std::string::npos ? "\\" : "/";
  }
  std::set<std::string> dirs_;
  std::set<std::string> files_;
  std::set<std::string> hanging_;
  std::set<std::string> wrappers_;
  std::map<std::string, db_engines::ProgramOutput> programs_;
  std::map<std::string, std::string> path_;
  // Mutable because the const queries count their own calls.
  mutable std::atomic<int> runs_{0};
  mutable std::atomic<int> listings_{0};
};

}  // namespace quorvane::tests
