// Claims of S3 object names for uploads.
//
// Where a service ignores conditional uploads (If-None-Match), two uploads
// that pick one free key at the same moment would both write it and one
// archive would silently replace the other. A claim closes that gap: it is
// a session advisory lock of the application database on the bucket and
// key, held by a connection of its own for as long as the claim lives, so
// every console sharing that database sees it, and a process that dies
// loses its claims with its connection (nothing stale remains).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quorvane::repo {

struct S3Config;

class S3NameClaim {
 public:
  // ---- Constructors ----

  // The claim of `key` in the configuration's endpoint and bucket, or
  // nothing when another upload holds it. Throws appdb::PgError when the
  // application database cannot be reached.
  static std::optional<S3NameClaim> try_claim(const S3Config& cfg, const std::string& key);
  S3NameClaim(S3NameClaim&&) noexcept;
  S3NameClaim& operator=(S3NameClaim&&) noexcept;
  ~S3NameClaim();

  // ---- Functions ----

  // Gives the claim up now (also done when it is destroyed).
  void release() noexcept;

 private:
  struct Impl;
  explicit S3NameClaim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::repo
