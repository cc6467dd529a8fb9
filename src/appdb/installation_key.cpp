#include "appdb/installation_key.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "appdb/key_store.hpp"
#include "appdb/settings.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::appdb {

namespace {

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const InstallationKey>& state() {
  static std::shared_ptr<const InstallationKey> s;
  return s;
}

void set_state(std::shared_ptr<const InstallationKey> next) {
  std::lock_guard<std::mutex> lock(state_mutex());
  state() = std::move(next);
}

std::atomic<bool> g_key_made_at_start{false};

}  // namespace

std::shared_ptr<const InstallationKey> installation_key() {
  std::lock_guard<std::mutex> lock(state_mutex());
  return state();
}

std::string installation_key_text() {
  auto s = installation_key();
  return s ? s->key : std::string();
}

void resolve_installation_key_at_start() {
  std::string config_key = config::get("FERNET_KEY");
  // Whether there was any key to find: otherwise this start makes one.
  const char* env_fernet = std::getenv("QUORV_FERNET_KEY");
  const bool nothing_to_find = !read_persisted_fernet_key() && !is_valid_fernet_key(config_key) &&
                               !(env_fernet && is_valid_fernet_key(core::trim(env_fernet)));
  std::string resolved;
  try {
    if (!app_db_configured()) {
      // No application database yet: the wizard serves, the key lives in the key file.
      resolved = resolve_fernet_key_without_database(config_key);
    } else {
      KeyProbeTarget target = configured_key_probe_target();
      resolved = resolve_fernet_key(config_key, target);
    }
  } catch (const PgError&) {
    throw;  // a driver error, not the resolution's verdict
  } catch (const core::RuntimeFailure& e) {
    // Only this kind is the resolution's own verdict; other errors pass unlogged.
    core::log_error("❌ {}", e.what());
    throw;
  }

  try {
    auto preferred = preferred_install_fernet_key(config_key);
    const char* env = std::getenv("QUORV_FERNET_KEY");
    std::string env_key = env ? core::trim(env) : std::string();
    if (preferred && !preferred->empty() && !env_key.empty() && *preferred != env_key)
      core::log_warning(
          "QUORV_FERNET_KEY w środowisku różni się od aktywnego klucza instalacji. Aplikacja działa na kluczu "
          "zapisanym lokalnie, ale przy odtworzeniu bez pliku fernet.key użycie starego .env może zablokować "
          "dostęp do zaszyfrowanych danych.");
  } catch (const std::exception&) {
    // The check only warns.
  }

  try {
    auto next = std::make_shared<const InstallationKey>(InstallationKey{resolved, core::Fernet(resolved)});
    if (next->cipher.decrypt(next->cipher.encrypt("test")) != "test") throw core::RuntimeFailure("self-test mismatch");
    set_state(std::move(next));
    g_key_made_at_start = nothing_to_find;
  } catch (const std::exception& e) {
    core::log_error("❌ Błąd inicjalizacji Fernet z podanym kluczem: {}", e.what());
    throw core::RuntimeFailure(std::string("Nieprawidłowy klucz szyfrowania: ") + e.what());
  }
}

bool installation_key_made_at_start() { return g_key_made_at_start.load(); }

void apply_master_encryption_key(std::optional<std::string_view> key) {
  std::string k = key ? core::trim(*key) : std::string();
  if (!validate_master_encryption_key(k))
    throw core::InvalidValueError("Nieprawidłowy klucz szyfrowania (wymagany format Fernet/base64, 32 bajty).");
  set_state(std::make_shared<const InstallationKey>(InstallationKey{k, core::Fernet(k)}));
  persist_fernet_key_file(k);
  write_docker_fernet_env_hint(k);
}

void sync_backup_encryption_key_with_fernet() {
  try {
    // Only where no key is stored: a row this installation key does not
    // read, or a read that failed, may hold the key of every archive made
    // so far, and stays as it is.
    const SettingRead current = read_setting("app", "backup_encryption_key");
    if (current.state == SettingReadState::undecryptable) {
      core::log_warning(
          "_sync_backup_encryption_key_with_fernet: ustawienie app.backup_encryption_key nie odszyfrowuje się "
          "kluczem instalacji — pozostawione bez zmian");
      return;
    }
    if (current.state == SettingReadState::read_failed) {
      core::log_warning(
          "_sync_backup_encryption_key_with_fernet: odczyt app.backup_encryption_key nie powiódł się — "
          "pozostawione bez zmian");
      return;
    }
    if (current.state != SettingReadState::none) return;
    std::string key = installation_key_text();
    // Written only over what was read: a key stored meanwhile (another
    // console, the settings page) stays.
    if (!key.empty() && !set_setting_if_unchanged("app", "backup_encryption_key", key, current))
      core::log_warning(
          "_sync_backup_encryption_key_with_fernet: app.backup_encryption_key zmienione w międzyczasie — "
          "pozostawione bez zmian");
  } catch (const std::exception& e) {
    core::log_message(core::LogLevel::debug, fmt::format("_sync_backup_encryption_key_with_fernet: {}", e.what()));
  }
}

namespace detail {

void set_key_made_at_start_for_tests(bool made) { g_key_made_at_start = made; }

void set_installation_key_for_tests(std::optional<std::string> key) {
  if (!key) {
    set_state(nullptr);
    return;
  }
  set_state(std::make_shared<const InstallationKey>(InstallationKey{*key, core::Fernet(*key)}));
}

}  // namespace detail

}  // namespace quorvane::appdb
