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

/* Turns the text of a recording.ini into a sorted array of blocks with a hash table from id to
   position, and answers the backend's queries from it. cairn_keyfile_open loads the file through
   cairn_keyfile_load and cairn_keyfile_parse, which check it as a whole before filling the index.
   The query functions then rely on what parsing proved: at least one block, starts and stops both
   in ascending order, and unique ids. A block's sequence number is its position in the array. The
   index does not change between open and close, so the queries need no further file access. */
#define CAIRN_RECORDING_GROUP "recording"
#define CAIRN_BLOCK_GROUP_PREFIX "block "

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
    /* Only a missing key is forgiven. A key that is there but cannot be read stays an error even
       when present is given. */
    if (present && g_error_matches (err, G_KEY_FILE_ERROR,
            G_KEY_FILE_ERROR_KEY_NOT_FOUND)) {
      g_error_free (err);
      *present = FALSE;
      return TRUE;
    }
    cairn_set_invalid (error, path, "[%s] %s: %s", group, key,
        err->message);
    g_error_free (err);
    return FALSE;
  }

  if (!cairn_time_parse (value, TRUE, &t, &err)) {
    cairn_set_invalid (error, path, "[%s] %s=%s", group, key, err->message);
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

/* Equal starts are ordered by stop so that a zero-length block comes first: 10-10 then 10-20
   passes the overlap check in cairn_keyfile_parse, while 10-20 then 10-10 would fail it (10 < 20).
   The id settles full ties, as qsort promises no order for equal elements. */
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

/* Frees what the index owns but not the struct itself, which belongs to the caller. The keys of
   by_id are the id strings of the blocks, so the table must not be used once the blocks are gone. */
void
cairn_keyfile_index_clear (CairnKeyFileIndex * index)
{
  if (index->by_id)
    g_hash_table_unref (index->by_id);
  cairn_free_blocks (index->blocks, index->n_blocks);
  g_free (index->source);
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
  char *source = NULL;
  const char *why;

  /* The index is filled only after the last check, so on failure the caller finds it zeroed, with
     nothing to free. */
  memset (index, 0, sizeof (*index));

  kf = g_key_file_new ();
  if (!g_key_file_load_from_data (kf, data, length, G_KEY_FILE_NONE, &err)) {
    cairn_set_invalid (error, path, "not a key file: %s", err->message);
    g_error_free (err);
    goto fail;
  }

  /* The group is optional. Without it the recording starts with its first block, is not marked
     stopped and has no source. */
  if (g_key_file_has_group (kf, CAIRN_RECORDING_GROUP)) {
    if (!cairn_parse_time (kf, path, CAIRN_RECORDING_GROUP, "start",
            &rec_start, &have_rec_start, error))
      goto fail;

    stopped = g_key_file_get_boolean (kf, CAIRN_RECORDING_GROUP, "stopped",
        &err);
    /* FALSE is returned for a missing key and for a malformed value alike; only err tells them
       apart. A missing key means not stopped, a malformed one makes the index invalid. */
    if (err != NULL) {
      if (!g_error_matches (err, G_KEY_FILE_ERROR,
              G_KEY_FILE_ERROR_KEY_NOT_FOUND)) {
        cairn_set_invalid (error, path, "[" CAIRN_RECORDING_GROUP
            "] stopped: %s", err->message);
        g_error_free (err);
        goto fail;
      }
      g_clear_error (&err);
    }

    source = g_key_file_get_string (kf, CAIRN_RECORDING_GROUP, "source",
        NULL);
    if (source && (why = cairn_source_problem (source)) != NULL) {
      char *shown = g_utf8_make_valid (source, -1);

      cairn_set_invalid (error, path, "[" CAIRN_RECORDING_GROUP "] source=%s: "
          "%s", shown, why);
      g_free (shown);
      goto fail;
    }
  }

  groups = g_key_file_get_groups (kf, &n_groups);
  /* The number of groups is an upper limit for the number of blocks. The zeroed memory lets the
     fail path free a block that was only partly filled. */
  blocks = g_new0 (CairnBlock, MAX (n_groups, 1));

  for (i = 0; i < n_groups; i++) {
    const char *group = groups[i];
    CairnBlock *block;

    if (!g_str_has_prefix (group, CAIRN_BLOCK_GROUP_PREFIX)) {
      if (strcmp (group, CAIRN_RECORDING_GROUP) != 0)
        g_debug ("%s: ignoring group [%s]", path, group);
      continue;
    }

    /* Counted before it is filled, so that a jump to fail also frees the strings of this block. */
    block = &blocks[n_blocks++];
    block->id = g_strdup (group + strlen (CAIRN_BLOCK_GROUP_PREFIX));
    if (*block->id == '\0') {
      cairn_set_invalid (error, path, "block group [%s] without an id",
          group);
      goto fail;
    }
    if ((why = cairn_block_id_problem (block->id)) != NULL) {
      char *shown = g_utf8_make_valid (block->id, -1);

      cairn_set_invalid (error, path, "block '%s': %s", shown, why);
      g_free (shown);
      goto fail;
    }

    if (!cairn_parse_time (kf, path, group, "start", &block->start, NULL,
            error) ||
        !cairn_parse_time (kf, path, group, "stop", &block->stop, NULL,
            error))
      goto fail;
    if (block->stop < block->start) {
      cairn_set_invalid (error, path, "block '%s' stops before it starts",
          block->id);
      goto fail;
    }

    block->file = g_key_file_get_string (kf, group, "file", &err);
    if (block->file == NULL) {
      cairn_set_invalid (error, path, "[%s] file: %s", group, err->message);
      g_error_free (err);
      goto fail;
    }
    if ((why = cairn_prefix_problem (block->file)) != NULL) {
      cairn_set_invalid (error, path, "block '%s': %s", block->id, why);
      goto fail;
    }
  }

  /* cairn_keyfile_open and cairn_keyfile_last_stop read blocks[n_blocks - 1] without a check, so
     an empty index must never get past here. */
  if (n_blocks == 0) {
    cairn_set_invalid (error, path, "no blocks");
    goto fail;
  }

  qsort (blocks, n_blocks, sizeof (CairnBlock), cairn_block_compare);

  /* Comparing neighbours is enough because the blocks are sorted and none stops before it starts.
     Passing also proves that the stops ascend, which the binary search in cairn_keyfile_block_at
     needs. Touching blocks such as 0-10 and 10-20 pass. */
  for (i = 1; i < n_blocks; i++) {
    if (blocks[i].start < blocks[i - 1].stop) {
      cairn_set_invalid (error, path, "block '%s' starts before block '%s' "
          "stops", blocks[i].id, blocks[i - 1].id);
      goto fail;
    }
  }

  if (have_rec_start && rec_start > blocks[0].start) {
    cairn_set_invalid (error, path, "the recording starts after its first "
        "block '%s'", blocks[0].id);
    goto fail;
  }

  /* Built after the sort, since the values are positions in the sorted array. The table borrows
     its keys from the blocks and frees nothing itself. */
  by_id = g_hash_table_new (g_str_hash, g_str_equal);
  for (i = 0; i < n_blocks; i++) {
    /* The key file merges groups of the same name, so ids are unique; keep
     * the check anyway, a lookup by id must be unambiguous. */
    if (!g_hash_table_insert (by_id, blocks[i].id, GUINT_TO_POINTER (i))) {
      cairn_set_invalid (error, path, "block id '%s' is used twice",
          blocks[i].id);
      goto fail;
    }
  }

  /* From here the index owns blocks, by_id and source; only the group names and the key file are
     still freed here. */
  index->start = have_rec_start ? rec_start : blocks[0].start;
  index->blocks = blocks;
  index->n_blocks = n_blocks;
  index->by_id = by_id;
  index->stopped = stopped;
  index->source = source;

  g_strfreev (groups);
  g_key_file_unref (kf);
  g_debug ("loaded %s: %u blocks", path, n_blocks);
  return TRUE;

/* Every failure ends here with error already set. The locals start as NULL or 0, so it can be
   reached before any of them was filled. */
fail:
  g_free (source);
  if (by_id)
    g_hash_table_unref (by_id);
  cairn_free_blocks (blocks, n_blocks);
  g_strfreev (groups);
  g_key_file_unref (kf);
  return FALSE;
}

/* A file that cannot be read is an IO error, one that breaks the rules is INVALID (from
   cairn_keyfile_parse). In both cases the index is left zeroed. */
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

/* Reads the stopped flag alone, without checking times or blocks. Unlike in cairn_keyfile_parse, a
   malformed flag counts as FALSE. When the file cannot be loaded, the result is FALSE and *stopped
   is not written. */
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

/* ------------------------------------------------------------------------ */
/* The backend: the whole index in memory, never changing                   */
/* ------------------------------------------------------------------------ */

static gpointer
cairn_keyfile_open (const char *dir, const char *path, gint64 * start,
    gint64 * stop, char **source, GError ** error)
{
  CairnKeyFileIndex *kf = g_new0 (CairnKeyFileIndex, 1);

  (void) dir;
  /* A failed load leaves no strings or blocks in the index, so freeing the struct is enough. */
  if (!cairn_keyfile_load (path, kf, error)) {
    g_free (kf);
    return NULL;
  }
  *start = kf->start;
  *stop = kf->blocks[kf->n_blocks - 1].stop;
  *source = g_strdup (kf->source);
  /* This pointer is the backend argument of the functions below; cairn_keyfile_close releases it.
     The caller's *source is a separate copy, or NULL when the file names none. */
  return kf;
}

static void
cairn_keyfile_close (gpointer backend)
{
  cairn_keyfile_index_clear (backend);
  g_free (backend);
}

static int
cairn_keyfile_last_stop (gpointer backend, gint64 * stop, GError ** error)
{
  CairnKeyFileIndex *kf = backend;

  (void) error;
  *stop = kf->blocks[kf->n_blocks - 1].stop;
  return 1;
}

/* A recording kept in recording.ini never grows: it counts as stopped. */
static int
cairn_keyfile_is_stopped (gpointer backend, GError ** error)
{
  (void) backend;
  (void) error;
  return 1;
}

static gint64
cairn_keyfile_n_blocks (gpointer backend, GError ** error)
{
  (void) error;
  return ((CairnKeyFileIndex *) backend)->n_blocks;
}

/* The stops are sorted, so the block holding t, else the first after it, is
 * the first block whose stop is after t. */
static int
cairn_keyfile_block_at (gpointer backend, gint64 t, gint64 * seq,
    CairnBlock * block, GError ** error)
{
  CairnKeyFileIndex *kf = backend;
  guint lo = 0, hi = kf->n_blocks;

  (void) error;
  /* Blocks before lo stop at or before t, those from hi on stop after it. With blocks 0-10, 10-20
     and 30-40, t = 10 tries position 1, then 0, and ends at 1; t = 25 lies in the gap and ends at
     2. A zero-length block at exactly t is passed over, as its stop is not after t. */
  while (lo < hi) {
    guint mid = lo + (hi - lo) / 2;

    if (kf->blocks[mid].stop > t)
      hi = mid;
    else
      lo = mid + 1;
  }
  /* t is at or after the last stop: no block, and *seq is not written. */
  if (lo >= kf->n_blocks)
    return 0;
  *seq = lo;
  if (block)
    cairn_block_copy (block, &kf->blocks[lo]);
  return 1;
}

static int
cairn_keyfile_block_by_seq (gpointer backend, gint64 seq, CairnBlock * block,
    GError ** error)
{
  CairnKeyFileIndex *kf = backend;

  (void) error;
  if (seq < 0 || seq >= kf->n_blocks)
    return 0;
  /* block may be NULL when the caller only asks whether the position exists. */
  if (block)
    cairn_block_copy (block, &kf->blocks[seq]);
  return 1;
}

static int
cairn_keyfile_block_by_id (gpointer backend, const char *id,
    CairnBlock * block, GError ** error)
{
  CairnKeyFileIndex *kf = backend;
  gpointer index;

  (void) error;
  /* The first block's position 0 is stored as a NULL pointer, so a plain lookup could not tell it
     from an unknown id. */
  if (!g_hash_table_lookup_extended (kf->by_id, id, NULL, &index))
    return 0;
  cairn_block_copy (block, &kf->blocks[GPOINTER_TO_UINT (index)]);
  return 1;
}

static int
cairn_keyfile_step (gpointer backend, gint64 seq, gboolean forward,
    gint64 * to, GError ** error)
{
  CairnKeyFileIndex *kf = backend;
  /* Going back from anywhere past the end lands on the last block: with 3 blocks, seq 7 is cut to
     3 and gives 2. Forward from 2 gives 3 and back from 0 gives -1; both return 0 below and leave
     *to alone. */
  gint64 next = forward ? seq + 1 : MIN (seq, (gint64) kf->n_blocks) - 1;

  (void) error;
  if (next < 0 || next >= kf->n_blocks)
    return 0;
  *to = next;
  return 1;
}

/* Positions count from 0 and no block ever leaves this index, so the first one is fixed. */
static gint64
cairn_keyfile_first_seq (gpointer backend, GError ** error)
{
  (void) backend;
  (void) error;
  return 0;
}

/* The entries are matched by position, so their order must follow the members of CairnBackendOps.
   Swapping cairn_keyfile_n_blocks and cairn_keyfile_first_seq, which share a signature, would
   still compile. */
const CairnBackendOps cairn_keyfile_backend = {
  "recording.ini",
  CAIRN_INDEX_NAME,
  cairn_keyfile_open,
  cairn_keyfile_close,
  cairn_keyfile_last_stop,
  cairn_keyfile_is_stopped,
  cairn_keyfile_n_blocks,
  cairn_keyfile_block_at,
  cairn_keyfile_block_by_seq,
  cairn_keyfile_block_by_id,
  cairn_keyfile_step,
  cairn_keyfile_first_seq,
};
