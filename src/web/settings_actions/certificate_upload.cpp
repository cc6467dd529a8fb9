// The console's TLS certificate upload: a PKCS#12 bundle, or a PEM
// certificate with its PEM private key.
//
// Nothing is written unless the key belongs to the certificate. The files go
// to certs/uploaded under the data folder (0700), each written to NAME.tmp
// and renamed, the key readable by the owner only. PEM files are stored
// byte for byte as uploaded (a full-chain certificate file keeps its
// intermediates); a certificate file may hold certificates only, so that no
// private key lands in the readable certificate file. A bundle is stored as
// its certificate followed by its chain, its key unencrypted in the
// traditional form (PKCS#1 for RSA, SEC 1 for EC). Bundles protected with
// the older ciphers (RC2, 3DES) open through OpenSSL's legacy provider. An
// empty file field counts as no file. The bundle's password is never logged
// or answered.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "appdb/runtime_settings.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "web/auth/access_guard.hpp"
#include "web/auth/permissions.hpp"
#include "web/settings_actions/settings_actions.hpp"

namespace quorvane::web::settings_actions {

namespace {

namespace fs = std::filesystem;

Response answer(bool ok, const std::string& message, int status) {
  return json_response({{"status", ok ? "OK" : "ERROR"}, {"message", message}}, status);
}

// A refusal of the upload (400) that writes nothing.
class UploadRefused : public core::InvalidValueError {
 public:
  using core::InvalidValueError::InvalidValueError;
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "nieznany błąd OpenSSL";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Bio memory_bio(const std::string& bytes) {
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw core::RuntimeFailure("BIO_new_mem_buf failed");
  return bio;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void load_legacy_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The default provider must stay loaded next to the legacy one.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
  });
}

struct Pair {
  std::string cert_pem;
  std::string key_pem;
};

void check_pair(X509* cert, EVP_PKEY* key) {
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    throw UploadRefused("Klucz prywatny nie pasuje do certyfikatu");
  }
}

std::string cert_pem(X509* cert) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out) throw core::RuntimeFailure("BIO_new failed");
  if (PEM_write_bio_X509(out.get(), cert) != 1) throw core::RuntimeFailure(openssl_error());
  return bio_text(out.get());
}

Pair from_bundle(const std::string& bundle, const std::string& password) {
  load_legacy_provider();
  Bio in = memory_bio(bundle);
  std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12_bio(in.get(), nullptr));
  if (!p12) throw core::RuntimeFailure(openssl_error());
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (PKCS12_parse(p12.get(), password.empty() ? nullptr : password.c_str(), &key, &cert, &chain) != 1)
    throw core::RuntimeFailure(openssl_error());
  Key key_owner(key);
  Cert cert_owner(cert);
  struct ChainFree {
    STACK_OF(X509)* chain;
    ~ChainFree() {
      if (chain) sk_X509_pop_free(chain, X509_free);
    }
  } chain_owner{chain};
  if (!key || !cert) throw UploadRefused("Nie udało się odczytać certyfikatu z PFX/P12");
  check_pair(cert, key);
  Pair pair;
  pair.cert_pem = cert_pem(cert);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) pair.cert_pem += cert_pem(sk_X509_value(chain, i));
  Bio key_out(BIO_new(BIO_s_mem()));
  if (!key_out) throw core::RuntimeFailure("BIO_new failed");
  if (PEM_write_bio_PrivateKey_traditional(key_out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw core::RuntimeFailure(openssl_error());
  pair.key_pem = bio_text(key_out.get());
  return pair;
}

// True when every PEM block of `text` is a certificate (at least one).
bool only_certificates(const std::string& text) {
  Bio in = memory_bio(text);
  int blocks = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) break;
    const std::string kind = name ? name : "";
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (kind != "CERTIFICATE" && kind != "TRUSTED CERTIFICATE" && kind != "X509 CERTIFICATE") {
      ERR_clear_error();
      return false;
    }
    ++blocks;
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return blocks > 0;
}

void check_pem(const std::string& cert_text, const std::string& key_text) {
  const char* invalid = "Nieprawidłowy certyfikat lub klucz prywatny (PEM)";
  Bio cert_in = memory_bio(cert_text);
  Cert cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
  // An encrypted key would need a pass phrase: the callback refuses to ask.
  Bio key_in = memory_bio(key_text);
  auto no_pass_phrase = [](char*, int, int, void*) -> int { return -1; };
  Key key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, static_cast<pem_password_cb*>(no_pass_phrase), nullptr));
  ERR_clear_error();
  if (!cert || !key || !only_certificates(cert_text)) throw UploadRefused(invalid);
  check_pair(cert.get(), key.get());
}

// The uploaded file of a field, or nothing for a missing or empty one (a
// form sends an empty part for a file input left blank).
const UploadedFile* uploaded(const Request& request, const std::string& field) {
  const UploadedFile* file = request.file(field);
  if (file == nullptr || file->content.empty()) return nullptr;
  return file;
}

// Writes `bytes` to folder/name through name.tmp with `mode`.
fs::path write_replacing(const fs::path& folder, const std::string& name, const std::string& bytes, mode_t mode) {
  const fs::path target = folder / name;
  const fs::path tmp = folder / (name + ".tmp");
  std::error_code ec;
  fs::remove(tmp, ec);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw core::OsError("Nie można zapisać " + tmp.string(), errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fs::remove(tmp, ec);
      throw core::OsError("Nie można zapisać " + tmp.string(), err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The descriptor is closed and the temporary file removed whatever fails.
  const int sync_err = ::fsync(fd) == 0 ? 0 : errno;
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  if (sync_err != 0 || close_err != 0) {
    fs::remove(tmp, ec);
    throw core::OsError("Nie można zapisać " + tmp.string(), sync_err != 0 ? sync_err : close_err);
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    const int err = ec.value();
    fs::remove(tmp, ec);
    throw core::OsError("Nie można zapisać " + target.string(), err);
  }
  return fs::absolute(target);
}

}  // namespace

Response upload_certificates(Request& request) {
  if (!auth::is_signed_in(request)) return answer(false, "Brak autoryzacji", 401);
  if (!auth::can_access_section(request, "can_settings")) return answer(false, "Brak uprawnień", 403);
  try {
    std::string mode = core::unicode_lower(core::trim(request.form_or("cert_mode", "internal")));
    if (mode.empty()) mode = "internal";
    if (mode != "internal" && mode != "pem" && mode != "pfx")
      return answer(false, "Nieprawidłowy tryb certyfikatu (internal, pem lub pfx)", 400);
    const fs::path folder = config::data_dir() / "certs" / "uploaded";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    std::string cert_path, key_path;
    std::optional<Pair> pair;
    if (mode == "pfx") {
      const UploadedFile* bundle = uploaded(request, "pfx_file");
      if (bundle == nullptr) return answer(false, "Brak pliku PFX/P12", 400);
      pair = from_bundle(bundle->content, request.form_or("pfx_password"));
    } else if (mode == "pem") {
      const UploadedFile* cert = uploaded(request, "cert_file");
      const UploadedFile* key = uploaded(request, "key_file");
      if (cert == nullptr || key == nullptr) return answer(false, "W trybie CRT/KEY wymagane są oba pliki", 400);
      check_pem(cert->content, key->content);
      pair = Pair{cert->content, key->content};
    }
    if (pair) {
      cert_path = write_replacing(folder, "uploaded_cert.pem", pair->cert_pem, 0644).string();
      key_path = write_replacing(folder, "uploaded_key.pem", pair->key_pem, 0600).string();
    }
    appdb::set_setting("app", "cert_mode", mode);
    appdb::set_setting("app", "cert_pem_path", cert_path);
    appdb::set_setting("app", "key_pem_path", key_path);
    appdb::load_runtime_settings();
    return answer(true, "Ustawienia certyfikatów zapisane poprawnie", 200);
  } catch (const UploadRefused& e) {
    return answer(false, e.what(), 400);
  } catch (const std::exception& e) {
    core::log_error("upload_certificates: {}", e.what());
    return answer(false, std::string("Błąd importu certyfikatów: ") + e.what(), 500);
  }
}

}  // namespace quorvane::web::settings_actions
