/* libcairn: lookups in an entry's index and the block iterator, through the
 * entry's backend (cairn-private.h).  A lookup whose read fails answers "no
 * block" and keeps the failure for cairn_recording_entry_get_failure, so a
 * caller can tell the end of a walk from damage. */

#include "cairn-private.h"

#include <string.h>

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

/* A backend's answer, its failure kept (err is taken by reference: the
 * order in which a call's arguments are evaluated is unspecified). */
static int
cairn_entry_answer (CairnRecordingEntry * entry, int res, GError ** err)
{
  if (res < 0)
    cairn_entry_failed (entry, *err);
  else
    g_clear_error (err);
  *err = NULL;
  return res;
}

static int
cairn_entry_block_by_seq (CairnRecordingEntry * entry, gint64 seq,
    CairnBlock * block)
{
  CairnRecordingEntryPrivate *priv = entry->priv;
  GError *err = NULL;

  return cairn_entry_answer (entry, priv->ops->block_by_seq (priv->backend,
          seq, block, &err), &err);
}

static CairnBlockIter *
cairn_iter_new_at (CairnRecordingEntry * entry, gint64 t)
{
  CairnRecordingEntryPrivate *priv = entry->priv;
  CairnBlockIter *iter;
  GError *err = NULL;
  gint64 index = -1;

  if (cairn_entry_answer (entry, priv->ops->block_at (priv->backend, t,
              &index, NULL, &err), &err) <= 0) {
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

#define CHECK_ITER(entry, iter, val) G_STMT_START {               \
    g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), val); \
    g_return_val_if_fail (iter != NULL, val);                     \
    g_return_val_if_fail (iter->entry == entry, val);             \
  } G_STMT_END

/* The nearest block after or before seq (pruned positions are passed
 * over): 1 with its position in *to, 0 none, -1 failed. */
static int
cairn_entry_step (CairnRecordingEntry * entry, gint64 seq, gboolean forward,
    gint64 * to)
{
  CairnRecordingEntryPrivate *priv = entry->priv;
  GError *err = NULL;

  return cairn_entry_answer (entry, priv->ops->step (priv->backend, seq,
          forward, to, &err), &err);
}

gboolean
cairn_recording_block_iter_next (CairnRecordingEntry * entry,
    CairnBlockIter * iter)
{
  gint64 to = -1;

  CHECK_ITER (entry, iter, FALSE);

  if (iter->past_end)
    return FALSE;
  if (cairn_entry_step (entry, iter->index, TRUE, &to) <= 0) {
    iter->past_end = TRUE;
    iter->index++;
    return FALSE;
  }
  iter->index = to;
  return TRUE;
}

gboolean
cairn_recording_block_iter_prev (CairnRecordingEntry * entry,
    CairnBlockIter * iter)
{
  gint64 to = -1;

  CHECK_ITER (entry, iter, FALSE);

  if (iter->index <= 0)
    return FALSE;
  if (cairn_entry_step (entry, iter->index, FALSE, &to) <= 0)
    return FALSE;
  iter->index = to;
  iter->past_end = FALSE;
  return TRUE;
}

gboolean
cairn_recording_block_iter_is_last (CairnRecordingEntry * entry,
    CairnBlockIter * iter)
{
  gint64 to = -1;

  CHECK_ITER (entry, iter, FALSE);

  if (iter->past_end)
    return FALSE;
  return cairn_entry_step (entry, iter->index, TRUE, &to) <= 0;
}

/* index receives the iterator's position counted from the recording's
 * first block (the first that is left once blocks were pruned), also when
 * it stands past the end (it is then the position after the last block). */
char *
cairn_recording_block_iter_block_id (CairnRecordingEntry * entry,
    CairnBlockIter * iter, guint * index)
{
  CairnBlock block = { 0 };

  CHECK_ITER (entry, iter, NULL);

  if (index) {
    CairnRecordingEntryPrivate *priv = entry->priv;
    GError *err = NULL;
    gint64 first = priv->ops->first_seq (priv->backend, &err);

    if (first < 0) {
      cairn_entry_failed (entry, err);
      first = 0;
    }
    *index = (guint) CLAMP (iter->index - first, 0, (gint64) G_MAXUINT);
  }
  if (iter->past_end)
    return NULL;
  if (cairn_entry_block_by_seq (entry, iter->index, &block) <= 0)
    return NULL;
  g_free (block.file);
  return block.id;
}

/* The block named block_id, copied out (free with cairn_block_clear). */
static gboolean
cairn_lookup_block (CairnRecordingEntry * entry, const char *block_id,
    CairnBlock * block)
{
  CairnRecordingEntryPrivate *priv = entry->priv;
  GError *err = NULL;

  if (block_id == NULL)
    return FALSE;
  if (cairn_entry_answer (entry, priv->ops->block_by_id (priv->backend,
              block_id, block, &err), &err) <= 0) {
    g_debug ("%s: no block '%s'", priv->dir, block_id);
    return FALSE;
  }
  return TRUE;
}

gboolean
cairn_get_recording_block_times (CairnRecordingEntry * entry,
    const char *block_id, CairnTime * start, CairnTime * stop)
{
  CairnBlock block = { 0 };

  if (start)
    start->tv_sec = start->tv_usec = 0;
  if (stop)
    stop->tv_sec = stop->tv_usec = 0;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), FALSE);

  if (!cairn_lookup_block (entry, block_id, &block))
    return FALSE;
  if (start)
    cairn_time_from_usec (block.start, start);
  if (stop)
    cairn_time_from_usec (block.stop, stop);
  cairn_block_clear (&block);
  return TRUE;
}

char *
cairn_get_recording_block_filename (CairnRecordingEntry * entry,
    const char *block_id)
{
  CairnBlock block = { 0 };
  char *prefix;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), NULL);

  if (!cairn_lookup_block (entry, block_id, &block))
    return NULL;
  prefix = cairn_prefix_is_uri (block.file) ? g_strdup (block.file) :
      g_strconcat (entry->priv->block_dir, "/", block.file, NULL);
  cairn_block_clear (&block);
  return prefix;
}

void
cairn_recording_block_iter_free (CairnRecordingEntry * entry,
    CairnBlockIter * iter)
{
  (void) entry;
  g_free (iter);
}
