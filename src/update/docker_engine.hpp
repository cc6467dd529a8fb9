// A minimal Docker Engine client on the Engine's UNIX socket.
//
// HTTP/1.1 over a local stream socket, one connection per request, Host
// "localhost", every path behind the API prefix "/v1.41". Each socket
// operation (connect, each write, each read) has its own deadline; bodies
// are framed by length, chunked coding or connection close. Every socket
// failure is a DockerEngineError; a reply that is not valid HTTP is a
// DockerProtocolError. Engine texts in errors have the container
// environment's values masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::update {

inline constexpr const char* DEFAULT_SOCK = "/var/run/docker.sock";
inline constexpr const char* API_PREFIX = "/v1.41";
// Largest answer body held in memory (pull progress streams included).
inline constexpr std::size_t kMaxEngineAnswer = 32 * 1024 * 1024;

class DockerEngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Engine's reply is not HTTP (bad status line, over-long header, a body
// cut short).
class DockerProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EngineAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// QUORV_DOCKER_SOCK trimmed, or DEFAULT_SOCK when unset or blank.
std::string docker_socket_path();
// The Engine answers its ping on `path` (empty: docker_socket_path()).
bool docker_socket_usable(const std::string& path = {});

class DockerEngine {
 public:
  explicit DockerEngine(std::string socket_path = DEFAULT_SOCK, double timeout = 120);

  const std::string& socket_path() const { return socket_path_; }
  double timeout() const { return timeout_; }

  bool ping() const;

  // One request; `timeout` 0 means the engine's. Throws DockerEngineError
  // for socket failures, DockerProtocolError for a reply that is not HTTP.
  EngineAnswer request(const std::string& method, const std::string& path,
                       const std::optional<std::string>& body = std::nullopt,
                       const std::string& content_type = {}, double timeout = 0) const;

  // A request of `length` body bytes taken from `next_piece` (called until
  // that many were given), `after_piece` told the count after each piece
  // sent; for large uploads.
  EngineAnswer request_streamed(const std::string& method, const std::string& path, const std::string& content_type,
                                std::uint64_t length, const std::function<std::string(std::uint64_t sent)>& next_piece,
                                const std::function<void(std::uint64_t sent)>& after_piece = {},
                                double timeout = 0) const;

  // ---- Containers ----
  nlohmann::ordered_json list_containers(bool all_containers = true) const;
  nlohmann::ordered_json inspect_container(const std::string& name_or_id) const;
  void stop_container(const std::string& name_or_id, double timeout_s = 20) const;
  void rename_container(const std::string& name_or_id, const std::string& new_name) const;
  void remove_container(const std::string& name_or_id, bool force = true) const;
  void start_container(const std::string& name_or_id) const;
  std::string create_container(const std::string& name, const nlohmann::ordered_json& spec) const;

  // ---- Images ----
  nlohmann::ordered_json inspect_image(const std::string& name) const;
  void pull_image(const std::string& image, const std::function<void(int, const std::string&)>& progress = {},
                  double timeout = 1800) const;
  // Uploads the tar file in 1 MiB pieces; answers the loaded reference
  // (empty when the Engine names none).
  std::string load_image(const std::string& tar_path,
                         const std::function<void(int, const std::string&)>& progress = {},
                         double timeout = 1800) const;

  // Nothing for 200..299; otherwise DockerEngineError
  // "<what> HTTP <status>: <first 400 bytes of the body>".
  static void raise_http(int status, std::string_view body, std::string_view what);

 private:
  std::string socket_path_;
  double timeout_;
};

// The inspect result of the program's own container: by the configured
// name (QUORV_CONTAINER_NAME, default "quorvane"), else by the host name
// against the listed ids and names; nothing when none matches.
std::optional<nlohmann::ordered_json> find_self_container(const DockerEngine& engine);
// The create body of a copy of the inspected container on `new_image`.
nlohmann::ordered_json spec_from_inspect(const nlohmann::ordered_json& info, const std::string& new_image);

namespace detail {
// Stands in for the system host name (empty function: the real one).
void set_host_name_source(std::function<std::string()> source);
}  // namespace detail

// (repository, tag): "latest" when untagged, empty for a digest reference.
std::pair<std::string, std::string> split_image(std::string_view image);
// The reference an image load answer reports; throws DockerEngineError
// for an error line.
std::string parse_loaded_image(std::string_view text);
// Percent-encoding of everything but letters, digits, "-._~" and `keep`.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// The text with every value of a container environment ("NAME=value") and
// every QUORV_* password or key masked as "***".
std::string mask_engine_text(std::string_view text, const std::vector<std::string>& env = {});

}  // namespace quorvane::update
