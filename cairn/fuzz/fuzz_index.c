/* libFuzzer target for the readers of the recording index: recording.ini
 * and index.sqlite3.
 *
 * Input format.  The first line chooses the reader:
 *
 *   - an input whose first line is exactly "!db" is a database index (below);
 *   - anything else is the recording.ini of the recording, byte for byte.
 *     ("!db" is not a key-file line, so no key file is lost to the other
 *     path, and the .ini seeds keep their meaning.)
 *
 * A database input is raw SQL run on a copy of the database that
 * cairn_db_create() makes (schema, application id, user version and the
 * recording row, start 2011-03-13T07:06:40Z = 1300000000000000 us, no
 * block), so rows go in without the writer's checks:
 *
 *   !db
 *   INSERT INTO block VALUES (0, 'a', 1300000000000000, 1300000006000000,
 *       'blocks/a');
 *   UPDATE recording SET stopped = 'yes';
 *   !poke 40 255
 *
 * Statements run one by one; one that fails is skipped up to the next ';'.
 * ATTACH, DETACH and VACUUM INTO are refused, and so are pragmas other than
 * user_version, application_id, schema_version, writable_schema,
 * foreign_keys, legacy_alter_table, table_info and ignore_check_constraints
 * (which lets a block stop before it starts); each statement is cut
 * off after a bounded amount of work and the database is bounded in size.
 * Lines starting with '!' are directives, applied to the database file once
 * the SQL has run:
 *
 *   !wal              mark the file as a WAL database (header bytes 18, 19)
 *   !poke OFF BYTE    set the byte at OFF (modulo the file size) to BYTE
 *   !truncate SIZE    cut the file to SIZE bytes
 *
 * The file is written as <root>/disk/rec/index.sqlite3 and opened through
 * cairn_open_recording(): it either opens or fails with a GError of
 * CAIRN_ERROR, never a crash, a critical or an abort.
 *
 * Checks.  Whatever the rows, every block the reader hands out must follow
 * the index rules (start <= stop, times from 1970 to the latest index time,
 * the prefix inside the recording directory) and the iterator must behave
 * (past the end: no id, next FALSE).  A database the writer could have made
 * ("regular": the right application id and version, a valid recording row,
 * blocks at positions 0, 1, 2, ... that are valid rows, unique ids, each
 * starting at or after the recording start and the previous stop, and no
 * directive other than !wal) must in addition give what a key file gives:
 * blocks in order and not overlapping, lookups consistent with the block
 * times, next and prev consistent with each other, the stop and stopped
 * flag as written, and a listing that agrees; with the schema left as
 * cairn_db_create() made it, it must open.  A database with the wrong
 * application id or version, or without a valid recording row, must not.
 * "Regular" is the harness's own statement, narrower than the reader's
 * rules and written without them: ids of letters, digits, '_', '-' and '.',
 * prefixes "blocks/ID", times from 1970 to 2200.  Whatever the rows, a walk
 * from the first block that ends before every row at positions 0, 1, 2, ...
 * was seen must leave a failure for cairn_recording_entry_get_failure
 * (damage is never a quiet end).
 * The reader leaves the order of the rows to the writer (db-write.c), so the
 * order checks are made on irregular databases only with CAIRN_FUZZ_STRICT=1
 * in the environment.  CAIRN_FUZZ_VERBOSE=1 prints what the harness made of
 * each database input and whether it opened.
 *
 * Build with build.sh; run e.g.
 *   ./fuzz_index -dict=recording.dict -max_total_time=60 corpus-dir/ seeds/
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <sqlite3.h>

#include "cairn.h"
#include "cairn-private.h"
#include "fuzz.h"

#define MAX_WALK 64
#define DB_MAGIC "!db\n"
#define TEMPLATE_START G_GINT64_CONSTANT (1300000000000000)

static char *fuzz_base;
static char *fuzz_dir;
char *fuzz_index;
char *fuzz_db;
static gboolean fuzz_strict;
static gboolean fuzz_verbose;

/* The database cairn_db_create() makes, in rollback-journal mode. */
unsigned char *template_data;
gsize template_size;
char *template_schema;
gint64 template_app_id, template_version;

/* Warnings about bad input are expected and would only slow the run down;
 * a critical means the library misused its own API: fail. */
static GLogWriterOutput
fuzz_log_writer (GLogLevelFlags level, const GLogField * fields,
    gsize n_fields, gpointer user_data)
{
  (void) user_data;
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
    g_log_writer_default (level, fields, n_fields, NULL);
    abort ();
  }
  return G_LOG_WRITER_HANDLED;
}



void
remove_db_files (void)
{
  static const char *const suffixes[] = { "", "-wal", "-shm", "-journal" };
  guint i;

  for (i = 0; i < G_N_ELEMENTS (suffixes); i++) {
    char *p = g_strconcat (fuzz_db, suffixes[i], NULL);
    g_unlink (p);
    g_free (p);
  }
}

static void
fuzz_cleanup (void)
{
  g_unlink (fuzz_index);
  remove_db_files ();
  g_rmdir (fuzz_dir);
  {
    char *disk = g_path_get_dirname (fuzz_dir);
    g_rmdir (disk);
    g_free (disk);
  }
  g_rmdir (fuzz_base);
}

/* The first column of the first row; FALSE when it cannot be read. */
gboolean
sql_int (sqlite3 * db, const char *sql, gint64 * v)
{
  sqlite3_stmt *stmt;
  gboolean ok = FALSE;

  if (sqlite3_prepare_v2 (db, sql, -1, &stmt, NULL) != SQLITE_OK)
    return FALSE;
  if (sqlite3_step (stmt) == SQLITE_ROW) {
    *v = sqlite3_column_int64 (stmt, 0);
    ok = TRUE;
  }
  sqlite3_finalize (stmt);
  return ok;
}

/* The schema as text, to tell whether an input changed it; NULL when it
 * cannot be read. */
char *
sql_schema (sqlite3 * db)
{
  sqlite3_stmt *stmt;
  GString *s;

  if (sqlite3_prepare_v2 (db, "SELECT type, name, tbl_name, sql FROM "
          "sqlite_schema ORDER BY name", -1, &stmt, NULL) != SQLITE_OK)
    return NULL;
  s = g_string_new (NULL);
  while (sqlite3_step (stmt) == SQLITE_ROW) {
    int i;

    for (i = 0; i < 4; i++) {
      const unsigned char *t = sqlite3_column_text (stmt, i);
      g_string_append (s, t ? (const char *) t : "(null)");
      g_string_append_c (s, '\n');
    }
  }
  sqlite3_finalize (stmt);
  return g_string_free (s, FALSE);
}

static void
make_template (void)
{
  GError *err = NULL;
  char *dir = g_build_filename (fuzz_base, "template", NULL);
  char *path = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  CairnDb *cdb;
  sqlite3 *db;
  gchar *data;

  CHECK (g_mkdir_with_parents (dir, 0755) == 0);
  cdb = cairn_db_create (dir, TEMPLATE_START, NULL, &err);
  if (cdb == NULL) {
    fprintf (stderr, "cannot create the template database: %s\n",
        err->message);
    abort ();
  }
  cairn_db_close (cdb);

  CHECK (sqlite3_open_v2 (path, &db, SQLITE_OPEN_READWRITE, NULL) ==
      SQLITE_OK);
  CHECK (sqlite3_exec (db, "PRAGMA journal_mode = DELETE", NULL, NULL,
          NULL) == SQLITE_OK);
  CHECK (sql_int (db, "PRAGMA application_id", &template_app_id));
  CHECK (sql_int (db, "PRAGMA user_version", &template_version));
  template_schema = sql_schema (db);
  CHECK (template_schema != NULL);
  sqlite3_close (db);

  CHECK (g_file_get_contents (path, &data, &template_size, NULL));
  template_data = (unsigned char *) data;
  g_unlink (path);
  g_rmdir (dir);
  g_free (path);
  g_free (dir);
}

int
LLVMFuzzerInitialize (int *argc, char ***argv)
{
  (void) argc;
  (void) argv;

  g_log_set_writer_func (fuzz_log_writer, NULL, NULL);
  fuzz_strict = g_getenv ("CAIRN_FUZZ_STRICT") != NULL;
  fuzz_verbose = g_getenv ("CAIRN_FUZZ_VERBOSE") != NULL;

  /* Every database input is a file written and opened: keep them in memory
   * unless told otherwise. */
  if (g_getenv ("TMPDIR") == NULL &&
      g_file_test ("/dev/shm", G_FILE_TEST_IS_DIR) &&
      access ("/dev/shm", W_OK) == 0)
    g_setenv ("TMPDIR", "/dev/shm", TRUE);

  fuzz_base = g_dir_make_tmp ("cairn-fuzz-XXXXXX", NULL);
  if (fuzz_base == NULL)
    abort ();
  fuzz_dir = g_build_filename (fuzz_base, "disk", "rec", NULL);
  if (g_mkdir_with_parents (fuzz_dir, 0755) != 0)
    abort ();
  fuzz_index = g_build_filename (fuzz_dir, "recording.ini", NULL);
  fuzz_db = g_build_filename (fuzz_dir, CAIRN_DB_NAME, NULL);
  g_setenv ("CAIRN_ROOT", fuzz_base, TRUE);
  atexit (fuzz_cleanup);
  make_template ();
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Checks on an open entry                                                  */
/* ------------------------------------------------------------------------ */

static gint64
usec_of (const CairnTime * t)
{
  return (gint64) t->tv_sec * G_USEC_PER_SEC + t->tv_usec;
}

static void
check_time (const CairnTime * t)
{
  CHECK (t->tv_sec >= 0 && t->tv_sec <= CAIRN_MAX_SEC);
  CHECK (t->tv_usec >= 0 && t->tv_usec < G_USEC_PER_SEC);
}

/* What every block handed out must be, whatever the index: valid times and
 * a prefix inside the recording directory (or a file, http or https URI).  Fills start and stop; FALSE
 * when there is no block of that id. */
static gboolean
lookup_block (CairnRecordingEntry * entry, const char *id, gint64 * start,
    gint64 * stop)
{
  CairnTime s, e;
  char *prefix;
  gsize dir_len = strlen (fuzz_dir);

  CHECK (id != NULL && *id != '\0');
  if (!cairn_get_recording_block_times (entry, id, &s, &e)) {
    CHECK (s.tv_sec == 0 && s.tv_usec == 0 && e.tv_sec == 0 &&
        e.tv_usec == 0);
    return FALSE;
  }
  check_time (&s);
  check_time (&e);
  CHECK (usec_of (&s) <= usec_of (&e));
  *start = usec_of (&s);
  *stop = usec_of (&e);

  prefix = cairn_get_recording_block_filename (entry, id);
  CHECK (prefix != NULL);
  if (g_str_has_prefix (prefix, "file://") ||
      g_str_has_prefix (prefix, "http://") ||
      g_str_has_prefix (prefix, "https://")) {
    /* A block stored elsewhere: its URI as indexed, never climbing. */
    CHECK (strstr (prefix, "/../") == NULL);
    CHECK (!g_str_has_suffix (prefix, "/.."));
    g_free (prefix);
    return TRUE;
  }
  CHECK (g_str_has_prefix (prefix, fuzz_dir));
  CHECK (prefix[dir_len] == '/' && prefix[dir_len + 1] != '\0' &&
      prefix[dir_len + 1] != '/');
  CHECK (strstr (prefix + dir_len, "/../") == NULL);
  CHECK (!g_str_has_suffix (prefix, "/.."));
  g_free (prefix);
  return TRUE;
}

/* The same for a block that must be there (its id was just handed out). */
static void
check_block (CairnRecordingEntry * entry, const char *id, gint64 * start,
    gint64 * stop)
{
  CHECK (lookup_block (entry, id, start, stop));
}

/* The id at iter, checked as above; NULL when there is no block there. */
static char *
iter_block (CairnRecordingEntry * entry, CairnBlockIter * iter,
    guint * index, gint64 * start, gint64 * stop)
{
  char *id = cairn_recording_block_iter_block_id (entry, iter, index);

  if (id != NULL) {
    const char *p;

    /* An id handed out can name a key-file group: UTF-8 of 1 to 255
     * bytes, no control character, no bracket. */
    CHECK (strlen (id) >= 1 && strlen (id) <= 255);
    CHECK (g_utf8_validate (id, -1, NULL));
    for (p = id; *p; p++)
      CHECK ((guchar) * p >= 0x20 && *p != 0x7f && *p != '[' && *p != ']');
    check_block (entry, id, start, stop);
  }
  return id;
}

/* The block that a lookup at t found must hold t, or be the first block
 * after it (strict: the block before it stops at or before t). */
static void
check_lookup (CairnRecordingEntry * entry, gint64 t, gboolean strict)
{
  CairnTime at;
  CairnBlockIter *iter;
  gint64 start, stop;
  gint64 rec_stop = (gint64) entry->stop_sec * G_USEC_PER_SEC +
      entry->stop_usec;
  char *id;

  if (t < 0)
    t = 0;
  at.tv_sec = t / G_USEC_PER_SEC;
  at.tv_usec = (gint32) (t % G_USEC_PER_SEC);

  iter = cairn_recording_block_iter_new_by_absolute_time (entry, &at);
  if (iter == NULL) {
    if (strict)
      CHECK (t >= rec_stop);
    return;
  }
  id = iter_block (entry, iter, NULL, &start, &stop);
  if (strict) {
    CHECK (t < rec_stop);
    CHECK (id != NULL);
  }
  if (id != NULL)
    CHECK (stop > t);
  if (strict && start > t && cairn_recording_block_iter_prev (entry, iter)) {
    gint64 p_start, p_stop;
    char *p_id = iter_block (entry, iter, NULL, &p_start, &p_stop);

    CHECK (p_id != NULL);
    /* Zero-length blocks at one instant are ordered by id in a database
     * lookup, by position in a walk: only CAIRN_FUZZ_STRICT holds the
     * lookup to the first of them. */
    if (fuzz_strict || !(p_start == p_stop && start == stop &&
            p_start == start))
      CHECK (p_stop <= t);
    g_free (p_id);
  }
  g_free (id);
  cairn_recording_block_iter_free (entry, iter);
}

/* Walks the blocks from the start, and back from the end.  strict: the
 * index is one the writer could have made (or a key file), so everything
 * a key file gives is expected. */
/* How far the forward walk of check_entry went: blocks seen, the position
 * it started from, and whether it ended (past the last block, or on a
 * block it could not read) before MAX_WALK. */
typedef struct
{
  guint n;
  guint first_index;
  gboolean ended;
} Walk;

static void
check_entry (CairnRecordingEntry * entry, gsize size, gboolean strict,
    Walk * walk)
{
  CairnBlockIter *iter;
  CairnTime t;
  gint64 prev_stop = G_MININT64, rec_start, rec_stop;
  gint64 start = 0, stop = 0;
  char *ids[MAX_WALK] = { NULL };
  gint64 starts[MAX_WALK], stops[MAX_WALK];
  guint i, n = 0, index, first_index = 0;
  gboolean complete = FALSE;

  t.tv_sec = entry->start_sec;
  t.tv_usec = entry->start_usec;
  check_time (&t);
  t.tv_sec = entry->stop_sec;
  t.tv_usec = entry->stop_usec;
  check_time (&t);
  rec_start = (gint64) entry->start_sec * G_USEC_PER_SEC + entry->start_usec;
  rec_stop = (gint64) entry->stop_sec * G_USEC_PER_SEC + entry->stop_usec;
  if (strict)
    CHECK (rec_start <= rec_stop);

  /* Forwards from the start: order, ids, prefixes, next against is_last
   * and prev. */
  iter = cairn_recording_block_iter_new_by_relative_time (entry, 0);
  for (i = 0; iter != NULL && i < MAX_WALK; i++) {
    char *id;
    gboolean last, moved;

    id = iter_block (entry, iter, &index, &start, &stop);
    if (id == NULL) {
      CHECK (!strict);
      walk->ended = TRUE;
      break;
    }
    if (i == 0)
      first_index = index;
    starts[n] = start;
    stops[n] = stop;
    ids[n++] = id;
    if (strict) {
      CHECK (index == first_index + i);
      CHECK (start >= prev_stop);
      CHECK (start >= rec_start);
      CHECK (stop <= rec_stop);
    }
    prev_stop = stop;

    check_lookup (entry, start, strict);
    if (stop > start)
      check_lookup (entry, stop - 1, strict);

    last = cairn_recording_block_iter_is_last (entry, iter);
    moved = cairn_recording_block_iter_next (entry, iter);
    if (strict)
      CHECK (moved == !last);
    if (!moved) {
      guint past;
      char *again;

      /* Past the end: no block, and no way further. */
      CHECK (cairn_recording_block_iter_block_id (entry, iter, &past) ==
          NULL);
      CHECK (!cairn_recording_block_iter_next (entry, iter));
      CHECK (!cairn_recording_block_iter_is_last (entry, iter));
      complete = TRUE;
      walk->ended = TRUE;
      /* From past the end, prev comes back to the last block. */
      moved = cairn_recording_block_iter_prev (entry, iter);
      if (strict)
        CHECK (moved == (past > 0));
      again = moved ? iter_block (entry, iter, NULL, &start, &stop) : NULL;
      if (strict && moved)
        CHECK (again != NULL && strcmp (again, id) == 0);
      g_free (again);
      break;
    }
    /* One back and forth again must land on the same blocks. */
    if (cairn_recording_block_iter_prev (entry, iter)) {
      char *back = iter_block (entry, iter, NULL, &start, &stop);

      if (strict)
        CHECK (back != NULL && strcmp (back, id) == 0);
      g_free (back);
      moved = cairn_recording_block_iter_next (entry, iter);
      if (strict)
        CHECK (moved);
    } else {
      CHECK (!strict);
    }
  }
  cairn_recording_block_iter_free (entry, iter);
  walk->n = n;
  walk->first_index = first_index;

  /* Backwards from the last block: the same ids in reverse, and prev FALSE
   * on the first block only. */
  if (rec_stop > 0) {
    t.tv_sec = (rec_stop - 1) / G_USEC_PER_SEC;
    t.tv_usec = (gint32) ((rec_stop - 1) % G_USEC_PER_SEC);
    iter = cairn_recording_block_iter_new_by_absolute_time (entry, &t);
    if (strict && rec_stop > rec_start)
      CHECK (iter != NULL);
    if (iter != NULL) {
      guint steps = 0, k = n;
      gboolean check_ids = strict && complete && first_index == 0 && n > 0;
      gboolean moved = TRUE;
      char *id;

      id = iter_block (entry, iter, &index, &start, &stop);
      /* The walk may start on a zero-length block the lookup skips. */
      if (check_ids && id != NULL && strcmp (id, ids[n - 1]) != 0)
        check_ids = FALSE;
      g_free (id);
      while (moved && steps++ < MAX_WALK) {
        id = iter_block (entry, iter, &index, &start, &stop);
        if (strict)
          CHECK (id != NULL);
        if (check_ids) {
          CHECK (k > 0);
          k--;
          CHECK (index == k);
          CHECK (strcmp (id, ids[k]) == 0);
        }
        g_free (id);
        moved = cairn_recording_block_iter_prev (entry, iter);
        if (strict && !moved) {
          g_free (cairn_recording_block_iter_block_id (entry, iter, &index));
          CHECK (index == 0);
        }
      }
      if (check_ids && !moved)
        CHECK (k == 0);
      cairn_recording_block_iter_free (entry, iter);
    }
  }

  /* The ids again, now that other blocks were looked up in between: the
   * same times by id (unambiguous for a regular index), and none for an id
   * that is not there. */
  for (i = 0; i < n; i++) {
    gint64 again_start, again_stop;

    if (!lookup_block (entry, ids[n - 1 - i], &again_start, &again_stop)) {
      /* An id used twice may name a row that is not valid. */
      CHECK (!strict);
      continue;
    }
    if (strict)
      CHECK (again_start == starts[n - 1 - i] &&
          again_stop == stops[n - 1 - i]);
  }
  {
    CairnTime s, e;

    /* Brackets are never in a block id. */
    CHECK (!cairn_get_recording_block_times (entry, "no [such] block", &s,
            &e));
    CHECK (s.tv_sec == 0 && s.tv_usec == 0 && e.tv_sec == 0 &&
        e.tv_usec == 0);
    CHECK (cairn_get_recording_block_filename (entry, "no [such] block") ==
        NULL);
  }
  for (i = 0; i < n; i++)
    g_free (ids[i]);

  check_lookup (entry, rec_start, strict);
  check_lookup (entry, rec_stop, strict);
  if (rec_stop >= rec_start)
    check_lookup (entry, rec_start + (gint64) (size * 7919) % (rec_stop -
            rec_start + 1), strict);
  iter = cairn_recording_block_iter_new_by_relative_time (entry, G_MAXUINT64);
  CHECK (iter == NULL);
  t.tv_sec = G_MAXINT64;
  t.tv_usec = G_MAXINT32;
  CHECK (cairn_recording_block_iter_new_by_absolute_time (entry, &t) == NULL);
}

/* ------------------------------------------------------------------------ */
/* recording.ini                                                            */
/* ------------------------------------------------------------------------ */

static int
fuzz_keyfile (const uint8_t * data, size_t size)
{
  CairnRecordingEntry *entry;
  FILE *f;

  remove_db_files ();
  f = fopen (fuzz_index, "wb");
  if (f == NULL)
    abort ();
  if (size > 0 && fwrite (data, 1, size, f) != size)
    abort ();
  fclose (f);

  /* Both ways of finding the recording. */
  entry = cairn_get_recording ("rec", (size & 1) ? "disk" : NULL);
  if (entry == NULL)
    return 0;

  {
    Walk walk = { 0 };
    check_entry (entry, size, TRUE, &walk);
  }
  CHECK (cairn_recording_entry_is_stopped (entry));
  g_object_unref (entry);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* index.sqlite3                                                            */
/* ------------------------------------------------------------------------ */
static int
fuzz_database (const uint8_t * data, size_t size)
{
  CairnRecordingEntry *entry;
  GPtrArray *list;
  GError *err = NULL;
  DbFacts facts;
  gboolean strict;

  build_db ((const char *) data + strlen (DB_MAGIC),
      size - strlen (DB_MAGIC), &facts);

  entry = cairn_open_recording ("rec", (size & 1) ? "disk" : NULL, &err);
  if (fuzz_verbose)
    fprintf (stderr, "db: must_fail %d regular %d must_open %d blocks %"
        G_GINT64_FORMAT ": %s\n", facts.must_fail, facts.regular,
        facts.must_open, facts.n_blocks, entry ? "opened" : err->message);
  if (entry == NULL) {
    CHECK (err != NULL && err->domain == CAIRN_ERROR);
    CHECK (err->message != NULL && *err->message != '\0');
    if (facts.must_open)
      fprintf (stderr, "refused: %s\n", err->message);
    CHECK (!facts.must_open);
    g_error_free (err);
    return 0;
  }
  CHECK (err == NULL);
  if (facts.must_fail)
    fprintf (stderr, "opened a database it must refuse\n");
  CHECK (!facts.must_fail);

  strict = facts.regular || fuzz_strict;
  {
    Walk walk = { 0 };

    check_entry (entry, size, strict, &walk);
    /* Damage is never a quiet end: a walk from the first block that ends
     * before the rows at positions 0 and up are all seen has a failure to
     * tell (the schema as made, so that positions are what they say). */
    if (facts.same_schema && walk.ended && walk.first_index == 0 &&
        walk.n < MAX_WALK && (gint64) walk.n < facts.n_rows) {
      if (!cairn_recording_entry_get_failure (entry, NULL))
        fprintf (stderr, "walk ended at %u of %" G_GINT64_FORMAT " rows "
            "without a failure\n", walk.n, facts.n_rows);
      CHECK (cairn_recording_entry_get_failure (entry, NULL));
    }
  }

  {
    CairnTime stop;
    gboolean stopped = cairn_recording_entry_is_stopped (entry);

    cairn_recording_entry_get_stop (entry, &stop);
    check_time (&stop);
    if (facts.regular) {
      CHECK (stopped == facts.stopped);
      CHECK (usec_of (&stop) == facts.last_stop);
      CHECK ((gint64) entry->start_sec * G_USEC_PER_SEC + entry->start_usec
          == facts.start);
      CHECK ((gint64) entry->stop_sec * G_USEC_PER_SEC + entry->stop_usec
          == facts.last_stop);
    }
  }
  g_object_unref (entry);

  /* The listing opens the recording once more, on its own. */
  list = cairn_list_recordings ("disk", &err);
  CHECK (list != NULL && err == NULL);
  CHECK (list->len == 1);
  {
    CairnRecordingInfo *info = g_ptr_array_index (list, 0);

    if (info->error == NULL) {
      check_time (&info->start);
      check_time (&info->stop);
    }
    if (facts.regular && info->error == NULL) {
      CHECK (info->n_blocks == (guint64) facts.n_blocks);
      CHECK (info->stopped == facts.stopped);
      CHECK (usec_of (&info->start) == facts.start);
      CHECK (usec_of (&info->stop) == facts.last_stop);
    }
    CHECK (!facts.must_open || info->error == NULL);
  }
  g_ptr_array_unref (list);
  return 0;
}

int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  if (size >= strlen (DB_MAGIC) && memcmp (data, DB_MAGIC,
          strlen (DB_MAGIC)) == 0)
    return fuzz_database (data, size);
  return fuzz_keyfile (data, size);
}

