// Peer gate: a bound on the request workers that wait on one outside peer,
// and the process's stop signal for whatever still waits on one.
//
// A request worker that calls a peer (a repository's S3 service or SMB
// share, a mail, Gotify or webhook server, the release server) first takes a
// pass for that peer's identity. At most `limit` workers hold a pass of one
// peer at once; a request beyond it gets no pass and is answered at once
// with the peer's own "did not answer" message, so that a peer that stops
// answering holds a few workers and never every one. Only threads that
// serve a request (inside a RequestPathScope) are bound: background runs,
// the scheduler and start-up work wait on their peers under their own time
// limits. A thread that already holds a pass of a peer takes further passes
// of it freely (nested and repeated calls of one request count once). A pass
// stays on the thread that took it.
//
// The stop signal: once the process is told to stop (SIGTERM), transfers
// that look at process_stop_requested() end at their next progress tick.
#pragma once

#include <cstddef>
#include <string>

namespace quorvane::core {

// ---- Constructors ----

// Marks the calling thread as serving a request while it lives.
class RequestPathScope {
 public:
  RequestPathScope();
  ~RequestPathScope();
  RequestPathScope(const RequestPathScope&) = delete;
  RequestPathScope& operator=(const RequestPathScope&) = delete;

 private:
  bool previous_;
};

// A pass of one peer, held while it lives. An empty pass (admitted() false)
// holds nothing.
class PeerPass {
 public:
  PeerPass() = default;
  PeerPass(PeerPass&& other) noexcept;
  PeerPass& operator=(PeerPass&& other) noexcept;
  PeerPass(const PeerPass&) = delete;
  PeerPass& operator=(const PeerPass&) = delete;
  ~PeerPass();

  bool admitted() const { return admitted_; }
  explicit operator bool() const { return admitted_; }

 private:
  friend PeerPass enter_peer(const std::string& peer);
  PeerPass(std::string peer, bool counted) : peer_(std::move(peer)), counted_(counted), admitted_(true) {}
  void release();

  std::string peer_;
  bool counted_ = false;  // this pass holds one of the peer's places
  bool admitted_ = false;
};

// ---- Functions ----

// A pass of `peer` (an identity such as "s3:https://host:9000/bucket"): off
// a request's path, or where the calling thread holds one already, always
// admitted; on a request's path admitted while fewer than peer_limit()
// workers hold one. Never throws.
PeerPass enter_peer(const std::string& peer);

// Whether the calling thread serves a request.
bool on_request_path();

// The bound per peer (2 unless set; at least 1).
std::size_t peer_limit();
void set_peer_limit(std::size_t limit);

// Workers that hold a pass of `peer` now (tests and logs).
std::size_t peer_waiters(const std::string& peer);

// The process is stopping: transfers on every thread end at their next
// check of process_stop_requested().
void request_process_stop();
bool process_stop_requested();

// Tests: no passes counted, the default bound, no stop requested.
void reset_peer_gate();

}  // namespace quorvane::core
