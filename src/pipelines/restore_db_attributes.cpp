#include "pipelines/restore_db_attributes.hpp"

#include "core/errors.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace quorvane::pipelines {

namespace {

// The catalogue's names and texts are quoted here, whatever they hold.
void refuse_nul(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw core::InvalidValueError("NUL in a catalogue value");
}

std::string ident(const std::string& name) {
  refuse_nul(name);
  return "\"" + core::replace_all(name, "\"", "\"\"") + "\"";
}

// An escape-string literal: right whatever standard_conforming_strings says.
std::string literal(const std::string& text) {
  refuse_nul(text);
  return "E'" + core::replace_all(core::replace_all(text, "\\", "\\\\"), "'", "''") + "'";
}

// Settings whose value is a list: each element is its own literal.
bool is_list_setting(const std::string& name) {
  static const char* const kLists[] = {"search_path", "temp_tablespaces", "session_preload_libraries",
                                       "local_preload_libraries"};
  for (const char* n : kLists)
    if (name == n) return true;
  return false;
}

// "name=value" as SET's tail: name quoted, the value as literal(s).
std::optional<std::string> set_clause(const std::string& entry) {
  const auto eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  const std::string name = entry.substr(0, eq);
  const std::string value = entry.substr(eq + 1);
  std::string values;
  if (is_list_setting(name)) {
    for (auto part : core::split(value, ",")) {
      std::string item = core::trim(part);
      if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
        item = core::replace_all(item.substr(1, item.size() - 2), "\"\"", "\"");
      }
      if (!values.empty()) values += ", ";
      values += literal(item);
    }
    if (values.empty()) values = "''";
  } else {
    values = literal(value);
  }
  return "SET " + ident(name) + " = " + values;
}

// One role name of an aclitem, from `pos`: plain or double-quoted.
std::string read_role(const std::string& text, std::size_t& pos, char stop) {
  std::string out;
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
  const core::json j = core::read_json(text).value_or(core::json());
  if (!j.is_object()) return std::nullopt;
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
  std::string sql = "CREATE DATABASE " + ident(name) + " TEMPLATE template0";
  if (!a.encoding.empty()) sql += " ENCODING " + literal(a.encoding);
  if (!a.collate.empty()) sql += " LC_COLLATE " + literal(a.collate);
  if (!a.ctype.empty()) sql += " LC_CTYPE " + literal(a.ctype);
  return sql;
}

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
      const bool with_grant = i + 1 < privileges.size() && privileges[i + 1] == '*';
      std::string word;
      if (c == 'C') word = "CREATE";
      else if (c == 'c') word = "CONNECT";
      else if (c == 'T') word = "TEMPORARY";
      else if (c == '*') continue;
      else throw core::InvalidValueError("unknown database privilege in: " + item);
      (with_grant ? granting : plain).push_back(word);
    }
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

}  // namespace quorvane::pipelines
