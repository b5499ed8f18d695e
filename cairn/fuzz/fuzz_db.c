/* The index fuzzer's database builder: runs an input's SQL on a copy of the
 * template database, under bounds, applies its directives to the file, and
 * states what a reader must make of the result (see fuzz_index.c for the
 * input format).  Its rules for a "regular" index are its own, written
 * without the reader's. */

#include <string.h>

#include <glib/gstdio.h>

#include "fuzz.h"

/* Progress handler calls (every 1000 VM steps) a statement may take. */
#define SQL_MAX_PROGRESS 2000
#define SQL_MAX_PAGES 2048
#define SQL_MAX_LENGTH 100000


/* What the harness found in the database it wrote. */


static int
fuzz_authorize (void *data, int action, const char *a, const char *b,
    const char *c, const char *d)
{
  static const char *const pragmas[] = { "user_version", "application_id",
    "schema_version", "writable_schema", "foreign_keys",
    "legacy_alter_table", "table_info", "ignore_check_constraints"
  };
  guint i;

  (void) data;
  (void) b;
  (void) c;
  (void) d;
  /* ATTACH also covers VACUUM INTO: no file but the one built. */
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH)
    return SQLITE_DENY;
  if (action == SQLITE_PRAGMA) {
    for (i = 0; i < G_N_ELEMENTS (pragmas); i++)
      if (a != NULL && g_ascii_strcasecmp (a, pragmas[i]) == 0)
        return SQLITE_OK;
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

static int
fuzz_progress (void *data)
{
  int *calls = data;

  return ++*calls > SQL_MAX_PROGRESS;
}

/* Runs the statements of sql one by one, skipping those that fail. */
static void
run_sql (sqlite3 * db, const char *sql)
{
  const char *p = sql;
  int calls = 0;

  sqlite3_progress_handler (db, 1000, fuzz_progress, &calls);
  while (*p != '\0') {
    sqlite3_stmt *stmt = NULL;
    const char *tail = NULL;

    if (sqlite3_prepare_v2 (db, p, -1, &stmt, &tail) != SQLITE_OK) {
      const char *semi = strchr (p, ';');

      if (semi == NULL)
        break;
      p = semi + 1;
      continue;
    }
    if (stmt != NULL) {
      calls = 0;
      while (sqlite3_step (stmt) == SQLITE_ROW);
      sqlite3_finalize (stmt);
    }
    if (tail == NULL || tail <= p)
      break;
    p = tail;
  }
  sqlite3_progress_handler (db, 0, NULL, NULL);
}

/* The harness's own statement of a time a writer may store: from 1970 to
 * the year 2200, in microseconds (narrower than what the reader takes, so
 * that a regular index is regular by any reading of the rules). */
#define FUZZ_MAX_USEC G_GINT64_CONSTANT (7258118400000000)

static gboolean
col_time_ok (sqlite3_stmt * stmt, int col)
{
  gint64 v;

  if (sqlite3_column_type (stmt, col) != SQLITE_INTEGER)
    return FALSE;
  v = sqlite3_column_int64 (stmt, col);
  return v >= 0 && v <= FUZZ_MAX_USEC;
}

/* Ids a writer may certainly use: 1 to 64 letters, digits, '_', '-' or
 * '.' (not only dots). */
static gboolean
plain_id (const char *id)
{
  gsize n = 0;
  gboolean other = FALSE;

  for (; id[n] != '\0'; n++) {
    char c = id[n];

    if (!g_ascii_isalnum (c) && c != '_' && c != '-' && c != '.')
      return FALSE;
    other = other || c != '.';
  }
  return n >= 1 && n <= 64 && other;
}

/* Prefixes a writer may certainly use: "blocks/" and a plain id. */
static gboolean
plain_prefix (const char *file)
{
  return g_str_has_prefix (file, "blocks/") && plain_id (file + 7) &&
      strcmp (file + 7, ".") != 0 && strcmp (file + 7, "..") != 0;
}

static const char *
col_text (sqlite3_stmt * stmt, int col)
{
  const char *t;

  if (sqlite3_column_type (stmt, col) != SQLITE_TEXT)
    return NULL;
  t = (const char *) sqlite3_column_text (stmt, col);
  if (t == NULL || strlen (t) != (size_t) sqlite3_column_bytes (stmt, col))
    return NULL;
  return t;
}

/* Looks at the database as built, with the harness's own connection. */
static void
db_facts (sqlite3 * db, DbFacts * facts)
{
  sqlite3_stmt *stmt;
  GHashTable *ids;
  gint64 prev_stop = 0, expect = 0, app_id, version;
  gboolean rows_ok = TRUE;
  char *schema;
  int rc;

  memset (facts, 0, sizeof (*facts));
  sqlite3_exec (db, "PRAGMA writable_schema = 0", NULL, NULL, NULL);

  if (!sql_int (db, "PRAGMA application_id", &app_id) ||
      !sql_int (db, "PRAGMA user_version", &version))
    return;
  /* The schema before sources, holds and pruning (version 1) is still
   * read: such a database may open or be refused, never crash. */
  if (app_id == template_app_id && version == 1 && template_version > 1)
    return;
  if (app_id != template_app_id || version != template_version) {
    facts->must_fail = TRUE;
    return;
  }

  {
    char *schema = sql_schema (db);

    facts->same_schema = schema != NULL && strcmp (schema,
        template_schema) == 0;
    g_free (schema);
    if (!facts->same_schema || !sql_int (db, "SELECT count(*) FROM block "
            "WHERE seq >= 0", &facts->n_rows))
      facts->same_schema = FALSE;
  }

  if (sqlite3_prepare_v2 (db, "SELECT start, stopped FROM recording "
          "WHERE key = 0", -1, &stmt, NULL) != SQLITE_OK)
    return;
  rc = sqlite3_step (stmt);
  if (rc == SQLITE_DONE) {
    facts->must_fail = TRUE;
  } else if (rc == SQLITE_ROW) {
    if (!col_time_ok (stmt, 0) ||
        sqlite3_column_type (stmt, 1) != SQLITE_INTEGER) {
      facts->must_fail = TRUE;
    } else {
      facts->start = sqlite3_column_int64 (stmt, 0);
      facts->stopped = sqlite3_column_int64 (stmt, 1) != 0;
      prev_stop = facts->start;
      facts->regular = TRUE;
    }
  }
  sqlite3_finalize (stmt);
  if (!facts->regular)
    return;
  facts->regular = FALSE;

  if (sqlite3_prepare_v2 (db, "SELECT seq, id, start, stop, file FROM block "
          "ORDER BY seq", -1, &stmt, NULL) != SQLITE_OK)
    return;
  ids = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  while (rows_ok && (rc = sqlite3_step (stmt)) == SQLITE_ROW) {
    const char *id = col_text (stmt, 1), *file = col_text (stmt, 4);
    gint64 start, stop;

    rows_ok = sqlite3_column_type (stmt, 0) == SQLITE_INTEGER &&
        sqlite3_column_int64 (stmt, 0) == expect &&
        id != NULL && plain_id (id) && file != NULL && plain_prefix (file) &&
        col_time_ok (stmt, 2) && col_time_ok (stmt, 3) &&
        g_hash_table_add (ids, g_strdup (id));
    if (!rows_ok)
      break;
    start = sqlite3_column_int64 (stmt, 2);
    stop = sqlite3_column_int64 (stmt, 3);
    rows_ok = stop >= start && start >= prev_stop;
    prev_stop = stop;
    expect++;
  }
  g_hash_table_unref (ids);
  sqlite3_finalize (stmt);
  if (!rows_ok || rc != SQLITE_DONE)
    return;

  facts->regular = TRUE;
  facts->n_blocks = expect;
  facts->last_stop = expect > 0 ? prev_stop : facts->start;
  schema = sql_schema (db);
  facts->must_open = schema != NULL && strcmp (schema, template_schema) == 0;
  g_free (schema);
}

/* Builds the database the input describes and writes it where the reader
 * looks for it. */
void
build_db (const char *body, gsize length, DbFacts * facts)
{
  GString *sql = g_string_new (NULL);
  GArray *pokes = g_array_new (FALSE, FALSE, sizeof (guint64));
  gboolean wal = FALSE;
  gint64 truncate_to = -1;
  const char *p = body, *end = body + length;
  unsigned char *buf, *out;
  sqlite3_int64 out_size;
  sqlite3 *db;
  guint i;

  /* Directives out, SQL in (a NUL would end the SQL text early). */
  while (p < end) {
    const char *nl = memchr (p, '\n', end - p);
    const char *eol = nl ? nl : end;

    if (*p == '!') {
      char *line = g_strndup (p, eol - p);
      guint64 a, b;

      if (strcmp (line, "!wal") == 0)
        wal = TRUE;
      else if (sscanf (line, "!poke %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT,
              &a, &b) == 2) {
        g_array_append_val (pokes, a);
        g_array_append_val (pokes, b);
      } else if (sscanf (line, "!truncate %" G_GUINT64_FORMAT, &a) == 1)
        truncate_to = (gint64) MIN (a, (guint64) G_MAXINT64);
      g_free (line);
    } else {
      const char *q;

      for (q = p; q < eol; q++)
        g_string_append_c (sql, *q ? *q : ' ');
      g_string_append_c (sql, '\n');
    }
    p = nl ? nl + 1 : end;
  }

  CHECK (sqlite3_open_v2 (":memory:", &db, SQLITE_OPEN_READWRITE, NULL) ==
      SQLITE_OK);
  buf = sqlite3_malloc64 (template_size);
  CHECK (buf != NULL);
  memcpy (buf, template_data, template_size);
  CHECK (sqlite3_deserialize (db, "main", buf, template_size, template_size,
          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) ==
      SQLITE_OK);
  sqlite3_exec (db, "PRAGMA max_page_count = " G_STRINGIFY (SQL_MAX_PAGES)
      "; PRAGMA temp_store = MEMORY", NULL, NULL, NULL);
  sqlite3_limit (db, SQLITE_LIMIT_LENGTH, SQL_MAX_LENGTH);
  sqlite3_limit (db, SQLITE_LIMIT_SQL_LENGTH, SQL_MAX_LENGTH);
  sqlite3_limit (db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_set_authorizer (db, fuzz_authorize, NULL);

  run_sql (db, sql->str);
  if (!sqlite3_get_autocommit (db))
    sqlite3_exec (db, "COMMIT", NULL, NULL, NULL);
  if (!sqlite3_get_autocommit (db))
    sqlite3_exec (db, "ROLLBACK", NULL, NULL, NULL);
  sqlite3_set_authorizer (db, NULL, NULL);

  db_facts (db, facts);
  out = sqlite3_serialize (db, "main", &out_size, 0);
  CHECK (out != NULL);
  sqlite3_close (db);

  if (out_size > 19 && wal)
    out[18] = out[19] = 2;
  for (i = 0; i + 1 < pokes->len; i += 2) {
    out[g_array_index (pokes, guint64, i) % (guint64) out_size] =
        (unsigned char) g_array_index (pokes, guint64, i + 1);
  }
  if (pokes->len > 0 || (truncate_to >= 0 && truncate_to < out_size)) {
    facts->regular = facts->must_open = facts->same_schema = FALSE;
    /* A wrong id or version may be what a poke undoes. */
    facts->must_fail = FALSE;
  }
  if (truncate_to >= 0 && truncate_to < out_size)
    out_size = truncate_to;

  remove_db_files ();
  g_unlink (fuzz_index);
  CHECK (g_file_set_contents (fuzz_db, (const char *) out, out_size, NULL));
  sqlite3_free (out);
  g_array_unref (pokes);
  g_string_free (sql, TRUE);
}

