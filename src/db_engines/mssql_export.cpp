// SQL Server adapter: the SQL script export, the direct copy between
// servers, and the logins and roles script export.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/files.hpp"
#include "core/text.hpp"
#include "db_engines/mssql.hpp"

namespace quorvane::db_engines {

namespace {

constexpr const char* kTableListSql =
    "SELECT TABLE_SCHEMA, TABLE_NAME\nFROM INFORMATION_SCHEMA.TABLES\nWHERE TABLE_TYPE = 'BASE TABLE'\n"
    "ORDER BY TABLE_SCHEMA, TABLE_NAME";

constexpr const char* kColumnSqlHead =
    "SELECT\nc.COLUMN_NAME,\nc.DATA_TYPE,\nc.IS_NULLABLE,\nc.CHARACTER_MAXIMUM_LENGTH,\nc.NUMERIC_PRECISION,\n"
    "c.NUMERIC_SCALE,\nCOLUMNPROPERTY(OBJECT_ID(c.TABLE_SCHEMA + '.' + c.TABLE_NAME), c.COLUMN_NAME, 'IsIdentity') "
    "AS IS_IDENTITY";
constexpr const char* kColumnSqlComputed =
    ",\nCOLUMNPROPERTY(OBJECT_ID(c.TABLE_SCHEMA + '.' + c.TABLE_NAME), c.COLUMN_NAME, 'IsComputed') AS IS_COMPUTED";
constexpr const char* kColumnSqlTail =
    "\nFROM INFORMATION_SCHEMA.COLUMNS c\nWHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\nORDER BY c.ORDINAL_POSITION";

std::string text_of(const odbc::Value& v) {
  if (odbc::is_null(v)) return {};
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<odbc::Decimal>(&v)) return d->text;
  return odbc::describe(v);
}

std::int64_t int_of(const odbc::Value& v) {
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto s = std::get_if<std::string>(&v)) return core::parse_python_int(*s).value_or(0);
  if (auto d = std::get_if<odbc::Decimal>(&v)) return core::parse_python_int(d->text).value_or(0);
  return 0;
}

std::int64_t flag(const ColumnRow& row, std::size_t i) { return i < row.size() ? int_of(row[i]) : 0; }

std::string data_type(const ColumnRow& row) { return row.size() > 1 ? text_of(row[1]) : std::string(); }

bool is_rowversion(const ColumnRow& row) {
  const std::string dt = core::ascii_lower(data_type(row));
  return dt == "timestamp" || dt == "rowversion";
}

// Writes text and fails on the first write error.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc), path_(path) {
    if (!out_) throw core::os_error_from_errno("cannot create " + path);
  }
  void line(std::string_view s) {
    out_ << s << '\n';
    check();
  }
  void flush() {
    out_.flush();
    check();
  }
  void close() {
    out_.close();
    if (out_.fail()) throw core::os_error_from_errno("cannot write " + path_);
  }

 private:
  void check() {
    if (!out_) throw core::os_error_from_errno("cannot write " + path_);
  }
  std::ofstream out_;
  std::string path_;
};

}  // namespace

// --- SQL script export

void MssqlAdapter::export_database_sql(const std::string& database, const std::string& output_sql_path,
                                       const ProgressCallback& progress_callback, const CancelCheck& cancel_check) {
  auto conn = connect(database);
  auto cur = conn->cursor();
  cur->execute(kTableListSql);
  const auto tables = cur->fetch_all();
  const double total = static_cast<double>(std::max<std::size_t>(1, tables.size()));

  ScriptFile out(output_sql_path);
  out.line("SET NOCOUNT ON;");
  out.line("USE " + q_ident(database) + ";");
  out.line("GO");
  out.line("");

  std::size_t idx = 0;
  for (const auto& t : tables) {
    ++idx;
    const std::string schema = t.size() > 0 ? text_of(t[0]) : std::string();
    const std::string table = t.size() > 1 ? text_of(t[1]) : std::string();
    if (cancel_check && cancel_check()) throw core::RuntimeFailure(kCancelled);
    if (progress_callback)
      progress_callback(static_cast<double>(idx - 1) * 100.0 / total, "MS SQL export: " + schema + "." + table);
    cur->execute(std::string(kColumnSqlHead) + kColumnSqlTail, {odbc::Value(schema), odbc::Value(table)});
    const auto cols = cur->fetch_all();
    if (cols.empty()) continue;

    const std::string table_ident = q_ident(schema) + "." + q_ident(table);
    bool has_identity = false;
    // A rowversion value is set by the server and refused in an INSERT, so
    // such columns are defined but never written.
    std::vector<std::string> insert_names;
    std::vector<std::string> insert_types;
    for (const auto& c : cols) {
      if (flag(c, 6) == 1) has_identity = true;
      if (is_rowversion(c)) continue;
      insert_names.push_back(q_ident(text_of(c[0])));
      insert_types.push_back(data_type(c));
    }
    const std::string col_list_sql = core::join(insert_names, ", ");

    out.line("-- Table: " + schema + "." + table);
    out.line("IF OBJECT_ID(N'" + sql_escape(schema) + "." + sql_escape(table) + "', N'U') IS NULL");
    out.line("BEGIN");
    out.line("    CREATE TABLE " + table_ident + " (");
    for (std::size_t i = 0; i < cols.size(); ++i)
      out.line("        " + q_ident(text_of(cols[i][0])) + " " + column_type_sql(cols[i]) +
               (i + 1 < cols.size() ? "," : ""));
    out.line("    );");
    out.line("END");
    out.line("GO");

    if (!insert_names.empty()) {
      cur->execute("SELECT " + col_list_sql + " FROM " + table_ident);
      const int rows_per_insert = mssql_rows_per_insert(cols);
      const std::size_t chunk_size = static_cast<std::size_t>(std::max(100, 10 * rows_per_insert));
      auto rows = cur->fetch_many(chunk_size);
      while (!rows.empty()) {
        if (cancel_check && cancel_check()) throw core::RuntimeFailure(kCancelled);
        if (has_identity) out.line("SET IDENTITY_INSERT " + table_ident + " ON;");
        for (std::size_t g = 0; g < rows.size(); g += static_cast<std::size_t>(rows_per_insert)) {
          const std::size_t end = std::min(rows.size(), g + static_cast<std::size_t>(rows_per_insert));
          out.line("INSERT INTO " + table_ident + " (" + col_list_sql + ") VALUES");
          for (std::size_t r = g; r < end; ++r) {
            std::string line = "(";
            for (std::size_t k = 0; k < rows[r].size(); ++k) {
              if (k) line += ", ";
              line += sql_literal_typed(rows[r][k], k < insert_types.size() ? insert_types[k] : std::string());
            }
            line += r + 1 < end ? ")," : ");";
            out.line(line);
          }
        }
        if (has_identity) out.line("SET IDENTITY_INSERT " + table_ident + " OFF;");
        out.line("GO");
        out.flush();
        rows = cur->fetch_many(chunk_size);
      }
    }
    out.line("GO");
    out.line("");
    out.flush();
  }
  if (progress_callback) progress_callback(100.0, "MS SQL export completed");
  out.close();
  cur->close();
  conn->close();
}

// --- direct copy

void MssqlAdapter::copy_database_to(const std::string& source_database, MssqlAdapter& target_adapter,
                                    const std::string& target_database, const ProgressCallback& progress_callback,
                                    const DirectCopyHooks& hooks) {
  auto src = connect(source_database);
  auto src_cur = src->cursor();
  auto master = target_adapter.connect(std::string("master"));
  master->set_autocommit(true);
  auto master_cur = master->cursor();

  // The target must not be the source: step 3 drops it.
  if (core::unicode_lower(source_database) == core::unicode_lower(target_database)) {
    auto server_name = [](odbc::Cursor& c) -> std::optional<std::string> {
      c.execute("SELECT @@SERVERNAME");
      auto row = c.fetch_one();
      consume_odbc_results(&c);
      if (!row || row->empty() || odbc::is_null((*row)[0])) return std::nullopt;
      return core::unicode_lower(text_of((*row)[0]));
    };
    auto a = server_name(*src_cur);
    auto b = server_name(*master_cur);
    if (a && b && *a == *b) throw core::RuntimeFailure("MS SQL direct copy refused: target is the source database");
  }

  const std::string e = sql_escape(target_database);
  const std::string q = q_ident(target_database);
  const auto drop = [&] {
    if (hooks.before_drop) hooks.before_drop();
    master_cur->execute("IF DB_ID(N'" + e + "') IS NOT NULL ALTER DATABASE " + q +
                        " SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
    consume_odbc_results(master_cur.get());
    master_cur->execute("IF DB_ID(N'" + e + "') IS NOT NULL DROP DATABASE " + q);
    consume_odbc_results(master_cur.get());
  };
  if (hooks.drop_unless_stopped) {
    if (hooks.drop_unless_stopped(drop)) throw core::RuntimeFailure(kCancelled);
  } else {
    drop();
  }
  if (hooks.after_drop) hooks.after_drop();
  if (hooks.before_create) hooks.before_create();
  master_cur->execute("CREATE DATABASE " + q);
  consume_odbc_results(master_cur.get());
  if (hooks.after_create) hooks.after_create();
  master_cur->close();
  master->close();

  auto tgt = target_adapter.connect(target_database);
  apply_query_timeout(*tgt, 300);
  auto tgt_cur = tgt->cursor();

  src_cur->execute(kTableListSql);
  const auto tables = src_cur->fetch_all();
  const double total = static_cast<double>(std::max<std::size_t>(1, tables.size()));
  std::size_t number = 0;
  for (const auto& t : tables) {
    if (hooks.should_stop && hooks.should_stop()) throw core::RuntimeFailure(kCancelled);
    ++number;
    const std::string schema = t.size() > 0 ? text_of(t[0]) : std::string();
    const std::string table = t.size() > 1 ? text_of(t[1]) : std::string();
    if (progress_callback)
      progress_callback(static_cast<double>(number - 1) * 100.0 / total, "MS SQL direct copy: " + schema + "." + table);
    const std::string two_part = q_ident(schema) + "." + q_ident(table);
    if (!schema.empty() && core::ascii_lower(schema) != "dbo") {
      tgt_cur->execute("IF SCHEMA_ID(N'" + sql_escape(schema) + "') IS NULL EXEC(N'" +
                       sql_escape("CREATE SCHEMA " + q_ident(schema)) + "')");
      consume_odbc_results(tgt_cur.get());
      tgt->commit();
    }
    src_cur->execute(std::string(kColumnSqlHead) + kColumnSqlComputed + kColumnSqlTail,
                     {odbc::Value(schema), odbc::Value(table)});
    const auto cols = src_cur->fetch_all();
    if (cols.empty()) continue;
    std::vector<std::string> defs;
    std::vector<std::string> names;
    bool identity = false;
    for (const auto& c : cols) {
      defs.push_back("        " + q_ident(text_of(c[0])) + " " + column_type_sql(c));
      if (flag(c, 7) == 1 || is_rowversion(c)) continue;
      names.push_back(q_ident(text_of(c[0])));
      if (flag(c, 6) == 1) identity = true;
    }
    tgt_cur->execute("IF OBJECT_ID(N'" + sql_escape(schema + "." + table) + "', N'U') IS NULL\nBEGIN\n    CREATE TABLE " +
                     two_part + " (\n" + core::join(defs, ",\n") + "\n    );\nEND");
    consume_odbc_results(tgt_cur.get());
    tgt->commit();
    if (names.empty()) continue;
    const std::string col_list = core::join(names, ", ");
    std::vector<std::string> marks(names.size(), "?");
    const std::string insert =
        "INSERT INTO " + two_part + " (" + col_list + ") VALUES (" + core::join(marks, ", ") + ")";
    src_cur->execute("SELECT " + col_list + " FROM " + two_part);
    auto rows = src_cur->fetch_many(1000);
    while (!rows.empty()) {
      // A stop is obeyed between batches, inside a table too.
      if (hooks.should_stop && hooks.should_stop()) throw core::RuntimeFailure(kCancelled);
      if (identity) {
        tgt_cur->execute("SET IDENTITY_INSERT " + two_part + " ON");
        consume_odbc_results(tgt_cur.get());
      }
      tgt_cur->execute_many(insert, rows);
      if (identity) {
        tgt_cur->execute("SET IDENTITY_INSERT " + two_part + " OFF");
        consume_odbc_results(tgt_cur.get());
      }
      tgt->commit();
      rows = src_cur->fetch_many(1000);
    }
    if (progress_callback)
      progress_callback(static_cast<double>(number) * 100.0 / total,
                        "MS SQL direct copy: " + schema + "." + table + " OK");
  }
  tgt_cur->close();
  tgt->close();
  src_cur->close();
  src->close();
}

// --- logins and roles script

std::vector<std::string> MssqlAdapter::export_roles_sql(const std::string& output_sql_path) {
  auto conn = connect(std::string("master"));
  auto cur = conn->cursor();
  std::vector<std::string> warnings;

  // The script holds password hashes: private from its creation, and under
  // its own name only once complete.
  const std::string part = output_sql_path + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw core::os_error_from_errno("cannot create " + part);
  ::fchmod(fd, 0600);
  ::close(fd);
  core::ScopedFileRemover remove_part{std::filesystem::path(part)};
  {
    ScriptFile out(part);
    out.line("SET NOCOUNT ON;");
    out.line("GO");
    out.line("");
    out.line("-- MS SQL logins/users/permissions export");

    cur->execute(
        "SELECT sp.name, sp.type_desc, sl.password_hash, sp.is_disabled, sp.default_database_name\n"
        "FROM sys.server_principals sp\nLEFT JOIN sys.sql_logins sl ON sl.principal_id = sp.principal_id\n"
        "WHERE sp.type IN ('S','U','G')\nAND sp.name NOT LIKE '##%##'\nAND sp.name NOT IN ('sa')\n"
        "AND sp.principal_id > 255\nORDER BY sp.name");
    const auto principals = cur->fetch_all();
    cur->execute("SELECT COUNT(*)\nFROM sys.server_principals\nWHERE principal_id > 255\nAND type NOT IN ('S','U','G')");
    auto count_row = cur->fetch_one();
    std::int64_t count = count_row && !count_row->empty() ? int_of((*count_row)[0]) : 0;
    if (count > 0) warnings.push_back("Skipped " + std::to_string(count) + " server principals of unsupported types.");
    for (const auto& p : principals) {
      const std::string name = text_of(p[0]);
      const std::string type = text_of(p[1]);
      const std::string guard =
          "IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'" + sql_escape(name) + "') CREATE LOGIN " +
          q_ident(name);
      const auto* hash = std::get_if<odbc::Bytes>(&p[2]);
      bool has_hash = !odbc::is_null(p[2]);
      if (type == "SQL_LOGIN" && has_hash) {
        std::string hex = "0x";
        static const char* digits = "0123456789abcdef";
        if (hash) {
          for (auto b : *hash) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
          }
        } else {
          hex += text_of(p[2]);
        }
        std::string db = text_of(p[4]);
        if (db.empty()) db = "master";
        out.line(guard + " WITH PASSWORD = " + hex + " HASHED, CHECK_POLICY = OFF, DEFAULT_DATABASE = " + q_ident(db) +
                 ";");
      } else {
        out.line(guard + " FROM WINDOWS;");
      }
      if (int_of(p[3]) == 1) out.line("ALTER LOGIN " + q_ident(name) + " DISABLE;");
    }
    out.line("GO");
    out.line("");

    for (const auto& db : list_databases()) {
      out.line("USE " + q_ident(db) + ";");
      out.line("GO");
      out.flush();
      cur->execute("USE " + q_ident(db) + ";");
      cur->execute(
          "SELECT dp.name, sp.name\nFROM sys.database_principals dp\nLEFT JOIN sys.server_principals sp ON sp.sid = "
          "dp.sid\nWHERE dp.type IN ('S','U','G')\nAND dp.principal_id > 4\n"
          "AND dp.name NOT IN ('dbo','guest','INFORMATION_SCHEMA','sys')\nORDER BY dp.name");
      for (const auto& u : cur->fetch_all()) {
        const std::string user = text_of(u[0]);
        const std::string login = text_of(u[1]);
        const std::string head = "IF NOT EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'" +
                                 sql_escape(user) + "') CREATE USER " + q_ident(user);
        out.line(login.empty() ? head + " WITHOUT LOGIN;" : head + " FOR LOGIN " + q_ident(login) + ";");
      }
      cur->execute(
          "SELECT r.name, m.name\nFROM sys.database_role_members drm\nJOIN sys.database_principals r ON "
          "r.principal_id = drm.role_principal_id\nJOIN sys.database_principals m ON m.principal_id = "
          "drm.member_principal_id\nWHERE r.principal_id > 0 AND m.principal_id > 4\nORDER BY r.name, m.name");
      for (const auto& m : cur->fetch_all()) {
        const std::string role = text_of(m[0]);
        const std::string member = text_of(m[1]);
        out.line("IF EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'" + sql_escape(role) +
                 "') AND EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'" + sql_escape(member) +
                 "') ALTER ROLE " + q_ident(role) + " ADD MEMBER " + q_ident(member) + ";");
      }
      cur->execute(
          "SELECT pr.name, pe.state_desc, pe.permission_name, OBJECT_SCHEMA_NAME(pe.major_id), "
          "OBJECT_NAME(pe.major_id)\nFROM sys.database_permissions pe\nJOIN sys.database_principals pr ON "
          "pr.principal_id = pe.grantee_principal_id\nWHERE pr.principal_id > 4\nAND pe.class = 1\n"
          "AND pe.major_id > 0\nORDER BY pr.name, pe.permission_name");
      const auto perms = cur->fetch_all();
      cur->execute(
          "SELECT COUNT(*)\nFROM sys.database_permissions pe\nJOIN sys.database_principals pr ON pr.principal_id = "
          "pe.grantee_principal_id\nWHERE pr.principal_id > 4\nAND (pe.class <> 1 OR pe.major_id <= 0)");
      auto pc = cur->fetch_one();
      std::int64_t skipped = pc && !pc->empty() ? int_of((*pc)[0]) : 0;
      if (skipped > 0)
        warnings.push_back("Database " + db + ": skipped " + std::to_string(skipped) +
                           " non-object permissions (class != OBJECT_OR_COLUMN).");
      for (const auto& p : perms) {
        const std::string state = text_of(p[1]);
        out.line(std::string(state == "DENY" ? "DENY" : "GRANT") + " " + text_of(p[2]) + " ON " +
                 q_ident(text_of(p[3])) + "." + q_ident(text_of(p[4])) + " TO " + q_ident(text_of(p[0])) +
                 (state == "GRANT_WITH_GRANT_OPTION" ? " WITH GRANT OPTION" : "") + ";");
      }
      out.line("GO");
      out.line("");
    }
    if (!warnings.empty()) {
      out.line("-- WARNINGS");
      for (const auto& w : warnings) out.line("-- " + w);
    }
    out.close();
  }
  std::error_code ec;
  std::filesystem::rename(part, output_sql_path, ec);
  if (ec) throw core::OsError("cannot rename " + part + ": " + ec.message(), ec.value());
  remove_part.release();
  cur->close();
  conn->close();
  return warnings;
}

}  // namespace quorvane::db_engines
