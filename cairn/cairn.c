/* libcairn: recording index served from a directory tree.
 *
 * Layout:
 *
 *   $CAIRN_ROOT/<disk-id>/<recording-id>/index.sqlite3   (written by the library)
 *   $CAIRN_ROOT/<disk-id>/<recording-id>/recording.ini   (hand-made, older, ini)
 *   $CAIRN_ROOT/<disk-id>/<recording-id>/<block file prefix>.mkv
 *
 * A recording directory holds one index: the database when it is there,
 * else recording.ini.  This file resolves ids to directories, opens entries
 * on either index and answers lookups.  A key-file entry holds its whole
 * index in memory and never changes; a database entry keeps one SQLite
 * connection and asks it for every lookup, so it sees blocks appended after
 * it was opened and costs the same memory whatever the recording's length.
 * The rules an index must keep are in keyfile.c and db.c; the writer in
 * writer.c, registrations and watchers in watch.c, listings in catalog.c.
 */

#include "cairn-private.h"

#include <string.h>

G_DEFINE_QUARK (cairn-error-quark, cairn_error)

G_DEFINE_TYPE_WITH_PRIVATE (CairnRecordingEntry, cairn_recording_entry,
    G_TYPE_OBJECT)

struct _CairnBlockIter
{
  /* The entry the iterator was made from; only compared, never
   * dereferenced, and not a reference. */
  CairnRecordingEntry *entry;
  /* Position of the block (0 for the first). */
  gint64 index;
  /* Moved past the last block; stays there. */
  gboolean past_end;
};

/* ------------------------------------------------------------------------ */
/* Blocks and times                                                         */
/* ------------------------------------------------------------------------ */

void
cairn_block_clear (CairnBlock * block)
{
  g_clear_pointer (&block->id, g_free);
  g_clear_pointer (&block->file, g_free);
  block->start = block->stop = 0;
}

void
cairn_free_blocks (CairnBlock * blocks, guint n_blocks)
{
  guint i;

  for (i = 0; i < n_blocks; i++)
    cairn_block_clear (&blocks[i]);
  g_free (blocks);
}

void
cairn_time_from_usec (gint64 usec, CairnTime * time)
{
  /* Index times are never negative. */
  time->tv_sec = usec / G_USEC_PER_SEC;
  time->tv_usec = (gint32) (usec % G_USEC_PER_SEC);
}

gint64
cairn_time_to_usec (const CairnTime * time)
{
  return time->tv_sec * G_USEC_PER_SEC + time->tv_usec;
}

gboolean
cairn_time_to_usec_checked (const CairnTime * time, gint64 * usec)
{
  if (time->tv_sec < 0 || time->tv_sec > CAIRN_MAX_SEC ||
      time->tv_usec < 0 || time->tv_usec >= G_USEC_PER_SEC)
    return FALSE;
  *usec = cairn_time_to_usec (time);
  return TRUE;
}

gboolean
cairn_time_parse_iso8601 (const char *text, CairnTime * time, GError ** error)
{
  GDateTime *dt;
  gint64 secs;

  g_return_val_if_fail (text != NULL, FALSE);
  g_return_val_if_fail (time != NULL, FALSE);

  dt = g_date_time_new_from_iso8601 (text, NULL);
  if (dt == NULL) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "%s is not an ISO 8601 time with a time zone", text);
    return FALSE;
  }
  secs = g_date_time_to_unix (dt);
  if (secs < 0 || secs > CAIRN_MAX_SEC) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "%s is outside 1970-01-01 to 2262-04-11", text);
    g_date_time_unref (dt);
    return FALSE;
  }
  time->tv_sec = secs;
  time->tv_usec = g_date_time_get_microsecond (dt);
  g_date_time_unref (dt);
  return TRUE;
}

char *
cairn_time_format_iso8601 (const CairnTime * time)
{
  GDateTime *dt;
  char *date, *text;

  g_return_val_if_fail (time != NULL, NULL);

  dt = g_date_time_new_from_unix_utc (time->tv_sec);
  if (dt == NULL)
    return NULL;
  date = g_date_time_format (dt, "%Y-%m-%dT%H:%M:%S");
  text = g_strdup_printf ("%s.%06dZ", date, (int) time->tv_usec);
  g_free (date);
  g_date_time_unref (dt);
  return text;
}

/* ------------------------------------------------------------------------ */
/* Checks                                                                   */
/* ------------------------------------------------------------------------ */

static void cairn_invalid (GError ** error, const char *where,
    const char *format, ...) G_GNUC_PRINTF (3, 4);

static void
cairn_invalid (GError ** error, const char *where, const char *format, ...)
{
  va_list args;
  char *why;

  va_start (args, format);
  why = g_strdup_vprintf (format, args);
  va_end (args);
  g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
      "Invalid recording index %s: %s", where, why);
  g_free (why);
}

/* Relative, with no ".." component, and naming a file (not ending in '/'). */
gboolean
cairn_check_prefix (const char *where, const char *block_id, const char *file,
    GError ** error)
{
  const char *p;

  if (*file == '\0') {
    cairn_invalid (error, where, "block '%s': empty file prefix", block_id);
    return FALSE;
  }
  if (g_path_is_absolute (file)) {
    cairn_invalid (error, where, "block '%s': file prefix '%s' is absolute",
        block_id, file);
    return FALSE;
  }
  if (file[strlen (file) - 1] == '/') {
    cairn_invalid (error, where, "block '%s': file prefix '%s' names a "
        "directory", block_id, file);
    return FALSE;
  }

  for (p = file; p != NULL; p = strchr (p, '/')) {
    if (*p == '/')
      p++;
    if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
      cairn_invalid (error, where, "block '%s': file prefix '%s' has a '..' "
          "component", block_id, file);
      return FALSE;
    }
  }

  return TRUE;
}

gboolean
cairn_check_block_id (const char *where, const char *block_id,
    GError ** error)
{
  const char *p;
  gsize len = strlen (block_id);

  if (len == 0 || len > CAIRN_MAX_ID_LEN) {
    cairn_invalid (error, where, "a block id must have 1 to %d bytes",
        CAIRN_MAX_ID_LEN);
    return FALSE;
  }
  if (!g_utf8_validate (block_id, len, NULL)) {
    cairn_invalid (error, where, "a block id must be UTF-8");
    return FALSE;
  }
  for (p = block_id; *p; p++) {
    if ((guchar) * p < 0x20 || *p == 0x7f || *p == '[' || *p == ']') {
      cairn_invalid (error, where, "block id '%s' has a control character "
          "or a bracket", block_id);
      return FALSE;
    }
  }
  return TRUE;
}

/* ------------------------------------------------------------------------ */
/* Resolving ids                                                            */
/* ------------------------------------------------------------------------ */

/* The root is read afresh at every call, so that it can be changed at run
 * time (tests do). */
char *
cairn_get_root (void)
{
  const char *root = g_getenv ("CAIRN_ROOT");

  if (root == NULL || *root == '\0')
    root = CAIRN_DEFAULT_ROOT;

  /* Absolute, so that block prefixes handed out are absolute. */
  return g_canonicalize_filename (root, NULL);
}

/* TRUE if the UTF-8 text @s holds a C0 or C1 control character or DEL. */
static gboolean
has_control (const char *s)
{
  for (const char *p = s; *p; p = g_utf8_next_char (p)) {
    gunichar c = g_utf8_get_char (p);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0))
      return TRUE;
  }
  return FALSE;
}

gint64
cairn_time_to_unix_ns (const CairnTime * time)
{
  return time->tv_sec * G_GINT64_CONSTANT (1000000000) +
      (gint64) time->tv_usec * 1000;
}

CairnTime
cairn_time_from_unix_ns (gint64 ns)
{
  gint64 us = ns / 1000 - (ns % 1000 < 0 ? 1 : 0);
  gint64 sec = us / G_USEC_PER_SEC - (us % G_USEC_PER_SEC < 0 ? 1 : 0);
  CairnTime t = { sec, (gint32) (us - sec * G_USEC_PER_SEC) };
  return t;
}

/* An id is one path component: never a way out of the root.  Anything else
 * is "no such recording". */
gboolean
cairn_check_id (const char *what, const char *id, GError ** error)
{
  gsize len;
  const char *why = NULL;

  if (id == NULL) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND, "No %s given",
        what);
    return FALSE;
  }

  len = strnlen (id, CAIRN_MAX_ID_LEN + 1);
  if (len == 0)
    why = "empty";
  else if (len > CAIRN_MAX_ID_LEN)
    why = "longer than 255 bytes";
  else if (strchr (id, '/') != NULL)
    why = "contains '/'";
  else if (strchr (id, '\\') != NULL)
    why = "contains '\\'";
  else if (!g_utf8_validate (id, len, NULL))
    why = "not valid UTF-8";
  else if (has_control (id))
    why = "contains a control character";
  else if (strcmp (id, ".") == 0 || strcmp (id, "..") == 0)
    why = "not a name";

  if (why) {
    char *shown = g_utf8_make_valid (id, MIN (len, 64));
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
        "Invalid %s '%s': %s", what, shown, why);
    g_free (shown);
    return FALSE;
  }
  return TRUE;
}

static gint
cairn_compare_names (gconstpointer a, gconstpointer b)
{
  return strcmp (*(const char *const *) a, *(const char *const *) b);
}

gboolean
cairn_dir_holds_recording (const char *dir)
{
  char *db = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  char *ini = g_build_filename (dir, CAIRN_INDEX_NAME, NULL);
  gboolean found = g_file_test (db, G_FILE_TEST_EXISTS) ||
      g_file_test (ini, G_FILE_TEST_EXISTS);

  g_free (db);
  g_free (ini);
  return found;
}

/* The directory of the recording, or NULL.  Without a disk id the disks are
 * tried in byte order of their names and the first one that has an index of
 * the recording wins (even if that index turns out to be invalid). */
char *
cairn_find_recording_dir (const char *recording_id, const char *disk_id,
    GError ** error)
{
  char *root, *dir = NULL;

  if (!cairn_check_id ("recording id", recording_id, error))
    return NULL;
  if (disk_id != NULL && !cairn_check_id ("disk id", disk_id, error))
    return NULL;

  root = cairn_get_root ();

  if (disk_id != NULL) {
    dir = g_build_filename (root, disk_id, recording_id, NULL);
    if (!cairn_dir_holds_recording (dir)) {
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No recording '%s' on disk '%s' under %s", recording_id, disk_id,
          root);
      g_clear_pointer (&dir, g_free);
    }
  } else {
    GError *err = NULL;
    GDir *gdir = g_dir_open (root, 0, &err);
    GPtrArray *names;
    const char *name;
    guint i;

    if (gdir == NULL) {
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No recording '%s': cannot list the disks: %s", recording_id,
          err->message);
      g_error_free (err);
      g_free (root);
      return NULL;
    }

    names = g_ptr_array_new_with_free_func (g_free);
    while ((name = g_dir_read_name (gdir)) != NULL)
      g_ptr_array_add (names, g_strdup (name));
    g_dir_close (gdir);
    g_ptr_array_sort (names, cairn_compare_names);

    for (i = 0; i < names->len && dir == NULL; i++) {
      dir = g_build_filename (root, g_ptr_array_index (names, i),
          recording_id, NULL);
      if (!cairn_dir_holds_recording (dir))
        g_clear_pointer (&dir, g_free);
    }
    g_ptr_array_unref (names);

    if (dir == NULL)
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No recording '%s' on any disk under %s", recording_id, root);
  }

  g_free (root);
  return dir;
}

/* ------------------------------------------------------------------------ */
/* Read snapshots of database entries                                       */
/* ------------------------------------------------------------------------ */

/* A database entry answers its lookups from one read transaction (SQLite
 * snapshot) for up to CAIRN_SNAPSHOT_AGE: starting and ending a transaction
 * costs SQLite several locking system calls, more than the lookup itself.
 * Blocks are only ever appended after the last one, so an older snapshot
 * gives the same answer as a fresh one for every block it holds; an answer
 * that depends on growth (no block at that time, no next block, the last
 * block, the stop) is always asked of a fresh snapshot.  A snapshot left
 * open would keep the writer's checkpoints from recycling the WAL, so a
 * reaper thread ends snapshots once they are older than that; it runs only
 * while some entry has one open. */
#define CAIRN_SNAPSHOT_AGE (50 * G_TIME_SPAN_MILLISECOND)

static GMutex snap_lock;
static GQueue snap_entries = G_QUEUE_INIT;
static gboolean snap_reaper_running;

static gpointer
cairn_snapshot_reaper (gpointer data)
{
  (void) data;

  g_mutex_lock (&snap_lock);
  while (!g_queue_is_empty (&snap_entries)) {
    GList *l, *next;
    gint64 now;

    g_mutex_unlock (&snap_lock);
    g_usleep (CAIRN_SNAPSHOT_AGE);
    g_mutex_lock (&snap_lock);

    now = g_get_monotonic_time ();
    for (l = snap_entries.head; l != NULL; l = next) {
      CairnRecordingEntryPrivate *priv = l->data;

      next = l->next;
      /* Never waits: db_lock is taken before snap_lock elsewhere. */
      if (!g_mutex_trylock (&priv->db_lock))
        continue;
      if (priv->snap_since != 0 && now - priv->snap_since >=
          CAIRN_SNAPSHOT_AGE) {
        cairn_db_end_read (priv->db);
        priv->snap_since = 0;
      }
      if (priv->snap_since == 0) {
        g_queue_unlink (&snap_entries, &priv->snap_link);
        priv->in_snap_list = FALSE;
      }
      g_mutex_unlock (&priv->db_lock);
    }
  }
  snap_reaper_running = FALSE;
  g_mutex_unlock (&snap_lock);
  return NULL;
}

/* Makes sure the entry reads from a snapshot, a new one when fresh is TRUE
 * or the open one is too old.  Returns TRUE when the snapshot is new.
 * Called with db_lock held. */
static gboolean
cairn_entry_snapshot_locked (CairnRecordingEntryPrivate * priv,
    gboolean fresh)
{
  gint64 now = g_get_monotonic_time ();

  if (priv->snap_since != 0 && !fresh &&
      now - priv->snap_since < CAIRN_SNAPSHOT_AGE)
    return FALSE;

  cairn_db_end_read (priv->db);
  priv->snap_since = 0;
  if (!cairn_db_begin_read (priv->db, NULL))
    return TRUE;                /* the lookups then run one by one */
  priv->snap_since = now;

  g_mutex_lock (&snap_lock);
  if (!priv->in_snap_list) {
    priv->snap_link.data = priv;
    g_queue_push_tail_link (&snap_entries, &priv->snap_link);
    priv->in_snap_list = TRUE;
  }
  if (!snap_reaper_running) {
    GThread *t = g_thread_try_new ("cairn-snapshots", cairn_snapshot_reaper,
        NULL, NULL);

    if (t) {
      snap_reaper_running = TRUE;
      /* It ends by itself once no entry has a snapshot. */
      g_thread_unref (t);
    }
  }
  g_mutex_unlock (&snap_lock);
  return TRUE;
}

/* ------------------------------------------------------------------------ */
/* Entries                                                                  */
/* ------------------------------------------------------------------------ */

static void
cairn_recording_entry_init (CairnRecordingEntry * entry)
{
  entry->priv = cairn_recording_entry_get_instance_private (entry);
  g_queue_init (&entry->priv->regs);
  g_mutex_init (&entry->priv->db_lock);
  g_mutex_init (&entry->priv->fail_lock);
  entry->priv->cache_seq = -1;
}

/* Dispose runs at the last unref, before finalize.  Registrations still
 * attached to the entry end here: their destroy notifies are called (at once,
 * or when a callback that is running for them returns), and their callbacks
 * are not called for later stops.  Doing it in dispose rather than finalize
 * lets a stop that is being dispatched at the same moment still take a
 * reference on the entry safely. */
static void
cairn_recording_entry_dispose (GObject * object)
{
  cairn_entry_end_registrations (CAIRN_RECORDING_ENTRY (object));

  G_OBJECT_CLASS (cairn_recording_entry_parent_class)->dispose (object);
}

static void
cairn_recording_entry_finalize (GObject * object)
{
  CairnRecordingEntryPrivate *priv = CAIRN_RECORDING_ENTRY (object)->priv;

  g_debug ("freeing entry %s", priv->dir);

  cairn_keyfile_index_clear (&priv->kf);
  g_mutex_lock (&snap_lock);
  if (priv->in_snap_list)
    g_queue_unlink (&snap_entries, &priv->snap_link);
  priv->in_snap_list = FALSE;
  g_mutex_unlock (&snap_lock);
  if (priv->db)
    cairn_db_close (priv->db);
  cairn_block_clear (&priv->cache);
  g_mutex_clear (&priv->db_lock);
  g_mutex_clear (&priv->fail_lock);
  g_clear_error (&priv->failure);
  g_free (priv->dir);

  G_OBJECT_CLASS (cairn_recording_entry_parent_class)->finalize (object);
}

static void
cairn_recording_entry_class_init (CairnRecordingEntryClass * klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->dispose = cairn_recording_entry_dispose;
  object_class->finalize = cairn_recording_entry_finalize;
}

static void
cairn_entry_set_times (CairnRecordingEntry * entry, gint64 start, gint64 stop)
{
  CairnTime t;

  entry->priv->start = start;
  cairn_time_from_usec (start, &t);
  entry->start_sec = t.tv_sec;
  entry->start_usec = t.tv_usec;
  cairn_time_from_usec (stop, &t);
  entry->stop_sec = t.tv_sec;
  entry->stop_usec = t.tv_usec;
}

static CairnRecordingEntry *
cairn_entry_open_db (const char *dir, const char *path, GError ** error)
{
  CairnRecordingEntry *entry;
  CairnDbRecording rec = { 0 };
  CairnDb *db;
  gint64 stop = 0;
  int found;

  db = cairn_db_open (path, CAIRN_DB_READ, error);
  if (db == NULL)
    return NULL;
  if (!cairn_db_read_recording (db, &rec, error)) {
    cairn_db_close (db);
    return NULL;
  }
  g_free (rec.reason);

  found = cairn_db_last_stop (db, &stop, error);
  if (found < 0) {
    cairn_db_close (db);
    return NULL;
  }

  entry = g_object_new (CAIRN_TYPE_RECORDING_ENTRY, NULL);
  entry->priv->dir = g_strdup (dir);
  entry->priv->backend = CAIRN_BACKEND_DB;
  entry->priv->db = db;
  cairn_entry_set_times (entry, rec.start, found ? stop : rec.start);
  g_debug ("opened %s: %" G_GINT64_FORMAT " blocks", path, rec.last_seq + 1);
  return entry;
}

CairnRecordingEntry *
cairn_open_recording (const char *recording_id, const char *disk_id,
    GError ** error)
{
  CairnRecordingEntry *entry = NULL;
  CairnKeyFileIndex kf;
  char *dir, *path;

  dir = cairn_find_recording_dir (recording_id, disk_id, error);
  if (dir == NULL)
    return NULL;

  path = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  if (g_file_test (path, G_FILE_TEST_EXISTS)) {
    entry = cairn_entry_open_db (dir, path, error);
  } else {
    g_free (path);
    path = g_build_filename (dir, CAIRN_INDEX_NAME, NULL);
    if (cairn_keyfile_load (path, &kf, error)) {
      entry = g_object_new (CAIRN_TYPE_RECORDING_ENTRY, NULL);
      entry->priv->dir = g_strdup (dir);
      entry->priv->backend = CAIRN_BACKEND_KEYFILE;
      entry->priv->kf = kf;
      cairn_entry_set_times (entry, kf.start,
          kf.blocks[kf.n_blocks - 1].stop);
    }
  }

  g_free (path);
  g_free (dir);
  return entry;
}

CairnRecordingEntry *
cairn_get_recording (const char *recording_id, const char *disk_id)
{
  GError *err = NULL;
  CairnRecordingEntry *entry = cairn_open_recording (recording_id, disk_id,
      &err);

  if (entry == NULL) {
    g_debug ("%s", err->message);
    g_error_free (err);
  }
  return entry;
}

/* A failed database lookup: the caller gets "no block", and the failure is
 * kept for cairn_recording_entry_get_failure. */
static void
cairn_entry_db_failed (CairnRecordingEntry * entry, GError * err)
{
  CairnRecordingEntryPrivate *priv = entry->priv;

  g_debug ("%s: %s", priv->dir, err ? err->message : "?");
  g_mutex_lock (&priv->fail_lock);
  if (priv->failure == NULL)
    priv->failure = err ? g_error_copy (err) :
        g_error_new (CAIRN_ERROR, CAIRN_ERROR_IO,
        "Cannot read the index of %s", priv->dir);
  g_mutex_unlock (&priv->fail_lock);
  g_clear_error (&err);
}

gboolean
cairn_recording_entry_get_failure (CairnRecordingEntry * entry,
    GError ** error)
{
  CairnRecordingEntryPrivate *priv = entry->priv;
  gboolean failed;

  g_mutex_lock (&priv->fail_lock);
  failed = priv->failure != NULL;
  if (failed && error)
    *error = g_error_copy (priv->failure);
  g_mutex_unlock (&priv->fail_lock);
  return failed;
}

void
cairn_recording_entry_get_stop (CairnRecordingEntry * entry, CairnTime * stop)
{
  CairnRecordingEntryPrivate *priv;
  gint64 usec;

  g_return_if_fail (CAIRN_IS_RECORDING_ENTRY (entry));
  g_return_if_fail (stop != NULL);

  priv = entry->priv;
  if (priv->backend == CAIRN_BACKEND_KEYFILE) {
    usec = priv->kf.blocks[priv->kf.n_blocks - 1].stop;
  } else {
    GError *err = NULL;
    int found;

    g_mutex_lock (&priv->db_lock);
    cairn_entry_snapshot_locked (priv, TRUE);
    found = cairn_db_last_stop (priv->db, &usec, &err);
    g_mutex_unlock (&priv->db_lock);
    if (found < 0) {
      cairn_entry_db_failed (entry, err);
      /* What the entry saw when it was opened. */
      usec = entry->stop_sec * G_USEC_PER_SEC + entry->stop_usec;
    } else if (found == 0) {
      usec = priv->start;
    }
  }
  cairn_time_from_usec (usec, stop);
}

gboolean
cairn_recording_entry_is_stopped (CairnRecordingEntry * entry)
{
  CairnRecordingEntryPrivate *priv;
  CairnDbRecording rec = { 0 };
  GError *err = NULL;
  gboolean ok;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), TRUE);

  priv = entry->priv;
  if (priv->backend == CAIRN_BACKEND_KEYFILE)
    return TRUE;
  if (cairn_dir_stopped_in_process (priv->dir))
    return TRUE;

  g_mutex_lock (&priv->db_lock);
  cairn_entry_snapshot_locked (priv, TRUE);
  ok = cairn_db_read_recording (priv->db, &rec, &err);
  g_mutex_unlock (&priv->db_lock);
  g_free (rec.reason);
  if (!ok) {
    /* An index that cannot be read any more will not grow either. */
    cairn_entry_db_failed (entry, err);
    return TRUE;
  }
  return rec.stopped;
}

gint64
cairn_entry_last_seq (CairnRecordingEntry * entry)
{
  CairnRecordingEntryPrivate *priv = entry->priv;
  CairnDbRecording rec = { 0 };
  GError *err = NULL;
  gboolean ok;

  if (priv->backend == CAIRN_BACKEND_KEYFILE)
    return (gint64) priv->kf.n_blocks - 1;

  g_mutex_lock (&priv->db_lock);
  cairn_entry_snapshot_locked (priv, TRUE);
  ok = cairn_db_read_recording (priv->db, &rec, &err);
  g_mutex_unlock (&priv->db_lock);
  g_free (rec.reason);
  if (!ok) {
    cairn_entry_db_failed (entry, err);
    return -1;
  }
  return rec.last_seq;
}

/* ------------------------------------------------------------------------ */
/* Lookups                                                                  */
/* ------------------------------------------------------------------------ */

/* Database entries keep the block they last found, so that the usual
 * sequence (find a block, ask its id, times and file) costs one query.
 * Called with db_lock held; takes block over. */
static void
cairn_entry_cache_locked (CairnRecordingEntryPrivate * priv, gint64 seq,
    CairnBlock * block)
{
  cairn_block_clear (&priv->cache);
  priv->cache = *block;
  priv->cache_seq = seq;
  memset (block, 0, sizeof (*block));
}

/* Position of the block holding t (start <= t < stop), else of the first
 * block starting after t; -1 when t is at or after the last stop.  The
 * stops are sorted, so this is the first block whose stop is after t. */
static gint64
cairn_keyfile_find_block (const CairnKeyFileIndex * kf, gint64 t)
{
  guint lo = 0, hi = kf->n_blocks;

  while (lo < hi) {
    guint mid = lo + (hi - lo) / 2;

    if (kf->blocks[mid].stop > t)
      hi = mid;
    else
      lo = mid + 1;
  }

  return lo < kf->n_blocks ? (gint64) lo : -1;
}

static CairnBlockIter *
cairn_iter_new_at (CairnRecordingEntry * entry, gint64 t)
{
  CairnRecordingEntryPrivate *priv = entry->priv;
  CairnBlockIter *iter;
  gint64 index;

  if (priv->backend == CAIRN_BACKEND_KEYFILE) {
    index = cairn_keyfile_find_block (&priv->kf, t);
  } else {
    CairnBlock block = { 0 };
    GError *err = NULL;
    int found;

    g_mutex_lock (&priv->db_lock);
    if (!cairn_entry_snapshot_locked (priv, FALSE)) {
      found = cairn_db_block_at (priv->db, t, &index, &block, &err);
      if (found == 0)
        cairn_entry_snapshot_locked (priv, TRUE);
    } else {
      found = 0;
    }
    if (found == 0)
      found = cairn_db_block_at (priv->db, t, &index, &block, &err);
    if (found > 0)
      cairn_entry_cache_locked (priv, index, &block);
    g_mutex_unlock (&priv->db_lock);
    if (found < 0)
      cairn_entry_db_failed (entry, err);
    if (found <= 0)
      index = -1;
  }

  if (index < 0) {
    g_debug ("%s: no block at or after %" G_GINT64_FORMAT " us", priv->dir,
        t);
    return NULL;
  }

  iter = g_new (CairnBlockIter, 1);
  iter->entry = entry;
  iter->index = index;
  iter->past_end = FALSE;
  return iter;
}

CairnBlockIter *
cairn_recording_block_iter_new_by_relative_time (CairnRecordingEntry * entry,
    guint64 relative_time)
{
  guint64 rel_usec = relative_time / 1000;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), NULL);

  /* The start is below 2^63 - 2^54, and rel_usec below 2^55: clamp the sum
   * to the latest index time. */
  if (rel_usec > (guint64) (CAIRN_MAX_USEC - entry->priv->start))
    return cairn_iter_new_at (entry, CAIRN_MAX_USEC);
  return cairn_iter_new_at (entry, entry->priv->start + (gint64) rel_usec);
}

CairnBlockIter *
cairn_recording_block_iter_new_by_absolute_time (CairnRecordingEntry * entry,
    const CairnTime * time)
{
  gint64 t;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), NULL);
  g_return_val_if_fail (time != NULL, NULL);

  if (time->tv_sec < 0)
    t = 0;
  else if (time->tv_sec > CAIRN_MAX_SEC)
    t = CAIRN_MAX_USEC;
  else
    t = time->tv_sec * G_USEC_PER_SEC + CLAMP (time->tv_usec, 0,
        G_USEC_PER_SEC - 1);
  return cairn_iter_new_at (entry, t);
}

/* Looks up the block at position seq in the database (into block, or only
 * whether it exists when block is NULL), on a fresh snapshot when the
 * current one has no such block (it may have been added since).  1 found,
 * 0 not, -1 a database error (reported to the entry). */
static int
cairn_entry_lookup_seq (CairnRecordingEntry * entry, gint64 seq,
    CairnBlock * block)
{
  CairnRecordingEntryPrivate *priv = entry->priv;
  GError *err = NULL;
  int found = 0;
  int attempt;

  g_mutex_lock (&priv->db_lock);
  for (attempt = 0; attempt < 2 && found == 0; attempt++) {
    /* First on the snapshot there is (none if it cannot be had), then on
     * a fresh one. */
    if (attempt == 0 && cairn_entry_snapshot_locked (priv, FALSE))
      continue;
    found = block ? cairn_db_block_by_seq (priv->db, seq, block, &err) :
        cairn_db_has_seq (priv->db, seq, &err);
    if (found == 0 && attempt == 0)
      cairn_entry_snapshot_locked (priv, TRUE);
  }
  if (found > 0 && block)
    cairn_entry_cache_locked (priv, seq, block);
  g_mutex_unlock (&priv->db_lock);
  if (found < 0)
    cairn_entry_db_failed (entry, err);
  return found;
}

#define CHECK_ITER(entry, iter, val) G_STMT_START {               \
    g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), val); \
    g_return_val_if_fail (iter != NULL, val);                     \
    g_return_val_if_fail (iter->entry == entry, val);             \
  } G_STMT_END

gboolean
cairn_recording_block_iter_next (CairnRecordingEntry * entry,
    CairnBlockIter * iter)
{
  CairnRecordingEntryPrivate *priv;

  CHECK_ITER (entry, iter, FALSE);

  priv = entry->priv;
  if (iter->past_end)
    return FALSE;

  if (priv->backend == CAIRN_BACKEND_KEYFILE) {
    iter->index++;
    iter->past_end = iter->index >= priv->kf.n_blocks;
  } else {
    CairnBlock block = { 0 };
    int found = cairn_entry_lookup_seq (entry, iter->index + 1, &block);

    iter->index++;
    iter->past_end = found <= 0;
  }
  return !iter->past_end;
}

gboolean
cairn_recording_block_iter_prev (CairnRecordingEntry * entry,
    CairnBlockIter * iter)
{
  CairnRecordingEntryPrivate *priv;

  CHECK_ITER (entry, iter, FALSE);

  priv = entry->priv;
  if (iter->index <= 0)
    return FALSE;

  if (priv->backend == CAIRN_BACKEND_KEYFILE) {
    if (iter->index > (gint64) priv->kf.n_blocks)
      return FALSE;
  } else {
    CairnBlock block = { 0 };

    if (cairn_entry_lookup_seq (entry, iter->index - 1, &block) <= 0)
      return FALSE;
  }
  iter->index--;
  iter->past_end = FALSE;
  return TRUE;
}

gboolean
cairn_recording_block_iter_is_last (CairnRecordingEntry * entry,
    CairnBlockIter * iter)
{
  CairnRecordingEntryPrivate *priv;

  CHECK_ITER (entry, iter, FALSE);

  priv = entry->priv;
  if (iter->past_end)
    return FALSE;
  if (priv->backend == CAIRN_BACKEND_KEYFILE)
    return iter->index + 1 == priv->kf.n_blocks;
  return cairn_entry_lookup_seq (entry, iter->index + 1, NULL) <= 0;
}

/* index receives the iterator's position, also when it stands past the end
 * (it is then the position after the last block). */
char *
cairn_recording_block_iter_block_id (CairnRecordingEntry * entry,
    CairnBlockIter * iter, guint * index)
{
  CairnRecordingEntryPrivate *priv;
  char *id = NULL;

  CHECK_ITER (entry, iter, NULL);

  priv = entry->priv;
  if (index)
    *index = (guint) MIN (iter->index, (gint64) G_MAXUINT);
  if (iter->past_end)
    return NULL;
  if (priv->backend == CAIRN_BACKEND_KEYFILE)
    return g_strdup (priv->kf.blocks[iter->index].id);

  g_mutex_lock (&priv->db_lock);
  if (priv->cache_seq != iter->index) {
    CairnBlock block = { 0 };
    GError *err = NULL;
    int found;

    cairn_entry_snapshot_locked (priv, FALSE);
    found = cairn_db_block_by_seq (priv->db, iter->index, &block, &err);

    if (found > 0)
      cairn_entry_cache_locked (priv, iter->index, &block);
    else if (found < 0)
      cairn_entry_db_failed (entry, err);
  }
  if (priv->cache_seq == iter->index)
    id = g_strdup (priv->cache.id);
  g_mutex_unlock (&priv->db_lock);
  return id;
}

/* Copies out the block named block_id: its times, and its absolute prefix
 * when prefix is not NULL. */
static gboolean
cairn_lookup_block (CairnRecordingEntry * entry, const char *block_id,
    gint64 * start, gint64 * stop, char **prefix)
{
  CairnRecordingEntryPrivate *priv = entry->priv;
  gboolean found = FALSE;

  if (block_id == NULL)
    return FALSE;

  if (priv->backend == CAIRN_BACKEND_KEYFILE) {
    gpointer index;
    const CairnBlock *block;

    if (!g_hash_table_lookup_extended (priv->kf.by_id, block_id, NULL,
            &index))
      return FALSE;
    block = &priv->kf.blocks[GPOINTER_TO_UINT (index)];
    *start = block->start;
    *stop = block->stop;
    if (prefix)
      *prefix = g_strconcat (priv->dir, "/", block->file, NULL);
    return TRUE;
  }

  g_mutex_lock (&priv->db_lock);
  if (priv->cache_seq < 0 || strcmp (priv->cache.id, block_id) != 0) {
    CairnBlock block = { 0 };
    GError *err = NULL;
    gint64 seq;
    int res = 0;

    if (!cairn_entry_snapshot_locked (priv, FALSE)) {
      res = cairn_db_block_by_id (priv->db, block_id, &seq, &block, &err);
      if (res == 0)
        cairn_entry_snapshot_locked (priv, TRUE);
    }
    if (res == 0)
      res = cairn_db_block_by_id (priv->db, block_id, &seq, &block, &err);

    if (res > 0)
      cairn_entry_cache_locked (priv, seq, &block);
    else if (res < 0)
      cairn_entry_db_failed (entry, err);
  }
  if (priv->cache_seq >= 0 && strcmp (priv->cache.id, block_id) == 0) {
    *start = priv->cache.start;
    *stop = priv->cache.stop;
    if (prefix)
      *prefix = g_strconcat (priv->dir, "/", priv->cache.file, NULL);
    found = TRUE;
  }
  g_mutex_unlock (&priv->db_lock);
  return found;
}

gboolean
cairn_get_recording_block_times (CairnRecordingEntry * entry,
    const char *block_id, CairnTime * start, CairnTime * stop)
{
  gint64 b_start, b_stop;

  if (start)
    start->tv_sec = start->tv_usec = 0;
  if (stop)
    stop->tv_sec = stop->tv_usec = 0;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), FALSE);

  if (!cairn_lookup_block (entry, block_id, &b_start, &b_stop, NULL)) {
    g_debug ("%s: no block '%s'", entry->priv->dir, block_id);
    return FALSE;
  }

  if (start)
    cairn_time_from_usec (b_start, start);
  if (stop)
    cairn_time_from_usec (b_stop, stop);
  return TRUE;
}

char *
cairn_get_recording_block_filename (CairnRecordingEntry * entry,
    const char *block_id)
{
  gint64 start, stop;
  char *prefix = NULL;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), NULL);

  if (!cairn_lookup_block (entry, block_id, &start, &stop, &prefix)) {
    g_debug ("%s: no block '%s'", entry->priv->dir, block_id);
    return NULL;
  }
  return prefix;
}

void
cairn_recording_block_iter_free (CairnRecordingEntry * entry,
    CairnBlockIter * iter)
{
  (void) entry;
  g_free (iter);
}

gboolean
cairn_stop_recording (const char *recording_id, const char *disk_id,
    const char *reason)
{
  GError *err = NULL;
  char *dir;

  dir = cairn_find_recording_dir (recording_id, disk_id, &err);
  if (dir == NULL) {
    g_debug ("cannot stop: %s", err->message);
    g_error_free (err);
    return FALSE;
  }

  g_debug ("stopping %s (%s)", dir, reason ? reason : CAIRN_STOPPED_REASON);
  cairn_watch_stop_in_process (dir, reason ? reason : CAIRN_STOPPED_REASON);
  g_free (dir);
  return TRUE;
}
