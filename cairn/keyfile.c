/* libcairn: the recording.ini format.
 *
 * A GLib key file with a [recording] group (start, stopped) and one
 * [block ID] group per block (start, stop, file).  Blocks are sorted by
 * start whatever their order in the file; a block may not start before the
 * previous one stops (gaps are fine, zero-length blocks too); times need a
 * time zone and must lie between 1970 and April 2262; file prefixes are
 * relative and never climb out with "..".  Anything else makes the index
 * invalid, with a GError that says why.
 */

#include "cairn-private.h"

#include <stdlib.h>
#include <string.h>

#define CAIRN_RECORDING_GROUP "recording"
#define CAIRN_BLOCK_GROUP_PREFIX "block "

static void cairn_index_invalid (GError ** error, const char *path,
    const char *format, ...) G_GNUC_PRINTF (3, 4);

static void
cairn_index_invalid (GError ** error, const char *path, const char *format,
    ...)
{
  va_list args;
  char *why;

  va_start (args, format);
  why = g_strdup_vprintf (format, args);
  va_end (args);

  g_debug ("invalid recording index %s: %s", path, why);
  g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
      "Invalid recording index %s: %s", path, why);
  g_free (why);
}

/* Reads an ISO 8601 time (with a time zone) from group/key into *usec.
 * A missing key is an error unless present is not NULL; *present then tells
 * whether the key was there. */
static gboolean
cairn_parse_time (GKeyFile * kf, const char *path, const char *group,
    const char *key, gint64 * usec, gboolean * present, GError ** error)
{
  GError *err = NULL;
  CairnTime t;
  char *value;

  value = g_key_file_get_string (kf, group, key, &err);
  if (value == NULL) {
    if (present && g_error_matches (err, G_KEY_FILE_ERROR,
            G_KEY_FILE_ERROR_KEY_NOT_FOUND)) {
      g_error_free (err);
      *present = FALSE;
      return TRUE;
    }
    cairn_index_invalid (error, path, "[%s] %s: %s", group, key,
        err->message);
    g_error_free (err);
    return FALSE;
  }

  if (!cairn_time_parse_iso8601 (value, &t, &err)) {
    cairn_index_invalid (error, path, "[%s] %s=%s", group, key, err->message);
    g_error_free (err);
    g_free (value);
    return FALSE;
  }

  *usec = cairn_time_to_usec (&t);
  if (present)
    *present = TRUE;
  g_free (value);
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

void
cairn_keyfile_index_clear (CairnKeyFileIndex * index)
{
  if (index->by_id)
    g_hash_table_unref (index->by_id);
  cairn_free_blocks (index->blocks, index->n_blocks);
  memset (index, 0, sizeof (*index));
}

/* Parses an index held in memory; path is the index file's name for
 * messages. */
gboolean
cairn_keyfile_parse (const char *path, const char *data, gsize length,
    CairnKeyFileIndex * index, GError ** error)
{
  GKeyFile *kf;
  GError *err = NULL;
  char **groups = NULL;
  gsize n_groups = 0, i;
  CairnBlock *blocks = NULL;
  guint n_blocks = 0;
  GHashTable *by_id = NULL;
  gint64 rec_start = 0;
  gboolean have_rec_start = FALSE, stopped = FALSE;

  memset (index, 0, sizeof (*index));

  kf = g_key_file_new ();
  if (!g_key_file_load_from_data (kf, data, length, G_KEY_FILE_NONE, &err)) {
    cairn_index_invalid (error, path, "not a key file: %s", err->message);
    g_error_free (err);
    goto fail;
  }

  if (g_key_file_has_group (kf, CAIRN_RECORDING_GROUP)) {
    if (!cairn_parse_time (kf, path, CAIRN_RECORDING_GROUP, "start",
            &rec_start, &have_rec_start, error))
      goto fail;

    stopped = g_key_file_get_boolean (kf, CAIRN_RECORDING_GROUP, "stopped",
        &err);
    if (err != NULL) {
      if (!g_error_matches (err, G_KEY_FILE_ERROR,
              G_KEY_FILE_ERROR_KEY_NOT_FOUND)) {
        cairn_index_invalid (error, path, "[" CAIRN_RECORDING_GROUP
            "] stopped: %s", err->message);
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
      cairn_index_invalid (error, path, "block group [%s] without an id",
          group);
      goto fail;
    }

    if (!cairn_parse_time (kf, path, group, "start", &block->start, NULL,
            error) ||
        !cairn_parse_time (kf, path, group, "stop", &block->stop, NULL,
            error))
      goto fail;
    if (block->stop < block->start) {
      cairn_index_invalid (error, path, "block '%s' stops before it starts",
          block->id);
      goto fail;
    }

    block->file = g_key_file_get_string (kf, group, "file", &err);
    if (block->file == NULL) {
      cairn_index_invalid (error, path, "[%s] file: %s", group, err->message);
      g_error_free (err);
      goto fail;
    }
    if (!cairn_check_prefix (path, block->id, block->file, error))
      goto fail;
  }

  if (n_blocks == 0) {
    cairn_index_invalid (error, path, "no blocks");
    goto fail;
  }

  qsort (blocks, n_blocks, sizeof (CairnBlock), cairn_block_compare);

  for (i = 1; i < n_blocks; i++) {
    if (blocks[i].start < blocks[i - 1].stop) {
      cairn_index_invalid (error, path, "block '%s' starts before block '%s' "
          "stops", blocks[i].id, blocks[i - 1].id);
      goto fail;
    }
  }

  if (have_rec_start && rec_start > blocks[0].start) {
    cairn_index_invalid (error, path, "the recording starts after its first "
        "block '%s'", blocks[0].id);
    goto fail;
  }

  by_id = g_hash_table_new (g_str_hash, g_str_equal);
  for (i = 0; i < n_blocks; i++) {
    /* The key file merges groups of the same name, so ids are unique; keep
     * the check anyway, a lookup by id must be unambiguous. */
    if (!g_hash_table_insert (by_id, blocks[i].id, GUINT_TO_POINTER (i))) {
      cairn_index_invalid (error, path, "block id '%s' is used twice",
          blocks[i].id);
      goto fail;
    }
  }

  index->start = have_rec_start ? rec_start : blocks[0].start;
  index->blocks = blocks;
  index->n_blocks = n_blocks;
  index->by_id = by_id;
  index->stopped = stopped;

  g_strfreev (groups);
  g_key_file_unref (kf);
  g_debug ("loaded %s: %u blocks", path, n_blocks);
  return TRUE;

fail:
  if (by_id)
    g_hash_table_unref (by_id);
  cairn_free_blocks (blocks, n_blocks);
  g_strfreev (groups);
  g_key_file_unref (kf);
  return FALSE;
}

gboolean
cairn_keyfile_load (const char *path, CairnKeyFileIndex * index,
    GError ** error)
{
  GError *err = NULL;
  char *data;
  gsize length;
  gboolean ok;

  memset (index, 0, sizeof (*index));
  if (!g_file_get_contents (path, &data, &length, &err)) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_IO,
        "Cannot read the recording index %s: %s", path, err->message);
    g_error_free (err);
    return FALSE;
  }
  ok = cairn_keyfile_parse (path, data, length, index, error);
  g_free (data);
  return ok;
}

gboolean
cairn_keyfile_read_stopped (const char *path, gboolean * stopped)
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
