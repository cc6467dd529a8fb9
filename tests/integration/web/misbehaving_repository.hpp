// Repositories whose service misbehaves, for the routes that read them: an
// S3 service or an SMB share on loopback that says nothing after accepting,
// trickles its answer header, drips a body behind valid headers, answers
// 500 InternalError, garbage, a 307 or a huge body, or closes the
// connection, each behind a repository row of its own.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "appdb/installation_key.hpp"
#include "appdb/pg.hpp"
#include "core/json.hpp"
#include "repo/repo_s3.hpp"
#include "../../repo/s3_stand_in.hpp"
#include "../../update/stalling_server.hpp"

namespace quorvane::web::test_support {

enum class Misbehaviour { silent, trickle, drip, error, garbage, close, redirect, huge };

inline const char* misbehaviour_name(Misbehaviour m) {
  switch (m) {
    case Misbehaviour::silent: return "silent";
    case Misbehaviour::trickle: return "trickle";
    case Misbehaviour::drip: return "drip";
    case Misbehaviour::error: return "error";
    case Misbehaviour::garbage: return "garbage";
    case Misbehaviour::close: return "close";
    case Misbehaviour::redirect: return "redirect";
    case Misbehaviour::huge: return "huge";
  }
  return "?";
}

// What an S3 service of a misbehaviour answers over HTTP (the others are
// played on the raw connection).
inline void misbehaving_answer(Misbehaviour m, httplib::Response& res) {
  using repo::s3_stand_in::error_xml;
  using repo::s3_stand_in::xml;
  switch (m) {
    case Misbehaviour::error:
      return xml(res, 500, error_xml("InternalError", "We encountered an internal error. Please try again."));
    case Misbehaviour::garbage:
      res.status = 200;
      return res.set_content(std::string("\x01\x7f<<not an answer>>\xff", 20), "application/xml");
    case Misbehaviour::redirect:
      res.status = 307;
      return res.set_header("Location", "http://127.0.0.1:9/elsewhere");
    case Misbehaviour::huge:
      return xml(res, 200, "<ListBucketResult>" + std::string(12u << 20, ' ') + "</ListBucketResult>");
    default:
      res.status = 200;
  }
}

// One misbehaving service on a free loopback port.
class MisbehavingPeer {
 public:
  // `share`: the peer stands for an SMB server, whose huge answer is an
  // endless stream of bytes.
  explicit MisbehavingPeer(Misbehaviour m, bool share = false) {
    using Mode = qv_test::StallingServer::Mode;
    if (share && m == Misbehaviour::huge) {
      raw_ = std::make_unique<qv_test::StallingServer>(Mode::endless);
      return;
    }
    switch (m) {
      case Misbehaviour::silent: raw_ = std::make_unique<qv_test::StallingServer>(Mode::silent); break;
      case Misbehaviour::trickle: raw_ = std::make_unique<qv_test::StallingServer>(Mode::trickle, std::chrono::milliseconds(900)); break;
      case Misbehaviour::drip: raw_ = std::make_unique<qv_test::StallingServer>(Mode::slow); break;
      case Misbehaviour::close: raw_ = std::make_unique<qv_test::StallingServer>(Mode::close); break;
      default:
        http_ = std::make_unique<repo::s3_stand_in::StandIn>(
            [m](const repo::s3_stand_in::Seen&, httplib::Response& res) { misbehaving_answer(m, res); });
    }
  }
  // "http://127.0.0.1:<port>"
  std::string endpoint() const { return raw_ ? raw_->url("") : http_->cfg().endpoint; }
  // "127.0.0.1:<port>"
  std::string host_port() const { return endpoint().substr(std::string("http://").size()); }

 private:
  std::unique_ptr<qv_test::StallingServer> raw_;
  std::unique_ptr<repo::s3_stand_in::StandIn> http_;
};

// Repository row `id` named `name`: an S3 bucket at the peer, or a share
// on it (`\\127.0.0.1:<port>\share`).
inline void insert_misbehaving_repository(int id, const std::string& name, bool s3, const MisbehavingPeer& peer) {
  auto conn = appdb::app_db_connect();
  if (s3) {
    repo::S3Config cfg;
    cfg.endpoint = peer.endpoint();
    cfg.bucket = "quiet";
    conn.exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) "
              "VALUES ($1, $2, '', 'AK', $3, 's3', $4)",
              {id, name, appdb::PgParam::bytes(appdb::encrypt_value("SK")), repo::s3_config_document(cfg)});
  } else {
    conn.exec("INSERT INTO repositories (id, name, path, username, password, storage_type) "
              "VALUES ($1, $2, $3, 'backup', $4, 'filesystem')",
              {id, name, "\\\\" + peer.host_port() + "\\share", appdb::PgParam::bytes(appdb::encrypt_value("pw"))});
  }
}

}  // namespace quorvane::web::test_support
