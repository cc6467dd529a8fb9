# Sourced by the compare scripts: loads a generated dump into a new database.
#   bench_load_dump NAME BYTES
# Uses BENCH (a program with --generate), WORK (scratch folder), SEED and
# the PSQL array (psql with its connection arguments) of the caller.
bench_load_dump() {
  "$BENCH" --generate "$WORK/load.sql" "$2" --seed "$SEED"
  "${PSQL[@]}" -d postgres -c "CREATE DATABASE $1"
  # The generated dump ends in the middle of a row: drop it and close the COPY block.
  # Tables the dump fills without creating them get text columns first.
  { sed '$d' "$WORK/load.sql"; printf '\\.\n'; } | awk '
    /^COPY [^ ]+ \(.*\) FROM stdin;$/ {
      cols = $0; sub(/^COPY [^ ]+ \(/, "", cols); sub(/\) FROM stdin;$/, "", cols); gsub(/, /, " text, ", cols)
      print "CREATE TABLE IF NOT EXISTS " $2 " (" cols " text);"
    }
    { print }' | "${PSQL[@]}" -d "$1" >/dev/null 2>"$WORK/load.err" || {
    echo "loading $1 failed:" >&2; tail -5 "$WORK/load.err" >&2; exit 1; }
  rm -f "$WORK/load.sql"
  "${PSQL[@]}" -d "$1" -Atc "VACUUM ANALYZE"
}
