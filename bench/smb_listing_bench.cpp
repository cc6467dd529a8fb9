// Times the listing of one database folder of BACKUPS backups on an SMB
// share three ways, alternating, and prints medians and ratios:
//   smbclient ls     a whole `smbclient ls` of the folder (the peer);
//   one listing      the folder's listing with each entry's kind and size,
//                    as the backup lists read it now;
//   stat per file    the listing, then a stat (and an open of an empty file)
//                    per entry, as the lists read kinds before.
// The share and its folder on disk come from the QUORV_TEST_SMB_* variables
// that scripts/test-servers.sh writes; the folder is made and removed here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.hpp"
#include "repo/repo_io.hpp"
#include "repo/smb_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double timed_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int backups = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string host = env("QUORV_TEST_SMB_HOST"), port = env("QUORV_TEST_SMB_PORT"),
                    share = env("QUORV_TEST_SMB_SHARE"), user = env("QUORV_TEST_SMB_USER"),
                    password = env("QUORV_TEST_SMB_PASSWORD"), share_dir = env("QUORV_TEST_SMB_SHARE_DIR");
  if (host.empty() || share_dir.empty() || backups <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: smb_listing_bench [BACKUPS] [ROUNDS] with QUORV_TEST_SMB_* set\n");
    return 2;
  }
  const std::string folder = fmt::format("qv-listing-bench-{}", ::getpid());
  const fs::path on_disk = fs::path(share_dir) / folder / "server_1_PG" / "shop";
  fs::create_directories(on_disk);
  for (const fs::path& p : {fs::path(share_dir) / folder, on_disk.parent_path(), on_disk})
    fs::permissions(p, fs::perms::all);
  // Backups of a realistic size need not be real archives: the kinds and
  // names are what a listing reads.
  const std::string body(4096, 'x');
  for (int i = 0; i < backups; ++i) {
    std::ofstream(on_disk / fmt::format("shop_2026-{:02}-{:02}_{:02}-{:02}-{:02}.ozk", 1 + i / 28 % 12, 1 + i % 28,
                                        i / 3600 % 24, i / 60 % 60, i % 60))
        << body;
  }
  repo::set_smb_connector(repo::make_libsmbclient_connector(std::atoi(port.c_str())));
  const std::string dir = fmt::format("//{}/{}/{}/server_1_PG/shop", host, share, folder);
  const repo::OptText u = user, p = password;
  const fs::path auth = fs::path(share_dir).parent_path() / (folder + ".auth");
  {
    std::ofstream a(auth);
    a << "username=" << user << "\npassword=" << password << "\n";
  }
  fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::string> smbclient = {"smbclient", "-p", port, fmt::format("//{}/{}", host, share), "-A",
                                              auth.string(), "-c", fmt::format("ls {}\\server_1_PG\\shop\\*", folder)};
  std::size_t listed_new = 0, listed_old = 0;
  std::vector<double> peer, one, per_file;
  repo::r_list_entries(dir, u, p);  // the session's login, outside the timings
  for (int r = 0; r < rounds; ++r) {
    peer.push_back(timed_ms([&] {
      const auto res = core::run_capture(smbclient, {}, std::chrono::seconds(60));
      if (!res.exit_code || *res.exit_code != 0) std::fprintf(stderr, "smbclient: %s\n", res.err.c_str());
    }));
    one.push_back(timed_ms([&] {
      listed_new = 0;
      for (const auto& e : repo::r_list_entries(dir, u, p)) {
        if (e.is_dir || e.special) continue;
        if ((e.size && *e.size > 0) || repo::r_isfile(repo::r_join(dir, e.name), u, p)) ++listed_new;
      }
    }));
    per_file.push_back(timed_ms([&] {
      listed_old = 0;
      for (const auto& n : repo::r_listdir(dir, u, p))
        if (repo::r_isfile(repo::r_join(dir, n), u, p)) ++listed_old;
    }));
  }
  fs::remove(auth);
  std::error_code ec;
  fs::remove_all(fs::path(share_dir) / folder, ec);
  const double a = median(peer), b = median(one), c = median(per_file);
  std::printf("backups %d, medians of %d alternating rounds\n", backups, rounds);
  std::printf("smbclient ls     %8.1f ms\n", a);
  std::printf("one listing      %8.1f ms  (%zu listed)  %.2fx smbclient ls\n", b, listed_new, b / a);
  std::printf("stat per file    %8.1f ms  (%zu listed)  %.2fx smbclient ls, %.1fx one listing\n", c, listed_old, c / a,
              c / b);
  return listed_new == static_cast<std::size_t>(backups) && listed_old == listed_new ? 0 : 1;
}
