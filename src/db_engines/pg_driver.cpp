/*
 * Wraps appdb::PgConnection in sessions that report failures as the engine layer's own error
 * kinds. Each call runs the core, moves its result into PgRows, and translates a PgError on the
 * way out; PgWaitStopped from the bounded calls is let through untouched. The translated errors
 * carry the message twice: decoded for reading in what(), and as raw bytes in args(). The decoding
 * tries UTF-8 and then code-page tables, so readable text comes out whatever bytes the server
 * sent.
 */
#include "db_engines/pg_driver.hpp"

#include <array>

#include "core/text.hpp"

namespace quorvane::db_engines {

namespace {

// U+FFFF is a Unicode noncharacter, so it cannot be mistaken for a real mapping.
constexpr char16_t kUndefined = 0xFFFF;

// Code points of the bytes 0x80..0xFF; kUndefined where the code page
// leaves a byte undefined.
constexpr std::array<char16_t, 128> kCp1250 = {
    0x20AC, 0xFFFF, 0x201A, 0xFFFF, 0x201E, 0x2026, 0x2020, 0x2021, 0xFFFF, 0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0xFFFF, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFF, 0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// Same layout as kCp1250: the entry for byte b is at b - 0x80, so both tables must keep exactly
// 128 entries in byte order.
constexpr std::array<char16_t, 128> kCp1252 = {
    0x20AC, 0xFFFF, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
    0xFFFF, 0x017D, 0xFFFF, 0xFFFF, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
    0x0161, 0x203A, 0x0153, 0xFFFF, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0,
    0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD,
    0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA,
    0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4,
    0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// All or nothing: one undefined byte rejects the whole text, so that the caller can try the next
// table. A null table means Latin-1, where the byte value is the code point and nothing is
// rejected.
std::optional<std::string> decode_code_page(std::string_view bytes, const std::array<char16_t, 128>* table) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // char may be signed; without the cast a byte such as 0x83 could be negative, pass the ASCII
    // test below and be copied undecoded.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
      continue;
    }
    char32_t cp = b;  // Latin-1 when no table
    if (table != nullptr) {
      const char16_t mapped = (*table)[b - 0x80];
      if (mapped == kUndefined) return std::nullopt;
      cp = mapped;
    }
    core::append_utf8(out, cp);
  }
  return out;
}

// A statement's failure as the driver tells it: a lost connection apart
// from an error of the statement.
[[noreturn]] void throw_driver_error(const appdb::PgError& e) {
  const std::string& raw = e.raw_message();
  std::optional<std::string> pgerror;
  // A SQLSTATE marks an error the server itself sent; without one pgerror stays absent and the
  // text is found only in args().
  if (!e.sqlstate().empty()) pgerror = raw;
  // PgOperationalError derives from PgDriverError, so a caller that wants to tell a lost
  // connection apart must catch it first.
  if (e.connection_broken()) throw PgOperationalError(decode_maybe_bytes(e.what()), pgerror, {raw}, e.sqlstate());
  throw PgDriverError(decode_maybe_bytes(e.what()), pgerror, {raw}, e.sqlstate());
}

// Moves the cells out, so the result counts as spent afterwards; both callers pass a local that
// they do not read again.
PgRows rows_of(appdb::PgResult& result) {
  PgRows out;
  out.columns = result.column_names();
  out.rows = std::move(result.cells());
  return out;
}

}  // namespace

std::string decode_maybe_bytes(std::optional<std::string_view> bytes) {
  if (!bytes) return {};
  if (core::is_valid_utf8(*bytes)) return std::string(*bytes);
  // The order matters, since the first table that accepts every byte wins. Byte 0x83 is undefined
  // in kCp1250 (entry 3) but defined in kCp1252, so a text holding it is read as Windows-1252;
  // byte 0x81 is undefined in both and leads to Latin-1.
  if (auto s = decode_code_page(*bytes, &kCp1250)) return *s;
  if (auto s = decode_code_page(*bytes, &kCp1252)) return *s;
  // Dereferenced without a test because decoding with a null table never returns nothing.
  return *decode_code_page(*bytes, nullptr);
}

PgSession PgSession::open(const PgParams& params) {
  try {
    return PgSession(appdb::PgConnection::open(params));
  } catch (const appdb::PgError& e) {
    const std::string& raw = e.raw_message();
    // Every failure to open is operational. The SQLSTATE is not passed on and pgerror is absent,
    // so callers have only what() and args() to go by.
    throw PgOperationalError(decode_maybe_bytes(raw), std::nullopt, {raw});
  }
}

PgSession PgSession::open_within(const PgParams& params, std::chrono::milliseconds limit,
                                 const std::function<bool()>& should_stop) {
  try {
    return PgSession(appdb::PgConnection::open_within(params, limit, should_stop));
  } catch (const appdb::PgWaitStopped&) {
    throw;
  } catch (const appdb::PgError& e) {
    const std::string& raw = e.raw_message();
    throw PgOperationalError(decode_maybe_bytes(raw), std::nullopt, {raw});
  }
}

PgRows PgSession::exec_within(std::string_view sql, std::chrono::milliseconds limit,
                              const std::function<bool()>& should_stop) {
  // A session that is already closed gives the base error kind, not PgOperationalError, and the
  // core is not called.
  if (!conn_.is_open()) throw PgDriverError("connection already closed", std::nullopt, {"connection already closed"});
  try {
    appdb::PgResult result = conn_.exec_within(sql, limit, should_stop);
    return rows_of(result);
  } catch (const appdb::PgWaitStopped&) {
    throw;
  } catch (const appdb::PgError& e) {
    throw_driver_error(e);
  }
}

PgRows PgSession::exec(std::string_view sql, const std::vector<std::optional<std::string>>& params) {
  if (!conn_.is_open()) throw PgDriverError("connection already closed", std::nullopt, {"connection already closed"});
  std::vector<appdb::PgParam> bound;
  bound.reserve(params.size());
  // Keeps the order of params, so the first element is the value of $1; an absent element is
  // handed on as absent, not as empty text.
  for (const auto& p : params) bound.emplace_back(p);
  try {
    appdb::PgResult result = conn_.exec(sql, bound);
    return rows_of(result);
  } catch (const appdb::PgError& e) {
    // Never returns, which is why no return statement follows the handler.
    throw_driver_error(e);
  }
}

void PgSession::close() { conn_.close(); }

}  // namespace quorvane::db_engines
