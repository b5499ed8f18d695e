/* libcairn: creating and writing the SQLite index of one recording (the
 * schema is in db-sql.c's comment; the rules an append keeps are below). */

#include "db-sql.h"

#include <errno.h>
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

/* The database is built under a temporary name in rollback-journal mode and
 * renamed into place once complete, so that a recorder killed while
 * creating leaves either no index or a whole one; WAL is switched on after
 * the rename (a WAL database must not be renamed while open). */
CairnDb *
cairn_db_create (const char *dir, gint64 start, GError ** error)
{
  char *path = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  char *tmp = g_strconcat (path, ".new", NULL);
  char *tmp_journal = g_strconcat (tmp, "-journal", NULL);
  CairnDb *db = NULL;
  sqlite3_stmt *stmt = NULL;
  gboolean ok = FALSE;

  g_unlink (tmp);
  g_unlink (tmp_journal);

  db = cairn_db_connect (tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
      CAIRN_DB_WRITE, error);
  if (db == NULL)
    goto out;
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
  cairn_db_close (db);
  db = NULL;

  /* link() fails if the name is taken: two creators cannot both win. */
  if (link (tmp, path) != 0) {
    int e = errno;
    g_set_error (error, CAIRN_ERROR, e == EEXIST ? CAIRN_ERROR_EXISTS :
        CAIRN_ERROR_IO, "Cannot create the recording index %s: %s", path,
        g_strerror (e));
    goto out;
  }
  g_unlink (tmp);

  db = cairn_db_open (path, CAIRN_DB_WRITE, error);
  if (db == NULL)
    goto out;
  if (!cairn_db_exec (db, "PRAGMA journal_mode = WAL", "create", error))
    goto out;
  ok = TRUE;

out:
  if (stmt)
    sqlite3_finalize (stmt);
  if (!ok) {
    cairn_db_close (db);
    db = NULL;
    g_unlink (tmp);
  }
  g_unlink (tmp_journal);
  g_free (tmp_journal);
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
