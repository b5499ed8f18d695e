/* libcairn: the database backend of an entry (index.sqlite3, see db-sql.c).
 *
 * One connection per entry, read through snapshots (snapshot.c), and the
 * block last looked up, so that the usual sequence (find a block, ask its
 * id, times and file) costs one query.  Every lookup asks the database, so
 * an entry sees blocks appended after it was opened and costs the same
 * memory whatever the recording's length.
 *
 * Lock order: snap.lock guards the connection and the cache; it is taken
 * before the snapshot reaper's lock and under no other lock of the library.
 */

#include "cairn-private.h"

#include <string.h>

typedef struct
{
  CairnSnapshot snap;
  /* Guarded by snap.lock: the block last looked up, -1 when none, and the
   * position of the first block, -1 when not known; each valid while the
   * snapshot it was read on is (cairn_snapshot_current). */
  gint64 cache_seq;
  CairnBlock cache;
  guint64 cache_gen;
  gint64 first_seq;
  guint64 first_gen;
} CairnDbBackend;

static gpointer
cairn_dbb_open (const char *dir, const char *path, gint64 * start,
    gint64 * stop, char **source, GError ** error)
{
  CairnDbBackend *b;
  CairnDbRecording rec = { 0 };
  CairnDb *db;
  int found;

  (void) dir;
  db = cairn_db_open (path, CAIRN_DB_READ, error);
  if (db == NULL)
    return NULL;
  if (!cairn_db_read_recording (db, &rec, error)) {
    cairn_db_close (db);
    return NULL;
  }
  *source = rec.source;
  rec.source = NULL;
  cairn_db_recording_clear (&rec);
  found = cairn_db_last_stop (db, stop, error);
  if (found < 0) {
    g_clear_pointer (source, g_free);
    cairn_db_close (db);
    return NULL;
  }
  *start = rec.start;
  if (found == 0)
    *stop = rec.start;
  g_debug ("opened %s: %" G_GINT64_FORMAT " blocks", path, rec.last_seq + 1);

  b = g_new0 (CairnDbBackend, 1);
  cairn_snapshot_init (&b->snap, db);
  b->cache_seq = -1;
  b->first_seq = -1;
  return b;
}

static void
cairn_dbb_close (gpointer backend)
{
  CairnDbBackend *b = backend;

  cairn_snapshot_clear (&b->snap);
  cairn_block_clear (&b->cache);
  g_free (b);
}

/* Takes block over as the cached one. */
static void
cairn_dbb_cache (CairnDbBackend * b, gint64 seq, CairnBlock * block)
{
  cairn_block_clear (&b->cache);
  b->cache = *block;
  b->cache_seq = seq;
  b->cache_gen = b->snap.gen;
  memset (block, 0, sizeof (*block));
}

static int
query_last_stop (CairnDb * db, gpointer data, GError ** error)
{
  return cairn_db_last_stop (db, data, error);
}

static int
cairn_dbb_last_stop (gpointer backend, gint64 * stop, GError ** error)
{
  CairnDbBackend *b = backend;
  int found;

  g_mutex_lock (&b->snap.lock);
  found = cairn_snapshot_query (&b->snap, TRUE, query_last_stop, stop, error);
  g_mutex_unlock (&b->snap.lock);
  return found;
}

static int
query_recording (CairnDb * db, gpointer data, GError ** error)
{
  return cairn_db_read_recording (db, data, error) ? 1 : -1;
}

/* The recording row as it is now. */
static gboolean
cairn_dbb_recording (CairnDbBackend * b, CairnDbRecording * rec,
    GError ** error)
{
  int res;

  g_mutex_lock (&b->snap.lock);
  res = cairn_snapshot_query (&b->snap, TRUE, query_recording, rec, error);
  g_mutex_unlock (&b->snap.lock);
  return res > 0;
}

static int
cairn_dbb_is_stopped (gpointer backend, GError ** error)
{
  CairnDbRecording rec = { 0 };

  if (!cairn_dbb_recording (backend, &rec, error))
    return -1;
  cairn_db_recording_clear (&rec);
  return rec.stopped ? 1 : 0;
}

static gint64
cairn_dbb_n_blocks (gpointer backend, GError ** error)
{
  CairnDbRecording rec = { 0 };

  if (!cairn_dbb_recording (backend, &rec, error))
    return -1;
  cairn_db_recording_clear (&rec);
  /* Positions 0 to last_seq were all given; pruned_before_last of them
   * went. */
  return MAX (rec.last_seq + 1 - rec.pruned_before_last, 0);
}

typedef struct
{
  gint64 key;
  const char *id;
  gint64 seq;
  CairnBlock *block;
} Lookup;

static int
query_at (CairnDb * db, gpointer data, GError ** error)
{
  Lookup *l = data;

  return cairn_db_block_at (db, l->key, &l->seq, l->block, error);
}

static int
query_seq (CairnDb * db, gpointer data, GError ** error)
{
  Lookup *l = data;

  return l->block ? cairn_db_block_by_seq (db, l->key, l->block, error) :
      cairn_db_has_seq (db, l->key, error);
}

static int
query_id (CairnDb * db, gpointer data, GError ** error)
{
  Lookup *l = data;

  return cairn_db_block_by_id (db, l->id, &l->seq, l->block, error);
}

/* Copies the cached block out when it is the one asked for. */
static gboolean
cairn_dbb_from_cache (CairnDbBackend * b, gint64 seq, const char *id,
    CairnBlock * block)
{
  if (b->cache_seq < 0 || (id ? strcmp (b->cache.id, id) != 0 :
          b->cache_seq != seq) ||
      !cairn_snapshot_current (&b->snap, b->cache_gen))
    return FALSE;
  if (block)
    cairn_block_copy (block, &b->cache);
  return TRUE;
}

/* Runs a lookup and caches the block it found; copies it out to want. */
static int
cairn_dbb_lookup (CairnDbBackend * b, CairnSnapshotQuery query, Lookup * l,
    CairnBlock * want, GError ** error)
{
  CairnBlock found_block = { 0 };
  int found;

  l->block = &found_block;
  found = cairn_snapshot_query (&b->snap, FALSE, query, l, error);
  if (found > 0) {
    if (want)
      cairn_block_copy (want, &found_block);
    cairn_dbb_cache (b, l->seq, &found_block);
  }
  cairn_block_clear (&found_block);
  return found;
}

static int
cairn_dbb_block_at (gpointer backend, gint64 t, gint64 * seq,
    CairnBlock * block, GError ** error)
{
  CairnDbBackend *b = backend;
  Lookup l = { t, NULL, -1, NULL };
  int found;

  g_mutex_lock (&b->snap.lock);
  found = cairn_dbb_lookup (b, query_at, &l, block, error);
  g_mutex_unlock (&b->snap.lock);
  if (found > 0)
    *seq = l.seq;
  return found;
}

/* The error of a position whose block was pruned, naming it; 0 when seq
 * was never pruned. */
static int
cairn_dbb_pruned_error (CairnDbBackend * b, gint64 seq, GError ** error)
{
  gint64 first = 0, last = 0;
  char *first_id = NULL, *last_id = NULL;
  int res;

  res = cairn_db_pruned_at (b->snap.db, seq, &first, &last, &first_id,
      &last_id, error);
  if (res > 0) {
    if (first == last)
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "Block '%s' of %s was pruned: it is no longer in the recording",
          first_id, cairn_db_path (b->snap.db));
    else
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "Block %" G_GINT64_FORMAT " of %s was pruned (with the blocks "
          "'%s' to '%s'): it is no longer in the recording", seq,
          cairn_db_path (b->snap.db), first_id, last_id);
    res = -1;
  }
  g_free (first_id);
  g_free (last_id);
  return res;
}

/* No block at seq although the recording has more: a row is missing, or
 * was pruned (an error naming it).  Asked of the snapshot the lookup that
 * found nothing used (a block appended since would otherwise look like a
 * hole). */
static int
cairn_dbb_check_gap (CairnDbBackend * b, gint64 seq, GError ** error)
{
  CairnDbRecording rec = { 0 };
  int res;

  cairn_db_refresh_version (b->snap.db);
  res = query_recording (b->snap.db, &rec, error);
  cairn_db_recording_clear (&rec);
  if (res < 0)
    return -1;
  if (seq >= 0 && seq <= rec.last_seq) {
    if (rec.pruned_blocks > 0 && (res = cairn_dbb_pruned_error (b, seq,
                error)) != 0)
      return res;
    cairn_set_invalid (error, cairn_db_path (b->snap.db), "block %"
        G_GINT64_FORMAT " of %" G_GINT64_FORMAT " is missing", seq,
        rec.last_seq + 1);
    return -1;
  }
  if (seq >= 0 && rec.pruned_blocks > 0)
    return cairn_dbb_pruned_error (b, seq, error);
  return 0;
}

static int
cairn_dbb_block_by_seq (gpointer backend, gint64 seq, CairnBlock * block,
    GError ** error)
{
  CairnDbBackend *b = backend;
  Lookup l = { seq, NULL, seq, NULL };
  int found;

  g_mutex_lock (&b->snap.lock);
  if (cairn_dbb_from_cache (b, seq, NULL, block))
    found = 1;
  else if (block)
    found = cairn_dbb_lookup (b, query_seq, &l, block, error);
  else
    found = cairn_snapshot_query (&b->snap, FALSE, query_seq, &l, error);
  if (found == 0)
    found = cairn_dbb_check_gap (b, seq, error);
  g_mutex_unlock (&b->snap.lock);
  return found;
}

static int
cairn_dbb_block_by_id (gpointer backend, const char *id, CairnBlock * block,
    GError ** error)
{
  CairnDbBackend *b = backend;
  Lookup l = { 0, id, -1, NULL };
  int found;

  g_mutex_lock (&b->snap.lock);
  if (cairn_dbb_from_cache (b, -1, id, block))
    found = 1;
  else
    found = cairn_dbb_lookup (b, query_id, &l, block, error);
  if (found == 0) {
    CairnDbRecording rec = { 0 };

    /* Asked of the snapshot that did not find it. */
    cairn_db_refresh_version (b->snap.db);
    if (query_recording (b->snap.db, &rec, error) < 0) {
      found = -1;
    } else if (rec.pruned_blocks > 0) {
      char *shown = g_utf8_make_valid (id, -1);

      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "Block '%s' is not in %s (any more: %" G_GINT64_FORMAT " blocks "
          "were pruned from the recording)", shown,
          cairn_db_path (b->snap.db), rec.pruned_blocks);
      g_free (shown);
      found = -1;
    }
    cairn_db_recording_clear (&rec);
  }
  g_mutex_unlock (&b->snap.lock);
  return found;
}

typedef struct
{
  gint64 seq;
  gboolean forward;
  gint64 to;
} Step;

/* The nearest position with a block, after or before seq.  Positions in
 * between are pruned ones, or damage. */
static int
query_step (CairnDb * db, gpointer data, GError ** error)
{
  Step *st = data;
  gint64 near = st->forward ? st->seq + 1 : st->seq - 1;
  gint64 first = 0, last = 0;
  int res;

  if (near < 0)
    return 0;
  res = cairn_db_has_seq (db, near, error);
  if (res != 0) {
    st->to = near;
    return res;
  }
  res = cairn_db_step_seq (db, st->seq, st->forward, &st->to, error);
  if (res <= 0)
    return res;
  /* A hole between: one run of pruned positions, else rows are missing. */
  res = cairn_db_pruned_at (db, st->forward ? near : st->to + 1, &first,
      &last, NULL, NULL, error);
  if (res < 0)
    return -1;
  if (res > 0 && last >= (st->forward ? st->to - 1 : near))
    return 1;
  cairn_set_invalid (error, cairn_db_path (db), "blocks %" G_GINT64_FORMAT
      " to %" G_GINT64_FORMAT " are missing", MIN (near, st->to) + 1,
      MAX (near, st->to) - 1);
  return -1;
}

static int
cairn_dbb_step (gpointer backend, gint64 seq, gboolean forward, gint64 * to,
    GError ** error)
{
  CairnDbBackend *b = backend;
  Step st = { seq, forward, -1 };
  int found;

  g_mutex_lock (&b->snap.lock);
  if (forward && cairn_dbb_from_cache (b, seq + 1, NULL, NULL)) {
    st.to = seq + 1;
    found = 1;
  } else {
    found = cairn_snapshot_query (&b->snap, FALSE, query_step, &st, error);
  }
  g_mutex_unlock (&b->snap.lock);
  if (found > 0)
    *to = st.to;
  return found;
}

static int
query_first (CairnDb * db, gpointer data, GError ** error)
{
  return cairn_db_step_seq (db, -1, TRUE, data, error);
}

static gint64
cairn_dbb_first_seq (gpointer backend, GError ** error)
{
  CairnDbBackend *b = backend;
  gint64 first = 0;
  int found;

  g_mutex_lock (&b->snap.lock);
  if (b->first_seq >= 0 && cairn_snapshot_current (&b->snap, b->first_gen)) {
    first = b->first_seq;
  } else {
    found = cairn_snapshot_query (&b->snap, FALSE, query_first, &first,
        error);
    if (found < 0) {
      first = -1;
    } else {
      if (found == 0)
        first = 0;
      b->first_seq = first;
      b->first_gen = b->snap.gen;
    }
  }
  g_mutex_unlock (&b->snap.lock);
  return first;
}

const CairnBackendOps cairn_db_backend = {
  "database",
  CAIRN_DB_NAME,
  cairn_dbb_open,
  cairn_dbb_close,
  cairn_dbb_last_stop,
  cairn_dbb_is_stopped,
  cairn_dbb_n_blocks,
  cairn_dbb_block_at,
  cairn_dbb_block_by_seq,
  cairn_dbb_block_by_id,
  cairn_dbb_step,
  cairn_dbb_first_seq,
};
