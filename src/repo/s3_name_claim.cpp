#include "repo/s3_name_claim.hpp"

#include "appdb/pg.hpp"
#include "repo/repo_s3.hpp"

namespace quorvane::repo {

namespace {

// The first key of the two-key advisory locks of name claims, so that they
// never meet another lock of the application database.
constexpr int kClaimLockSpace = 0x51563301;

}  // namespace

struct S3NameClaim::Impl {
  appdb::PgConnection connection;
  std::string name;
  bool held = true;
};

std::optional<S3NameClaim> S3NameClaim::try_claim(const S3Config& cfg, const std::string& key) {
  auto connection = appdb::app_db_connect(10);
  const std::string name = cfg.endpoint + "\n" + cfg.bucket + "\n" + key;
  // Two names sharing a hash only make one upload take the next name.
  auto result = connection.exec("SELECT pg_try_advisory_lock($1::int4, hashtext($2))", {kClaimLockSpace, name});
  const auto& got = result.at(0, 0);
  if (!got || (*got != "t" && *got != "true")) return std::nullopt;
  auto impl = std::make_unique<Impl>(Impl{std::move(connection), name, true});
  return S3NameClaim(std::move(impl));
}

S3NameClaim::S3NameClaim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3NameClaim::S3NameClaim(S3NameClaim&&) noexcept = default;
S3NameClaim& S3NameClaim::operator=(S3NameClaim&&) noexcept = default;
S3NameClaim::~S3NameClaim() { release(); }

void S3NameClaim::release() noexcept {
  if (!impl_ || !impl_->held) return;
  impl_->held = false;
  try {
    impl_->connection.exec("SELECT pg_advisory_unlock($1::int4, hashtext($2))", {kClaimLockSpace, impl_->name});
  } catch (...) {
    // Closing the connection gives the lock up as well.
  }
  impl_->connection.close();
}

}  // namespace quorvane::repo
