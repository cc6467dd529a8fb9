// Cross-engine migration: every base table of a database copied between
// PostgreSQL, MySQL and SQL Server.
//
// `migrate_cross_engine` picks the routine of the engine pair. Every routine
// follows one table copy: list the source's base tables, refuse a copy where
// two of them would land in one target table, then per table report its
// start, read its columns, drop and create the target table with mapped
// types, stream the rows in chunks of 2000 (each chunk one batch and one
// commit on the target; a refused chunk is rolled back and ends the copy),
// count both sides exactly and report the end. A PostgreSQL target takes a
// table's chunks on up to four connections at once and commits them in
// their order, so that a failure leaves what one connection would have.
// PostgreSQL and MySQL sources are read in one read-only snapshot in UTC, so
// the counts must be equal. A PostgreSQL source gives each row once:
// partitions are copied without their partitioned parent, and an
// inheritance parent is read and counted ONLY.
// A stop (CrossCopyStop) is asked before every table and every batch, and
// once more after each table's check; a stop seen before the last table is
// checked ends the copy with CrossCopyStopped, also where it cut a call
// short that waited for a silent server (the guard shuts the copy's
// PostgreSQL and MySQL connections, and cancels the call on its SQL Server
// statements, when a stop is not obeyed in time). The last table's rows in
// and its check passed are told to the stop's `data_in` and `checked`.
// Own conditions are core::RuntimeFailure with Polish texts; errors of the
// client libraries pass through unchanged.
#pragma once

#include <string>

#include "db_engines/base.hpp"
#include "db_engines/cross_copy.hpp"
#include "db_engines/cross_values.hpp"
#include "db_engines/mssql.hpp"

namespace quorvane::db_engines {

// Runs the routine of (src_engine, tgt_engine), both lower-cased: postgres,
// mysql, mssql, two different. Any other pair throws core::InvalidValueError
// "Nieobsługiwana para silników: <src> → <tgt>" before anything is opened.
RowCounts migrate_cross_engine(const std::string& src_engine, const std::string& tgt_engine,
                               const ServerCredentials& src_creds, const ServerCredentials& tgt_creds,
                               const std::string& source_database, const std::string& target_database,
                               const ProgressCallback& progress_callback = {}, const CrossCopyStop& stop = {});

// ---- The six routines ------------------------------------------------------

RowCounts migrate_postgres_to_mssql(const ServerCredentials& pg_creds, const std::string& source_database,
                                    MssqlAdapter& mssql, const std::string& target_database,
                                    const ProgressCallback& progress_callback = {}, const CrossCopyStop& stop = {});
RowCounts migrate_mysql_to_mssql(const ServerCredentials& mysql_creds, const std::string& source_database,
                                 MssqlAdapter& mssql, const std::string& target_database,
                                 const ProgressCallback& progress_callback = {}, const CrossCopyStop& stop = {});
RowCounts migrate_mssql_to_postgres(MssqlAdapter& mssql, const std::string& source_database,
                                    const ServerCredentials& pg_creds, const std::string& target_database,
                                    const ProgressCallback& progress_callback = {}, const CrossCopyStop& stop = {});
RowCounts migrate_mssql_to_mysql(MssqlAdapter& mssql, const std::string& source_database,
                                 const ServerCredentials& mysql_creds, const std::string& target_database,
                                 const ProgressCallback& progress_callback = {}, const CrossCopyStop& stop = {});
RowCounts migrate_postgres_to_mysql(const ServerCredentials& pg_creds, const std::string& source_database,
                                    const ServerCredentials& mysql_creds, const std::string& target_database,
                                    const ProgressCallback& progress_callback = {}, const CrossCopyStop& stop = {});
RowCounts migrate_mysql_to_postgres(const ServerCredentials& mysql_creds, const std::string& source_database,
                                    const ServerCredentials& pg_creds, const std::string& target_database,
                                    const ProgressCallback& progress_callback = {}, const CrossCopyStop& stop = {});

// ---- Helpers ----------------------------------------------------------------

// SQL Server schema of a PostgreSQL schema: trimmed, "public" (any case,
// or none) becoming "dbo".
std::string mssql_target_schema(const std::string& pg_schema);

// A value fetched through ODBC from SQL Server.
CrossValue cross_value_of(const odbc::Value& value);
// The ODBC parameter of a value the SQL Server normaliser has passed (a
// UUID as its text, a timestamp with its offset).
odbc::Value odbc_param_of(const CrossValue& value);

}  // namespace quorvane::db_engines
