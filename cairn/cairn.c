/* libcairn: recording index served from a directory tree.
 *
 * Layout:
 *
 *   $CAIRN_ROOT/<disk-id>/<recording-id>/recording.ini
 *   $CAIRN_ROOT/<disk-id>/<recording-id>/<block file prefix>.mkv
 *
 * recording.ini is a key file with a [recording] group (start, stopped) and
 * one [block ID] group per block (start, stop, file).  An entry is loaded
 * once by cairn_get_recording() and never changes afterwards, so lookups
 * need no locking.
 *
 * Index rules: blocks are sorted by start whatever their order in the
 * file; a block may not start before the previous one stops (gaps are
 * fine, zero-length blocks too); times need a time zone and must lie
 * between 1970 and 2038 (32-bit seconds); file prefixes are relative and
 * never climb out with "..".  Anything else makes the recording unknown,
 * with a warning that says why.
 *
 * Stop-recording registrations are kept per recording directory in global
 * tables guarded by one mutex (reg_lock), so that all entries of one
 * recording are told.  Callbacks run on short-lived library threads, one
 * per stop event, in registration order.  While a recording has at least one
 * registration, a watcher thread polls its recording.ini and reports the
 * change from not stopped (as it was at the first registration) to
 * "[recording] stopped=true" made by another process, with the reason
 * "stopped".  A stop through cairn_stop_recording() is independent of that
 * flag and leaves the file alone.  Registrations still attached to an entry
 * at its last unref end then (see the dispose handler).
 */

#include "cairn.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <glib/gstdio.h>

#define CAIRN_DEFAULT_ROOT "/var/lib/cairn/recordings"
#define CAIRN_INDEX_NAME "recording.ini"
#define CAIRN_MAX_ID_LEN 255
#define CAIRN_RECORDING_GROUP "recording"
#define CAIRN_BLOCK_GROUP_PREFIX "block "
#define CAIRN_WATCH_INTERVAL (150 * G_TIME_SPAN_MILLISECOND)
#define CAIRN_STOPPED_REASON "stopped"

/* ------------------------------------------------------------------------ */
/* Entry data                                                               */
/* ------------------------------------------------------------------------ */

typedef struct
{
  /* Microseconds since the Unix epoch. */
  gint64 start;
  gint64 stop;
  char *id;
  /* Path prefix relative to the recording directory. */
  char *file;
} CairnBlock;

struct _CairnRecordingEntryPrivate
{
  /* Absolute recording directory; also the key of the registration table. */
  char *dir;
  /* Recording start, microseconds. */
  gint64 start;
  /* Sorted by start; no block starts before the previous one stops, so the
   * stops are sorted too. */
  CairnBlock *blocks;
  guint n_blocks;
  /* Block id -> position in blocks. */
  GHashTable *by_id;

  /* Registrations made through this entry (CairnRegistration, linked by
   * entry_link).  The only mutable part of an entry; guarded by reg_lock. */
  GQueue regs;
};

struct _CairnBlockIter
{
  /* The entry the iterator was made from; only compared, never
   * dereferenced, and not a reference. */
  CairnRecordingEntry *entry;
  /* Position in the entry's blocks; n_blocks when past the end. */
  guint index;
};

G_DEFINE_TYPE_WITH_PRIVATE (CairnRecordingEntry, cairn_recording_entry,
    G_TYPE_OBJECT)

static void cairn_entry_end_registrations (CairnRecordingEntry * entry);

static void
cairn_recording_entry_init (CairnRecordingEntry * entry)
{
  entry->priv = cairn_recording_entry_get_instance_private (entry);
  g_queue_init (&entry->priv->regs);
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
cairn_free_blocks (CairnBlock * blocks, guint n_blocks)
{
  guint i;

  for (i = 0; i < n_blocks; i++) {
    g_free (blocks[i].id);
    g_free (blocks[i].file);
  }
  g_free (blocks);
}

static void
cairn_recording_entry_finalize (GObject * object)
{
  CairnRecordingEntryPrivate *priv = CAIRN_RECORDING_ENTRY (object)->priv;

  g_debug ("freeing entry %s", priv->dir);

  if (priv->by_id)
    g_hash_table_unref (priv->by_id);
  cairn_free_blocks (priv->blocks, priv->n_blocks);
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

/* ------------------------------------------------------------------------ */
/* Times                                                                    */
/* ------------------------------------------------------------------------ */

static void
cairn_time_from_usec (gint64 usec, CairnTime * time)
{
  /* Index times are never negative and never beyond G_MAXINT32 seconds. */
  time->tv_sec = (gint32) (usec / G_USEC_PER_SEC);
  time->tv_usec = (gint32) (usec % G_USEC_PER_SEC);
}

static gint64
cairn_time_to_usec (const CairnTime * time)
{
  return (gint64) time->tv_sec * G_USEC_PER_SEC + time->tv_usec;
}

/* ------------------------------------------------------------------------ */
/* Index parsing                                                            */
/* ------------------------------------------------------------------------ */

static void cairn_index_invalid (const char *path, const char *format, ...)
    G_GNUC_PRINTF (2, 3);

static void
cairn_index_invalid (const char *path, const char *format, ...)
{
  va_list args;
  char *why;

  va_start (args, format);
  why = g_strdup_vprintf (format, args);
  va_end (args);

  g_warning ("Invalid recording index %s, no such recording: %s", path, why);
  g_free (why);
}

/* Reads an ISO 8601 time (with a time zone) from group/key into *usec.
 * A missing key is an error unless present is not NULL; *present then tells
 * whether the key was there. */
static gboolean
cairn_parse_time (GKeyFile * kf, const char *path, const char *group,
    const char *key, gint64 * usec, gboolean * present)
{
  GError *err = NULL;
  GDateTime *dt;
  char *value;
  gint64 secs;

  value = g_key_file_get_string (kf, group, key, &err);
  if (value == NULL) {
    if (present && g_error_matches (err, G_KEY_FILE_ERROR,
            G_KEY_FILE_ERROR_KEY_NOT_FOUND)) {
      g_error_free (err);
      *present = FALSE;
      return TRUE;
    }
    cairn_index_invalid (path, "[%s] %s: %s", group, key, err->message);
    g_error_free (err);
    return FALSE;
  }

  dt = g_date_time_new_from_iso8601 (value, NULL);
  if (dt == NULL) {
    cairn_index_invalid (path, "[%s] %s=%s is not an ISO 8601 time with a "
        "time zone", group, key, value);
    g_free (value);
    return FALSE;
  }

  /* Handed out as 32-bit seconds; the element turns them into unsigned
   * clock times, so times before 1970 are refused as well. */
  secs = g_date_time_to_unix (dt);
  if (secs < 0 || secs > G_MAXINT32) {
    cairn_index_invalid (path, "[%s] %s=%s is outside 1970-01-01 to "
        "2038-01-19 (32-bit seconds)", group, key, value);
    g_date_time_unref (dt);
    g_free (value);
    return FALSE;
  }

  *usec = secs * G_USEC_PER_SEC + g_date_time_get_microsecond (dt);
  if (present)
    *present = TRUE;

  g_date_time_unref (dt);
  g_free (value);
  return TRUE;
}

/* A block file prefix must stay inside the recording directory: relative,
 * with no ".." component, and naming a file (not ending in '/'). */
static gboolean
cairn_check_prefix (const char *path, const char *block_id, const char *file)
{
  const char *p;

  if (*file == '\0') {
    cairn_index_invalid (path, "block '%s': empty file prefix", block_id);
    return FALSE;
  }
  if (g_path_is_absolute (file)) {
    cairn_index_invalid (path, "block '%s': file prefix '%s' is absolute",
        block_id, file);
    return FALSE;
  }
  if (file[strlen (file) - 1] == '/') {
    cairn_index_invalid (path, "block '%s': file prefix '%s' names a "
        "directory", block_id, file);
    return FALSE;
  }

  for (p = file; p != NULL; p = strchr (p, '/')) {
    if (*p == '/')
      p++;
    if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
      cairn_index_invalid (path, "block '%s': file prefix '%s' has a '..' "
          "component", block_id, file);
      return FALSE;
    }
  }

  return TRUE;
}

static gint
cairn_block_compare (gconstpointer a, gconstpointer b)
{
  const CairnBlock *ba = a, *bb = b;

  if (ba->start != bb->start)
    return ba->start < bb->start ? -1 : 1;
  if (ba->stop != bb->stop)
    return ba->stop < bb->stop ? -1 : 1;
  return strcmp (ba->id, bb->id);
}

/* Parses an index held in memory.  dir is the recording directory (block
 * prefixes are relative to it), path the index file's name for messages.
 * Returns a new entry, or NULL after a warning that says why. */
static CairnRecordingEntry *
cairn_entry_new_from_data (const char *dir, const char *path,
    const char *data, gsize length)
{
  CairnRecordingEntry *entry;
  CairnRecordingEntryPrivate *priv;
  GKeyFile *kf;
  GError *err = NULL;
  char **groups = NULL;
  gsize n_groups = 0, i;
  CairnBlock *blocks = NULL;
  guint n_blocks = 0;
  GHashTable *by_id = NULL;
  gint64 rec_start = 0;
  gboolean have_rec_start = FALSE;

  kf = g_key_file_new ();
  if (!g_key_file_load_from_data (kf, data, length, G_KEY_FILE_NONE, &err)) {
    cairn_index_invalid (path, "not a key file: %s", err->message);
    g_error_free (err);
    goto fail;
  }

  if (g_key_file_has_group (kf, CAIRN_RECORDING_GROUP)) {
    if (!cairn_parse_time (kf, path, CAIRN_RECORDING_GROUP, "start",
            &rec_start, &have_rec_start))
      goto fail;

    /* Only checked for validity here; the watcher reads it later. */
    g_key_file_get_boolean (kf, CAIRN_RECORDING_GROUP, "stopped", &err);
    if (err != NULL) {
      if (!g_error_matches (err, G_KEY_FILE_ERROR,
              G_KEY_FILE_ERROR_KEY_NOT_FOUND)) {
        cairn_index_invalid (path, "[" CAIRN_RECORDING_GROUP "] stopped: %s",
            err->message);
        g_error_free (err);
        goto fail;
      }
      g_clear_error (&err);
    }
  }

  groups = g_key_file_get_groups (kf, &n_groups);
  blocks = g_new0 (CairnBlock, MAX (n_groups, 1));

  for (i = 0; i < n_groups; i++) {
    const char *group = groups[i];
    CairnBlock *block;

    if (!g_str_has_prefix (group, CAIRN_BLOCK_GROUP_PREFIX)) {
      if (strcmp (group, CAIRN_RECORDING_GROUP) != 0)
        g_debug ("%s: ignoring group [%s]", path, group);
      continue;
    }

    block = &blocks[n_blocks++];
    block->id = g_strdup (group + strlen (CAIRN_BLOCK_GROUP_PREFIX));
    if (*block->id == '\0') {
      cairn_index_invalid (path, "block group [%s] without an id", group);
      goto fail;
    }

    if (!cairn_parse_time (kf, path, group, "start", &block->start, NULL) ||
        !cairn_parse_time (kf, path, group, "stop", &block->stop, NULL))
      goto fail;
    if (block->stop < block->start) {
      cairn_index_invalid (path, "block '%s' stops before it starts",
          block->id);
      goto fail;
    }

    block->file = g_key_file_get_string (kf, group, "file", &err);
    if (block->file == NULL) {
      cairn_index_invalid (path, "[%s] file: %s", group, err->message);
      g_error_free (err);
      goto fail;
    }
    if (!cairn_check_prefix (path, block->id, block->file))
      goto fail;
  }

  if (n_blocks == 0) {
    cairn_index_invalid (path, "no blocks");
    goto fail;
  }

  qsort (blocks, n_blocks, sizeof (CairnBlock), cairn_block_compare);

  for (i = 1; i < n_blocks; i++) {
    if (blocks[i].start < blocks[i - 1].stop) {
      cairn_index_invalid (path, "block '%s' starts before block '%s' stops",
          blocks[i].id, blocks[i - 1].id);
      goto fail;
    }
  }

  if (have_rec_start && rec_start > blocks[0].start) {
    cairn_index_invalid (path, "the recording starts after its first block "
        "'%s'", blocks[0].id);
    goto fail;
  }

  by_id = g_hash_table_new (g_str_hash, g_str_equal);
  for (i = 0; i < n_blocks; i++) {
    /* The key file merges groups of the same name, so ids are unique; keep
     * the check anyway, a lookup by id must be unambiguous. */
    if (!g_hash_table_insert (by_id, blocks[i].id, GUINT_TO_POINTER (i))) {
      cairn_index_invalid (path, "block id '%s' is used twice", blocks[i].id);
      goto fail;
    }
  }

  entry = g_object_new (CAIRN_TYPE_RECORDING_ENTRY, NULL);
  priv = entry->priv;
  priv->dir = g_strdup (dir);
  priv->start = have_rec_start ? rec_start : blocks[0].start;
  priv->blocks = blocks;
  priv->n_blocks = n_blocks;
  priv->by_id = by_id;

  {
    CairnTime t;

    cairn_time_from_usec (priv->start, &t);
    entry->start_sec = t.tv_sec;
    entry->start_usec = t.tv_usec;
    cairn_time_from_usec (blocks[n_blocks - 1].stop, &t);
    entry->stop_sec = t.tv_sec;
    entry->stop_usec = t.tv_usec;
  }

  g_strfreev (groups);
  g_key_file_unref (kf);

  g_debug ("loaded %s: %u blocks", path, n_blocks);
  return entry;

fail:
  if (by_id)
    g_hash_table_unref (by_id);
  cairn_free_blocks (blocks, n_blocks);
  g_strfreev (groups);
  g_key_file_unref (kf);
  return NULL;
}

/* ------------------------------------------------------------------------ */
/* Resolving ids                                                            */
/* ------------------------------------------------------------------------ */

/* The root is read afresh at every call, so that it can be changed at run
 * time (tests do). */
static char *
cairn_get_root (void)
{
  const char *root = g_getenv ("CAIRN_ROOT");

  if (root == NULL || *root == '\0')
    root = CAIRN_DEFAULT_ROOT;

  /* Absolute, so that block prefixes handed out are absolute. */
  return g_canonicalize_filename (root, NULL);
}

/* An id is one path component: never a way out of the root. */
static gboolean
cairn_check_id (const char *what, const char *id)
{
  gsize len;

  if (id == NULL) {
    g_warning ("No %s given", what);
    return FALSE;
  }

  len = strnlen (id, CAIRN_MAX_ID_LEN + 1);
  if (len == 0) {
    g_warning ("Invalid %s: empty", what);
    return FALSE;
  }
  if (len > CAIRN_MAX_ID_LEN) {
    g_warning ("Invalid %s: longer than %d bytes", what, CAIRN_MAX_ID_LEN);
    return FALSE;
  }
  if (strchr (id, '/') != NULL) {
    g_warning ("Invalid %s '%s': contains '/'", what, id);
    return FALSE;
  }
  if (strcmp (id, ".") == 0 || strcmp (id, "..") == 0) {
    g_warning ("Invalid %s '%s': not a name", what, id);
    return FALSE;
  }

  return TRUE;
}

static gint
cairn_compare_names (gconstpointer a, gconstpointer b)
{
  return strcmp (*(const char *const *) a, *(const char *const *) b);
}

static gboolean
cairn_dir_holds_recording (const char *dir)
{
  char *path = g_build_filename (dir, CAIRN_INDEX_NAME, NULL);
  gboolean found = g_file_test (path, G_FILE_TEST_EXISTS);

  g_free (path);
  return found;
}

/* The directory of the recording, or NULL.  Without a disk id the disks are
 * tried in byte order of their names and the first one that has the
 * recording's index wins (even if that index turns out to be invalid). */
static char *
cairn_find_recording_dir (const char *recording_id, const char *disk_id)
{
  char *root, *dir = NULL;

  if (!cairn_check_id ("recording id", recording_id))
    return NULL;
  if (disk_id != NULL && !cairn_check_id ("disk id", disk_id))
    return NULL;

  root = cairn_get_root ();

  if (disk_id != NULL) {
    dir = g_build_filename (root, disk_id, recording_id, NULL);
    if (!cairn_dir_holds_recording (dir)) {
      g_debug ("no recording '%s' on disk '%s' under %s", recording_id,
          disk_id, root);
      g_clear_pointer (&dir, g_free);
    }
  } else {
    GError *err = NULL;
    GDir *gdir = g_dir_open (root, 0, &err);
    GPtrArray *names;
    const char *name;
    guint i;

    if (gdir == NULL) {
      g_debug ("cannot list disks: %s", err->message);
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
      g_debug ("no recording '%s' on any disk under %s", recording_id, root);
  }

  g_free (root);
  return dir;
}

/* ------------------------------------------------------------------------ */
/* Lookups                                                                  */
/* ------------------------------------------------------------------------ */

CairnRecordingEntry *
cairn_get_recording (const char *recording_id, const char *disk_id)
{
  CairnRecordingEntry *entry;
  GError *err = NULL;
  char *dir, *path, *data;
  gsize length;

  dir = cairn_find_recording_dir (recording_id, disk_id);
  if (dir == NULL)
    return NULL;

  path = g_build_filename (dir, CAIRN_INDEX_NAME, NULL);
  if (!g_file_get_contents (path, &data, &length, &err)) {
    cairn_index_invalid (path, "cannot read it: %s", err->message);
    g_error_free (err);
    entry = NULL;
  } else {
    entry = cairn_entry_new_from_data (dir, path, data, length);
    g_free (data);
  }

  g_free (path);
  g_free (dir);
  return entry;
}

/* Position of the block holding t (start <= t < stop), else of the first
 * block starting after t; -1 when t is at or after the last stop.  The
 * stops are sorted, so this is the first block whose stop is after t. */
static gint64
cairn_find_block (CairnRecordingEntryPrivate * priv, gint64 t)
{
  guint lo = 0, hi = priv->n_blocks;

  while (lo < hi) {
    guint mid = lo + (hi - lo) / 2;

    if (priv->blocks[mid].stop > t)
      hi = mid;
    else
      lo = mid + 1;
  }

  return lo < priv->n_blocks ? (gint64) lo : -1;
}

static CairnBlockIter *
cairn_iter_new_at (CairnRecordingEntry * entry, gint64 t)
{
  gint64 index = cairn_find_block (entry->priv, t);
  CairnBlockIter *iter;

  if (index < 0) {
    g_debug ("%s: no block at or after %" G_GINT64_FORMAT " us",
        entry->priv->dir, t);
    return NULL;
  }

  iter = g_new (CairnBlockIter, 1);
  iter->entry = entry;
  iter->index = (guint) index;
  return iter;
}

CairnBlockIter *
cairn_recording_block_iter_new_by_relative_time (CairnRecordingEntry * entry,
    guint64 relative_time)
{
  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), NULL);

  /* relative_time / 1000 is below 2^55 and the start below 2^52: the sum
   * cannot overflow. */
  return cairn_iter_new_at (entry,
      entry->priv->start + (gint64) (relative_time / 1000));
}

CairnBlockIter *
cairn_recording_block_iter_new_by_absolute_time (CairnRecordingEntry * entry,
    const CairnTime * time)
{
  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), NULL);
  g_return_val_if_fail (time != NULL, NULL);

  return cairn_iter_new_at (entry, cairn_time_to_usec (time));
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
  CHECK_ITER (entry, iter, FALSE);

  if (iter->index >= entry->priv->n_blocks)
    return FALSE;
  iter->index++;
  return iter->index < entry->priv->n_blocks;
}

gboolean
cairn_recording_block_iter_is_last (CairnRecordingEntry * entry,
    CairnBlockIter * iter)
{
  CHECK_ITER (entry, iter, FALSE);

  return iter->index + 1 == entry->priv->n_blocks;
}

/* index receives the iterator's position, also when it stands past the end
 * (it is then the number of blocks). */
char *
cairn_recording_block_iter_block_id (CairnRecordingEntry * entry,
    CairnBlockIter * iter, guint * index)
{
  CHECK_ITER (entry, iter, NULL);

  if (index)
    *index = iter->index;
  if (iter->index >= entry->priv->n_blocks)
    return NULL;
  return g_strdup (entry->priv->blocks[iter->index].id);
}

static CairnBlock *
cairn_lookup_block (CairnRecordingEntry * entry, const char *block_id)
{
  gpointer index;

  if (block_id == NULL ||
      !g_hash_table_lookup_extended (entry->priv->by_id, block_id, NULL,
          &index))
    return NULL;
  return &entry->priv->blocks[GPOINTER_TO_UINT (index)];
}

gboolean
cairn_get_recording_block_times (CairnRecordingEntry * entry,
    const char *block_id, CairnTime * start, CairnTime * stop)
{
  CairnBlock *block;

  if (start)
    start->tv_sec = start->tv_usec = 0;
  if (stop)
    stop->tv_sec = stop->tv_usec = 0;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), FALSE);

  block = cairn_lookup_block (entry, block_id);
  if (block == NULL) {
    g_debug ("%s: no block '%s'", entry->priv->dir, block_id);
    return FALSE;
  }

  if (start)
    cairn_time_from_usec (block->start, start);
  if (stop)
    cairn_time_from_usec (block->stop, stop);
  return TRUE;
}

char *
cairn_get_recording_block_filename (CairnRecordingEntry * entry,
    const char *block_id)
{
  CairnBlock *block;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), NULL);

  block = cairn_lookup_block (entry, block_id);
  if (block == NULL) {
    g_debug ("%s: no block '%s'", entry->priv->dir, block_id);
    return NULL;
  }

  return g_strconcat (entry->priv->dir, "/", block->file, NULL);
}

void
cairn_recording_block_iter_free (CairnRecordingEntry * entry,
    CairnBlockIter * iter)
{
  (void) entry;
  g_free (iter);
}

/* ------------------------------------------------------------------------ */
/* Stop-recording registrations                                             */
/* ------------------------------------------------------------------------ */

/* Identity of one version of recording.ini, to notice changes cheaply. */
typedef struct
{
  gboolean valid;
  dev_t dev;
  ino_t ino;
  goffset size;
  gint64 mtime_ns;
  gint64 ctime_ns;
} CairnFileSig;

/* The registrations of one recording and its watcher thread.  Exists while
 * the recording has at least one registration. */
typedef struct
{
  /* Key in cairn_watches; immutable. */
  char *dir;
  char *path;
  /* CairnRegistration, linked by rec_link, in registration order. */
  GQueue regs;
  GThread *thread;
  GCond cond;
  gboolean quit;

  /* Read and written by the watcher thread only, once it runs. */
  CairnFileSig sig;
  gboolean stopped;
} CairnWatch;

typedef struct
{
  guint handle;
  /* One for the tables, one per callback being run; guarded by reg_lock.
   * The destroy notify runs when it drops to zero. */
  gint ref_count;
  /* Not a reference: the entry's dispose ends the registration first. */
  CairnRecordingEntry *entry;
  CairnWatch *watch;
  GList rec_link;
  GList entry_link;
  CairnStopRecordingCallback callback;
  gpointer user_data;
  GDestroyNotify destroy;
} CairnRegistration;

typedef struct
{
  char *reason;
  /* Handles to call, taken when the stop happened. */
  GArray *handles;
} CairnDispatch;

/* Guards everything below, each entry's regs queue and the registrations'
 * ref counts and links.  Never held while user code runs, while a thread is
 * joined or while a file is read. */
static GMutex reg_lock;
/* dir -> CairnWatch */
static GHashTable *cairn_watches;
/* handle -> CairnRegistration */
static GHashTable *cairn_registrations;
static guint cairn_last_handle;

static void
cairn_ensure_tables_locked (void)
{
  if (cairn_watches == NULL) {
    cairn_watches = g_hash_table_new (g_str_hash, g_str_equal);
    cairn_registrations = g_hash_table_new (NULL, NULL);
  }
}

static void
cairn_file_sig_read (const char *path, CairnFileSig * sig)
{
  GStatBuf st;

  memset (sig, 0, sizeof (*sig));
  if (g_stat (path, &st) != 0)
    return;

  sig->valid = TRUE;
  sig->dev = st.st_dev;
  sig->ino = st.st_ino;
  sig->size = st.st_size;
  sig->mtime_ns = (gint64) st.st_mtim.tv_sec * G_GINT64_CONSTANT (1000000000)
      + st.st_mtim.tv_nsec;
  sig->ctime_ns = (gint64) st.st_ctim.tv_sec * G_GINT64_CONSTANT (1000000000)
      + st.st_ctim.tv_nsec;
}

static gboolean
cairn_file_sig_equal (const CairnFileSig * a, const CairnFileSig * b)
{
  return a->valid == b->valid && a->dev == b->dev && a->ino == b->ino &&
      a->size == b->size && a->mtime_ns == b->mtime_ns &&
      a->ctime_ns == b->ctime_ns;
}

/* Reads [recording] stopped from the index; FALSE when the file cannot be
 * read or parsed right now (it may be being rewritten).  Called only when
 * the file has changed. */
static gboolean
cairn_read_stopped (const char *path, gboolean * stopped)
{
  GKeyFile *kf = g_key_file_new ();
  GError *err = NULL;
  gboolean ok;

  ok = g_key_file_load_from_file (kf, path, G_KEY_FILE_NONE, &err);
  if (ok) {
    *stopped = g_key_file_get_boolean (kf, CAIRN_RECORDING_GROUP, "stopped",
        NULL);
  } else {
    g_debug ("cannot read %s: %s", path, err->message);
    g_error_free (err);
  }

  g_key_file_unref (kf);
  return ok;
}

static gpointer
cairn_dispatch_thread (gpointer data)
{
  CairnDispatch *dispatch = data;
  guint i;

  for (i = 0; i < dispatch->handles->len; i++) {
    guint handle = g_array_index (dispatch->handles, guint, i);
    CairnRegistration *reg;
    CairnRecordingEntry *entry = NULL;
    gboolean last;

    /* Removed since the stop: its callback does not run.  Otherwise, from
     * here on the callback counts as started and a removal no longer
     * prevents it. */
    g_mutex_lock (&reg_lock);
    reg = g_hash_table_lookup (cairn_registrations, GUINT_TO_POINTER (handle));
    if (reg) {
      reg->ref_count++;
      /* Safe: the entry's dispose ends its registrations under reg_lock, so
       * an entry that still has one is not being finalized. */
      entry = g_object_ref (reg->entry);
    }
    g_mutex_unlock (&reg_lock);

    if (reg == NULL)
      continue;

    g_debug ("stop of %s (%s): calling registration %u", entry->priv->dir,
        dispatch->reason, handle);
    reg->callback (entry, dispatch->reason, reg->user_data);

    g_mutex_lock (&reg_lock);
    last = --reg->ref_count == 0;
    g_mutex_unlock (&reg_lock);

    if (last) {
      if (reg->destroy)
        reg->destroy (reg->user_data);
      g_free (reg);
    }
    g_object_unref (entry);
  }

  g_array_unref (dispatch->handles);
  g_free (dispatch->reason);
  g_free (dispatch);
  return NULL;
}

/* Runs every callback registered on watch now, once, on a new thread. */
static void
cairn_dispatch_locked (CairnWatch * watch, const char *reason)
{
  CairnDispatch *dispatch;
  GError *err = NULL;
  GThread *thread;
  GList *l;

  if (g_queue_is_empty (&watch->regs))
    return;

  dispatch = g_new (CairnDispatch, 1);
  dispatch->reason = g_strdup (reason);
  dispatch->handles = g_array_new (FALSE, FALSE, sizeof (guint));
  for (l = watch->regs.head; l != NULL; l = l->next) {
    CairnRegistration *reg = l->data;

    g_array_append_val (dispatch->handles, reg->handle);
  }

  thread = g_thread_try_new ("cairn-stop", cairn_dispatch_thread, dispatch,
      &err);
  if (thread == NULL) {
    g_warning ("Cannot start a thread for the stop of %s: %s", watch->dir,
        err->message);
    g_error_free (err);
    g_array_unref (dispatch->handles);
    g_free (dispatch->reason);
    g_free (dispatch);
    return;
  }
  /* Detached: the thread ends by itself once the callbacks have run. */
  g_thread_unref (thread);
}

/* Polls the index; TRUE when it turned from not stopped to stopped. */
static gboolean
cairn_watch_poll (CairnWatch * watch)
{
  CairnFileSig sig;
  gboolean stopped, was_stopped;

  cairn_file_sig_read (watch->path, &sig);
  if (!sig.valid || cairn_file_sig_equal (&sig, &watch->sig))
    return FALSE;
  if (!cairn_read_stopped (watch->path, &stopped))
    return FALSE;

  watch->sig = sig;
  was_stopped = watch->stopped;
  watch->stopped = stopped;
  return stopped && !was_stopped;
}

static gpointer
cairn_watch_thread (gpointer data)
{
  CairnWatch *watch = data;

  g_mutex_lock (&reg_lock);
  while (!watch->quit) {
    gint64 end = g_get_monotonic_time () + CAIRN_WATCH_INTERVAL;
    gboolean became_stopped;

    while (!watch->quit && g_cond_wait_until (&watch->cond, &reg_lock, end));
    if (watch->quit)
      break;

    g_mutex_unlock (&reg_lock);
    became_stopped = cairn_watch_poll (watch);
    g_mutex_lock (&reg_lock);

    if (became_stopped && !watch->quit) {
      g_debug ("%s was marked stopped", watch->path);
      cairn_dispatch_locked (watch, CAIRN_STOPPED_REASON);
    }
  }
  g_mutex_unlock (&reg_lock);

  return NULL;
}

static void
cairn_watch_free (CairnWatch * watch)
{
  /* The watcher only waits on reg_lock and reads a file between two looks
   * at quit, so this join is short. */
  if (watch->thread)
    g_thread_join (watch->thread);
  g_cond_clear (&watch->cond);
  g_free (watch->path);
  g_free (watch->dir);
  g_free (watch);
}

/* Takes reg out of the tables.  Returns its watch when that has no
 * registration left (the caller frees it after unlocking) and sets *last
 * when reg's destroy notify is due now. */
static CairnWatch *
cairn_unregister_locked (CairnRegistration * reg, gboolean * last)
{
  CairnWatch *watch = reg->watch;

  g_hash_table_remove (cairn_registrations, GUINT_TO_POINTER (reg->handle));
  g_queue_unlink (&watch->regs, &reg->rec_link);
  g_queue_unlink (&reg->entry->priv->regs, &reg->entry_link);
  *last = --reg->ref_count == 0;

  if (!g_queue_is_empty (&watch->regs))
    return NULL;

  g_hash_table_remove (cairn_watches, watch->dir);
  watch->quit = TRUE;
  g_cond_signal (&watch->cond);
  return watch;
}

static void
cairn_registration_free (CairnRegistration * reg)
{
  if (reg->destroy)
    reg->destroy (reg->user_data);
  g_free (reg);
}

guint
cairn_add_recording_entry_stop_recording_callback (CairnRecordingEntry *
    entry, CairnStopRecordingCallback callback, gpointer user_data,
    GDestroyNotify destroy)
{
  CairnRecordingEntryPrivate *priv;
  CairnRegistration *reg;
  CairnWatch *watch;
  guint handle;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), 0);
  g_return_val_if_fail (callback != NULL, 0);

  priv = entry->priv;

  g_mutex_lock (&reg_lock);
  cairn_ensure_tables_locked ();

  watch = g_hash_table_lookup (cairn_watches, priv->dir);
  if (watch == NULL) {
    CairnFileSig sig;
    gboolean stopped = FALSE;
    char *path = g_build_filename (priv->dir, CAIRN_INDEX_NAME, NULL);

    /* The state the watcher compares with is the one at this first
     * registration.  Read it without the lock, then look again. */
    g_mutex_unlock (&reg_lock);
    cairn_file_sig_read (path, &sig);
    if (!cairn_read_stopped (path, &stopped))
      sig.valid = FALSE;
    g_mutex_lock (&reg_lock);

    watch = g_hash_table_lookup (cairn_watches, priv->dir);
    if (watch == NULL) {
      GError *err = NULL;

      watch = g_new0 (CairnWatch, 1);
      watch->dir = g_strdup (priv->dir);
      watch->path = path;
      path = NULL;
      g_queue_init (&watch->regs);
      g_cond_init (&watch->cond);
      watch->sig = sig;
      watch->stopped = stopped;
      g_hash_table_insert (cairn_watches, watch->dir, watch);

      watch->thread = g_thread_try_new ("cairn-watch", cairn_watch_thread,
          watch, &err);
      if (watch->thread == NULL) {
        g_warning ("Cannot watch %s for its stop: %s", watch->path,
            err->message);
        g_error_free (err);
      }
      g_debug ("watching %s (stopped=%d)", watch->path, stopped);
    }
    g_free (path);
  }

  do
    handle = ++cairn_last_handle;
  while (handle == 0 || g_hash_table_contains (cairn_registrations,
          GUINT_TO_POINTER (handle)));

  reg = g_new0 (CairnRegistration, 1);
  reg->handle = handle;
  reg->ref_count = 1;
  reg->entry = entry;
  reg->watch = watch;
  reg->rec_link.data = reg;
  reg->entry_link.data = reg;
  reg->callback = callback;
  reg->user_data = user_data;
  reg->destroy = destroy;

  g_hash_table_insert (cairn_registrations, GUINT_TO_POINTER (handle), reg);
  g_queue_push_tail_link (&watch->regs, &reg->rec_link);
  g_queue_push_tail_link (&priv->regs, &reg->entry_link);
  g_mutex_unlock (&reg_lock);

  g_debug ("registration %u on %s", handle, priv->dir);
  return handle;
}

void
cairn_remove_recording_entry_stop_recording_callback (CairnRecordingEntry *
    entry, guint handle)
{
  CairnRegistration *reg = NULL;
  CairnWatch *watch;
  gboolean last;

  g_return_if_fail (CAIRN_IS_RECORDING_ENTRY (entry));

  g_mutex_lock (&reg_lock);
  if (cairn_registrations)
    reg = g_hash_table_lookup (cairn_registrations, GUINT_TO_POINTER (handle));
  if (reg == NULL || reg->entry != entry) {
    g_mutex_unlock (&reg_lock);
    g_warning ("No stop-recording registration %u on the entry of %s",
        handle, entry->priv->dir);
    return;
  }
  watch = cairn_unregister_locked (reg, &last);
  g_mutex_unlock (&reg_lock);

  g_debug ("removed registration %u on %s", handle, entry->priv->dir);

  /* A callback running for reg holds a reference: then the destroy notify
   * runs on its thread when it returns. */
  if (last)
    cairn_registration_free (reg);
  if (watch)
    cairn_watch_free (watch);
}

static void
cairn_entry_end_registrations (CairnRecordingEntry * entry)
{
  GSList *regs = NULL, *watches = NULL;
  GList *link;

  g_mutex_lock (&reg_lock);
  while ((link = g_queue_peek_head_link (&entry->priv->regs)) != NULL) {
    CairnRegistration *reg = link->data;
    CairnWatch *watch;
    gboolean last;

    g_debug ("entry of %s freed with registration %u", entry->priv->dir,
        reg->handle);
    watch = cairn_unregister_locked (reg, &last);
    if (last)
      regs = g_slist_prepend (regs, reg);
    if (watch)
      watches = g_slist_prepend (watches, watch);
  }
  g_mutex_unlock (&reg_lock);

  g_slist_free_full (g_slist_reverse (regs),
      (GDestroyNotify) cairn_registration_free);
  g_slist_free_full (watches, (GDestroyNotify) cairn_watch_free);
}

gboolean
cairn_stop_recording (const char *recording_id, const char *disk_id,
    const char *reason)
{
  CairnWatch *watch;
  char *dir;

  dir = cairn_find_recording_dir (recording_id, disk_id);
  if (dir == NULL)
    return FALSE;

  g_debug ("stopping %s (%s)", dir, reason ? reason : CAIRN_STOPPED_REASON);

  g_mutex_lock (&reg_lock);
  watch = cairn_watches ? g_hash_table_lookup (cairn_watches, dir) : NULL;
  if (watch)
    cairn_dispatch_locked (watch, reason ? reason : CAIRN_STOPPED_REASON);
  g_mutex_unlock (&reg_lock);

  g_free (dir);
  return TRUE;
}
