/* libcairn: holds, and the totals of what pruning removed (the disks'
 * status).
 *
 * A hold is a row of the recording's index (table hold): a range of
 * wall-clock time whose blocks no pruning (prune.c) removes.  A recording
 * kept in recording.ini takes no hold.  The totals of what went, per
 * source, are kept beside a disk's recordings in .pruned.ini; prune.c
 * adds to them, cairn_read_prune_totals reads them back.
 */

#include "db-sql.h"

/* Adds, releases and lists the holds of a recording, tests a block against them, and reads back
   the totals of pruned blocks. Adding and releasing take the same path: cairn_hold_times turns the
   range into microseconds, cairn_open_db_of opens the recording's database for writing, one
   database call does the work, and the database is closed again. Listing opens it for reading and
   takes a missing database as "no holds". No state is kept in memory between calls, and a returned
   list frees its own entries. */
void
cairn_hold_free (CairnHold * hold)
{
  if (hold == NULL)
    return;
  g_free (hold->reason);
  g_free (hold);
}

/* A hold includes both its ends, while a block ends just before its stop. With a hold of 100 to
   200, a block 200 to 250 is held (200 <= 200, 250 > 100) and a block 50 to 100 is not (100 > 100
   fails). holds may be NULL, which holds nothing. */
gboolean
cairn_block_held (GArray * holds, gint64 start, gint64 stop)
{
  guint i;

  for (i = 0; holds && i < holds->len; i++) {
    const CairnDbHold *h = &g_array_index (holds, CairnDbHold, i);

    if (start <= h->stop && stop > h->start)
      return TRUE;
    /* A zero-length block on the hold's first instant fails the test above: for 100 to 100 against
       a hold from 100, stop > start is false. This test catches it. */
    if (start == stop && start >= h->start && start <= h->stop)
      return TRUE;
  }
  return FALSE;
}

/* The database of a recording, opened for writing; INVALID for one kept
 * in recording.ini. */
static CairnDb *
cairn_open_db_of (const char *disk_id, const char *recording_id, char **dir,
    GError ** error)
{
  GError *err = NULL;
  char *d, *path;
  CairnDb *db;

  if (disk_id == NULL) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID, "A disk id is "
        "needed");
    return NULL;
  }
  d = cairn_find_recording_dir (recording_id, disk_id, &err);
  if (d == NULL) {
    g_propagate_error (error, err);
    return NULL;
  }
  path = g_build_filename (d, CAIRN_DB_NAME, NULL);
  /* The check comes before the open so that a recording without a database gets an error that
     tells the caller what to do. */
  if (!g_file_test (path, G_FILE_TEST_EXISTS)) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID, "Recording '%s' on "
        "disk '%s' is kept in " CAIRN_INDEX_NAME ", which takes no hold and "
        "is never pruned; import it first", recording_id, disk_id);
    g_free (path);
    g_free (d);
    return NULL;
  }
  db = cairn_db_open (path, CAIRN_DB_WRITE, error);
  g_free (path);
  /* The directory goes to the caller, who then frees it, only when the open succeeded and dir was
     given; otherwise it is freed here and *dir stays untouched. */
  if (db && dir)
    *dir = d;
  else
    g_free (d);
  return db;
}

static gboolean
cairn_hold_times (const CairnTime * from, const CairnTime * to, gint64 * a,
    gint64 * b, GError ** error)
{
  /* The order matters: *a and *b are compared only after both conversions have succeeded. Equal
     ends pass, so a hold may cover a single instant. */
  if (from == NULL || to == NULL || !cairn_time_to_usec_checked (from, a) ||
      !cairn_time_to_usec_checked (to, b) || *b < *a) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID, "A hold needs a "
        "range of times between 1970-01-01 and 2262-04-11, its end not "
        "before its start");
    return FALSE;
  }
  return TRUE;
}

gboolean
cairn_add_hold (const char *disk_id, const char *recording_id,
    const CairnTime * from, const CairnTime * to, const char *reason,
    GError ** error)
{
  gint64 a, b;
  CairnDb *db;
  gboolean ok;

  if (!cairn_hold_times (from, to, &a, &b, error))
    return FALSE;
  /* Checked before the database is opened, so a bad reason changes nothing. A NULL reason is
     allowed. */
  if (reason && !g_utf8_validate (reason, -1, NULL)) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID, "The reason of a "
        "hold is not UTF-8");
    return FALSE;
  }
  db = cairn_open_db_of (disk_id, recording_id, NULL, error);
  if (db == NULL)
    return FALSE;
  ok = cairn_db_add_hold (db, a, b, reason, error);
  cairn_db_close (db);
  return ok;
}

gboolean
cairn_release_holds (const char *disk_id, const char *recording_id,
    const CairnTime * from, const CairnTime * to, guint * n_released,
    GError ** error)
{
  gint64 a, b;
  guint n = 0;
  CairnDb *db;
  gboolean ok;

  if (!cairn_hold_times (from, to, &a, &b, error))
    return FALSE;
  db = cairn_open_db_of (disk_id, recording_id, NULL, error);
  if (db == NULL)
    return FALSE;
  ok = cairn_db_release_holds (db, a, b, &n, error);
  cairn_db_close (db);
  /* Reached only once the database was opened; the earlier returns leave *n_released as the caller
     had it. */
  if (n_released)
    *n_released = n;
  return ok;
}

GPtrArray *
cairn_list_holds (const char *disk_id, const char *recording_id,
    GError ** error)
{
  GPtrArray *list = g_ptr_array_new_with_free_func ((GDestroyNotify)
      cairn_hold_free);
  GError *err = NULL;
  CairnDb *db;
  GArray *holds;
  char *dir, *path;
  guint i;

  dir = cairn_find_recording_dir (recording_id, disk_id, error);
  if (dir == NULL) {
    g_ptr_array_unref (list);
    return NULL;
  }
  path = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  g_free (dir);
  if (!g_file_test (path, G_FILE_TEST_EXISTS)) {
    g_free (path);
    return list;
  }
  db = cairn_db_open (path, CAIRN_DB_READ, &err);
  g_free (path);
  holds = db ? cairn_db_read_holds (db, &err) : NULL;
  cairn_db_close (db);
  /* err comes from the open or from the read, whichever failed. An empty array is not a failure
     and gives an empty list. */
  if (holds == NULL) {
    g_propagate_error (error, err);
    g_ptr_array_unref (list);
    return NULL;
  }
  for (i = 0; i < holds->len; i++) {
    const CairnDbHold *h = &g_array_index (holds, CairnDbHold, i);
    CairnHold *hold = g_new0 (CairnHold, 1);

    cairn_time_from_usec (h->start, &hold->from);
    cairn_time_from_usec (h->stop, &hold->to);
    /* Each entry gets its own copy because cairn_hold_free frees it; a NULL reason stays NULL. */
    hold->reason = g_strdup (h->reason);
    g_ptr_array_add (list, hold);
  }
  g_array_unref (holds);
  return list;
}


GPtrArray *
cairn_read_prune_totals (const char *disk_id, GError ** error)
{
  GPtrArray *list;
  GKeyFile *kf;
  char *root, *path, **groups;
  guint i;

  /* The id becomes a path component below, so it must pass the id rule before the path is built. */
  if (!cairn_check_id ("disk id", disk_id, error))
    return NULL;
  root = cairn_get_root ();
  if (cairn_refuse_catalog (root, error)) {
    g_free (root);
    return NULL;
  }
  path = g_build_filename (root, disk_id, CAIRN_PRUNE_TOTALS, NULL);
  g_free (root);
  list = g_ptr_array_new_with_free_func ((GDestroyNotify)
      cairn_prune_info_free);
  kf = g_key_file_new ();
  /* A disk without a totals file is no error: the list is returned empty. */
  if (g_key_file_load_from_file (kf, path, G_KEY_FILE_NONE, NULL)) {
    groups = g_key_file_get_groups (kf, NULL);
    for (i = 0; groups[i]; i++) {
      CairnPruneInfo *info;

      /* Skips groups that do not name a valid source. The 7 is the length of "source ", so "source
         gate" gives "gate". */
      if (!g_str_has_prefix (groups[i], "source ") ||
          cairn_source_problem (groups[i] + 7) != NULL)
        continue;
      info = g_new0 (CairnPruneInfo, 1);
      info->disk_id = g_strdup (disk_id);
      info->source = g_strdup (groups[i] + 7);
      info->n_blocks = g_key_file_get_uint64 (kf, groups[i], "blocks", NULL);
      info->bytes = g_key_file_get_uint64 (kf, groups[i], "bytes", NULL);
      /* A missing key reads as 0, and the clamp brings a negative or too large number into the
         range of index times before it is converted. */
      cairn_time_from_usec (CLAMP (g_key_file_get_int64 (kf, groups[i],
                  "until-us", NULL), 0, CAIRN_MAX_USEC), &info->until);
      g_ptr_array_add (list, info);
    }
    g_strfreev (groups);
  }
  g_key_file_unref (kf);
  g_free (path);
  return list;
}
