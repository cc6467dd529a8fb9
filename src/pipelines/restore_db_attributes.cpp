/*
 * Turns a PostgreSQL catalogue answer into attributes and those into SQL statements, and carries
 * the same JSON inside a dump file. The query and parse_pg_database_attributes must agree on the
 * JSON keys, and a recorded dump goes through that same parser. pg_make_database creates the
 * database first and then runs what pg_apply_database_attributes built, through the callbacks it
 * is given, so no connection is opened here. It does not filter settings: attributes taken from a
 * dump must pass through without_code_settings before they reach it. The functions keep no
 * changing state between calls.
 */
#include "pipelines/restore_db_attributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appdb/pg.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "db_engines/pg_psql_commands.hpp"

namespace quorvane::pipelines {

namespace {

// The catalogue's names and texts are quoted here, whatever they hold.
void refuse_nul(const std::string& text) {
  // PostgreSQL text cannot hold a zero byte, and SQL handed on as a C string would end at it,
  // losing its closing quote. ident and literal both check this before they quote.
  if (text.find('\0') != std::string::npos) throw core::InvalidValueError("NUL in a catalogue value");
}

std::string ident(const std::string& name) {
  refuse_nul(name);
  // A quote inside the name is doubled, so a"b becomes "a""b". Quoting also keeps upper case,
  // which PostgreSQL folds to lower case in a bare name.
  return "\"" + core::replace_all(name, "\"", "\"\"") + "\"";
}

// An escape-string literal: right whatever standard_conforming_strings says.
std::string literal(const std::string& text) {
  refuse_nul(text);
  // In an E'' literal a backslash starts an escape, so it is doubled as well as the quote: a\b's
  // gives E'a\\b''s'.
  return "E'" + core::replace_all(core::replace_all(text, "\\", "\\\\"), "'", "''") + "'";
}

// Settings whose value is a list: each element is its own literal.
bool is_list_setting(const std::string& name) {
  // SET takes several values for these. Quoted as one literal, "a, b" would name a single schema
  // with a comma in it instead of two schemas.
  static const char* const kLists[] = {"search_path", "temp_tablespaces", "session_preload_libraries",
                                       "local_preload_libraries"};
  for (const char* n : kLists)
    if (name == n) return true;
  return false;
}

// "name=value" as SET's tail: name quoted, the value as literal(s).
std::optional<std::string> set_clause(const std::string& entry) {
  // The first "=" ends the name, so a value may hold further ones. An entry without "=" or with an
  // empty name gives nothing, and pg_apply_database_attributes skips it.
  const auto eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  const std::string name = entry.substr(0, eq);
  const std::string value = entry.substr(eq + 1);
  std::string values;
  if (is_list_setting(name)) {
    for (auto part : core::split(value, ",")) {
      std::string item = core::trim(part);
      // The stored list quotes some elements as identifiers. Those quotes come off and doubled
      // ones become single before literal() adds its own: search_path="$user", public ends as SET
      // "search_path" = E'$user', E'public'.
      if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
        item = core::replace_all(item.substr(1, item.size() - 2), "\"\"", "\"");
      }
      if (!values.empty()) values += ", ";
      values += literal(item);
    }
    // SET needs something after "=", so a list that gave no element is written as the empty
    // string.
    if (values.empty()) values = "''";
  } else {
    values = literal(value);
  }
  return "SET " + ident(name) + " = " + values;
}

// A character set or collation name: letters, digits and "_" only.
bool charset_word(const std::string& text) {
  // The length is tested first, so the loop sees 1 to 64 bytes. The ranges are spelled out because
  // isalnum would follow the locale; utf8mb4_bin passes, while a space, quote or semicolon fails.
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// One role name of an aclitem, from `pos`: plain or double-quoted.
std::string read_role(const std::string& text, std::size_t& pos, char stop) {
  std::string out;
  // A quoted role is read up to its closing quote without looking at `stop`, so a role named a=b
  // is read whole. `pos` is left just behind the name, on the stop character if there is one, and
  // the caller checks for it.
  if (pos < text.size() && text[pos] == '"') {
    ++pos;
    while (pos < text.size()) {
      if (text[pos] == '"') {
        if (pos + 1 < text.size() && text[pos + 1] == '"') {
          out += '"';
          pos += 2;
          continue;
        }
        ++pos;
        return out;
      }
      out += text[pos++];
    }
    throw core::InvalidValueError("unterminated role name in access list");
  }
  while (pos < text.size() && text[pos] != stop) out += text[pos++];
  return out;
}

}  // namespace

std::string pg_database_attributes_query(const std::string& name) {
  // The name is compared with datname as a value, hence a literal and not an identifier. An
  // unknown database gives no row, which the parser reads as no attributes. A setrole of 0 marks a
  // setting of the database itself, and its role comes out as null.
  return "SELECT json_build_object('owner', pg_catalog.pg_get_userbyid(d.datdba), 'acl', d.datacl::text, "
         "'comment', pg_catalog.shobj_description(d.oid, 'pg_database'), "
         "'encoding', pg_catalog.pg_encoding_to_char(d.encoding), 'collate', d.datcollate, 'ctype', d.datctype, "
         "'settings', (SELECT json_agg(json_build_object('role', CASE WHEN s.setrole = 0 THEN NULL "
         "ELSE pg_catalog.pg_get_userbyid(s.setrole) END, 'config', s.setconfig)) "
         "FROM pg_catalog.pg_db_role_setting s WHERE s.setdatabase = d.oid)) "
         "FROM pg_catalog.pg_database d WHERE d.datname = " +
         literal(name);
}

std::optional<PgDatabaseAttributes> parse_pg_database_attributes(const std::string& json_line) {
  const std::string text = core::trim(json_line);
  if (text.empty()) return std::nullopt;
  // Unreadable text becomes a JSON null here, so the object test below covers it together with
  // arrays and plain values.
  const core::json j = core::read_json(text).value_or(core::json());
  if (!j.is_object()) return std::nullopt;
  // A missing key, a null and a value of another type all count as absent. acl and comment keep
  // that absence, as a null acl means the default rights and differs from an empty list; the other
  // fields fall back to "", which later code leaves out.
  const auto str = [&](const char* key) -> std::optional<std::string> {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  PgDatabaseAttributes a;
  a.owner = str("owner").value_or("");
  a.acl = str("acl");
  a.comment = str("comment");
  a.encoding = str("encoding").value_or("");
  a.collate = str("collate").value_or("");
  a.ctype = str("ctype").value_or("");
  // With no settings json_agg gives null, not an empty array, so the type is tested before the
  // loop. Rows without a single usable entry are dropped.
  if (const auto it = j.find("settings"); it != j.end() && it->is_array()) {
    for (const auto& row : *it) {
      if (!row.is_object()) continue;
      std::optional<std::string> role;
      if (const auto r = row.find("role"); r != row.end() && r->is_string()) role = r->get<std::string>();
      std::vector<std::string> config;
      if (const auto c = row.find("config"); c != row.end() && c->is_array()) {
        for (const auto& e : *c)
          if (e.is_string()) config.push_back(e.get<std::string>());
      }
      if (!config.empty()) a.settings.emplace_back(role, std::move(config));
    }
  }
  return a;
}

std::string pg_create_database_like(const std::string& name, const PgDatabaseAttributes& a) {
  // PostgreSQL lets a new database differ in encoding or locale from its template only when that
  // is template0. Empty fields add no clause, so the server's own choice stands.
  std::string sql = "CREATE DATABASE " + ident(name) + " TEMPLATE template0";
  if (!a.encoding.empty()) sql += " ENCODING " + literal(a.encoding);
  if (!a.collate.empty()) sql += " LC_COLLATE " + literal(a.collate);
  if (!a.ctype.empty()) sql += " LC_CTYPE " + literal(a.ctype);
  return sql;
}

// Traced for a database shop with {=Tc/postgres,alice=C*c/postgres}: rights are revoked from
// PUBLIC, then TEMPORARY, CONNECT are granted to PUBLIC; alice is revoked, gets CONNECT, and gets
// CREATE in a second GRANT with the grant option. The grantor after "/" is not used. An empty list
// {} yields just the first REVOKE.
std::vector<std::string> pg_database_acl_statements(const std::string& name, const std::string& acl) {
  std::string body = core::trim(acl);
  if (body.size() < 2 || body.front() != '{' || body.back() != '}') {
    throw core::InvalidValueError("not an access list: " + acl);
  }
  body = body.substr(1, body.size() - 2);
  const std::string db = ident(name);
  // An explicit list replaces the default rights: PUBLIC and the owner lose
  // them first, the entries then give back exactly what was there.
  std::vector<std::string> out = {"REVOKE ALL ON DATABASE " + db + " FROM PUBLIC"};
  std::size_t pos = 0;
  while (pos < body.size()) {
    // An entry may itself be quoted as a whole by the array output.
    std::string item;
    // Array output quotes an element that holds quotes, commas or backslashes and puts a backslash
    // before inner quotes. Taking these off here leaves the aclitem text, where read_role then
    // handles the role's own quotes.
    if (body[pos] == '"') {
      ++pos;
      while (pos < body.size() && body[pos] != '"') {
        if (body[pos] == '\\' && pos + 1 < body.size()) ++pos;
        item += body[pos++];
      }
      ++pos;
    } else {
      while (pos < body.size() && body[pos] != ',') item += body[pos++];
    }
    if (pos < body.size() && body[pos] == ',') ++pos;
    std::size_t p = 0;
    const std::string grantee = read_role(item, p, '=');
    if (p >= item.size() || item[p] != '=') throw core::InvalidValueError("not an access list entry: " + item);
    ++p;
    std::string privileges;
    while (p < item.size() && item[p] != '/') privileges += item[p++];
    std::vector<std::string> plain, granting;
    for (std::size_t i = 0; i < privileges.size(); ++i) {
      const char c = privileges[i];
      // The "*" follows the letter it belongs to, so the loop looks one character ahead and skips
      // the star itself on its next turn.
      const bool with_grant = i + 1 < privileges.size() && privileges[i + 1] == '*';
      std::string word;
      if (c == 'C') word = "CREATE";
      else if (c == 'c') word = "CONNECT";
      else if (c == 'T') word = "TEMPORARY";
      else if (c == '*') continue;
      else throw core::InvalidValueError("unknown database privilege in: " + item);
      (with_grant ? granting : plain).push_back(word);
    }
    // An empty grantee stands for PUBLIC, a keyword that must stay unquoted; ident would turn it
    // into a role of that name.
    const std::string to = grantee.empty() ? "PUBLIC" : ident(grantee);
    if (!grantee.empty()) out.push_back("REVOKE ALL ON DATABASE " + db + " FROM " + to);
    if (!plain.empty()) out.push_back("GRANT " + core::join(plain, ", ") + " ON DATABASE " + db + " TO " + to);
    if (!granting.empty()) {
      out.push_back("GRANT " + core::join(granting, ", ") + " ON DATABASE " + db + " TO " + to + " WITH GRANT OPTION");
    }
  }
  return out;
}

std::vector<std::string> pg_apply_database_attributes(const std::string& name, const PgDatabaseAttributes& a) {
  const std::string db = ident(name);
  std::vector<std::string> out;
  // The owner comes before the access list because PostgreSQL, on a change of owner, rewrites the
  // old owner's entries to the new one. Grants made earlier could end up with another role.
  if (!a.owner.empty()) out.push_back("ALTER DATABASE " + db + " OWNER TO " + ident(a.owner));
  if (a.comment) out.push_back("COMMENT ON DATABASE " + db + " IS " + literal(*a.comment));
  if (a.acl) {
    for (auto& s : pg_database_acl_statements(name, *a.acl)) out.push_back(std::move(s));
  }
  for (const auto& [role, config] : a.settings) {
    for (const auto& entry : config) {
      const auto clause = set_clause(entry);
      if (!clause) continue;
      if (role) {
        out.push_back("ALTER ROLE " + ident(*role) + " IN DATABASE " + db + " " + *clause);
      } else {
        out.push_back("ALTER DATABASE " + db + " " + *clause);
      }
    }
  }
  return out;
}

void pg_make_database(const std::string& name, const std::optional<PgDatabaseAttributes>& attributes,
                      const std::function<void(const std::string& sql)>& run,
                      const std::function<void(const std::string& text)>& warn) {
  // Built before anything is run, so an exception from it leaves the server untouched.
  const std::string plain = db_engines::pg_psql_c_create_database(name);
  if (!attributes) {
    run(plain);
    return;
  }
  try {
    run(pg_create_database_like(name, *attributes));
  } catch (const appdb::PgWaitStopped&) {
    // A stop is no reason to make the database plainly.
    throw;
  } catch (const std::exception& e) {
    warn(name + " created without its encoding and collation: " + e.what());
    run(plain);
  }
  std::vector<std::string> statements;
  // The whole list is built before any of it runs. If one part cannot be built, such as a
  // malformed access list, `statements` stays empty and the database keeps its defaults, with one
  // warning.
  try {
    statements = pg_apply_database_attributes(name, *attributes);
  } catch (const std::exception& e) {
    warn("attributes of " + name + " not usable: " + e.what());
  }
  for (const auto& sql : statements) {
    try {
      run(sql);
    } catch (const appdb::PgWaitStopped&) {
      // A stop leaves the loop at once and the remaining statements are not run; the database made
      // above stays in place.
      throw;
    } catch (const std::exception& e) {
      warn(e.what());
    }
  }
}

bool pg_setting_loads_code(const std::string& name) {
  // PostgreSQL setting names ignore case, so Session_Preload_Libraries must match too. The suffix
  // covers the shared, session and local variants.
  const std::string n = core::ascii_lower(core::trim(name));
  return core::ends_with(n, "_preload_libraries") || n == "dynamic_library_path" || n == "jit_provider";
}

PgDatabaseAttributes without_code_settings(PgDatabaseAttributes a,
                                           const std::function<void(const std::string& text)>& warn) {
  for (auto& [role, config] : a.settings) {
    std::vector<std::string> kept;
    for (auto& entry : config) {
      // An entry without "=" is taken whole as the name, since substr up to npos runs to the end.
      const std::string setting = entry.substr(0, entry.find('='));
      if (pg_setting_loads_code(setting)) {
        warn("setting " + setting + " of the backup not applied (it loads server libraries)");
      } else {
        kept.push_back(std::move(entry));
      }
    }
    // A group left without entries stays in the list and simply yields no statement later.
    config = std::move(kept);
  }
  return a;
}

std::string recorded_attributes_line(const std::string& engine, const core::json& attributes) {
  const core::json record = {{"engine", engine}, {"attributes", attributes}};
  // Base64 keeps quotes and line breaks in the values out of the dump's text, so the record stays
  // within one SQL comment.
  return std::string(kRecordedAttributesMarker) + core::base64_encode(record.dump()) + "\n";
}

void append_recorded_attributes(const std::filesystem::path& sql, const std::string& engine,
                                const core::json& attributes) {
  // There is no O_CREAT, so the dump must already exist, and O_NOFOLLOW refuses a symbolic link as
  // the last path part. Reading is needed as well as appending, for the look at the last byte.
  const int fd = ::open(sql.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw core::os_error_from_errno("open " + sql.string());
  std::string text = recorded_attributes_line(engine, attributes);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    // Without this newline the marker would be glued to the dump's last line, and the reader,
    // which wants it at the start of a line, would miss it.
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.insert(text.begin(), '\n');
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take just part of the text, so the loop goes on from `done`, and a call broken by
    // a signal is repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the cause is saved first and put back for the exception. A
      // write of zero bytes sets no errno and is reported as EIO.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      errno = err;
      throw core::os_error_from_errno("write " + sql.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) throw core::os_error_from_errno("close " + sql.string());
}

std::optional<RecordedAttributes> read_recorded_attributes(const std::filesystem::path& sql) {
  const int fd = ::open(sql.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Just the end of the file is read, as dumps can be large. With 1000000 bytes and the limit of
  // 262144, reading starts at offset 737856.
  const std::uint64_t take = std::min<std::uint64_t>(size, kRecordedAttributesMax);
  std::string tail(static_cast<std::size_t>(take), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(size - take + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  tail.resize(got);
  // `whole` holds only if the read began at byte 0 and nothing came up short. Otherwise the first
  // line in `tail` may lack its beginning.
  return recorded_attributes_from_tail(std::move(tail), take == size && got == take);
}

std::optional<RecordedAttributes> recorded_attributes_from_tail(std::string tail, bool whole) {
  // Text passed in directly may be longer than the limit. Its end is kept, and as the start is now
  // gone it no longer counts as whole.
  if (tail.size() > kRecordedAttributesMax) {
    tail.erase(0, tail.size() - kRecordedAttributesMax);
    whole = false;
  }
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  const auto cut = tail.rfind('\n');
  // The whole last line must lie in the tail read: a line cut at its start
  // is not taken.
  if (cut == std::string::npos && !whole) return std::nullopt;
  const std::string line = cut == std::string::npos ? tail : tail.substr(cut + 1);
  if (!core::starts_with(line, kRecordedAttributesMarker)) return std::nullopt;
  core::json record;
  try {
    // Any failure in decoding or parsing ends as nothing, so a damaged record does not stop the
    // restore.
    const auto parsed = core::read_json(core::base64_decode(line.substr(std::string(kRecordedAttributesMarker).size())));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    record = *parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto engine = record.find("engine");
  const auto attributes = record.find("attributes");
  if (engine == record.end() || !engine->is_string() || attributes == record.end() || !attributes->is_object()) {
    return std::nullopt;
  }
  return RecordedAttributes{engine->get<std::string>(), *attributes};
}

std::optional<PgDatabaseAttributes> recorded_pg_attributes(const RecordedAttributes& recorded) {
  if (recorded.engine != "postgres") return std::nullopt;
  // The object goes back to text so that recorded and freshly queried attributes share one parser
  // and its checks.
  return parse_pg_database_attributes(recorded.attributes.dump());
}

std::optional<std::pair<std::string, std::string>> recorded_mysql_charset(const RecordedAttributes& recorded) {
  if (recorded.engine != "mysql") return std::nullopt;
  const auto text = [&](const char* key) {
    const auto it = recorded.attributes.find(key);
    return it != recorded.attributes.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string charset = text("charset");
  const std::string collation = text("collation");
  // The character set is required, the collation may be empty. One bad word drops the pair, so a
  // collation is not returned without its character set.
  if (!charset_word(charset) || (!collation.empty() && !charset_word(collation))) return std::nullopt;
  return std::make_pair(charset, collation);
}

}  // namespace quorvane::pipelines
