/* libcairn: entries, one open recording each.
 *
 * Layout of a root:
 *
 *   $CAIRN_ROOT/<disk-id>/<recording-id>/index.sqlite3   (written by the library)
 *   $CAIRN_ROOT/<disk-id>/<recording-id>/recording.ini   (hand-made, older, ini)
 *   $CAIRN_ROOT/<disk-id>/<recording-id>/<block file prefix>.mkv
 *
 * A recording directory holds one index: the first of the backends below
 * whose file is there.  An entry reaches its index only through the
 * backend's table of operations (cairn-private.h), so a new index format is
 * one new file.  The lookups are in lookup.c, registrations in watch.c.
 *
 * Lock order of the library (each lock is taken before those below it, and
 * none is held while a user callback runs):
 *
 *   1. the registration lock of watch.c (reg_lock)
 *   2. a database backend's connection lock (db.c, CairnSnapshot.lock)
 *   3. the snapshot reaper's lock (snapshot.c; it only tries 2)
 *   4. an entry's fail_lock (a leaf: nothing is taken under it)
 *
 * reg_lock is never held while an index is read, so 1 and 2 never nest in
 * practice; the order is written down so that they never nest the other
 * way.
 */

#include "cairn-private.h"

#include <string.h>

G_DEFINE_TYPE_WITH_PRIVATE (CairnRecordingEntry, cairn_recording_entry,
    G_TYPE_OBJECT)

static const CairnBackendOps *const cairn_backends[] = {
  &cairn_db_backend,
  &cairn_keyfile_backend,
};

static void
cairn_recording_entry_init (CairnRecordingEntry * entry)
{
  entry->priv = cairn_recording_entry_get_instance_private (entry);
  g_queue_init (&entry->priv->regs);
  g_mutex_init (&entry->priv->fail_lock);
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

  if (priv->backend)
    priv->ops->close (priv->backend);
  g_mutex_clear (&priv->fail_lock);
  g_clear_error (&priv->failure);
  g_free (priv->source);
  g_free (priv->block_dir);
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

/* A recording of the catalog: the disk searched in name order when none
 * is given. */
static CairnRecordingEntry *
cairn_open_catalog_recording (const char *uri, const char *recording_id,
    const char *disk_id, GError ** error)
{
  CairnRecordingEntry *entry;
  gint64 start = 0, stop = 0;
  char *source = NULL, *disk = NULL;
  gpointer backend;

  if (!cairn_check_id ("recording id", recording_id, error))
    return NULL;
  if (disk_id != NULL && !cairn_check_id ("disk id", disk_id, error))
    return NULL;
  backend = cairn_pg_open (uri, disk_id, recording_id, &disk, &start, &stop,
      &source, error);
  if (backend == NULL)
    return NULL;
  entry = g_object_new (CAIRN_TYPE_RECORDING_ENTRY, NULL);
  entry->priv->dir = cairn_pg_key (uri, disk, recording_id);
  entry->priv->block_dir = cairn_pg_block_dir (disk, recording_id);
  entry->priv->source = source ? source : g_strdup (disk);
  entry->priv->ops = &cairn_pg_backend;
  entry->priv->backend = backend;
  cairn_entry_set_times (entry, start, stop);
  g_free (disk);
  return entry;
}

CairnRecordingEntry *
cairn_open_recording (const char *recording_id, const char *disk_id,
    GError ** error)
{
  CairnRecordingEntry *entry = NULL;
  char *dir, *root;
  guint i;

  root = cairn_get_root ();
  if (cairn_root_is_pg (root)) {
    entry = cairn_open_catalog_recording (root, recording_id, disk_id, error);
    g_free (root);
    return entry;
  }
  g_free (root);

  dir = cairn_find_recording_dir (recording_id, disk_id, error);
  if (dir == NULL)
    return NULL;

  for (i = 0; i < G_N_ELEMENTS (cairn_backends); i++) {
    const CairnBackendOps *ops = cairn_backends[i];
    char *path = g_build_filename (dir, ops->file_name, NULL);
    gint64 start = 0, stop = 0;
    char *source = NULL;
    gpointer backend;

    if (!g_file_test (path, G_FILE_TEST_EXISTS)) {
      g_free (path);
      continue;
    }
    backend = ops->open (dir, path, &start, &stop, &source, error);
    g_free (path);
    if (backend) {
      entry = g_object_new (CAIRN_TYPE_RECORDING_ENTRY, NULL);
      entry->priv->dir = g_strdup (dir);
      entry->priv->block_dir = g_strdup (dir);
      entry->priv->source = source ? source : cairn_dir_disk_id (dir);
      entry->priv->ops = ops;
      entry->priv->backend = backend;
      cairn_entry_set_times (entry, start, stop);
    }
    break;
  }
  if (entry == NULL && i == G_N_ELEMENTS (cairn_backends))
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
        "No recording index in %s any more", dir);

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

void
cairn_entry_failed (CairnRecordingEntry * entry, GError * err)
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
  CairnRecordingEntryPrivate *priv;
  gboolean failed;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), FALSE);

  priv = entry->priv;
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
  GError *err = NULL;
  gint64 usec = 0;
  int found;

  g_return_if_fail (CAIRN_IS_RECORDING_ENTRY (entry));
  g_return_if_fail (stop != NULL);

  priv = entry->priv;
  found = priv->ops->last_stop (priv->backend, &usec, &err);
  if (found < 0) {
    cairn_entry_failed (entry, err);
    /* What the entry saw when it was opened. */
    usec = entry->stop_sec * G_USEC_PER_SEC + entry->stop_usec;
  } else if (found == 0) {
    usec = priv->start;
  }
  cairn_time_from_usec (usec, stop);
}

char *
cairn_recording_entry_get_source (CairnRecordingEntry * entry)
{
  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), NULL);

  return g_strdup (entry->priv->source);
}

gboolean
cairn_recording_entry_is_stopped (CairnRecordingEntry * entry)
{
  CairnRecordingEntryPrivate *priv;
  GError *err = NULL;
  int stopped;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), TRUE);

  priv = entry->priv;
  if (cairn_dir_stopped_in_process (priv->dir))
    return TRUE;
  stopped = priv->ops->is_stopped (priv->backend, &err);
  if (stopped < 0) {
    /* An index that cannot be read any more will not grow either. */
    cairn_entry_failed (entry, err);
    return TRUE;
  }
  return stopped > 0;
}

gint64
cairn_entry_n_blocks (CairnRecordingEntry * entry)
{
  CairnRecordingEntryPrivate *priv = entry->priv;
  GError *err = NULL;
  gint64 n = priv->ops->n_blocks (priv->backend, &err);

  if (n < 0)
    cairn_entry_failed (entry, err);
  return n;
}

gboolean
cairn_stop_recording (const char *recording_id, const char *disk_id,
    const char *reason)
{
  GError *err = NULL;
  char *dir, *root = cairn_get_root ();

  if (cairn_root_is_pg (root)) {
    CairnRecordingEntry *entry = cairn_open_recording (recording_id, disk_id,
        &err);

    dir = entry ? g_strdup (entry->priv->dir) : NULL;
    g_clear_object (&entry);
  } else {
    dir = cairn_find_recording_dir (recording_id, disk_id, &err);
  }
  g_free (root);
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
