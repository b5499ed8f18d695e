/* libcairn: stop and change registrations, and the watchers that tell them.
 *
 * Registrations are kept per recording directory in global tables guarded
 * by one mutex (reg_lock), so that all entries of one recording are told.
 * Each watched recording has one library thread, its watcher, which both
 * looks at the index and runs the callbacks of the recording's
 * registrations, one at a time, in registration order: so the callbacks of
 * one registration never run at once nor out of order.  An event marks the
 * registrations it is due to (a stop every one, new blocks the changed
 * callbacks); new blocks not yet told are told once however many came (a
 * call means "look again"), a stop supersedes them, and after a stop a
 * registration is told of no more new blocks.
 *
 * While a recording has at least one registration, a watcher thread waits
 * on inotify for changes in the recording directory (its database, WAL and
 * recording.ini; not the block files, which are in a subdirectory) and on
 * an eventfd that the writer of this process pokes after each commit.  It
 * then looks at the index: more blocks in the database, the database's
 * stopped flag, or "[recording] stopped=true" in recording.ini written by
 * another process.  SQLite publishes a commit in its shared-memory index
 * after the last write to the WAL, which inotify does not see, so after any
 * event the watcher looks once more a moment later.  Without inotify it
 * polls.  The state compared with is the one at the first registration.
 * A stop through cairn_stop_recording() is independent of both flags and
 * leaves the files alone.  Registrations still attached to an entry at its
 * last unref end then (see the entry's dispose handler).
 */

#include "cairn-private.h"

#include <poll.h>
#include <string.h>
#include <unistd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <glib/gstdio.h>

/* How long a removal gives a running callback to return. */
#define CAIRN_RETURN_WAIT_US (5 * G_TIME_SPAN_MILLISECOND)
/* Poll interval without inotify, and the watcher's look after an event. */
#define CAIRN_POLL_MS 150
#define CAIRN_RECHECK_MS 30
/* With inotify, a look now and then anyway (a missed event costs this). */
#define CAIRN_SAFETY_MS 1000
/* The catalog: how long a watcher waits between two looks at its idle
 * connection (nothing is read then), and between two tries to connect
 * again once it was lost. */
#define CAIRN_PG_IDLE_MS 5000
#define CAIRN_PG_RECONNECT_MS 200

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
  /* Written to wake the watcher (quit, or a commit in this process). */
  int wake_fd;
  /* -1 when inotify is not available: the watcher polls. */
  int inotify_fd;
  gboolean quit;
  /* Guarded by reg_lock: the watcher is running user code (a callback, a
   * destroy notify, the release of an entry); a removal then leaves the
   * watcher to free itself (orphaned) rather than join it. */
  gboolean in_callback;
  gboolean orphaned;

  /* Read and written by the watcher thread only, once it runs. */
  CairnFileSig sig;
  gboolean stopped;
  /* The database of the recording, when it has one. */
  CairnDb *db;
  gint64 last_seq;
  gint64 pruned_blocks;
  gboolean db_stopped;
  /* A recording of the catalog: its notifications instead of inotify. */
  CairnPgWatch *pg;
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
  /* TRUE for a changed callback (told of new blocks as well as stops). */
  gboolean on_change;
  /* Guarded by reg_lock: what is due to be told, by the watcher: new
   * blocks, and stop reasons (each stop is told), and whether a stop has
   * been told (no new blocks after it). */
  gboolean change_due;
  GQueue stops_due;
  gboolean stop_told;
  /* Atomic: 1 while the watcher is inside the callback, cleared the moment
   * it returns (before the watcher takes reg_lock again), so that a
   * removal can tell "running" (never waited for) from "just returned"
   * (its reference is dropped at once: waited for, on reg_cond). */
  gint in_call;
} CairnRegistration;

/* Guards everything below, each entry's regs queue and the registrations'
 * ref counts and links.  First in the library's lock order (entry.c): no
 * other lock of the library is held when it is taken.  Never held while
 * user code runs, while a thread is joined or while a file is read. */
static GMutex reg_lock;
/* Signalled when a callback's reference on its registration is dropped. */
static GCond reg_cond;
/* dir -> CairnWatch */
static GHashTable *cairn_watches;
/* Directories of recordings stopped through cairn_stop_recording(). */
static GHashTable *cairn_stopped_dirs;
/* handle -> CairnRegistration */
static GHashTable *cairn_registrations;
static guint cairn_last_handle;
/* Watcher threads that freed their own watch and ended (or are about to
 * return): joined by the next registration or removal. */
static GSList *cairn_ended_threads;

static void
cairn_ensure_tables_locked (void)
{
  if (cairn_watches == NULL) {
    cairn_watches = g_hash_table_new (g_str_hash, g_str_equal);
    cairn_registrations = g_hash_table_new (NULL, NULL);
    cairn_stopped_dirs = g_hash_table_new_full (g_str_hash, g_str_equal,
        g_free, NULL);
  }
}

static void cairn_wake (CairnWatch * watch);
static void cairn_watch_destroy (CairnWatch * watch);

/* Marks what an event is due to tell, and wakes the watcher to tell it: for
 * a stop (reason not NULL) every registration, for new blocks the changed
 * callbacks not yet told of a stop. */
static void
cairn_dispatch_locked (CairnWatch * watch, const char *reason)
{
  GList *l;

  for (l = watch->regs.head; l != NULL; l = l->next) {
    CairnRegistration *reg = l->data;

    if (reason)
      g_queue_push_tail (&reg->stops_due, g_strdup (reason));
    else if (reg->on_change && !reg->stop_told)
      reg->change_due = TRUE;
  }
  cairn_wake (watch);
}

static void
cairn_registration_free (CairnRegistration * reg)
{
  if (reg->destroy)
    reg->destroy (reg->user_data);
  g_queue_clear_full (&reg->stops_due, g_free);
  g_free (reg);
}

/* Tells each registration of watch what is due to it, one callback at a
 * time, in registration order.  Called on the watcher with reg_lock held;
 * drops it around user code. */
static void
cairn_run_due_locked (CairnWatch * watch)
{
  GList *l;

again:
  for (l = watch->regs.head; l != NULL && !watch->quit; l = l->next) {
    CairnRegistration *reg = l->data;
    CairnRecordingEntry *entry;
    char *reason;
    gboolean last;

    if (!reg->change_due && g_queue_is_empty (&reg->stops_due))
      continue;
    reason = g_queue_pop_head (&reg->stops_due);
    if (reason)
      reg->stop_told = TRUE;
    reg->change_due = FALSE;
    /* From here on the callback counts as started: a removal no longer
     * prevents it, and the destroy notify waits for its return. */
    reg->ref_count++;
    /* Safe: the entry's dispose ends its registrations under reg_lock, so
     * an entry that still has one is not being finalized. */
    entry = g_object_ref (reg->entry);
    watch->in_callback = TRUE;
    g_atomic_int_set (&reg->in_call, 1);
    g_mutex_unlock (&reg_lock);

    g_debug ("%s of %s: calling registration %u",
        reason ? reason : "new blocks", watch->dir, reg->handle);
    reg->callback (entry, reason, reg->user_data);
    g_atomic_int_set (&reg->in_call, 0);
    g_cond_broadcast (&reg_cond);

    g_mutex_lock (&reg_lock);
    last = --reg->ref_count == 0;
    g_cond_broadcast (&reg_cond);
    g_mutex_unlock (&reg_lock);
    if (last)
      cairn_registration_free (reg);
    g_object_unref (entry);
    g_free (reason);

    g_mutex_lock (&reg_lock);
    watch->in_callback = FALSE;
    /* The list may have changed meanwhile: look from the start again. */
    goto again;
  }
}

/* Looks at recording.ini; TRUE when it turned from not stopped to stopped. */
static gboolean
cairn_watch_poll_keyfile (CairnWatch * watch)
{
  CairnFileSig sig;
  gboolean stopped, was_stopped;

  cairn_file_sig_read (watch->path, &sig);
  if (!sig.valid || cairn_file_sig_equal (&sig, &watch->sig))
    return FALSE;
  if (!cairn_keyfile_read_stopped (watch->path, &stopped))
    return FALSE;

  watch->sig = sig;
  was_stopped = watch->stopped;
  watch->stopped = stopped;
  return stopped && !was_stopped;
}

/* Looks at the database: *grew when it has more blocks or fewer (pruned),
 * and the stop reason
 * (to free) when it turned stopped. */
static char *
cairn_watch_poll_db (CairnWatch * watch, gboolean * grew)
{
  CairnDbRecording rec;
  GError *err = NULL;
  char *reason = NULL;

  *grew = FALSE;
  if (watch->db == NULL)
    return NULL;
  cairn_db_refresh_version (watch->db);
  if (!cairn_db_read_recording (watch->db, &rec, &err)) {
    g_debug ("%s: %s", watch->dir, err->message);
    g_error_free (err);
    return NULL;
  }
  if (rec.last_seq > watch->last_seq) {
    watch->last_seq = rec.last_seq;
    *grew = TRUE;
  }
  if (rec.pruned_blocks > watch->pruned_blocks) {
    watch->pruned_blocks = rec.pruned_blocks;
    *grew = TRUE;
  }
  if (rec.stopped && !watch->db_stopped) {
    watch->db_stopped = TRUE;
    reason = rec.reason ? rec.reason : g_strdup (CAIRN_STOPPED_REASON);
    rec.reason = NULL;
  }
  cairn_db_recording_clear (&rec);
  return reason;
}

/* Takes in the catalog's notifications: as cairn_watch_poll_db. */
static char *
cairn_watch_poll_pg (CairnWatch * watch, gboolean * grew)
{
  gboolean stopped = FALSE;
  char *reason = NULL;
  gint64 last_seq = -1;

  *grew = FALSE;
  if (cairn_pg_watch_look (watch->pg, &stopped, &reason, &last_seq) <= 0)
    return NULL;
  if (last_seq > watch->last_seq) {
    watch->last_seq = last_seq;
    *grew = TRUE;
  }
  if (stopped && !watch->db_stopped) {
    watch->db_stopped = TRUE;
    return reason ? reason : g_strdup (CAIRN_STOPPED_REASON);
  }
  g_free (reason);
  return NULL;
}

static void
cairn_drain (int fd)
{
  char buf[4096];

  while (fd >= 0 && read (fd, buf, sizeof (buf)) > 0);
}

static gpointer
cairn_watch_thread (gpointer data)
{
  CairnWatch *watch = data;
  gboolean recheck = FALSE, orphaned;

  for (;;) {
    int pg_fd = watch->pg ? cairn_pg_watch_fd (watch->pg) : -1;
    struct pollfd fds[2] = {
      {watch->wake_fd, POLLIN, 0},
      {watch->pg ? pg_fd : watch->inotify_fd, POLLIN, 0},
    };
    /* The catalog tells each commit: nothing is read until it does (or
     * until the lost connection is made again). */
    int timeout = watch->pg ? (pg_fd >= 0 ? CAIRN_PG_IDLE_MS :
        CAIRN_PG_RECONNECT_MS) : recheck ? CAIRN_RECHECK_MS :
        watch->inotify_fd >= 0 ? CAIRN_SAFETY_MS : CAIRN_POLL_MS;
    gboolean event, became_stopped = FALSE, grew, quit;
    char *reason;
    int n;

    n = poll (fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    event = n > 0;
    cairn_drain (watch->wake_fd);
    if (!watch->pg)
      cairn_drain (watch->inotify_fd);

    g_mutex_lock (&reg_lock);
    quit = watch->quit;
    g_mutex_unlock (&reg_lock);
    if (quit)
      break;

    if (watch->pg) {
      reason = cairn_watch_poll_pg (watch, &grew);
    } else {
      became_stopped = cairn_watch_poll_keyfile (watch);
      reason = cairn_watch_poll_db (watch, &grew);
      recheck = event;
    }

    g_mutex_lock (&reg_lock);
    if (!watch->quit) {
      if (reason) {
        g_debug ("%s was stopped (%s)", watch->dir, reason);
        cairn_dispatch_locked (watch, reason);
      } else if (became_stopped) {
        g_debug ("%s was marked stopped", watch->path);
        cairn_dispatch_locked (watch, CAIRN_STOPPED_REASON);
      } else if (grew) {
        g_debug ("%s has new blocks", watch->dir);
        cairn_dispatch_locked (watch, NULL);
      }
      cairn_run_due_locked (watch);
    }
    g_mutex_unlock (&reg_lock);
    g_free (reason);
  }

  /* Removed while it ran user code: nobody joins it, it frees its watch
   * and leaves itself to be joined by the next caller. */
  g_mutex_lock (&reg_lock);
  orphaned = watch->orphaned;
  g_mutex_unlock (&reg_lock);
  if (orphaned) {
    GThread *self = watch->thread;

    cairn_watch_destroy (watch);
    g_mutex_lock (&reg_lock);
    cairn_ended_threads = g_slist_prepend (cairn_ended_threads, self);
    g_mutex_unlock (&reg_lock);
  }
  return NULL;
}

/* Frees what the watch holds; its thread has ended or is the caller. */
static void
cairn_watch_destroy (CairnWatch * watch)
{
  if (watch->inotify_fd >= 0)
    close (watch->inotify_fd);
  if (watch->wake_fd >= 0)
    close (watch->wake_fd);
  cairn_db_close (watch->db);
  cairn_pg_watch_free (watch->pg);
  g_free (watch->path);
  g_free (watch->dir);
  g_free (watch);
}

/* Ends a watch taken out of the tables (quit set): joins its thread, or,
 * when that thread is running user code (a removal from a callback, or
 * while a callback waits for the remover), leaves the thread to free the
 * watch itself, so that a removal never waits for a callback. */
static void
cairn_watch_free (CairnWatch * watch)
{
  g_mutex_lock (&reg_lock);
  if (watch->thread && (watch->in_callback ||
          g_thread_self () == watch->thread)) {
    watch->orphaned = TRUE;
    g_mutex_unlock (&reg_lock);
    return;
  }
  g_mutex_unlock (&reg_lock);

  /* The watcher only waits in poll() and reads the index between two looks
   * at quit, and starts no callback once quit is set, so this join is
   * short. */
  if (watch->thread)
    g_thread_join (watch->thread);
  cairn_watch_destroy (watch);
}

/* Joins the watchers that ended on their own (they are past their last
 * step, so this is short). */
static void
cairn_join_ended_threads (void)
{
  GSList *ended;

  g_mutex_lock (&reg_lock);
  ended = cairn_ended_threads;
  cairn_ended_threads = NULL;
  g_mutex_unlock (&reg_lock);
  for (GSList * l = ended; l != NULL; l = l->next)
    g_thread_join (l->data);
  g_slist_free (ended);
}

static void
cairn_wake (CairnWatch * watch)
{
  guint64 one = 1;

  if (watch->wake_fd >= 0 && write (watch->wake_fd, &one, sizeof (one)) < 0)
    g_debug ("cannot wake the watcher of %s", watch->dir);
}

void
cairn_watch_poke (const char *dir)
{
  CairnWatch *watch;

  g_mutex_lock (&reg_lock);
  watch = cairn_watches ? g_hash_table_lookup (cairn_watches, dir) : NULL;
  if (watch)
    cairn_wake (watch);
  g_mutex_unlock (&reg_lock);
}

/* Makes the watch of dir with the state it compares with taken now; called
 * without reg_lock (it reads files). */
static CairnWatch *
cairn_watch_new (CairnRecordingEntry * entry)
{
  const char *dir = entry->priv->dir;
  CairnWatch *watch = g_new0 (CairnWatch, 1);
  char *db_path;

  watch->dir = g_strdup (dir);
  g_queue_init (&watch->regs);
  watch->last_seq = -1;
  watch->wake_fd = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
  watch->inotify_fd = -1;

  if (entry->priv->ops == &cairn_pg_backend) {
    /* Listening before the state is read: no commit falls between. */
    watch->pg = cairn_pg_watch_new (entry->priv->backend);
    g_free (cairn_watch_poll_pg (watch, &(gboolean) { FALSE }));
    return watch;
  }

  db_path = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  watch->path = g_build_filename (dir, CAIRN_INDEX_NAME, NULL);

  cairn_file_sig_read (watch->path, &watch->sig);
  if (!cairn_keyfile_read_stopped (watch->path, &watch->stopped))
    watch->sig.valid = FALSE;

  if (g_file_test (db_path, G_FILE_TEST_EXISTS)) {
    GError *err = NULL;

    watch->db = cairn_db_open (db_path, CAIRN_DB_READ, &err);
    if (watch->db) {
      g_free (cairn_watch_poll_db (watch, &(gboolean) { FALSE }));
    } else {
      g_debug ("cannot watch %s: %s", db_path, err->message);
      g_error_free (err);
    }
  }
  g_free (db_path);

  watch->inotify_fd = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
  if (watch->inotify_fd >= 0 && inotify_add_watch (watch->inotify_fd, dir,
          IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB)
      < 0) {
    g_debug ("no inotify on %s, polling", dir);
    close (watch->inotify_fd);
    watch->inotify_fd = -1;
  }
  return watch;
}

/* Takes reg out of the tables.  Returns its watch when that has no
 * registration left (the caller frees it after unlocking) and sets *last
 * when reg's destroy notify is due now. */
static CairnWatch *
cairn_unregister_locked (CairnRegistration * reg, gboolean * last)
{
  CairnWatch *watch = reg->watch;

  /* A callback that has returned drops its reference next: wait for that
   * (short), so that the destroy notify runs here, before the removal
   * returns.  One still running is given a moment (CAIRN_RETURN_WAIT_US:
   * it may be on its way out) and then left to run: a removal never waits
   * longer for a callback, which may be waiting for the remover. */
  {
    gint64 end = g_get_monotonic_time () + CAIRN_RETURN_WAIT_US;

    while (reg->ref_count > 1) {
      if (!g_atomic_int_get (&reg->in_call))
        g_cond_wait (&reg_cond, &reg_lock);
      else if (!g_cond_wait_until (&reg_cond, &reg_lock, end))
        break;
    }
  }

  g_hash_table_remove (cairn_registrations, GUINT_TO_POINTER (reg->handle));
  g_queue_unlink (&watch->regs, &reg->rec_link);
  g_queue_unlink (&reg->entry->priv->regs, &reg->entry_link);
  *last = --reg->ref_count == 0;

  if (!g_queue_is_empty (&watch->regs))
    return NULL;

  g_hash_table_remove (cairn_watches, watch->dir);
  watch->quit = TRUE;
  cairn_wake (watch);
  return watch;
}


static guint cairn_add_registration (CairnRecordingEntry * entry,
    CairnStopRecordingCallback callback, gpointer user_data,
    GDestroyNotify destroy, gboolean on_change);

guint
cairn_add_recording_entry_stop_recording_callback (CairnRecordingEntry *
    entry, CairnStopRecordingCallback callback, gpointer user_data,
    GDestroyNotify destroy)
{
  return cairn_add_registration (entry, callback, user_data, destroy, FALSE);
}

guint
cairn_add_recording_entry_changed_callback (CairnRecordingEntry * entry,
    CairnStopRecordingCallback callback, gpointer user_data,
    GDestroyNotify destroy)
{
  return cairn_add_registration (entry, callback, user_data, destroy, TRUE);
}

void
cairn_remove_recording_entry_changed_callback (CairnRecordingEntry * entry,
    guint handle)
{
  cairn_remove_recording_entry_stop_recording_callback (entry, handle);
}

static guint
cairn_add_registration (CairnRecordingEntry * entry,
    CairnStopRecordingCallback callback, gpointer user_data,
    GDestroyNotify destroy, gboolean on_change)
{
  CairnRecordingEntryPrivate *priv;
  CairnRegistration *reg;
  CairnWatch *watch;
  guint handle;

  g_return_val_if_fail (CAIRN_IS_RECORDING_ENTRY (entry), 0);
  g_return_val_if_fail (callback != NULL, 0);

  priv = entry->priv;
  cairn_join_ended_threads ();

  g_mutex_lock (&reg_lock);
  cairn_ensure_tables_locked ();

  watch = g_hash_table_lookup (cairn_watches, priv->dir);
  if (watch == NULL) {
    CairnWatch *made;

    /* Read the state without the lock, then look again. */
    g_mutex_unlock (&reg_lock);
    made = cairn_watch_new (entry);
    g_mutex_lock (&reg_lock);

    watch = g_hash_table_lookup (cairn_watches, priv->dir);
    if (watch == NULL) {
      GError *err = NULL;

      watch = made;
      made = NULL;
      g_hash_table_insert (cairn_watches, watch->dir, watch);
      watch->thread = g_thread_try_new ("cairn-watch", cairn_watch_thread,
          watch, &err);
      if (watch->thread == NULL) {
        g_critical ("Cannot watch %s: %s", watch->dir, err->message);
        g_error_free (err);
      }
      g_debug ("watching %s (stopped=%d, blocks=%" G_GINT64_FORMAT ")",
          watch->dir, watch->stopped || watch->db_stopped,
          watch->last_seq + 1);
    }
    if (made) {
      /* Another thread made the watch meanwhile; this one has no thread. */
      g_mutex_unlock (&reg_lock);
      cairn_watch_free (made);
      g_mutex_lock (&reg_lock);
      watch = g_hash_table_lookup (cairn_watches, priv->dir);
      if (watch == NULL) {
        g_mutex_unlock (&reg_lock);
        return cairn_add_registration (entry, callback, user_data, destroy,
            on_change);
      }
    }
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
  reg->on_change = on_change;
  g_queue_init (&reg->stops_due);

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
    g_critical ("No registration %u on the entry of %s", handle,
        entry->priv->dir);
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
  cairn_join_ended_threads ();
}

void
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

void
cairn_watch_stop_in_process (const char *dir, const char *reason)
{
  CairnWatch *watch;

  g_mutex_lock (&reg_lock);
  cairn_ensure_tables_locked ();
  g_hash_table_add (cairn_stopped_dirs, g_strdup (dir));
  watch = g_hash_table_lookup (cairn_watches, dir);
  if (watch)
    cairn_dispatch_locked (watch, reason);
  g_mutex_unlock (&reg_lock);
}

gboolean
cairn_dir_stopped_in_process (const char *dir)
{
  gboolean stopped;

  g_mutex_lock (&reg_lock);
  stopped = cairn_stopped_dirs && g_hash_table_contains (cairn_stopped_dirs,
      dir);
  g_mutex_unlock (&reg_lock);
  return stopped;
}
