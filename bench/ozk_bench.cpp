// ozk_bench: times the archive writer and reader on one file, printing the
// wall time and the peak memory, and runs peer commands the same way so that
// bench/compare.sh can set the two side by side.
//
//   ozk_bench --create IN OUT --workers N --preset P   (key: QUORV_BENCH_KEY)
//   ozk_bench --extract IN OUT [--workers N]
//   ozk_bench --payload IN OUT      decrypted payload of an archive (untimed)
//   ozk_bench --measure IN          the SQL size of an archive (also prints sql_bytes=<n>)
//   ozk_bench --generate OUT BYTES [--seed S]
//   ozk_bench --gen-key
//   ozk_bench --block-size P      the writer's XZ block size at preset P, in bytes
//   ozk_bench --time-to OUT -- COMMAND ARGS...   runs COMMAND, stdout to OUT
//
// Timed modes print one line: "wall_seconds=<s> cpu_seconds=<s> peak_rss_mib=<MiB>".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <lzma.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ozk_archive.hpp"
#include "dump_generator.hpp"

namespace {

using namespace quorvane;

void usage() {
  std::fprintf(stderr,
               "usage: ozk_bench --create IN OUT --workers N --preset P | --extract IN OUT [--workers N] | --payload IN OUT | --measure IN |\n"
               "       --generate OUT BYTES [--seed S] | --gen-key | --block-size P | --time-to OUT -- COMMAND ARGS...\n");
  std::exit(2);
}

// An unset or empty variable ends the process with status 2 here. The timed modes call this before
// they read the clock, so fetching the key is never part of the wall time.
archive::KeyInput key_from_env() {
  const char* key = std::getenv("QUORV_BENCH_KEY");
  if (key == nullptr || *key == '\0') {
    std::fprintf(stderr, "QUORV_BENCH_KEY is not set (make one with --gen-key)\n");
    std::exit(2);
  }
  return std::string(key);
}

// User and system time are added: 1 s 600000 us of user time and 0 s 700000 us of system time give
// 1 + 1.3 = 2.3 seconds.
double cpu_of(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB: 204800 prints as 200.0.
void report(double seconds, const rusage& ru) {
  std::printf("wall_seconds=%.3f cpu_seconds=%.3f peak_rss_mib=%.1f\n", seconds, cpu_of(ru),
              static_cast<double>(ru.ru_maxrss) / 1024.0);
}

// The steady clock never jumps when the system time is adjusted, so differences stay valid.
double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// RUSAGE_SELF covers all threads since the process began, so worker threads count, and the CPU
// time and peak reach back further than the timed section.
rusage self_usage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru;
}

// The payload of an archive, decrypted but still compressed.
void write_payload(const std::string& in_path, const std::string& out_path, const archive::KeyInput& key) {
  const auto key_bytes = archive::ensure_key(key);
  std::FILE* in = std::fopen(in_path.c_str(), "rb");
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (in == nullptr || out == nullptr) throw std::runtime_error("cannot open files");
  unsigned char head[6];
  if (std::fread(head, 1, 6, in) != 6) throw std::runtime_error("short archive");
  // Reads one sealed unit at the current position: a 12-byte nonce, then `sealed` bytes of
  // ciphertext with the 16-byte tag at their end. A sealed length of 1016 yields 1000 bytes of
  // payload.
  auto unseal = [&](std::uint64_t sealed) {
    unsigned char nonce[12];
    if (std::fread(nonce, 1, 12, in) != 12) throw std::runtime_error("short archive");
    std::vector<unsigned char> data(sealed);
    if (std::fread(data.data(), 1, sealed, in) != sealed) throw std::runtime_error("short archive");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_bytes.data(), nonce);
    const std::size_t n = sealed - 16;
    // OpenSSL takes the length as an int, so the data goes in steps of at most 1 GiB: 2.5 GiB
    // takes three. Decrypting in place works because GCM gives as many bytes as it takes.
    for (std::size_t pos = 0; pos < n;) {
      const int step = static_cast<int>(std::min<std::size_t>(n - pos, 1 << 30));
      int len = 0;
      EVP_DecryptUpdate(ctx, data.data() + pos, &len, data.data() + pos, step);
      pos += static_cast<std::size_t>(step);
    }
    // The expected tag must be set before the final call, which compares it with the computed one.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, data.data() + n);
    int len = 0;
    // GCM produces no further bytes here; the call only gives the verdict on the tag. The unit is
    // written out after that verdict, so a failed one adds nothing to the output.
    const bool ok = EVP_DecryptFinal_ex(ctx, data.data() + n, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("authentication failed");
    std::fwrite(data.data(), 1, n, out);
  };
  if (head[5] & archive::FLAG_CHUNKED) {
    unsigned char len[4];
    while (std::fread(len, 1, 4, in) == 4) {
      // The length prefix is big-endian: bytes 00 10 00 10 make 1048592, which is 1048576 bytes of
      // payload and the tag.
      unseal((std::uint64_t{len[0]} << 24) | (std::uint64_t{len[1]} << 16) | (std::uint64_t{len[2]} << 8) | len[3]);
    }
  } else {
    // Without the flag everything after the 6-byte header is one unit. Header and nonce take 18
    // bytes, so a 1000-byte file has a sealed length of 982 and a payload of 966.
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    std::fseek(in, 6, SEEK_SET);
    unseal(static_cast<std::uint64_t>(size - 18));
  }
  std::fclose(in);
  // Closing flushes what stdio still buffers, so a full disk may show only now.
  if (std::fclose(out) != 0) throw std::runtime_error("write failed");
}

// The clock starts before the fork, so process start and exec count too. `argv` must end with a
// null pointer, as execvp requires; main passes the tail of its own, which does.
int time_command(const std::string& out_path, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves the stdio buffers copied from the parent unflushed, and the nonzero status
    // makes the parent report a failure.
    if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  // wait4 returns the usage of this child and the descendants it waited for; the peak is that of
  // the largest process, not a sum.
  if (wait4(pid, &status, 0, &ru) < 0) throw std::runtime_error("wait failed");
  const double seconds = since(start);
  // Death by a signal counts as failure as well, and no figures are printed then.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "command failed\n");
    return 1;
  }
  report(seconds, ru);
  return 0;
}

}  // namespace

// A mode is accepted only with a fitting argument count; otherwise usage ends with status 2.
// Exceptions end with status 1.
int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string mode = argv[1];
  try {
    if (mode == "--create" && argc >= 4) {
      int workers = 0, preset = 6;
      for (int i = 4; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--workers") {
          workers = std::atoi(argv[i + 1]);
        } else if (opt == "--preset") {
          preset = std::atoi(argv[i + 1]);
        } else {
          usage();
        }
      }
      const auto key = key_from_env();
      const auto start = std::chrono::steady_clock::now();
      // QUORV_BENCH_VERBOSE=1 prints every progress report with its time.
      archive::ProgressCallback progress;
      if (const char* v = std::getenv("QUORV_BENCH_VERBOSE"); v != nullptr && std::string(v) == "1") {
        // `start` is captured by value, so progress times and the final wall time share one
        // origin.
        progress = [start](int percent, const std::string& message) {
          std::fprintf(stderr, "%8.3fs %3d%% %s\n", since(start), percent, message.c_str());
        };
      }
      // A worker count of zero or less is passed as no count at all.
      archive::create_archive(argv[2], argv[3], key, preset, progress,
                              workers > 0 ? std::optional<int>(workers) : std::nullopt);
      report(since(start), self_usage());
    } else if (mode == "--extract" && (argc == 4 || (argc == 6 && std::string(argv[4]) == "--workers"))) {
      const auto key = key_from_env();
      const auto start = std::chrono::steady_clock::now();
      archive::ReaderTuning tuning;
      if (argc == 6) tuning.workers = std::atoi(argv[5]);
      archive::detail::extract_archive(argv[2], argv[3], key, tuning);
      report(since(start), self_usage());
    } else if (mode == "--measure" && argc == 3) {
      const auto key = key_from_env();
      const auto start = std::chrono::steady_clock::now();
      const archive::ArchiveSizes sizes = archive::measure_decompressed_size(argv[2], key);
      // No newline here: report completes the same line.
      std::printf("sql_bytes=%llu ", static_cast<unsigned long long>(sizes.sql_bytes));
      report(since(start), self_usage());
    } else if (mode == "--payload" && argc == 4) {
      write_payload(argv[2], argv[3], key_from_env());
    } else if (mode == "--generate" && argc >= 4) {
      std::uint64_t seed = 1;
      if (argc == 6 && std::string(argv[4]) == "--seed") seed = std::strtoull(argv[5], nullptr, 10);
      quorvane::bench::generate_dump(argv[2], std::strtoull(argv[3], nullptr, 10), seed);
    } else if (mode == "--block-size" && argc == 3) {
      // The writer's blocks: half the preset's dictionary, at least 1 MiB.
      lzma_options_lzma options{};
      // lzma_lzma_preset returns true for a preset it does not support.
      if (lzma_lzma_preset(&options, static_cast<std::uint32_t>(std::atoi(argv[2])))) usage();
      // Preset 6 has an 8 MiB dictionary and prints 4194304; preset 0 has 256 KiB, and its half is
      // raised to 1048576.
      std::printf("%llu\n", static_cast<unsigned long long>(std::max<std::uint32_t>(options.dict_size / 2, 1048576)));
    } else if (mode == "--gen-key") {
      std::printf("%s\n", archive::generate_key().c_str());
    } else if (mode == "--time-to" && argc >= 5 && std::string(argv[3]) == "--") {
      return time_command(argv[2], argv + 4);
    } else {
      usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ozk_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
