/*
 * Builds ordered lists of archive keys from the settings and the installation key, and runs
 * archive reads with those keys until one opens the archive. The order of a list matters
 * throughout: it decides which key is tried first and whose failure the caller sees. Reads from a
 * path start again for each key, while a read from a one-pass source hands the usable keys to the
 * decryptor together. Only an authentication failure or a refused key leads to another try; other
 * exceptions leave at once.
 */
#include "appdb/key_history.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "appdb/installation_key.hpp"
#include "appdb/runtime_settings.hpp"
#include "archive/ozk_archive.hpp"
#include "appdb/settings.hpp"
#include "core/errors.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quorvane::appdb {

namespace {

constexpr const char* kHistoryKey = "backup_encryption_key_history";

// A repeated key keeps its first, and so most preferred, place. Empty text is dropped here, so
// callers trim first to have blank text dropped as well.
void add_unique(std::vector<std::string>& list, const std::string& key) {
  if (!key.empty() && std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
}

// `read` with each key in turn until one opens the archive; the first
// refusal (a wrong key, or no key) when none does.
template <class Read>
auto first_key_that_opens(const std::vector<std::string>& keys, Read&& read) -> decltype(read(keys.front())) {
  if (keys.empty()) throw core::InvalidValueError("Brak klucza szyfrowania archiwum.");
  std::exception_ptr first;
  for (const auto& key : keys) {
    try {
      return read(key);
    } catch (const archive::InvalidTag&) {
      // Only the first refusal is kept, so the caller sees the error of the preferred key and not
      // that of a later fallback.
      if (!first) first = std::current_exception();
    } catch (const core::InvalidValueError&) {
      if (!first) first = std::current_exception();
    }
  }
  // The list is not empty and each pass returned, threw or stored a refusal, so `first` is set
  // here.
  std::rethrow_exception(first);
}

}  // namespace

std::vector<std::string> parse_key_history(std::string_view stored_text) {
  std::vector<std::string> keys;
  const auto parsed = core::read_json(stored_text);
  if (!parsed || !parsed->is_array()) return keys;
  for (const auto& entry : *parsed)
    if (entry.is_string()) add_unique(keys, core::trim(entry.get<std::string>()));
  return keys;
}

// Keys are appended as read, so the list can hold repeats or an empty text. Passing it through
// history_with_replaced() removes both.
std::vector<std::string> archive_keys_in_force() {
  std::vector<std::string> keys;
  try {
    if (auto stored = get_setting("app", "backup_encryption_key")) keys.push_back(*stored);
    for (auto& k : backup_key_history()) keys.push_back(std::move(k));
  } catch (const std::exception& e) {
    core::log_warning("archive_keys_in_force: nie odczytano kluczy archiwów: {}", e.what());
  }
  // Outside the try block, so the installation key is in the list even when the settings cannot be
  // read.
  keys.push_back(installation_key_text());
  return keys;
}

std::vector<std::string> backup_key_history() {
  std::vector<std::string> keys;
  // The order of the two names gives the order of the result: a key found in both lists keeps its
  // place from the regular history.
  for (const char* name : {kHistoryKey, kKeptKeyHistorySetting})
    if (const auto stored = get_setting("app", name))
      for (const auto& k : parse_key_history(*stored)) add_unique(keys, k);
  return keys;
}

// With replaced {B}, history {A, B} and current C the result is {B, A}; with current A it is {B}.
std::vector<std::string> history_with_replaced(const std::vector<std::string>& replaced,
                                               const std::vector<std::string>& history, std::string_view current) {
  const std::string now = core::trim(current);
  std::vector<std::string> keys;
  for (const auto* list : {&replaced, &history})
    for (const auto& k : *list) {
      const std::string key = core::trim(k);
      if (key != now) add_unique(keys, key);
    }
  // Cuts from the end, where the oldest keys stand.
  if (keys.size() > kMaxKeyHistory) keys.resize(kMaxKeyHistory);
  return keys;
}

void remember_replaced_backup_key(std::string_view old_key) {
  const std::string key = core::trim(old_key);
  if (key.empty()) return;
  // The empty `current` excludes no real key. Since backup_key_history() reads both lists, keys
  // from the kept list are written into the regular history here too.
  set_setting("app", kHistoryKey, nlohmann::json(history_with_replaced({key}, backup_key_history(), {})).dump());
}

std::vector<std::string> backup_encryption_key_candidates() {
  std::vector<std::string> keys;
  add_unique(keys, core::trim(backup_encryption_key()));
  for (const auto& k : backup_key_history()) add_unique(keys, k);
  add_unique(keys, core::trim(installation_key_text()));
  return keys;
}

std::vector<std::string> backup_key_candidates_after(std::string_view first) {
  std::vector<std::string> keys;
  add_unique(keys, core::trim(first));
  // The two reads have separate try blocks, so a failure to read the current key does not cost the
  // history, nor the other way round.
  try {
    add_unique(keys, core::trim(backup_encryption_key()));
  } catch (const std::exception&) {
  }
  try {
    for (const auto& k : backup_key_history()) add_unique(keys, k);
  } catch (const std::exception&) {
  }
  add_unique(keys, core::trim(installation_key_text()));
  return keys;
}

archive::ArchiveSizes measure_size_trying_keys(const std::filesystem::path& archive_path,
                                               const std::vector<std::string>& keys,
                                               const archive::ReaderTuning& tuning) {
  return first_key_that_opens(keys, [&](const std::string& key) {
    return archive::detail::measure_decompressed_size(archive_path, archive::KeyInput(key), tuning);
  });
}

void extract_archive_trying_keys(const std::filesystem::path& archive_path, const std::filesystem::path& output_path,
                                 const std::vector<std::string>& keys, const archive::ReaderTuning& tuning) {
  first_key_that_opens(keys, [&](const std::string& key) {
    archive::detail::extract_archive(archive_path, output_path, archive::KeyInput(key), tuning);
  });
}

void stream_archive_trying_keys(const std::filesystem::path& archive_path, const std::vector<std::string>& keys,
                                const archive::SqlSink& sink, const archive::ReaderTuning& tuning,
                                std::size_t tail_bytes, const archive::detail::SqlTailSink& on_tail) {
  if (keys.empty()) throw core::InvalidValueError("Brak klucza szyfrowania archiwum.");
  std::exception_ptr first;
  // Set once output has reached the caller. After that another key must not be tried, because the
  // stream would start over and the sink would receive the beginning twice.
  bool handed = false;
  const archive::SqlSink counted_sink = [&](const std::uint8_t* data, std::size_t size) {
    // Set before the call, so an InvalidValueError thrown by the sink itself also ends the read
    // and is not taken for a refused key.
    handed = true;
    sink(data, size);
  };
  const archive::detail::SqlTailSink counted_tail = [&](const std::optional<std::string>& tail, bool whole) {
    // Counts as output even when no `on_tail` was given.
    handed = true;
    if (on_tail) on_tail(tail, whole);
  };
  for (const auto& key : keys) {
    try {
      archive::detail::stream_archive(archive_path, archive::KeyInput(key), counted_sink, tuning, tail_bytes,
                                      counted_tail);
      return;
    } catch (const archive::InvalidTag&) {
      if (handed) throw;
      if (!first) first = std::current_exception();
    } catch (const core::InvalidValueError&) {
      if (handed) throw;
      if (!first) first = std::current_exception();
    }
  }
  std::rethrow_exception(first);
}

archive::detail::DecryptedArchive decrypt_archive_trying_keys(const ArchiveSourceOpener& open,
                                                              const std::vector<std::string>& keys,
                                                              const archive::ReaderTuning& tuning) {
  if (keys.empty()) throw core::InvalidValueError("Brak klucza szyfrowania archiwum.");
  // A key that is no key is left out; when the first is one, its refusal is
  // the answer if no other key opens the archive.
  std::vector<archive::KeyInput> usable;
  std::exception_ptr first_refused;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    try {
      archive::ensure_key(archive::KeyInput(keys[i]));
      usable.emplace_back(keys[i]);
    } catch (const core::InvalidValueError&) {
      // Only the refusal of the first key is remembered; a later malformed key is skipped without
      // a trace.
      if (i == 0) first_refused = std::current_exception();
    }
  }
  if (usable.empty()) {
    if (first_refused) std::rethrow_exception(first_refused);
    throw core::InvalidValueError("Brak klucza szyfrowania archiwum.");
  }
  // Opened only now, so a list without a usable key never starts a download.
  const std::unique_ptr<archive::ArchiveSource> source = open();
  try {
    return archive::detail::decrypt_archive(*source, usable, tuning);
  } catch (const archive::InvalidTag&) {
    // With keys {malformed, K1} and an archive K1 does not open, the caller gets the refusal of
    // the malformed key, as the path-based reads would give.
    if (first_refused) std::rethrow_exception(first_refused);
    throw;
  } catch (const core::InvalidValueError&) {
    if (first_refused) std::rethrow_exception(first_refused);
    throw;
  }
}

}  // namespace quorvane::appdb
