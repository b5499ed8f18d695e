/* libcairn: listing the recordings under the root and finding which one
 * holds a time.  Each recording is opened as a player would open it (its
 * database or its recording.ini), so a listing costs one open per
 * recording, whatever their lengths for databases. */

#include "cairn-private.h"

#include <string.h>

/* Accepts NULL. Strings that were never set are still NULL from g_new0, which g_free ignores, so a
   partly filled info can be released here too. The arrays built below use this as their element
   free function. */
void
cairn_recording_info_free (CairnRecordingInfo * info)
{
  if (info == NULL)
    return;
  g_free (info->disk_id);
  g_free (info->recording_id);
  g_free (info->block_id);
  g_free (info->source);
  g_clear_error (&info->error);
  g_free (info);
}

/* The names in dir, sorted; NULL with error when it cannot be read. */
static GPtrArray *
cairn_sorted_names (const char *dir, GError ** error)
{
  GError *err = NULL;
  GDir *gdir = g_dir_open (dir, 0, &err);
  GPtrArray *names;
  const char *name;

  if (gdir == NULL) {
    /* Only a missing directory becomes NOT_FOUND; any other failure, such as denied permission,
       becomes IO. err supplies both the code and the message text, so it is freed only afterwards. */
    g_set_error (error, CAIRN_ERROR, g_error_matches (err, G_FILE_ERROR,
            G_FILE_ERROR_NOENT) ? CAIRN_ERROR_NOT_FOUND : CAIRN_ERROR_IO,
        "Cannot list %s: %s", dir, err->message);
    g_error_free (err);
    return NULL;
  }
  names = g_ptr_array_new_with_free_func (g_free);
  while ((name = g_dir_read_name (gdir)) != NULL)
    g_ptr_array_add (names, g_strdup (name));
  g_dir_close (gdir);
  /* g_ptr_array_sort passes the comparator pointers to the array slots, not the strings
     themselves, so cairn_compare_names has to take pointers to char pointers. */
  g_ptr_array_sort (names, cairn_compare_names);
  return names;
}

/* entry is NULL when the recording would not open, and open_error then says why. Both belong to
   the walk and are released once the visitor returns, so a visitor must copy whatever it keeps. */
typedef gboolean (*CairnVisit) (const char *disk, const char *rec,
    CairnRecordingEntry * entry, GError * open_error, gpointer data);

/* Calls visit for every recording on disk_id (NULL: every disk). */
static gboolean
cairn_for_each_recording (const char *disk_id, CairnVisit visit,
    gpointer data, GError ** error)
{
  char *root = cairn_get_root ();
  GPtrArray *disks;
  guint d;

  /* A disk asked for by name must have a valid id and exist, or the call fails. The id is checked
     before it is joined into a path. In a walk over every disk, unsuitable names are just skipped. */
  if (disk_id) {
    char *dir;

    if (!cairn_check_id ("disk id", disk_id, error)) {
      g_free (root);
      return FALSE;
    }
    dir = g_build_filename (root, disk_id, NULL);
    if (!g_file_test (dir, G_FILE_TEST_IS_DIR)) {
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No disk '%s' under %s", disk_id, root);
      g_free (dir);
      g_free (root);
      return FALSE;
    }
    g_free (dir);
    disks = g_ptr_array_new_with_free_func (g_free);
    g_ptr_array_add (disks, g_strdup (disk_id));
  } else {
    disks = cairn_sorted_names (root, error);
    if (disks == NULL) {
      g_free (root);
      return FALSE;
    }
  }

  for (d = 0; d < disks->len; d++) {
    const char *disk = g_ptr_array_index (disks, d);
    char *disk_dir = g_build_filename (root, disk, NULL);
    GPtrArray *recs;
    guint r;

    /* The order matters: recs is assigned only once the first two tests pass, so the skip path has
       no array to release. A disk directory that cannot be read is passed over without an error,
       even when it was named by the caller. */
    if (!cairn_check_id ("disk id", disk, NULL) ||
        !g_file_test (disk_dir, G_FILE_TEST_IS_DIR) ||
        (recs = cairn_sorted_names (disk_dir, NULL)) == NULL) {
      g_free (disk_dir);
      continue;
    }
    for (r = 0; r < recs->len; r++) {
      const char *rec = g_ptr_array_index (recs, r);
      char *dir = g_build_filename (disk_dir, rec, NULL);
      CairnRecordingEntry *entry;
      GError *err = NULL;
      gboolean more;

      /* Entries that are not recordings are dropped silently, whereas a recording that fails to
         open still reaches the visitor, with a NULL entry. */
      if (!cairn_check_id ("recording id", rec, NULL) ||
          !cairn_dir_holds_recording (dir)) {
        g_free (dir);
        continue;
      }
      g_free (dir);
      entry = cairn_open_recording (rec, disk, &err);
      more = visit (disk, rec, entry, err, data);
      g_clear_error (&err);
      g_clear_object (&entry);
      if (!more)
        break;
    }
    g_ptr_array_unref (recs);
    g_free (disk_dir);
  }

  g_ptr_array_unref (disks);
  g_free (root);
  return TRUE;
}

/* With a NULL entry only the two ids are filled in and everything else stays zero, which is the
   form used for recordings reported with an error. */
static CairnRecordingInfo *
cairn_info_new (const char *disk, const char *rec,
    CairnRecordingEntry * entry)
{
  CairnRecordingInfo *info = g_new0 (CairnRecordingInfo, 1);

  info->disk_id = g_strdup (disk);
  info->recording_id = g_strdup (rec);
  if (entry) {
    info->start.tv_sec = entry->start_sec;
    info->start.tv_usec = entry->start_usec;
    cairn_recording_entry_get_stop (entry, &info->stop);
    /* The clamp comes before the cast because a negative count would turn into a huge unsigned
       one: -1 would read as 18446744073709551615. */
    info->n_blocks = (guint64) MAX (cairn_entry_n_blocks (entry), 0);
    info->stopped = cairn_recording_entry_is_stopped (entry);
    info->source = cairn_recording_entry_get_source (entry);
  }
  return info;
}

/* Adds one info per recording, readable or not, so a damaged one shows up with its error set
   instead of failing the whole listing. The failure is asked for after the info is built, since
   filling it in may be what meets the damage. */
static gboolean
cairn_list_visit (const char *disk, const char *rec,
    CairnRecordingEntry * entry, GError * open_error, gpointer data)
{
  CairnRecordingInfo *info = cairn_info_new (disk, rec, entry);
  GError *failure = NULL;

  if (entry == NULL) {
    info->error = g_error_copy (open_error);
  } else if (cairn_recording_entry_get_failure (entry, &failure)) {
    /* Damage met while reading it: the figures would be wrong. */
    cairn_recording_info_free (info);
    info = cairn_info_new (disk, rec, NULL);
    /* The info takes over failure, and cairn_recording_info_free clears it later. */
    info->error = failure;
  }
  g_ptr_array_add (data, info);
  return TRUE;
}

GPtrArray *
cairn_list_recordings (const char *disk_id, GError ** error)
{
  GPtrArray *list;
  char *root = cairn_get_root ();

  if (cairn_root_is_pg (root)) {
    /* One query for the whole catalog. */
    list = disk_id && !cairn_check_id ("disk id", disk_id, error) ? NULL :
        cairn_pg_list (root, disk_id, error);
    g_free (root);
    return list;
  }
  g_free (root);

  list = g_ptr_array_new_with_free_func ((GDestroyNotify)
      cairn_recording_info_free);

  /* Fails only when the root cannot be listed or the named disk is refused; trouble in single
     recordings is carried in their infos. */
  if (!cairn_for_each_recording (disk_id, cairn_list_visit, list, error)) {
    g_ptr_array_unref (list);
    return NULL;
  }
  return list;
}

/* State handed through the walk's data pointer. time is borrowed from the caller, and found
   becomes the result. */
typedef struct
{
  const CairnTime *time;
  GPtrArray *found;
} CairnFind;

static gboolean
cairn_find_visit (const char *disk, const char *rec,
    CairnRecordingEntry * entry, GError * open_error, gpointer data)
{
  CairnFind *find = data;
  CairnBlockIter *iter;
  CairnTime start, stop;
  GError *failure = NULL;
  char *id = NULL;

  (void) open_error;
  /* Unlike the listing, a search leaves out recordings that cannot be opened. */
  if (entry == NULL)
    return TRUE;
  iter = cairn_recording_block_iter_new_by_absolute_time (entry, find->time);
  if (iter != NULL) {
    id = cairn_recording_block_iter_block_id (entry, iter, NULL);
    cairn_recording_block_iter_free (entry, iter);
  }
  if (id == NULL && cairn_recording_entry_get_failure (entry, &failure)) {
    /* The index failed while looking: whether it holds the time is not
     * known, which the caller is told. */
    CairnRecordingInfo *info = cairn_info_new (disk, rec, NULL);

    info->error = failure;
    g_ptr_array_add (find->found, info);
    return TRUE;
  }
  if (id == NULL)
    return TRUE;

  /* The lookup gives the first block after a gap: only a block that holds
   * the time counts here. */
  if (id && cairn_get_recording_block_times (entry, id, &start, &stop) &&
      cairn_time_to_usec (&start) <= cairn_time_to_usec (find->time)) {
    /* With blocks covering 10 to 20 s and 30 to 40 s, a search for 25 s yields the second block;
       its start, 30, is later than 25, so no info is added. */
    CairnRecordingInfo *info = cairn_info_new (disk, rec, entry);

    /* The info now owns id; clearing the local keeps the g_free below from releasing it a second
       time. */
    info->block_id = id;
    id = NULL;
    g_ptr_array_add (find->found, info);
  }
  g_free (id);
  return TRUE;
}

GPtrArray *
cairn_find_recordings_at (const CairnTime * time, const char *disk_id,
    GError ** error)
{
  CairnFind find;
  char *root;

  /* A NULL time returns NULL without setting error, so callers cannot count on error being filled
     in for that case. */
  g_return_val_if_fail (time != NULL, NULL);

  root = cairn_get_root ();
  if (cairn_root_is_pg (root)) {
    /* Stays NULL if the time or disk id is rejected, so those paths return NULL with error set and
       no query is run. */
    GPtrArray *found = NULL;
    gint64 t;

    if (!cairn_time_to_usec_checked (time, &t))
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
          "The time is not one between 1970-01-01 and 2262-04-11");
    else if (disk_id == NULL || cairn_check_id ("disk id", disk_id, error))
      /* One query across every camera of the site. */
      found = cairn_pg_find_at (root, t, disk_id, error);
    g_free (root);
    return found;
  }
  g_free (root);

  find.time = time;
  find.found = g_ptr_array_new_with_free_func ((GDestroyNotify)
      cairn_recording_info_free);
  if (!cairn_for_each_recording (disk_id, cairn_find_visit, &find, error)) {
    g_ptr_array_unref (find.found);
    return NULL;
  }
  /* An empty array means no match was found. Elements may carry error instead of block_id, so
     callers need to check it before using a block. */
  return find.found;
}
