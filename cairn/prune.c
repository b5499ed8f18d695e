/* libcairn: pruning.
 *
 * Pruning removes blocks from a recording's index and then their files:
 *
 *   1. the blocks to go are chosen, oldest first across the disk's
 *      recordings, never a held one (holds.c), never the last block of a
 *      recording that is not stopped;
 *   2. per recording, one transaction removes their rows and records the
 *      pruned positions (so that a reader asking for one is told it was
 *      pruned, CAIRN_ERROR_NOT_FOUND, rather than "damaged"); the watchers
 *      of this process are woken, those of others see the commit;
 *   3. after 3 * CAIRN_SNAPSHOT_AGE, when no reader's snapshot from before
 *      the commit is left, the files are deleted, and each stopped
 *      recording left without a block is removed as a whole.
 *
 * A reader that looked a block up before the commit and opens its file
 * after step 3 finds no file: its own error, never a listed block without
 * a file.  Passes over one disk run one at a time (a lock file beside its
 * recordings, waited for with a bound); the totals of what went, per
 * source, are kept beside the recordings in .pruned.ini.
 */

#include "db-sql.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <glib/gstdio.h>

/* The lock file is left in place after a pass. What counts is the flock on it, so a leftover file
   blocks nobody. */
#define CAIRN_PRUNE_LOCK ".prune.lock"
#define CAIRN_PRUNE_LOCK_WAIT_US (30 * G_TIME_SPAN_SECOND)

void
cairn_prune_info_free (CairnPruneInfo * info)
{
  if (info == NULL)
    return;
  g_free (info->disk_id);
  g_free (info->recording_id);
  g_free (info->source);
  g_free (info);
}

/* One recording as the pass sees it: prune_rec_load fills it, the choice marks blocks in it,
   prune_rec_commit may unmark some, and the totals and the report are read from it at the end. */
typedef struct
{
  char *id;
  char *dir;
  char *source;
  CairnDb *db;                  /* NULL: kept in recording.ini, never pruned */
  gboolean stopped;
  /* blocks, seqs, sizes and chosen run in parallel: entry i of each is about the same block, so
     none may be reordered or shortened alone. */
  GArray *blocks;               /* CairnBlock */
  GArray *seqs;                 /* gint64 */
  GArray *holds;                /* CairnDbHold */
  guint64 *sizes;
  gboolean *chosen;
  /* n_chosen and chosen_bytes sum up the entries set in chosen. Code that changes a mark must
     change both, as prune_rec_commit does when it takes a block back. */
  guint n_chosen;
  guint64 chosen_bytes;
  /* Latest stop among the chosen blocks, in microseconds; stays 0 when no block was chosen. */
  gint64 until;
  gboolean removed;
} PruneRec;

/* Points at a block by recording and index, so the blocks of several recordings can be sorted
   together while each recording's own arrays keep their order. Valid only while the recording is
   loaded. */
typedef struct
{
  PruneRec *rec;
  guint i;
} PruneCand;

static void
prune_rec_free (PruneRec * r)
{
  g_free (r->id);
  g_free (r->dir);
  g_free (r->source);
  cairn_db_close (r->db);
  if (r->blocks)
    g_array_unref (r->blocks);
  if (r->seqs)
    g_array_unref (r->seqs);
  if (r->holds)
    g_array_unref (r->holds);
  g_free (r->sizes);
  g_free (r->chosen);
  g_free (r);
}

/* Gives 0 for a missing file and for anything but a regular file. With lstat a symbolic link
   counts as 0 too, not as the size of its target. */
static guint64
file_size (const char *dir, const char *prefix)
{
  char *path = g_strconcat (dir, "/", prefix, ".mkv", NULL);
  GStatBuf st;
  guint64 size = g_lstat (path, &st) == 0 && S_ISREG (st.st_mode) ?
      (guint64) st.st_size : 0;

  g_free (path);
  return size;
}

/* Orders by stop first, because the age limit is compared with the stop and the choice ends at the
   first block that fails it. Start and then recording id break ties between recordings, so equal
   times don't leave the order to chance. */
static gint
cand_compare (gconstpointer a, gconstpointer b)
{
  const PruneCand *x = a, *y = b;
  const CairnBlock *bx = &g_array_index (x->rec->blocks, CairnBlock, x->i);
  const CairnBlock *by = &g_array_index (y->rec->blocks, CairnBlock, y->i);

  if (bx->stop != by->stop)
    return bx->stop < by->stop ? -1 : 1;
  if (bx->start != by->start)
    return bx->start < by->start ? -1 : 1;
  return strcmp (x->rec->id, y->rec->id);
}

/* Reads one recording of the disk for the pass; NULL for a directory that
 * holds none. */
static PruneRec *
prune_rec_load (const char *disk_dir, const char *disk_id, const char *id,
    GError ** error)
{
  PruneRec *r;
  char *dir = g_build_filename (disk_dir, id, NULL);
  char *db_path = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  char *ini = g_build_filename (dir, CAIRN_INDEX_NAME, NULL);
  guint i;

  r = g_new0 (PruneRec, 1);
  r->id = g_strdup (id);
  /* The record owns dir from here on, so the exit path frees only the other two paths. */
  r->dir = dir;
  if (g_file_test (db_path, G_FILE_TEST_EXISTS)) {
    /* Zeroed because the error path clears it even when opening the database failed and nothing
       was read into it. */
    CairnDbRecording rec = { 0 };

    r->db = cairn_db_open (db_path, CAIRN_DB_WRITE, error);
    /* The recording's row, its holds and its blocks are read within one read transaction, so they
       describe the same state even while a writer is appending. */
    if (r->db == NULL || !cairn_db_begin_read (r->db, error) ||
        !cairn_db_read_recording (r->db, &rec, error) ||
        (r->holds = cairn_db_read_holds (r->db, error)) == NULL ||
        !cairn_db_read_all_blocks (r->db, &r->blocks, &r->seqs, error)) {
      if (r->db)
        cairn_db_end_read (r->db);
      cairn_db_recording_clear (&rec);
      prune_rec_free (r);
      r = NULL;
      goto out;
    }
    cairn_db_end_read (r->db);
    r->stopped = rec.stopped;
    /* Falls back to the disk id, so that a pruned recording always has a group name for the
       totals. */
    r->source = rec.source ? g_strdup (rec.source) : g_strdup (disk_id);
    cairn_db_recording_clear (&rec);
  } else if (g_file_test (ini, G_FILE_TEST_EXISTS)) {
    CairnKeyFileIndex kf;

    /* Counted in the disk's use, never pruned. */
    r->blocks = g_array_new (FALSE, TRUE, sizeof (CairnBlock));
    g_array_set_clear_func (r->blocks, (GDestroyNotify) cairn_block_clear);
    r->seqs = g_array_new (FALSE, TRUE, sizeof (gint64));
    if (cairn_keyfile_load (ini, &kf, NULL)) {
      for (i = 0; i < kf.n_blocks; i++) {
        CairnBlock b = { 0 };
        gint64 seq = i;

        cairn_block_copy (&b, &kf.blocks[i]);
        g_array_append_val (r->blocks, b);
        g_array_append_val (r->seqs, seq);
      }
      r->source = g_strdup (kf.source ? kf.source : disk_id);
      cairn_keyfile_index_clear (&kf);
    }
    r->stopped = TRUE;
  } else {
    /* Returns NULL without setting error, which is how the caller tells a directory that is no
       recording from one whose index can't be read. */
    prune_rec_free (r);
    r = NULL;
    goto out;
  }
  /* At least one element each, since g_new0 returns NULL for a count of zero. */
  r->sizes = g_new0 (guint64, MAX (r->blocks->len, 1));
  r->chosen = g_new0 (gboolean, MAX (r->blocks->len, 1));
  for (i = 0; i < r->blocks->len; i++)
    r->sizes[i] = file_size (r->dir,
        g_array_index (r->blocks, CairnBlock, i).file);

out:
  g_free (db_path);
  g_free (ini);
  return r;
}

/* Removes a recording's directory, never following a link out of it. */
static void
remove_tree (const char *path, int depth)
{
  GDir *dir;
  const char *name;

  /* Bounds the recursion. Anything nested deeper stays, and then g_rmdir fails on the directories
     above it because they are not empty. */
  if (depth > 8)
    return;
  dir = g_dir_open (path, 0, NULL);
  if (dir) {
    while ((name = g_dir_read_name (dir)) != NULL) {
      char *child = g_build_filename (path, name, NULL);
      GStatBuf st;

      /* lstat reports a link to a directory as a link, so the link itself is unlinked and its
         target is not entered. */
      if (g_lstat (child, &st) == 0 && S_ISDIR (st.st_mode))
        remove_tree (child, depth + 1);
      else
        g_unlink (child);
      g_free (child);
    }
    g_dir_close (dir);
  }
  g_rmdir (path);
}

/* Removes the chosen blocks' rows, in one transaction (holds are read again
 * there: one added since the choice keeps its blocks). */
static gboolean
prune_rec_commit (PruneRec * r, GError ** error)
{
  GArray *holds;
  GArray *seqs = g_array_new (FALSE, FALSE, sizeof (gint64));
  /* Holds shallow copies: the strings still belong to r->blocks, so this array has no clear
     function and must not outlive the record. */
  GArray *blocks = g_array_new (FALSE, FALSE, sizeof (CairnBlock));
  gboolean ok;
  guint i;

  if (!cairn_db_begin (r->db, error))
    return FALSE;
  holds = cairn_db_read_holds (r->db, error);
  ok = holds != NULL;
  for (i = 0; ok && i < r->blocks->len; i++) {
    CairnBlock *b = &g_array_index (r->blocks, CairnBlock, i);

    if (!r->chosen[i])
      continue;
    /* Unmarking the block here also keeps its file, since the deletion step looks at chosen.
       n_chosen can drop to 0 this way. */
    if (cairn_block_held (holds, b->start, b->stop)) {
      r->chosen[i] = FALSE;
      r->n_chosen--;
      r->chosen_bytes -= r->sizes[i];
      continue;
    }
    g_array_append_val (seqs, g_array_index (r->seqs, gint64, i));
    g_array_append_vals (blocks, b, 1);
  }
  if (ok)
    ok = cairn_db_remove_blocks (r->db, (const gint64 *) seqs->data,
        (const CairnBlock *) blocks->data, seqs->len, error);
  if (ok)
    ok = cairn_db_commit (r->db, error);
  else
    cairn_db_rollback (r->db);
  if (holds)
    g_array_unref (holds);
  g_array_unref (seqs);
  g_array_unref (blocks);
  return ok;
}

/* Returns the descriptor that carries the lock; closing it releases the lock. Each call opens the
   file anew, so two threads of one process exclude each other just as two processes do. */
static int
lock_disk (const char *disk_dir, GError ** error)
{
  char *path = g_build_filename (disk_dir, CAIRN_PRUNE_LOCK, NULL);
  gint64 end = g_get_monotonic_time () + CAIRN_PRUNE_LOCK_WAIT_US;
  /* Close-on-exec matters: a program started during the pass would otherwise inherit the
     descriptor and keep the disk locked after it is closed here. */
  int fd = open (path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);

  if (fd < 0) {
    int e = errno;
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_IO, "Cannot lock %s: %s",
        path, g_strerror (e));
    g_free (path);
    return -1;
  }
  /* Polls every 20 ms instead of blocking, because a blocking flock has no timeout. */
  while (flock (fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || g_get_monotonic_time () > end) {
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_IO, "Cannot lock %s: "
          "another pruning holds it", path);
      close (fd);
      g_free (path);
      return -1;
    }
    g_usleep (20 * G_TIME_SPAN_MILLISECOND);
  }
  g_free (path);
  return fd;
}

/* Adds what was removed to the disk's totals per source. */
static void
add_totals (const char *disk_dir, GPtrArray * recs)
{
  char *path = g_build_filename (disk_dir, CAIRN_PRUNE_TOTALS, NULL);
  GKeyFile *kf = g_key_file_new ();
  char *data;
  guint i;

  /* A missing file is normal on the first pass: the key file stays empty and the getters below
     return 0. */
  g_key_file_load_from_file (kf, path, G_KEY_FILE_NONE, NULL);
  for (i = 0; i < recs->len; i++) {
    PruneRec *r = g_ptr_array_index (recs, i);
    char *group;
    gint64 until;
    CairnTime t;

    if (r->n_chosen == 0)
      continue;
    group = g_strconcat ("source ", r->source, NULL);
    /* Recordings of one source share a group, and each reads the sum the one before it has just
       set: with 12 stored, recordings that lost 3 and 2 blocks give 15, then 17. */
    g_key_file_set_uint64 (kf, group, "blocks", r->n_chosen +
        g_key_file_get_uint64 (kf, group, "blocks", NULL));
    g_key_file_set_uint64 (kf, group, "bytes", r->chosen_bytes +
        g_key_file_get_uint64 (kf, group, "bytes", NULL));
    g_key_file_set_uint64 (kf, group, "recordings", (r->removed ? 1 : 0) +
        g_key_file_get_uint64 (kf, group, "recordings", NULL));
    until = g_key_file_get_int64 (kf, group, "until-us", NULL);
    g_key_file_set_int64 (kf, group, "until-us", MAX (until, r->until));
    cairn_time_from_usec (g_get_real_time (), &t);
    {
      char *when = cairn_time_format_iso8601 (&t);
      g_key_file_set_string (kf, group, "last", when);
      g_free (when);
    }
    g_free (group);
  }
  data = g_key_file_to_data (kf, NULL, NULL);
  /* g_file_set_contents replaces the file by a rename, so a reader finds the old or the new
     totals, not half of them. A failure is only logged, as the totals don't decide what is pruned. */
  if (!g_file_set_contents (path, data, -1, NULL))
    g_debug ("cannot write %s", path);
  g_free (data);
  g_key_file_unref (kf);
  g_free (path);
}

/* Does the work for both public functions. With only NULL it covers the disk's recordings,
   otherwise just that one. A block goes if it stops at or before older_than, or while the disk's
   use exceeds max_bytes, where 0 means no size limit. */
static gboolean
cairn_prune_pass (const char *disk_id, const char *only, gint64 older_than,
    guint64 max_bytes, GPtrArray ** report, GError ** error)
{
  char *root, *disk_dir;
  GPtrArray *names = NULL, *recs;
  GArray *cands;
  guint64 total = 0;
  gboolean ok = TRUE, any = FALSE;
  guint i, j;
  int lock_fd;

  if (report)
    *report = NULL;
  /* The ids become path components below, so they are checked before a path is built from them. */
  if (!cairn_check_id ("disk id", disk_id, error) ||
      (only && !cairn_check_id ("recording id", only, error)))
    return FALSE;
  root = cairn_get_root ();
  if (cairn_refuse_catalog (root, error)) {
    g_free (root);
    return FALSE;
  }
  disk_dir = g_build_filename (root, disk_id, NULL);
  g_free (root);
  if (!g_file_test (disk_dir, G_FILE_TEST_IS_DIR)) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND, "No disk '%s' "
        "(%s)", disk_id, disk_dir);
    g_free (disk_dir);
    return FALSE;
  }
  /* Taken before the indexes are read, so that another pass can't remove blocks between the choice
     and the commit. */
  lock_fd = lock_disk (disk_dir, error);
  if (lock_fd < 0) {
    g_free (disk_dir);
    return FALSE;
  }

  recs = g_ptr_array_new_with_free_func ((GDestroyNotify) prune_rec_free);
  names = g_ptr_array_new_with_free_func (g_free);
  if (only) {
    g_ptr_array_add (names, g_strdup (only));
  } else {
    GDir *gdir = g_dir_open (disk_dir, 0, NULL);
    const char *name;

    while (gdir && (name = g_dir_read_name (gdir)) != NULL)
      if (cairn_check_id ("recording id", name, NULL))
        g_ptr_array_add (names, g_strdup (name));
    if (gdir)
      g_dir_close (gdir);
    g_ptr_array_sort (names, cairn_compare_names);
  }
  for (i = 0; i < names->len; i++) {
    GError *err = NULL;
    PruneRec *r = prune_rec_load (disk_dir, disk_id,
        g_ptr_array_index (names, i), &err);

    /* When one recording was asked for, its failure is the caller's answer; in a pass over the
       whole disk it is only logged. */
    if (r == NULL && err && only) {
      g_propagate_error (error, err);
      ok = FALSE;
      goto out;
    }
    if (r == NULL) {
      /* A damaged index is left alone: the pass goes on with the others. */
      if (err)
        g_debug ("not pruning %s: %s", (char *) g_ptr_array_index (names,
                i), err->message);
      g_clear_error (&err);
      continue;
    }
    g_ptr_array_add (recs, r);
  }
  if (only && recs->len == 0) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND, "No recording "
        "'%s' on disk '%s'", only, disk_id);
    ok = FALSE;
    goto out;
  }

  /* The blocks that may go, oldest first. */
  cands = g_array_new (FALSE, FALSE, sizeof (PruneCand));
  for (i = 0; i < recs->len; i++) {
    PruneRec *r = g_ptr_array_index (recs, i);

    for (j = 0; j < r->blocks->len; j++) {
      CairnBlock *b = &g_array_index (r->blocks, CairnBlock, j);
      PruneCand c = { r, j };

      /* Counted before the test below, so held blocks and recordings kept in recording.ini use up
         max_bytes too, although they can't be chosen. */
      total += r->sizes[j];
      /* While a recording is not stopped its last block stays: of 5 blocks, the one with j = 4 is
         skipped whatever its age. */
      if (r->db == NULL || (!r->stopped && j + 1 == r->blocks->len) ||
          cairn_block_held (r->holds, b->start, b->stop))
        continue;
      g_array_append_val (cands, c);
    }
  }
  g_array_sort (cands, cand_compare);
  for (i = 0; i < cands->len; i++) {
    PruneCand *c = &g_array_index (cands, PruneCand, i);
    CairnBlock *b = &g_array_index (c->rec->blocks, CairnBlock, c->i);

    /* Ending at the first block that fails is enough: later ones stop no earlier, and total no
       longer changes. With three blocks of 100 bytes, max_bytes 250 and no age limit, the first
       goes (300 > 250) and the second ends the loop (200). */
    if (!(b->stop <= older_than || (max_bytes > 0 && total > max_bytes)))
      break;
    c->rec->chosen[c->i] = TRUE;
    c->rec->n_chosen++;
    c->rec->chosen_bytes += c->rec->sizes[c->i];
    total -= c->rec->sizes[c->i];
  }
  g_array_unref (cands);

  /* The index first, then (a moment later) the files. */
  for (i = 0; i < recs->len; i++) {
    PruneRec *r = g_ptr_array_index (recs, i);

    if (r->n_chosen == 0)
      continue;
    if (!prune_rec_commit (r, error)) {
      ok = FALSE;
      break;
    }
    /* Tested again because the commit may have taken back every chosen block, and then there is
       nothing to wait for. */
    any = any || r->n_chosen > 0;
    cairn_watch_poke (r->dir);
  }
  /* One wait serves all recordings, as it starts after the last commit. */
  if (any)
    g_usleep (3 * CAIRN_SNAPSHOT_AGE);
  for (i = 0; i < recs->len; i++) {
    PruneRec *r = g_ptr_array_index (recs, i);
    guint left = 0;

    if (r->db == NULL)
      continue;
    for (j = 0; j < r->blocks->len; j++) {
      CairnBlock *b = &g_array_index (r->blocks, CairnBlock, j);

      if (!r->chosen[j]) {
        left++;
        continue;
      }
      r->until = MAX (r->until, b->stop);
      {
        char *path = g_strconcat (r->dir, "/", b->file, ".mkv", NULL);
        /* A file that is already gone is no failure. */
        if (g_unlink (path) != 0 && errno != ENOENT)
          g_debug ("cannot delete %s: %s", path, g_strerror (errno));
        g_free (path);
      }
    }
    /* A recording goes as a whole only if it is stopped, has no block left and has no hold, not
       even one that covers none of its blocks. */
    if (r->stopped && left == 0 && (r->n_chosen > 0 || r->blocks->len == 0)
        && (r->holds == NULL || r->holds->len == 0)) {
      char *db_path = g_build_filename (r->dir, CAIRN_DB_NAME, NULL);

      /* A recording that had no blocks to begin with is kept unless the limit is CAIRN_MAX_USEC,
         which cairn_prune_recording passes when no time is given. */
      if (r->blocks->len == 0 && older_than < CAIRN_MAX_USEC)
        goto keep;              /* an empty recording goes only when asked */
      /* Not listed from the moment its index is gone. */
      g_clear_pointer (&r->db, cairn_db_close);
      g_unlink (db_path);
      remove_tree (r->dir, 0);
      r->removed = TRUE;
    keep:
      g_free (db_path);
    }
  }
  /* Must follow the loop above, which sets removed and until. */
  add_totals (disk_dir, recs);

  if (report) {
    *report = g_ptr_array_new_with_free_func ((GDestroyNotify)
        cairn_prune_info_free);
    for (i = 0; i < recs->len; i++) {
      PruneRec *r = g_ptr_array_index (recs, i);
      CairnPruneInfo *info;

      /* A recording removed while empty is still reported, with 0 blocks and 0 bytes. */
      if (r->n_chosen == 0 && !r->removed)
        continue;
      info = g_new0 (CairnPruneInfo, 1);
      info->disk_id = g_strdup (disk_id);
      info->recording_id = g_strdup (r->id);
      info->source = g_strdup (r->source);
      info->n_blocks = r->n_chosen;
      info->bytes = r->chosen_bytes;
      cairn_time_from_usec (r->until, &info->until);
      info->removed = r->removed;
      g_ptr_array_add (*report, info);
    }
  }

out:
  g_ptr_array_unref (names);
  g_ptr_array_unref (recs);
  /* The lock is released only now, after the files are deleted and the totals written. */
  close (lock_fd);
  g_free (disk_dir);
  return ok;
}

gboolean
cairn_prune (const char *disk_id, const CairnTime * older_than,
    guint64 max_bytes, GPtrArray ** report, GError ** error)
{
  /* -1 lies before every time from 1970 on, so without older_than no block goes by age and only
     max_bytes decides. */
  gint64 limit = -1;

  if (older_than && !cairn_time_to_usec_checked (older_than, &limit)) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID, "The age limit is "
        "not a time between 1970-01-01 and 2262-04-11");
    return FALSE;
  }
  return cairn_prune_pass (disk_id, NULL, limit, max_bytes, report, error);
}

gboolean
cairn_prune_recording (const char *disk_id, const char *recording_id,
    const CairnTime * before, CairnPruneInfo ** info, GError ** error)
{
  GPtrArray *report = NULL;
  /* Without before, the limit is the highest time, so every block that may go does. */
  gint64 limit = CAIRN_MAX_USEC;
  gboolean ok;

  if (info)
    *info = NULL;
  if (before && !cairn_time_to_usec_checked (before, &limit)) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID, "The prune time "
        "is not a time between 1970-01-01 and 2262-04-11");
    return FALSE;
  }
  /* Needed here because cairn_prune_pass takes a NULL id to mean the whole disk. */
  if (recording_id == NULL) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND, "No recording "
        "id given");
    return FALSE;
  }
  ok = cairn_prune_pass (disk_id, recording_id, limit, 0, &report, error);
  if (ok && info) {
    /* Stealing the entry hands it to the caller, so the unref below doesn't free it. If nothing
       was pruned the caller still gets an info, with the ids set and zero counts. */
    if (report->len > 0) {
      *info = g_ptr_array_steal_index (report, 0);
    } else {
      *info = g_new0 (CairnPruneInfo, 1);
      (*info)->disk_id = g_strdup (disk_id);
      (*info)->recording_id = g_strdup (recording_id);
    }
  }
  /* Freed whatever the result, because the pass can set a report and still return FALSE. */
  if (report)
    g_ptr_array_unref (report);
  return ok;
}
