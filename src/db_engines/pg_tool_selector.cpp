/*
 * Chooses which PostgreSQL client programs to run against a server, and describes the installed
 * clients. resolve_pg_tools runs in steps that feed one another: the usable configured folder
 * shapes discovery, discovery and the server's version give a client major, the major gives a
 * folder, and the folder gives the tool paths. Missing information does not stop it; each step
 * falls back to a broader choice, and selection_reason records how the major was chosen. The
 * to_json functions turn both results into JSON with absent values as null.
 */
#include "db_engines/pg_tool_selector.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::db_engines {

namespace {

// An empty text counts as not given, the same as an absent one.
bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

core::json optional_int(const std::optional<int>& v) { return v ? core::json(*v) : core::json(nullptr); }

}  // namespace

void to_json(core::json& j, const ToolResolution& r) {
  j = core::json::object();
  j["pg_dump"] = r.pg_dump;
  j["psql"] = r.psql;
  j["pg_dumpall"] = r.pg_dumpall;
  j["pg_restore"] = r.pg_restore;
  j["bin_dir"] = r.bin_dir;
  j["client_major"] = optional_int(r.client_major);
  j["server_major"] = optional_int(r.server_major);
  j["server_minor"] = optional_int(r.server_minor);
  j["selection_reason"] = r.selection_reason;
  j["available_majors"] = r.available_majors;
}

void to_json(core::json& j, const ClientsDescription& d) {
  j = core::json::object();
  j["platform"] = d.platform;
  // Starts as an array so that a machine without clients gives [] and not null.
  core::json clients = core::json::array();
  for (const auto& c : d.clients) {
    clients.push_back({{"major", c.major},
                       {"bin_dir", c.bin_dir},
                       {"pg_dump", c.pg_dump},
                       {"version_label", c.version_label ? core::json(*c.version_label) : core::json(nullptr)}});
  }
  j["clients"] = clients;
  j["majors"] = d.majors;
}

// pg_dump refuses a server newer than itself, so only an equal or higher major will do, and the
// lowest such one is taken. With 14, 16 and 17 available, server 16 gives 16, server 15 gives 16,
// and server 18 gives nothing.
std::optional<int> select_client_major(int server_major, const AvailableClients& available) {
  if (available.empty()) return std::nullopt;
  if (available.count(server_major) != 0) return server_major;
  auto it = available.lower_bound(server_major);
  if (it == available.end()) return std::nullopt;
  return it->first;
}

ToolResolution resolve_pg_tools(const ResolveToolsArgs& args, const ClientFileSystem& fs) {
  const bool on_linux = args.runtime_is_linux;
  // 1. The configured folder, as far as this call uses it.
  std::optional<std::string> effective_user_bin = args.user_pg_bin;
  // Only the local copy is dropped here; args.user_pg_bin keeps its value and is looked at again
  // in the Windows steps below.
  if (args.docker_lab) {
    effective_user_bin.reset();
  } else if (on_linux && args.stored_pg_path_looks_windows && args.stored_pg_path_looks_windows(args.user_pg_bin)) {
    effective_user_bin.reset();
  }

  // 2. Discovery.
  const AvailableClients available =
      list_available_pg_clients(args.base_dir, on_linux, effective_user_bin, !on_linux, fs);

  ToolResolution r;
  // This value stands when no client is found at all.
  r.selection_reason = "default_newest";

  // 4. The server's version.
  if (given(args.host) && args.user) {
    try {
      const PgVersion v = get_server_pg_version(*args.host, args.port.value_or(""), *args.user,
                                                args.password.value_or(""), args.server_id);
      r.server_major = v.major;
      r.server_minor = v.minor;
    } catch (const std::exception& e) {
      core::log_warning("Nie wykryto wersji PostgreSQL ({}:{}): {}", *args.host,
                        args.port ? *args.port : std::string("None"), e.what());
    }
  }

  // 5. The client major.
  if (r.server_major && !available.empty()) {
    r.client_major = select_client_major(*r.server_major, available);
    // Example: server 17 with clients 14 and 16. client_major stays absent, so step 6 passes over
    // the discovered clients and tries the configured folder.
    if (!r.client_major) {
      r.selection_reason = "no_compatible_client";
    } else if (*r.client_major == *r.server_major) {
      r.selection_reason = "exact_major";
    } else {
      r.selection_reason = "newer_client";
    }
  } else if (!available.empty()) {
    // The map is ordered by major, so its last entry is the newest client.
    r.client_major = available.rbegin()->first;
    r.selection_reason = "default_newest";
  }

  // 6. The client folder.
  std::optional<std::string> bin_dir;
  if (r.client_major) {
    // at() cannot throw here, since client_major was taken from this same map.
    bin_dir = available.at(*r.client_major);
  } else if (given(effective_user_bin) && detail::pg_dump_exists(*effective_user_bin, on_linux, fs)) {
    bin_dir = effective_user_bin;
  } else if (!on_linux && given(args.user_pg_bin) && detail::pg_dump_exists(*args.user_pg_bin, false, fs)) {
    bin_dir = args.user_pg_bin;
  }

  if (on_linux) {
    // 7. Linux tool paths.
    const char* names[] = {"pg_dump", "psql", "pg_dumpall", "pg_restore"};
    // Runs in step with names; a change to the order of one array must be made in the other as
    // well.
    std::string* fields[] = {&r.pg_dump, &r.psql, &r.pg_dumpall, &r.pg_restore};
    if (given(bin_dir)) {
      r.bin_dir = *bin_dir;
      for (int i = 0; i < 4; ++i) {
        *fields[i] = join_client_path(false, *bin_dir, names[i]);
        // Each tool is looked up by itself, so a folder with pg_dump but no psql takes psql from
        // the search path while bin_dir stays the same. If the search finds nothing either, the
        // path in the folder is kept although no file is there.
        if (!fs.is_regular_file(*fields[i])) {
          if (auto found = fs.find_on_search_path(names[i])) *fields[i] = *found;
        }
      }
    } else {
      for (int i = 0; i < 4; ++i) {
        auto found = fs.find_on_search_path(names[i]);
        *fields[i] = found ? *found : std::string("/usr/bin/") + names[i];
      }
      // No folder was chosen, so bin_dir follows from wherever pg_dump was found.
      r.bin_dir = detail::linux_parent_folder(r.pg_dump);
      // Fills in the major of the pg_dump that will really run; selection_reason is left as step 5
      // set it.
      if (!r.client_major) r.client_major = detail::read_client_major_from_dump(r.bin_dir, true, fs);
    }
  } else {
    // 8. Windows tool paths.
    std::string dir = bin_dir.value_or("");
    // The last resorts are not checked for existence: first the configured folder, then
    // tools\postgres\bin under base_dir. The caller can therefore receive paths to programs that
    // are not there.
    if (dir.empty()) {
      dir = given(args.user_pg_bin)
                ? *args.user_pg_bin
                : join_client_path(true, join_client_path(true, join_client_path(true, args.base_dir, "tools"),
                                                          "postgres"),
                                   "bin");
    }
    r.bin_dir = dir;
    r.pg_dump = join_client_path(true, dir, "pg_dump.exe");
    r.psql = join_client_path(true, dir, "psql.exe");
    r.pg_restore = join_client_path(true, dir, "pg_restore.exe");
    // pg_dumpall has a setting of its own, which wins over the chosen folder only when it names an
    // existing file.
    r.pg_dumpall = given(args.user_pg_dumpall_path) && fs.is_regular_file(*args.user_pg_dumpall_path)
                       ? *args.user_pg_dumpall_path
                       : join_client_path(true, dir, "pg_dumpall.exe");
  }

  // 9.
  for (const auto& [major, folder] : available) r.available_majors.push_back(major);
  return r;
}

ClientsDescription describe_available_clients(const std::string& base_dir, bool runtime_is_linux,
                                              const std::optional<std::string>& user_pg_bin,
                                              bool include_program_files, const ClientFileSystem& fs) {
  const AvailableClients available =
      list_available_pg_clients(base_dir, runtime_is_linux, user_pg_bin, include_program_files, fs);
  ClientsDescription d;
  d.platform = runtime_is_linux ? "linux" : "windows";
  const std::string suffix = runtime_is_linux ? "" : ".exe";
  for (const auto& [major, folder] : available) {
    ClientDescription c;
    c.major = major;
    c.bin_dir = folder;
    c.pg_dump = join_client_path(!runtime_is_linux, folder, "pg_dump" + suffix);
    // A client whose program is missing, cannot be started or prints nothing is still listed, only
    // without a version_label.
    if (fs.is_regular_file(c.pg_dump)) {
      if (auto run = fs.run_version(c.pg_dump)) {
        // The error stream is used only when standard output is wholly empty; the exit code plays
        // no part.
        const std::string label = core::trim(!run->out.empty() ? run->out : run->err);
        if (!label.empty()) c.version_label = label;
      }
    }
    d.clients.push_back(std::move(c));
    // Added together with the client, so majors and clients have the same length and order.
    d.majors.push_back(major);
  }
  return d;
}

}  // namespace quorvane::db_engines
