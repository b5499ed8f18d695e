/* libcairn: the SQLite index of one recording (<recording>/index.sqlite3).
 *
 * Schema (user_version 1, application_id CAIRN_DB_APP_ID):
 *
 *   recording (key = 0, start, stopped, reason)     one row
 *   block     (seq INTEGER PRIMARY KEY, id UNIQUE, start, stop, file)
 *   block_by_stop ON block (stop, start, id, file)   (covers time lookups)
 *
 * seq is the block's position (0, 1, 2, ...): blocks are only appended, in
 * time order, so seq order is time order and a time lookup is the first
 * block whose stop is after the time (one descent of block_by_stop).  Every
 * lookup is one indexed query, so opening and finding cost the same at ten
 * blocks and at millions, and a reader's memory is SQLite's page cache,
 * bounded below.
 *
 * The database is WAL mode: readers never block the writer nor see half a
 * transaction, and an append is one transaction, so a writer killed at any
 * moment leaves the index as it was after its last complete append.
 * synchronous=NORMAL: a commit is safe against the process dying; a power
 * cut may lose the last appends but never corrupts the index.
 *
 * The file comes from a disk and is outside input: every value is bound as
 * a parameter, the connection is DEFENSIVE with trusted_schema off, and each
 * row read is checked against the index rules (types, time range, stop not
 * before start, prefix inside the recording) before it is handed out.  The
 * ordering of rows is the writer's to keep (checked at every append).
 */

#include "db-sql.h"

#include <string.h>
#include <glib/gstdio.h>

#define CAIRN_DB_BUSY_MS 5000
/* Pages SQLite may cache per connection, in KiB. */
#define CAIRN_DB_CACHE_KIB 512

/* A reader maps the database instead: a lookup in a large index then reads
 * its pages from the kernel's page cache without a system call per page,
 * and the process heap stays as small as the page cache above. */
#define CAIRN_DB_MMAP_BYTES 268435456

#define CAIRN_BLOCK_COLUMNS "seq, id, start, stop, file"

static const char *const read_sql[N_READ_STMTS] = {
  "SELECT start, stopped, reason, (SELECT max(seq) FROM block), "
      "(SELECT min(seq) FROM block), source, pruned_blocks, "
      "(SELECT coalesce (sum (last_seq - first_seq + 1), 0) FROM pruned "
      "WHERE last_seq < (SELECT max(seq) FROM block)) "
      "FROM recording WHERE key = 0",
  "SELECT " CAIRN_BLOCK_COLUMNS " FROM block WHERE stop > ?1 "
      "ORDER BY stop, start, id LIMIT 1",
  "SELECT " CAIRN_BLOCK_COLUMNS " FROM block WHERE seq = ?1",
  "SELECT " CAIRN_BLOCK_COLUMNS " FROM block WHERE id = ?1",
  "SELECT 1 FROM block WHERE seq = ?1",
  "SELECT " CAIRN_BLOCK_COLUMNS " FROM block ORDER BY seq DESC LIMIT 1",
  "SELECT first_seq, last_seq, first_id, last_id FROM pruned "
      "WHERE first_seq <= ?1 ORDER BY first_seq DESC LIMIT 1",
  "SELECT min(seq) FROM block WHERE seq > ?1",
  "SELECT max(seq) FROM block WHERE seq < ?1",
  "SELECT start, stop, reason FROM hold ORDER BY start, stop, id",
};

/* What a version 1 index (no source, holds or pruned blocks) answers
 * instead, for the statements that differ. */
static const char *
cairn_db_read_sql (int version, guint i)
{
  if (version != CAIRN_DB_VERSION_1)
    return read_sql[i];
  switch (i) {
    case STMT_RECORDING:
      return "SELECT start, stopped, reason, (SELECT max(seq) FROM block), "
          "(SELECT min(seq) FROM block), NULL, 0, 0 FROM recording "
          "WHERE key = 0";
    case STMT_PRUNED:
      return "SELECT NULL, NULL, NULL, NULL WHERE ?1 IS NULL AND 0";
    case STMT_HOLDS:
      return "SELECT NULL, NULL, NULL WHERE 0";
    default:
      return read_sql[i];
  }
}

const char *
cairn_db_path (CairnDb * db)
{
  return db->path;
}

static CairnError
cairn_db_error_kind (int code)
{
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB ||
      code == SQLITE_SCHEMA || code == SQLITE_MISMATCH ||
      code == SQLITE_CONSTRAINT || code == SQLITE_ERROR ?
      CAIRN_ERROR_INVALID : CAIRN_ERROR_IO;
}

void
cairn_db_fail (CairnDb * db, GError ** error, const char *what)
{
  int code = sqlite3_errcode (db->db);

  g_set_error (error, CAIRN_ERROR, cairn_db_error_kind (code),
      "Cannot %s the recording index %s: %s", what, db->path,
      sqlite3_errstr (code));
}

gboolean
cairn_db_exec (CairnDb * db, const char *sql, const char *what,
    GError ** error)
{
  if (sqlite3_exec (db->db, sql, NULL, NULL, NULL) != SQLITE_OK) {
    cairn_db_fail (db, error, what);
    return FALSE;
  }
  return TRUE;
}

static gboolean
cairn_db_pragma_int (CairnDb * db, const char *pragma, gint64 * value,
    GError ** error)
{
  sqlite3_stmt *stmt;
  gboolean ok = FALSE;

  if (sqlite3_prepare_v2 (db->db, pragma, -1, &stmt, NULL) != SQLITE_OK) {
    cairn_db_fail (db, error, "read");
    return FALSE;
  }
  if (sqlite3_step (stmt) == SQLITE_ROW) {
    *value = sqlite3_column_int64 (stmt, 0);
    ok = TRUE;
  } else {
    cairn_db_fail (db, error, "read");
  }
  sqlite3_finalize (stmt);
  return ok;
}

void
cairn_db_close (CairnDb * db)
{
  guint i;

  if (db == NULL)
    return;
  for (i = 0; i < N_READ_STMTS; i++)
    sqlite3_finalize (db->stmts[i]);
  sqlite3_close_v2 (db->db);
  g_free (db->path);
  g_free (db);
}

CairnDb *
cairn_db_connect_uri (const char *path, const char *uri, int flags,
    CairnDbMode mode, GError ** error)
{
  CairnDb *db = g_new0 (CairnDb, 1);
  int rc;

  db->path = g_strdup (path);
  db->mode = mode;
  rc = sqlite3_open_v2 (uri ? uri : path, &db->db, flags |
      SQLITE_OPEN_NOMUTEX | (uri ? SQLITE_OPEN_URI : 0), NULL);
  if (rc != SQLITE_OK) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_IO,
        "Cannot open the recording index %s: %s", path, sqlite3_errstr (rc));
    cairn_db_close (db);
    return NULL;
  }

  sqlite3_extended_result_codes (db->db, 0);
  sqlite3_db_config (db->db, SQLITE_DBCONFIG_DEFENSIVE, 1, NULL);
  sqlite3_db_config (db->db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, NULL);
  sqlite3_db_config (db->db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, NULL);
  sqlite3_db_config (db->db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, NULL);
  sqlite3_busy_timeout (db->db, CAIRN_DB_BUSY_MS);

  if (!cairn_db_exec (db, "PRAGMA cache_size = -"
          G_STRINGIFY (CAIRN_DB_CACHE_KIB), "set up", error) ||
      (mode == CAIRN_DB_READ && (!cairn_db_exec (db, "PRAGMA query_only = 1",
              "set up", error) || !cairn_db_exec (db, "PRAGMA mmap_size = "
              G_STRINGIFY (CAIRN_DB_MMAP_BYTES), "set up", error))) ||
      (mode == CAIRN_DB_WRITE && !cairn_db_exec (db,
              "PRAGMA synchronous = NORMAL", "set up", error))) {
    cairn_db_close (db);
    return NULL;
  }
  return db;
}

CairnDb *
cairn_db_connect (const char *path, int flags, CairnDbMode mode,
    GError ** error)
{
  return cairn_db_connect_uri (path, NULL, flags, mode, error);
}

gboolean
cairn_db_prepare (CairnDb * db, GError ** error)
{
  guint i;

  for (i = 0; i < N_READ_STMTS; i++) {
    sqlite3_finalize (db->stmts[i]);
    db->stmts[i] = NULL;
  }
  for (i = 0; i < N_READ_STMTS; i++) {
    if (sqlite3_prepare_v3 (db->db, cairn_db_read_sql (db->version, i), -1,
            SQLITE_PREPARE_PERSISTENT, &db->stmts[i], NULL) != SQLITE_OK) {
      int code = sqlite3_errcode (db->db);

      g_set_error (error, CAIRN_ERROR, cairn_db_error_kind (code),
          "Cannot read the recording index %s: %s", db->path,
          (code & 0xff) == SQLITE_ERROR ? "its tables are not those of a "
          "recording index" : sqlite3_errstr (code));
      return FALSE;
    }
  }
  return TRUE;
}

/* Checks that the connection is to a recording index, and prepares the
 * statements of the readers. */
static gboolean
cairn_db_check (CairnDb * db, GError ** error)
{
  gint64 app_id = 0, version = 0;

  if (!cairn_db_pragma_int (db, "PRAGMA application_id", &app_id, error) ||
      !cairn_db_pragma_int (db, "PRAGMA user_version", &version, error))
    return FALSE;
  if (app_id != CAIRN_DB_APP_ID || (version != CAIRN_DB_VERSION &&
          version != CAIRN_DB_VERSION_1)) {
    cairn_set_invalid (error, db->path, "not a recording index of version "
        "%d or %d", CAIRN_DB_VERSION_1, CAIRN_DB_VERSION);
    return FALSE;
  }
  db->version = (int) version;
  return cairn_db_prepare (db, error);
}

/* TRUE when the file at path is missing or empty. */
static gboolean
cairn_file_empty (const char *path)
{
  GStatBuf st;

  return g_stat (path, &st) != 0 || st.st_size == 0;
}

/* A reader on a file system that is read-only or full may be unable to make
 * the WAL's shared-memory index beside the database.  When no WAL holds
 * data beyond the file, the file alone is the whole index, and SQLite can
 * read it as immutable, without that index or any lock; a writer cannot be
 * at work there (it could not write either). */
static CairnDb *
cairn_db_open_immutable (const char *path, GError ** error)
{
  char *wal = g_strconcat (path, "-wal", NULL);
  char *escaped, *uri;
  CairnDb *db = NULL;

  if (cairn_file_empty (wal)) {
    escaped = g_uri_escape_string (path, "/", FALSE);
    uri = g_strconcat ("file:", escaped, "?immutable=1", NULL);
    db = cairn_db_connect_uri (path, uri, SQLITE_OPEN_READONLY,
        CAIRN_DB_READ, error);
    if (db && !cairn_db_check (db, error))
      g_clear_pointer (&db, cairn_db_close);
    g_free (uri);
    g_free (escaped);
  }
  g_free (wal);
  return db;
}

/* A writer makes sure the index is in WAL mode: one made by an older
 * library, or by hand, may be in another journal mode, in which readers
 * and the writer block each other. */
static void
cairn_db_ensure_wal (CairnDb * db)
{
  sqlite3_stmt *stmt;
  gboolean wal = FALSE;

  if (sqlite3_prepare_v2 (db->db, "PRAGMA journal_mode", -1, &stmt,
          NULL) != SQLITE_OK)
    return;
  if (sqlite3_step (stmt) == SQLITE_ROW) {
    const char *mode = (const char *) sqlite3_column_text (stmt, 0);
    wal = mode && g_ascii_strcasecmp (mode, "wal") == 0;
  }
  sqlite3_finalize (stmt);
  if (wal)
    return;
  g_debug ("%s is not in WAL mode: switching it", db->path);
  if (sqlite3_exec (db->db, "PRAGMA journal_mode = WAL", NULL, NULL,
          NULL) != SQLITE_OK)
    g_debug ("cannot switch %s to WAL mode now: %s", db->path,
        sqlite3_errmsg (db->db));
}

CairnDb *
cairn_db_open (const char *path, CairnDbMode mode, GError ** error)
{
  GError *err = NULL;
  CairnDb *db;

  db = cairn_db_connect (path, mode == CAIRN_DB_READ ? SQLITE_OPEN_READONLY :
      SQLITE_OPEN_READWRITE, mode, &err);
  if (db && !cairn_db_check (db, &err))
    g_clear_pointer (&db, cairn_db_close);
  if (db == NULL && mode == CAIRN_DB_READ &&
      g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_IO)) {
    db = cairn_db_open_immutable (path, NULL);
    if (db)
      g_debug ("%s: %s; reading it as immutable", path, err->message);
  }
  if (db == NULL) {
    g_propagate_error (error, err);
    return NULL;
  }
  g_clear_error (&err);
  if (mode == CAIRN_DB_WRITE) {
    cairn_db_ensure_wal (db);
    if (db->version == CAIRN_DB_VERSION_1 && !cairn_db_upgrade (db, error))
      g_clear_pointer (&db, cairn_db_close);
  }
  return db;
}

/* ------------------------------------------------------------------------ */
/* Reading                                                                  */
/* ------------------------------------------------------------------------ */

static gboolean
cairn_db_time_ok (sqlite3_stmt * stmt, int col)
{
  gint64 v;

  if (sqlite3_column_type (stmt, col) != SQLITE_INTEGER)
    return FALSE;
  v = sqlite3_column_int64 (stmt, col);
  return v >= 0 && v <= CAIRN_MAX_USEC;
}

/* A text column without embedded NULs, or NULL. */
static const char *
cairn_db_text (sqlite3_stmt * stmt, int col)
{
  const char *text;

  if (sqlite3_column_type (stmt, col) != SQLITE_TEXT)
    return NULL;
  text = (const char *) sqlite3_column_text (stmt, col);
  if (text == NULL || strlen (text) != (size_t) sqlite3_column_bytes (stmt,
          col))
    return NULL;
  return text;
}

/* Checks and copies the current row of a block statement. */
static gboolean
cairn_db_read_block (CairnDb * db, sqlite3_stmt * stmt, gint64 * seq,
    CairnBlock * block, GError ** error)
{
  const char *id, *file, *why;
  gint64 s;

  s = sqlite3_column_int64 (stmt, 0);
  /* A position has a successor: the iterators step from one to the next. */
  if (sqlite3_column_type (stmt, 0) != SQLITE_INTEGER || s < 0 ||
      s == G_MAXINT64) {
    cairn_set_invalid (error, db->path, "a block without a position");
    return FALSE;
  }
  id = cairn_db_text (stmt, 1);
  if (id == NULL) {
    cairn_set_invalid (error, db->path, "block %" G_GINT64_FORMAT
        " has no id", s);
    return FALSE;
  }
  if ((why = cairn_block_id_problem (id)) != NULL) {
    cairn_set_invalid (error, db->path, "block %" G_GINT64_FORMAT ": %s", s,
        why);
    return FALSE;
  }
  if (!cairn_db_time_ok (stmt, 2) || !cairn_db_time_ok (stmt, 3)) {
    cairn_set_invalid (error, db->path, "block '%s': times outside "
        "1970-01-01 to 2262-04-11", id);
    return FALSE;
  }
  if (sqlite3_column_int64 (stmt, 3) < sqlite3_column_int64 (stmt, 2)) {
    cairn_set_invalid (error, db->path, "block '%s' stops before it starts",
        id);
    return FALSE;
  }
  file = cairn_db_text (stmt, 4);
  if (file == NULL) {
    cairn_set_invalid (error, db->path, "block '%s' has no file prefix", id);
    return FALSE;
  }
  if ((why = cairn_prefix_problem (file)) != NULL) {
    cairn_set_invalid (error, db->path, "block '%s': %s", id, why);
    return FALSE;
  }

  if (seq)
    *seq = s;
  block->id = g_strdup (id);
  block->file = g_strdup (file);
  block->start = sqlite3_column_int64 (stmt, 2);
  block->stop = sqlite3_column_int64 (stmt, 3);
  return TRUE;
}

/* Steps a block statement once, without resetting it (to walk rows). */
int
cairn_db_step_block_keep (CairnDb * db, sqlite3_stmt * stmt, gint64 * seq,
    CairnBlock * block, GError ** error)
{
  int rc = sqlite3_step (stmt);

  if (rc == SQLITE_ROW)
    return cairn_db_read_block (db, stmt, seq, block, error) ? 1 : -1;
  if (rc == SQLITE_DONE)
    return 0;
  cairn_db_fail (db, error, "read");
  return -1;
}

/* Steps a bound block statement once and resets it. */
int
cairn_db_step_block (CairnDb * db, sqlite3_stmt * stmt, gint64 * seq,
    CairnBlock * block, GError ** error)
{
  int rc = sqlite3_step (stmt), res;

  if (rc == SQLITE_ROW)
    res = cairn_db_read_block (db, stmt, seq, block, error) ? 1 : -1;
  else if (rc == SQLITE_DONE)
    res = 0;
  else {
    cairn_db_fail (db, error, "read");
    res = -1;
  }
  sqlite3_reset (stmt);
  sqlite3_clear_bindings (stmt);
  return res;
}

gboolean
cairn_db_read_recording (CairnDb * db, CairnDbRecording * rec,
    GError ** error)
{
  sqlite3_stmt *stmt = db->stmts[STMT_RECORDING];
  gboolean ok = FALSE;
  int rc;

  memset (rec, 0, sizeof (*rec));
  rc = sqlite3_step (stmt);
  if (rc == SQLITE_ROW) {
    const char *reason = cairn_db_text (stmt, 2);

    if (!cairn_db_time_ok (stmt, 0)) {
      cairn_set_invalid (error, db->path, "the recording start is outside "
          "1970-01-01 to 2262-04-11");
    } else if (sqlite3_column_type (stmt, 1) != SQLITE_INTEGER) {
      cairn_set_invalid (error, db->path, "the stopped flag is not a number");
    } else {
      rec->start = sqlite3_column_int64 (stmt, 0);
      rec->stopped = sqlite3_column_int64 (stmt, 1) != 0;
      rec->reason = reason && g_utf8_validate (reason, -1, NULL) ?
          g_strdup (reason) : NULL;
      rec->last_seq = sqlite3_column_type (stmt, 3) == SQLITE_INTEGER ?
          MAX (sqlite3_column_int64 (stmt, 3), -1) : -1;
      rec->first_seq = sqlite3_column_type (stmt, 4) == SQLITE_INTEGER ?
          MAX (sqlite3_column_int64 (stmt, 4), -1) : -1;
      {
        const char *source = cairn_db_text (stmt, 5);
        rec->source = source && cairn_source_problem (source) == NULL ?
            g_strdup (source) : NULL;
      }
      rec->pruned_blocks = MAX (sqlite3_column_int64 (stmt, 6), 0);
      rec->pruned_before_last = MAX (sqlite3_column_int64 (stmt, 7), 0);
      ok = TRUE;
    }
  } else if (rc == SQLITE_DONE) {
    cairn_set_invalid (error, db->path, "no recording in it");
  } else {
    cairn_db_fail (db, error, "read");
  }
  sqlite3_reset (stmt);
  return ok;
}

int
cairn_db_block_at (CairnDb * db, gint64 t, gint64 * seq, CairnBlock * block,
    GError ** error)
{
  sqlite3_stmt *stmt = db->stmts[STMT_AT];

  sqlite3_bind_int64 (stmt, 1, t);
  return cairn_db_step_block (db, stmt, seq, block, error);
}

int
cairn_db_block_by_seq (CairnDb * db, gint64 seq, CairnBlock * block,
    GError ** error)
{
  sqlite3_stmt *stmt = db->stmts[STMT_BY_SEQ];

  sqlite3_bind_int64 (stmt, 1, seq);
  return cairn_db_step_block (db, stmt, NULL, block, error);
}

int
cairn_db_block_by_id (CairnDb * db, const char *id, gint64 * seq,
    CairnBlock * block, GError ** error)
{
  sqlite3_stmt *stmt = db->stmts[STMT_BY_ID];

  sqlite3_bind_text (stmt, 1, id, -1, SQLITE_STATIC);
  return cairn_db_step_block (db, stmt, seq, block, error);
}

int
cairn_db_has_seq (CairnDb * db, gint64 seq, GError ** error)
{
  sqlite3_stmt *stmt = db->stmts[STMT_HAS_SEQ];
  int rc, res;

  sqlite3_bind_int64 (stmt, 1, seq);
  rc = sqlite3_step (stmt);
  if (rc == SQLITE_ROW)
    res = 1;
  else if (rc == SQLITE_DONE)
    res = 0;
  else {
    cairn_db_fail (db, error, "read");
    res = -1;
  }
  sqlite3_reset (stmt);
  return res;
}

int
cairn_db_last_stop (CairnDb * db, gint64 * stop, GError ** error)
{
  CairnBlock block = { 0 };
  int res = cairn_db_step_block (db, db->stmts[STMT_LAST], NULL, &block,
      error);

  *stop = res > 0 ? block.stop : 0;
  cairn_block_clear (&block);
  return res;
}

/* A read transaction keeps one snapshot of the index for several lookups,
 * which saves SQLite's locking system calls on each of them. */
gboolean
cairn_db_begin_read (CairnDb * db, GError ** error)
{
  return cairn_db_exec (db, "BEGIN", "read", error);
}

void
cairn_db_end_read (CairnDb * db)
{
  if (!sqlite3_get_autocommit (db->db))
    sqlite3_exec (db->db, "COMMIT", NULL, NULL, NULL);
}

int
cairn_db_pruned_at (CairnDb * db, gint64 seq, gint64 * first, gint64 * last,
    char **first_id, char **last_id, GError ** error)
{
  sqlite3_stmt *stmt = db->stmts[STMT_PRUNED];
  int rc, res = 0;

  sqlite3_bind_int64 (stmt, 1, seq);
  rc = sqlite3_step (stmt);
  if (rc == SQLITE_ROW) {
    const char *a = cairn_db_text (stmt, 2), *b = cairn_db_text (stmt, 3);

    if (sqlite3_column_int64 (stmt, 1) >= seq) {
      *first = sqlite3_column_int64 (stmt, 0);
      *last = sqlite3_column_int64 (stmt, 1);
      if (first_id)
        *first_id = g_utf8_make_valid (a ? a : "?", -1);
      if (last_id)
        *last_id = g_utf8_make_valid (b ? b : "?", -1);
      res = 1;
    }
  } else if (rc != SQLITE_DONE) {
    cairn_db_fail (db, error, "read");
    res = -1;
  }
  sqlite3_reset (stmt);
  return res;
}

/* The nearest position after (forward) or before seq that has a block. */
int
cairn_db_step_seq (CairnDb * db, gint64 seq, gboolean forward, gint64 * to,
    GError ** error)
{
  sqlite3_stmt *stmt = db->stmts[forward ? STMT_NEXT : STMT_PREV];
  int rc, res;

  sqlite3_bind_int64 (stmt, 1, seq);
  rc = sqlite3_step (stmt);
  if (rc == SQLITE_ROW) {
    res = sqlite3_column_type (stmt, 0) == SQLITE_INTEGER ? 1 : 0;
    if (res)
      *to = sqlite3_column_int64 (stmt, 0);
  } else {
    cairn_db_fail (db, error, "read");
    res = -1;
  }
  sqlite3_reset (stmt);
  return res;
}

GArray *
cairn_db_read_holds (CairnDb * db, GError ** error)
{
  sqlite3_stmt *stmt = db->stmts[STMT_HOLDS];
  GArray *holds = g_array_new (FALSE, TRUE, sizeof (CairnDbHold));
  int rc;

  g_array_set_clear_func (holds, (GDestroyNotify) cairn_db_hold_clear);
  while ((rc = sqlite3_step (stmt)) == SQLITE_ROW) {
    CairnDbHold h = { 0 };
    const char *reason = cairn_db_text (stmt, 2);

    if (!cairn_db_time_ok (stmt, 0) || !cairn_db_time_ok (stmt, 1) ||
        sqlite3_column_int64 (stmt, 1) < sqlite3_column_int64 (stmt, 0)) {
      cairn_set_invalid (error, db->path, "a hold with times outside the "
          "index rules");
      sqlite3_reset (stmt);
      g_array_unref (holds);
      return NULL;
    }
    h.start = sqlite3_column_int64 (stmt, 0);
    h.stop = sqlite3_column_int64 (stmt, 1);
    h.reason = reason ? g_utf8_make_valid (reason, -1) : NULL;
    g_array_append_val (holds, h);
  }
  if (rc != SQLITE_DONE) {
    cairn_db_fail (db, error, "read");
    g_clear_pointer (&holds, g_array_unref);
  }
  sqlite3_reset (stmt);
  return holds;
}

void
cairn_db_hold_clear (CairnDbHold * hold)
{
  g_clear_pointer (&hold->reason, g_free);
}

void
cairn_db_recording_clear (CairnDbRecording * rec)
{
  g_clear_pointer (&rec->reason, g_free);
  g_clear_pointer (&rec->source, g_free);
}

/* A reader that opened a version 1 index sees it upgraded by a writer
 * (holds, pruned positions) once it asks again: its statements are then
 * prepared for the new version. */
void
cairn_db_refresh_version (CairnDb * db)
{
  gint64 version = 0;

  if (db->version != CAIRN_DB_VERSION_1 ||
      !cairn_db_pragma_int (db, "PRAGMA user_version", &version, NULL) ||
      version != CAIRN_DB_VERSION)
    return;
  db->version = CAIRN_DB_VERSION;
  if (!cairn_db_prepare (db, NULL)) {
    db->version = CAIRN_DB_VERSION_1;
    cairn_db_prepare (db, NULL);
  }
}
