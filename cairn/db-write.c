/* libcairn: creating and writing the SQLite index of one recording (the
 * schema is in db-sql.c's comment; the rules an append keeps are below). */

#include "db-sql.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
#include <glib/gstdio.h>

static const char schema_sql[] =
    "PRAGMA application_id = " G_STRINGIFY (CAIRN_DB_APP_ID) ";"
    "PRAGMA user_version = " G_STRINGIFY (CAIRN_DB_VERSION) ";"
    "CREATE TABLE recording ("
    "  key INTEGER PRIMARY KEY CHECK (key = 0),"
    "  start INTEGER NOT NULL,"
    "  stopped INTEGER NOT NULL DEFAULT 0,"
    "  reason TEXT);"
    "CREATE TABLE block ("
    "  seq INTEGER PRIMARY KEY,"
    "  id TEXT NOT NULL UNIQUE,"
    "  start INTEGER NOT NULL,"
    "  stop INTEGER NOT NULL CHECK (stop >= start),"
    "  file TEXT NOT NULL);"
    "CREATE INDEX block_by_stop ON block (stop, start, id, file);";

#define CAIRN_DB_TMP_INFIX ".new-"

static void
cairn_unlink_db_files (const char *path)
{
  static const char *const suffixes[] = { "", "-wal", "-shm", "-journal" };
  guint i;

  for (i = 0; i < G_N_ELEMENTS (suffixes); i++) {
    char *p = g_strconcat (path, suffixes[i], NULL);
    g_unlink (p);
    g_free (p);
  }
}

/* Removes what creators killed before they were done left behind:
 * temporary indexes named after a process that no longer runs. */
void
cairn_db_remove_stale (const char *dir)
{
  GDir *gdir = g_dir_open (dir, 0, NULL);
  const char *name;
  gsize prefix_len = strlen (CAIRN_DB_NAME CAIRN_DB_TMP_INFIX);

  if (gdir == NULL)
    return;
  while ((name = g_dir_read_name (gdir)) != NULL) {
    char *end = NULL;
    gint64 pid;

    if (strncmp (name, CAIRN_DB_NAME CAIRN_DB_TMP_INFIX, prefix_len) != 0)
      continue;
    pid = g_ascii_strtoll (name + prefix_len, &end, 10);
    if (end == name + prefix_len || *end != '-' || pid <= 0 ||
        pid > G_MAXINT || pid == getpid () ||
        kill ((pid_t) pid, 0) == 0 || errno != ESRCH)
      continue;
    {
      char *path = g_build_filename (dir, name, NULL);
      g_debug ("removing %s, left by a creator that died", path);
      g_unlink (path);
      g_free (path);
    }
  }
  g_dir_close (gdir);
}

/* The database is built complete, in WAL mode, under a name of this creator
 * alone, closed (which folds its WAL into the file), and only then linked
 * into place: a creator killed at any step leaves either no index or a
 * whole one in WAL mode, and link() fails when the name is taken, so of
 * two creators exactly one wins and the other gets CAIRN_ERROR_EXISTS.
 * The test points name the steps for tests that kill a creator there. */
CairnDb *
cairn_db_create (const char *dir, gint64 start, GError ** error)
{
  char *path = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  char *tmp = g_strdup_printf ("%s" CAIRN_DB_TMP_INFIX "%d-XXXXXX", path,
      (int) getpid ());
  CairnDb *db = NULL;
  sqlite3_stmt *stmt = NULL;
  gboolean ok = FALSE, made = FALSE;
  int fd;

  cairn_db_remove_stale (dir);
  fd = g_mkstemp_full (tmp, O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_IO,
        "Cannot create the recording index %s: %s", path, g_strerror (e));
    goto out;
  }
  close (fd);
  made = TRUE;
  cairn_test_point ("create-temporary");

  db = cairn_db_connect (tmp, SQLITE_OPEN_READWRITE, CAIRN_DB_WRITE, error);
  if (db == NULL)
    goto out;
  if (!cairn_db_exec (db, "PRAGMA journal_mode = WAL", "create", error))
    goto out;
  cairn_test_point ("create-wal");
  if (!cairn_db_exec (db, "BEGIN", "create", error) ||
      !cairn_db_exec (db, schema_sql, "create", error))
    goto out;
  if (sqlite3_prepare_v2 (db->db, "INSERT INTO recording (key, start) "
          "VALUES (0, ?1)", -1, &stmt, NULL) != SQLITE_OK) {
    cairn_db_fail (db, error, "create");
    goto out;
  }
  sqlite3_bind_int64 (stmt, 1, start);
  if (sqlite3_step (stmt) != SQLITE_DONE) {
    cairn_db_fail (db, error, "create");
    goto out;
  }
  if (!cairn_db_exec (db, "COMMIT", "create", error))
    goto out;
  sqlite3_finalize (stmt);
  stmt = NULL;
  cairn_test_point ("create-filled");
  /* The last connection's close checkpoints the WAL into the file, which
   * stays in WAL mode. */
  cairn_db_close (db);
  db = NULL;
  cairn_test_point ("create-closed");

  if (link (tmp, path) != 0) {
    int e = errno;
    g_set_error (error, CAIRN_ERROR, e == EEXIST ? CAIRN_ERROR_EXISTS :
        CAIRN_ERROR_IO, e == EEXIST ? "The recording index %s exists "
        "already" : "Cannot create the recording index %s: %s", path,
        g_strerror (e));
    goto out;
  }
  cairn_test_point ("create-linked");
  g_unlink (tmp);
  made = FALSE;
  cairn_test_point ("create-unlinked");

  db = cairn_db_open (path, CAIRN_DB_WRITE, error);
  if (db == NULL)
    goto out;
  ok = TRUE;

out:
  if (stmt)
    sqlite3_finalize (stmt);
  if (!ok) {
    cairn_db_close (db);
    db = NULL;
  }
  if (made)
    cairn_unlink_db_files (tmp);
  g_free (tmp);
  g_free (path);
  return db;
}

/* ------------------------------------------------------------------------ */
/* Writing                                                                  */
/* ------------------------------------------------------------------------ */

gboolean
cairn_db_begin (CairnDb * db, GError ** error)
{
  return cairn_db_exec (db, "BEGIN IMMEDIATE", "write", error);
}

gboolean
cairn_db_commit (CairnDb * db, GError ** error)
{
  if (cairn_db_exec (db, "COMMIT", "write", error))
    return TRUE;
  cairn_db_rollback (db);
  return FALSE;
}

void
cairn_db_rollback (CairnDb * db)
{
  if (!sqlite3_get_autocommit (db->db))
    sqlite3_exec (db->db, "ROLLBACK", NULL, NULL, NULL);
}

/* Appends inside the caller's transaction when there is one, else in its
 * own.  The block must start at or after the recording start and the last
 * block's stop; its id must be new. */
gboolean
cairn_db_append (CairnDb * db, const char *block_id, gint64 start,
    gint64 stop, const char *file, GError ** error)
{
  gboolean own = sqlite3_get_autocommit (db->db) != 0;
  CairnDbRecording rec = { 0 };
  CairnBlock last = { 0 };
  sqlite3_stmt *stmt = NULL;
  int found, rc;

  if (own && !cairn_db_begin (db, error))
    return FALSE;

  if (!cairn_db_read_recording (db, &rec, error))
    goto fail;
  g_free (rec.reason);
  if (rec.stopped) {
    cairn_set_invalid (error, db->path, "the recording is stopped: no block can be "
        "added");
    goto fail;
  }
  if (start < rec.start) {
    cairn_set_invalid (error, db->path, "block '%s' starts before the recording",
        block_id);
    goto fail;
  }
  found = cairn_db_step_block (db, db->stmts[STMT_LAST], NULL, &last, error);
  if (found < 0)
    goto fail;
  if (found > 0 && start < last.stop) {
    cairn_set_invalid (error, db->path, "block '%s' starts before block '%s' stops",
        block_id, last.id);
    goto fail;
  }

  if (sqlite3_prepare_v2 (db->db, "INSERT INTO block (seq, id, start, stop, "
          "file) VALUES (?1, ?2, ?3, ?4, ?5)", -1, &stmt, NULL) != SQLITE_OK) {
    cairn_db_fail (db, error, "write");
    goto fail;
  }
  sqlite3_bind_int64 (stmt, 1, rec.last_seq + 1);
  sqlite3_bind_text (stmt, 2, block_id, -1, SQLITE_STATIC);
  sqlite3_bind_int64 (stmt, 3, start);
  sqlite3_bind_int64 (stmt, 4, stop);
  sqlite3_bind_text (stmt, 5, file, -1, SQLITE_STATIC);
  rc = sqlite3_step (stmt);
  if (rc != SQLITE_DONE) {
    if ((rc & 0xff) == SQLITE_CONSTRAINT)
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_EXISTS,
          "Recording index %s: a block '%s' is there already", db->path,
          block_id);
    else
      cairn_db_fail (db, error, "write");
    goto fail;
  }
  sqlite3_finalize (stmt);
  cairn_block_clear (&last);

  if (own && !cairn_db_commit (db, error))
    return FALSE;
  return TRUE;

fail:
  if (stmt)
    sqlite3_finalize (stmt);
  cairn_block_clear (&last);
  if (own)
    cairn_db_rollback (db);
  return FALSE;
}

gboolean
cairn_db_set_stopped (CairnDb * db, const char *reason, GError ** error)
{
  gboolean own = sqlite3_get_autocommit (db->db) != 0;
  CairnDbRecording rec = { 0 };
  sqlite3_stmt *stmt = NULL;

  if (own && !cairn_db_begin (db, error))
    return FALSE;
  if (!cairn_db_read_recording (db, &rec, error))
    goto fail;
  g_free (rec.reason);
  if (rec.stopped) {
    cairn_set_invalid (error, db->path, "the recording is stopped already");
    goto fail;
  }
  if (sqlite3_prepare_v2 (db->db, "UPDATE recording SET stopped = 1, "
          "reason = ?1 WHERE key = 0", -1, &stmt, NULL) != SQLITE_OK) {
    cairn_db_fail (db, error, "write");
    goto fail;
  }
  if (reason)
    sqlite3_bind_text (stmt, 1, reason, -1, SQLITE_STATIC);
  if (sqlite3_step (stmt) != SQLITE_DONE) {
    cairn_db_fail (db, error, "write");
    goto fail;
  }
  sqlite3_finalize (stmt);
  if (own && !cairn_db_commit (db, error))
    return FALSE;
  return TRUE;

fail:
  if (stmt)
    sqlite3_finalize (stmt);
  if (own)
    cairn_db_rollback (db);
  return FALSE;
}
