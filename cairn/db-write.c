/* libcairn: creating and writing the SQLite index of one recording (the
 * schema is in db-sql.c's comment; the rules an append keeps are below). */

#include "db-sql.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
#include <glib/gstdio.h>

/* What version 2 added beside the recording row's columns: the runs of
 * consecutive positions whose blocks were pruned (merged, so that a hole
 * is one row), and the holds that pruning keeps. */
#define CAIRN_DB_V2_TABLES \
    "CREATE TABLE pruned (" \
    "  first_seq INTEGER PRIMARY KEY," \
    "  last_seq INTEGER NOT NULL CHECK (last_seq >= first_seq)," \
    "  first_id TEXT NOT NULL," \
    "  last_id TEXT NOT NULL);" \
    "CREATE TABLE hold (" \
    "  id INTEGER PRIMARY KEY," \
    "  start INTEGER NOT NULL," \
    "  stop INTEGER NOT NULL CHECK (stop >= start)," \
    "  reason TEXT);"

/* A new index starts at the current version, so this text and cairn_db_upgrade must arrive at the
   same tables: a column added here needs an ALTER TABLE there. CHECK (key = 0) on the primary key
   limits recording to one row, and UNIQUE on block.id is what lets cairn_db_append refuse a
   repeated id. */
static const char schema_sql[] =
    "PRAGMA application_id = " G_STRINGIFY (CAIRN_DB_APP_ID) ";"
    "PRAGMA user_version = " G_STRINGIFY (CAIRN_DB_VERSION) ";"
    "CREATE TABLE recording ("
    "  key INTEGER PRIMARY KEY CHECK (key = 0),"
    "  start INTEGER NOT NULL,"
    "  stopped INTEGER NOT NULL DEFAULT 0,"
    "  reason TEXT,"
    "  source TEXT,"
    "  pruned_blocks INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE block ("
    "  seq INTEGER PRIMARY KEY,"
    "  id TEXT NOT NULL UNIQUE,"
    "  start INTEGER NOT NULL,"
    "  stop INTEGER NOT NULL CHECK (stop >= start),"
    "  file TEXT NOT NULL);"
    "CREATE INDEX block_by_stop ON block (stop, start, id, file);"
    CAIRN_DB_V2_TABLES;

/* cairn_db_create puts its process number and a dash after this infix, and cairn_db_remove_stale
   parses the number back out, so the two must change together. */
#define CAIRN_DB_TMP_INFIX ".new-"

/* Removes a database together with the side files SQLite may have put beside it. Results are
   ignored, as some of the names usually do not exist. */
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

  /* Cleaning up is best effort: a directory that cannot be read is left as it is, and no error is
     reported. */
  if (gdir == NULL)
    return;
  while ((name = g_dir_read_name (gdir)) != NULL) {
    char *end = NULL;
    gint64 pid;

    if (strncmp (name, CAIRN_DB_NAME CAIRN_DB_TMP_INFIX, prefix_len) != 0)
      continue;
    pid = g_ascii_strtoll (name + prefix_len, &end, 10);
    /* After the infix, "4242-abcdef" gives pid 4242 with end at the dash. Zero and negative
       numbers must be dropped before kill(), where they would mean process groups. Signal 0 only
       asks whether the process exists. The file goes only on ESRCH: EPERM means the process is
       alive under another user. errno is meaningful here because it is read only after kill() has
       failed. */
    if (end == name + prefix_len || *end != '-' || pid <= 0 ||
        pid > G_MAXINT || pid == getpid () ||
        kill ((pid_t) pid, 0) == 0 || errno != ESRCH)
      continue;
    {
      char *path = g_build_filename (dir, name, NULL);
      g_debug ("removing %s, left by a creator that died", path);
      /* One unlink per entry is enough: a "-wal" or "-shm" file of the same temporary index also
         has the prefix and number, so the loop meets it as an entry of its own. */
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
cairn_db_create (const char *dir, gint64 start, const char *source,
    GError ** error)
{
  char *path = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  /* The temporary name is in the same directory because link() cannot cross file systems. */
  char *tmp = g_strdup_printf ("%s" CAIRN_DB_TMP_INFIX "%d-XXXXXX", path,
      (int) getpid ());
  CairnDb *db = NULL;
  sqlite3_stmt *stmt = NULL;
  gboolean ok = FALSE, made = FALSE;
  int fd;

  cairn_db_remove_stale (dir);
  /* This replaces the XXXXXX in tmp itself, so tmp is the real name from here on. The empty file
     it makes is a valid new database to SQLite, which is why the connection below needs no
     SQLITE_OPEN_CREATE. */
  fd = g_mkstemp_full (tmp, O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    /* errno is saved first, since building the error message may change it. */
    int e = errno;
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_IO,
        "Cannot create the recording index %s: %s", path, g_strerror (e));
    goto out;
  }
  /* Only the name is needed. The descriptor must be closed before SQLite opens the file: closing
     it later would drop the POSIX locks this process holds on that file. */
  close (fd);
  made = TRUE;
  cairn_test_point ("create-temporary");

  db = cairn_db_connect (tmp, SQLITE_OPEN_READWRITE, CAIRN_DB_WRITE, error);
  if (db == NULL)
    goto out;
  /* This has to come before BEGIN, as SQLite cannot enter WAL mode inside a transaction. */
  if (!cairn_db_exec (db, "PRAGMA journal_mode = WAL", "create", error))
    goto out;
  cairn_test_point ("create-wal");
  if (!cairn_db_exec (db, "BEGIN", "create", error) ||
      !cairn_db_exec (db, schema_sql, "create", error))
    goto out;
  if (sqlite3_prepare_v2 (db->db, "INSERT INTO recording (key, start, "
          "source) VALUES (0, ?1, ?2)", -1, &stmt, NULL) != SQLITE_OK) {
    cairn_db_fail (db, error, "create");
    goto out;
  }
  sqlite3_bind_int64 (stmt, 1, start);
  /* A parameter left unbound is NULL in SQLite, so a missing source is stored as NULL. */
  if (source)
    sqlite3_bind_text (stmt, 2, source, -1, SQLITE_STATIC);
  if (sqlite3_step (stmt) != SQLITE_DONE) {
    cairn_db_fail (db, error, "create");
    goto out;
  }
  if (!cairn_db_exec (db, "COMMIT", "create", error))
    goto out;
  /* The statement must be finalized before the close: sqlite3_close_v2 keeps a connection alive
     while it has statements, and the WAL would then not be folded into the file. */
  sqlite3_finalize (stmt);
  stmt = NULL;
  cairn_test_point ("create-filled");
  /* The last connection's close checkpoints the WAL into the file, which
   * stays in WAL mode. */
  cairn_db_close (db);
  /* Cleared so that a failure of link() below does not close the connection a second time at out. */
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
  /* Only the temporary name goes; the database lives on under path. With made now FALSE, the
     cleanup at out has nothing left to remove. */
  g_unlink (tmp);
  made = FALSE;
  cairn_test_point ("create-unlinked");

  /* The index is opened afresh under its final name because SQLite derives the names of the -wal
     and -shm files from the path it was given. cairn_db_open also prepares the read statements
     that cairn_db_append relies on, which cairn_db_connect does not. If this open fails, the
     finished index stays in place. */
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
  /* IMMEDIATE takes the write lock at once, waiting up to CAIRN_DB_BUSY_MS for another writer.
     What a writer then reads, such as the last position and stop, cannot change before it writes. */
  return cairn_db_exec (db, "BEGIN IMMEDIATE", "write", error);
}

/* A COMMIT that fails can leave the transaction open, so it is rolled back here and the caller
   need not do so. The error is set before that, because cairn_db_fail reads the connection's
   latest code. */
gboolean
cairn_db_commit (CairnDb * db, GError ** error)
{
  if (cairn_db_exec (db, "COMMIT", "write", error))
    return TRUE;
  cairn_db_rollback (db);
  return FALSE;
}

/* Autocommit is on when no transaction is open, and the call then does nothing. Error paths may
   therefore call it after SQLite or cairn_db_commit has already rolled back. */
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
  /* Autocommit on means that the caller has no transaction open. All checks below run inside the
     transaction, so they and the insert see the same state. */
  gboolean own = sqlite3_get_autocommit (db->db) != 0;
  CairnDbRecording rec = { 0 };
  CairnBlock last = { 0 };
  sqlite3_stmt *stmt = NULL;
  int found, rc;

  if (own && !cairn_db_begin (db, error))
    return FALSE;

  if (!cairn_db_read_recording (db, &rec, error))
    goto fail;
  /* This frees only the strings; stopped, start and last_seq are still used below. */
  cairn_db_recording_clear (&rec);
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
  /* Blocks may touch but not overlap: after a block from 100 to 200, a start of 200 is accepted
     and 199 refused. With no block in the table, found is 0 and only the recording start counts. */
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
  /* last_seq is -1 when the table has no block, so the first one gets position 0; after position
     41 comes 42. */
  sqlite3_bind_int64 (stmt, 1, rec.last_seq + 1);
  sqlite3_bind_text (stmt, 2, block_id, -1, SQLITE_STATIC);
  sqlite3_bind_int64 (stmt, 3, start);
  sqlite3_bind_int64 (stmt, 4, stop);
  sqlite3_bind_text (stmt, 5, file, -1, SQLITE_STATIC);
  rc = sqlite3_step (stmt);
  if (rc != SQLITE_DONE) {
    /* A repeated id breaks the UNIQUE rule and is reported as EXISTS, where cairn_db_fail would
       call it INVALID. */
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

  /* Returns directly instead of going to fail: cairn_db_commit has already rolled back, and stmt,
     finalized above, would be finalized twice. */
  if (own && !cairn_db_commit (db, error))
    return FALSE;
  return TRUE;

fail:
  if (stmt)
    sqlite3_finalize (stmt);
  cairn_block_clear (&last);
  /* A transaction begun by the caller stays open after a failure; the caller decides whether to
     commit or roll back. */
  if (own)
    cairn_db_rollback (db);
  return FALSE;
}

/* Stopping happens once: the flag is read inside the same transaction as the update, a second stop
   is refused, and cairn_db_append adds nothing afterwards. A NULL reason is stored as NULL.
   Transactions are handled as in cairn_db_append. */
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
  cairn_db_recording_clear (&rec);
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

/* ------------------------------------------------------------------------ */
/* Version 1 to 2, holds, pruning                                           */
/* ------------------------------------------------------------------------ */

gboolean
cairn_db_upgrade (CairnDb * db, GError ** error)
{
  g_debug ("%s: upgrading the index to version %d", db->path,
      CAIRN_DB_VERSION);
  if (!cairn_db_begin (db, error))
    return FALSE;
  /* The version number changes in the same transaction as the tables, so no reader,
     cairn_db_refresh_version included, can see version 2 without them. Existing recordings get a
     NULL source and a pruned_blocks of 0; SQLite requires that default for an added NOT NULL
     column. */
  if (!cairn_db_exec (db,
          "ALTER TABLE recording ADD COLUMN source TEXT;"
          "ALTER TABLE recording ADD COLUMN pruned_blocks INTEGER NOT NULL "
          "DEFAULT 0;" CAIRN_DB_V2_TABLES
          "PRAGMA user_version = " G_STRINGIFY (CAIRN_DB_VERSION) ";",
          "upgrade", error) || !cairn_db_commit (db, error)) {
    /* After a failed commit this finds no transaction and does nothing; it matters when one of the
       statements failed. */
    cairn_db_rollback (db);
    return FALSE;
  }
  /* The version must be set before preparing, because cairn_db_read_sql picks the version 1
     substitutes by it. */
  db->version = CAIRN_DB_VERSION;
  return cairn_db_prepare (db, error);
}

/* Runs one statement with up to three integer or text parameters (a NULL
 * text is bound as NULL); *changes gets the rows it changed. */
static gboolean
cairn_db_run (CairnDb * db, const char *sql, const char *what, int *changes,
    GError ** error, const char *types, ...)
{
  sqlite3_stmt *stmt;
  va_list args;
  int i, rc;

  if (sqlite3_prepare_v2 (db->db, sql, -1, &stmt, NULL) != SQLITE_OK) {
    cairn_db_fail (db, error, what);
    return FALSE;
  }
  va_start (args, types);
  /* Letter i of types describes parameter ?i+1: "is" with seq and id binds ?1 as an integer and ?2
     as text. An 'i' argument must really be a gint64, as va_arg reads that type; cast plain ints
     and literals. */
  for (i = 0; types[i]; i++) {
    if (types[i] == 'i') {
      sqlite3_bind_int64 (stmt, i + 1, va_arg (args, gint64));
    } else {
      const char *text = va_arg (args, const char *);
      if (text)
        sqlite3_bind_text (stmt, i + 1, text, -1, SQLITE_TRANSIENT);
    }
  }
  va_end (args);
  rc = sqlite3_step (stmt);
  sqlite3_finalize (stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    cairn_db_fail (db, error, what);
    return FALSE;
  }
  /* An UPDATE or DELETE that matches no row succeeds with 0 here, which cairn_db_mark_pruned and
     cairn_db_remove_blocks use to choose their next step. */
  if (changes)
    *changes = sqlite3_changes (db->db);
  return TRUE;
}

/* A stop before start fails on the table's CHECK. Times must also lie within 0 to CAIRN_MAX_USEC,
   since cairn_db_read_holds returns no list at all if one hold is outside. Overlapping or equal
   holds stay separate rows. */
gboolean
cairn_db_add_hold (CairnDb * db, gint64 start, gint64 stop,
    const char *reason, GError ** error)
{
  return cairn_db_run (db, "INSERT INTO hold (start, stop, reason) VALUES "
      "(?1, ?2, ?3)", "write", NULL, error, "iis", start, stop, reason);
}

/* Only holds lying wholly inside the range are removed: one from 100 to 200 goes with 50 to 300
   but stays with 150 to 300. n_removed is written only on success. */
gboolean
cairn_db_release_holds (CairnDb * db, gint64 start, gint64 stop,
    guint * n_removed, GError ** error)
{
  int n = 0;

  if (!cairn_db_run (db, "DELETE FROM hold WHERE start >= ?1 AND stop <= ?2",
          "write", &n, error, "ii", start, stop))
    return FALSE;
  *n_removed = (guint) n;
  return TRUE;
}

/* Marks position seq (block id) pruned: extends the run that ends just
 * before it or starts just after it, joining two runs it connects. */
static gboolean
cairn_db_mark_pruned (CairnDb * db, gint64 seq, const char *id,
    GError ** error)
{
  /* With runs 3-4 and 6-7, marking 5 first extends 3-4 to 3-5, then gives it the end of 6-7,
     making 3-7, and last deletes the row starting at 6. With only 6-7 present, that run becomes
     5-7; with neither, a new run 5-5 is inserted. */
  int before = 0, after = 0;

  if (!cairn_db_run (db, "UPDATE pruned SET last_seq = ?1, last_id = ?2 "
          "WHERE last_seq = ?1 - 1", "write", &before, error, "is", seq, id))
    return FALSE;
  /* Tried only when no run ended just before seq; otherwise both runs would claim the position. */
  if (before == 0 && !cairn_db_run (db, "UPDATE pruned SET first_seq = ?1, "
          "first_id = ?2 WHERE first_seq = ?1 + 1", "write", &after, error,
          "is", seq, id))
    return FALSE;
  if (before == 0 && after == 0)
    return cairn_db_run (db, "INSERT INTO pruned (first_seq, last_seq, "
        "first_id, last_id) VALUES (?1, ?1, ?2, ?2)", "write", NULL, error,
        "is", seq, id);
  /* The order matters: the longer run copies last_seq and last_id from the following row, so that
     row may be deleted only afterwards. The DELETE checks that a run now spans seq before it drops
     anything. */
  if (before > 0) {
    /* A run starting right after seq now touches the one just extended. */
    if (!cairn_db_run (db, "UPDATE pruned SET last_seq = (SELECT last_seq "
            "FROM pruned WHERE first_seq = ?1 + 1), last_id = (SELECT last_id "
            "FROM pruned WHERE first_seq = ?1 + 1) WHERE last_seq = ?1 AND "
            "EXISTS (SELECT 1 FROM pruned WHERE first_seq = ?1 + 1)", "write",
            NULL, error, "i", seq) ||
        !cairn_db_run (db, "DELETE FROM pruned WHERE first_seq = ?1 + 1 AND "
            "EXISTS (SELECT 1 FROM pruned WHERE first_seq < ?1 AND "
            "last_seq > ?1)", "write", NULL, error, "i", seq))
      return FALSE;
  }
  return TRUE;
}

/* Takes n positions and blocks in matching order and changes index rows only, not the blocks'
   files. No transaction is begun here: the caller should hold one and roll back on FALSE, so that
   block, pruned and pruned_blocks keep agreeing. */
gboolean
cairn_db_remove_blocks (CairnDb * db, const gint64 * seqs,
    const CairnBlock * blocks, guint n, GError ** error)
{
  guint i;

  for (i = 0; i < n; i++) {
    int changed = 0;

    /* Matching the id as well as the position leaves a row alone if it is no longer the block the
       caller chose. */
    if (!cairn_db_run (db, "DELETE FROM block WHERE seq = ?1 AND id = ?2",
            "write", &changed, error, "is", seqs[i], blocks[i].id))
      return FALSE;
    /* A block that is already gone is no error, and skipping it keeps it from being counted twice. */
    if (changed == 0)
      continue;
    if (!cairn_db_mark_pruned (db, seqs[i], blocks[i].id, error) ||
        !cairn_db_run (db, "UPDATE recording SET pruned_blocks = "
            "pruned_blocks + 1 WHERE key = 0", "write", NULL, error, ""))
      return FALSE;
  }
  return TRUE;
}

gboolean
cairn_db_read_all_blocks (CairnDb * db, GArray ** blocks, GArray ** seqs,
    GError ** error)
{
  sqlite3_stmt *stmt;
  int rc;

  /* The columns must stay in this order, as cairn_db_read_block reads them by number. The walk has
     its own statement, so lookups through db->stmts do not disturb it. */
  if (sqlite3_prepare_v2 (db->db, "SELECT seq, id, start, stop, file FROM "
          "block ORDER BY seq", -1, &stmt, NULL) != SQLITE_OK) {
    cairn_db_fail (db, error, "read");
    return FALSE;
  }
  *blocks = g_array_new (FALSE, TRUE, sizeof (CairnBlock));
  g_array_set_clear_func (*blocks, (GDestroyNotify) cairn_block_clear);
  *seqs = g_array_new (FALSE, TRUE, sizeof (gint64));
  for (;;) {
    CairnBlock b = { 0 };
    gint64 seq = -1;
    int res = cairn_db_step_block_keep (db, stmt, &seq, &b, error);

    if (res == 0)
      break;
    /* One row that breaks the index rules fails the whole read: both arrays are freed and set to
       NULL, so the caller never gets a partial list. */
    if (res < 0) {
      sqlite3_finalize (stmt);
      g_clear_pointer (blocks, g_array_unref);
      g_clear_pointer (seqs, g_array_unref);
      return FALSE;
    }
    /* The array takes over the strings in b and frees them through its clear function, so b is not
       cleared here. Entry i of both arrays is the same block, but i is not its position once
       pruning has left holes. */
    g_array_append_val (*blocks, b);
    g_array_append_val (*seqs, seq);
  }
  (void) rc;
  sqlite3_finalize (stmt);
  return TRUE;
}
