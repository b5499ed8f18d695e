/* libcairn: read snapshots of database indexes, and their reaper.
 *
 * A database backend answers its lookups from one read transaction (SQLite
 * snapshot) for up to CAIRN_SNAPSHOT_AGE: starting and ending a transaction
 * costs SQLite several locking system calls, more than the lookup itself.
 * Blocks are appended after the last one, and removed (pruned) only after
 * the index has been told for longer than CAIRN_SNAPSHOT_AGE (the pruner
 * waits that long before it deletes their files), so an older snapshot
 * gives the same answer as a fresh one for every block it holds; an answer
 * that depends on growth (no block at that time, no next block, the last
 * block, the stop) is always asked of a fresh snapshot.  A snapshot left
 * open would keep the writer's checkpoints from recycling the WAL, so a
 * reaper thread ends snapshots once they are older than that; it runs only
 * while some snapshot is open, and ends by itself after.
 *
 * Lock order: a snapshot's lock, then snap_lock.  The reaper holds snap_lock
 * and only tries a snapshot's lock, so it never waits against that order.
 */

#include "cairn-private.h"


/* Guards snap_list (and each snapshot's link and listed) and
 * snap_reaper. */
static GMutex snap_lock;
static GQueue snap_list = G_QUEUE_INIT;
/* The reaper while it runs; joined by the next one to start. */
static GThread *snap_reaper;
static gboolean snap_reaper_running;

static gpointer
cairn_snapshot_reaper (gpointer data)
{
  (void) data;

  g_mutex_lock (&snap_lock);
  while (!g_queue_is_empty (&snap_list)) {
    GList *l, *next;
    gint64 now;

    g_mutex_unlock (&snap_lock);
    g_usleep (CAIRN_SNAPSHOT_AGE);
    g_mutex_lock (&snap_lock);

    now = g_get_monotonic_time ();
    for (l = snap_list.head; l != NULL; l = next) {
      CairnSnapshot *snap = l->data;

      next = l->next;
      if (!g_mutex_trylock (&snap->lock))
        continue;
      if (snap->since != 0 && now - snap->since >= CAIRN_SNAPSHOT_AGE) {
        cairn_db_end_read (snap->db);
        snap->since = 0;
      }
      if (snap->since == 0) {
        g_queue_unlink (&snap_list, &snap->link);
        snap->listed = FALSE;
      }
      g_mutex_unlock (&snap->lock);
    }
  }
  snap_reaper_running = FALSE;
  g_mutex_unlock (&snap_lock);
  return NULL;
}

void
cairn_snapshot_init (CairnSnapshot * snap, CairnDb * db)
{
  g_mutex_init (&snap->lock);
  snap->db = db;
  snap->since = 0;
  snap->link.data = snap;
  snap->listed = FALSE;
}

void
cairn_snapshot_clear (CairnSnapshot * snap)
{
  g_mutex_lock (&snap_lock);
  if (snap->listed)
    g_queue_unlink (&snap_list, &snap->link);
  snap->listed = FALSE;
  g_mutex_unlock (&snap_lock);
  cairn_db_close (snap->db);
  snap->db = NULL;
  g_mutex_clear (&snap->lock);
}

/* Makes sure the connection reads from a snapshot, a new one when fresh is
 * TRUE or the open one is too old.  Returns TRUE when the snapshot is new
 * (also when none could be had: the lookups then run one by one, each on
 * the newest state). */
static gboolean
cairn_snapshot_take (CairnSnapshot * snap, gboolean fresh)
{
  gint64 now = g_get_monotonic_time ();
  GThread *old = NULL;

  if (snap->since != 0 && !fresh && now - snap->since < CAIRN_SNAPSHOT_AGE)
    return FALSE;

  cairn_db_end_read (snap->db);
  snap->since = 0;
  snap->gen++;
  if (!cairn_db_begin_read (snap->db, NULL))
    return TRUE;
  snap->since = now;

  g_mutex_lock (&snap_lock);
  if (!snap->listed) {
    g_queue_push_tail_link (&snap_list, &snap->link);
    snap->listed = TRUE;
  }
  if (!snap_reaper_running) {
    GThread *t = g_thread_try_new ("cairn-snapshots", cairn_snapshot_reaper,
        NULL, NULL);

    if (t) {
      /* The one before has ended (it cleared running as its last step). */
      old = snap_reaper;
      snap_reaper = t;
      snap_reaper_running = TRUE;
    }
  }
  g_mutex_unlock (&snap_lock);
  if (old)
    g_thread_join (old);
  return TRUE;
}

/* Blocks are removed only from the front (pruning), and then the index says
 * so before their files go: what was read on a snapshot stays true while
 * that snapshot is the one open. */
gboolean
cairn_snapshot_current (CairnSnapshot * snap, guint64 gen)
{
  return gen == snap->gen && snap->since != 0 &&
      g_get_monotonic_time () - snap->since < CAIRN_SNAPSHOT_AGE;
}

int
cairn_snapshot_query (CairnSnapshot * snap, gboolean fresh,
    CairnSnapshotQuery query, gpointer data, GError ** error)
{
  int found;

  if (cairn_snapshot_take (snap, fresh))
    return query (snap->db, data, error);
  found = query (snap->db, data, error);
  if (found != 0)
    return found;
  cairn_snapshot_take (snap, TRUE);
  return query (snap->db, data, error);
}
