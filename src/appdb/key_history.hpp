// Archive key history: the archive keys that were replaced, so that backups
// written under an older key still open after a new key is set.
//
// The history is the setting app.backup_encryption_key_history, a JSON list
// of key texts, newest first, stored encrypted like every setting. Archive
// reads try the key given for the read (if any), the current key, the
// history and the installation key, in that order: every path that replaces
// the archive key keeps the key it replaces here.
//
// A restore of the application database writes the keys in force before it
// to app.backup_encryption_key_history_kept in its own transaction (the
// restored history may be one this installation cannot read); the history
// is both lists until the kept one is folded into the restored history.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ozk_archive.hpp"

namespace quorvane::appdb {

inline constexpr std::size_t kMaxKeyHistory = 64;
inline constexpr const char* kKeptKeyHistorySetting = "backup_encryption_key_history_kept";

// ---- Functions ----

// Puts `old_key` (trimmed) at the front of the history, unless it is empty
// or already there (then it moves to the front). Throws appdb::PgError when
// the setting cannot be written.
void remember_replaced_backup_key(std::string_view old_key);

// The archive keys in force now: the stored archive key, its history and
// the installation key, newest first (what cannot be read is left out, and
// logged). A change of key or database keeps all of them.
std::vector<std::string> archive_keys_in_force();

// The keys of the history, newest first, then those a restore kept (empty
// when none or unreadable).
std::vector<std::string> backup_key_history();

// The keys of a stored history text (a JSON list of texts), trimmed, each
// once, blanks and other entries left out; nothing for text that is no list.
std::vector<std::string> parse_key_history(std::string_view stored_text);

// The history after `replaced` (newest first) joined the front of `history`:
// each key once, blanks and `current` (the key now in force) left out, at
// most kMaxKeyHistory keys.
std::vector<std::string> history_with_replaced(const std::vector<std::string>& replaced,
                                               const std::vector<std::string>& history, std::string_view current);

// The current archive key (backup_encryption_key()) followed by the history
// and the installation key, without repeats: the order in which an archive
// read tries them. Throws as backup_encryption_key() does.
std::vector<std::string> backup_encryption_key_candidates();

// `first` (when not empty) followed by backup_encryption_key_candidates(),
// without repeats; a failure to read the current key or the history leaves
// it out (the installation key still follows).
std::vector<std::string> backup_key_candidates_after(std::string_view first);

// The sizes of an .ozk archive (archive::detail::measure_decompressed_size)
// read with the first of `keys` that opens it, as extract_archive_trying_keys.
archive::ArchiveSizes measure_size_trying_keys(const std::filesystem::path& archive_path,
                                               const std::vector<std::string>& keys,
                                               const archive::ReaderTuning& tuning = {});

// Extracts an .ozk archive with the first of `keys` that opens it. A key
// that does not open it (authentication failure, or a key the archive
// refuses) passes to the next; when none does, the failure of the first key
// is rethrown. Any other failure (files, damaged payload) ends at once.
// `tuning` as archive::detail::extract_archive takes it (its stop included).
void extract_archive_trying_keys(const std::filesystem::path& archive_path, const std::filesystem::path& output_path,
                                 const std::vector<std::string>& keys, const archive::ReaderTuning& tuning = {});

// Streams an .ozk archive (archive::detail::stream_archive with its tail
// look) with the first of `keys` that opens it, as above. A key is given up
// only while nothing has been handed on; a failure after that (of the sink,
// of the payload) ends at once.
void stream_archive_trying_keys(const std::filesystem::path& archive_path, const std::vector<std::string>& keys,
                                const archive::SqlSink& sink, const archive::ReaderTuning& tuning,
                                std::size_t tail_bytes, const archive::detail::SqlTailSink& on_tail);

// Opens the archive's bytes from their start.
using ArchiveSourceOpener = std::function<std::unique_ptr<archive::ArchiveSource>()>;

// Decrypts an archive that arrives as a stream (a repository download) with
// the first of `keys` that opens it, as above, in one pass over the source
// (opened once, after the keys have been checked): every key is tried on
// the first sealed unit as it arrives (archive::detail::decrypt_archive).
// The payload is authenticated when this returns.
archive::detail::DecryptedArchive decrypt_archive_trying_keys(const ArchiveSourceOpener& open,
                                                              const std::vector<std::string>& keys,
                                                              const archive::ReaderTuning& tuning);

}  // namespace quorvane::appdb
