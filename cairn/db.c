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
  /* Guarded by snap.lock: the block last looked up, -1 when none. */
  gint64 cache_seq;
  CairnBlock cache;
} CairnDbBackend;

static gpointer
cairn_dbb_open (const char *dir, const char *path, gint64 * start,
    gint64 * stop, GError ** error)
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
  g_free (rec.reason);
  found = cairn_db_last_stop (db, stop, error);
  if (found < 0) {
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
  g_free (rec.reason);
  return rec.stopped ? 1 : 0;
}

static gint64
cairn_dbb_n_blocks (gpointer backend, GError ** error)
{
  CairnDbRecording rec = { 0 };

  if (!cairn_dbb_recording (backend, &rec, error))
    return -1;
  g_free (rec.reason);
  return rec.last_seq + 1;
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
          b->cache_seq != seq))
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

/* No block at seq although the recording has more: a row is missing.
 * Asked of the snapshot the lookup that found nothing used (a block
 * appended since would otherwise look like a hole). */
static int
cairn_dbb_check_gap (CairnDbBackend * b, gint64 seq, GError ** error)
{
  CairnDbRecording rec = { 0 };
  int res;

  res = query_recording (b->snap.db, &rec, error);
  g_free (rec.reason);
  if (res < 0)
    return -1;
  if (seq >= 0 && seq <= rec.last_seq) {
    cairn_set_invalid (error, cairn_db_path (b->snap.db), "block %"
        G_GINT64_FORMAT " of %" G_GINT64_FORMAT " is missing", seq,
        rec.last_seq + 1);
    return -1;
  }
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
  g_mutex_unlock (&b->snap.lock);
  return found;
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
};
