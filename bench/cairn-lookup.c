/* Benchmark of libcairn: open, lookup and append for recordings of 1 000,
 * 100 000 and 1 000 000 blocks, the database index against recording.ini,
 * in the same run.
 *
 * For each size, into a temporary root (the block files themselves are not
 * needed):
 *  - key file: writes recording.ini; "append" is what a writer keeping a
 *    key file current must do per block, rewriting the whole file (median
 *    of 3);
 *  - database: grows the recording through the writer API, one transaction
 *    per block, and reports the mean of the last 1 000 appends ("append");
 * then for both:
 *  - opens the recording N_OPENS times (cairn_open_recording) plus its
 *    first lookup, median ("open+1st");
 *  - runs 100 000 lookups at random absolute times (iterator, block id,
 *    block times, free), mean ("lookup");
 *  - the heap the open entry holds after the lookups (glibc mallinfo2).
 * Every figure is also given as a ratio to the same figure at 1 000 blocks.
 *
 *   cairn-lookup [N_OPENS [N_SIZES]]      (default 5, all three sizes)
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <malloc.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "cairn.h"

#define N_LOOKUPS 100000
#define BLOCK_USEC (6 * G_USEC_PER_SEC)
#define GAP_USEC (2 * G_USEC_PER_SEC)
/* 2011-03-13T07:06:40Z */
#define T0_USEC (G_GINT64_CONSTANT (1300000000) * G_USEC_PER_SEC)

static const guint sizes[] = { 1000, 100000, 1000000 };
#define N_APPENDS_TIMED 1000

static gint64
now_ns (void)
{
  struct timespec ts;

  clock_gettime (CLOCK_MONOTONIC, &ts);
  return (gint64) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void
append_time (GString * s, const char *key, gint64 usec)
{
  GDateTime *dt = g_date_time_new_from_unix_utc (usec / G_USEC_PER_SEC);
  char *date = g_date_time_format (dt, "%Y-%m-%dT%H:%M:%S");

  g_string_append_printf (s, "%s=%s.%06dZ\n", key, date,
      (int) (usec % G_USEC_PER_SEC));
  g_free (date);
  g_date_time_unref (dt);
}

static int compare_gint64 (const void *a, const void *b);
static void remove_tree (const char *path);

/* Blocks of 6 s, every tenth followed by a 2 s gap: block i's start. */
static gint64
block_start (guint i)
{
  return T0_USEC + (gint64) i * BLOCK_USEC + (gint64) (i / 10) * GAP_USEC;
}

static GString *
make_ini (guint n_blocks)
{
  GString *ini = g_string_new ("[recording]\n");
  guint i;

  append_time (ini, "start", T0_USEC);
  for (i = 0; i < n_blocks; i++) {
    g_string_append_printf (ini, "\n[block %07u]\n", i);
    append_time (ini, "start", block_start (i));
    append_time (ini, "stop", block_start (i) + BLOCK_USEC);
    g_string_append_printf (ini, "file=blocks/%07u\n", i);
  }
  return ini;
}

/* Writes recording.ini (replacing it atomically, as a writer would);
 * returns the nanoseconds it took, making the text included. */
static gint64
write_ini (const char *dir, guint n_blocks)
{
  gint64 t0 = now_ns ();
  GString *ini = make_ini (n_blocks);
  GError *err = NULL;
  char *path;

  g_mkdir_with_parents (dir, 0755);
  path = g_build_filename (dir, "recording.ini", NULL);
  if (!g_file_set_contents (path, ini->str, ini->len, &err)) {
    fprintf (stderr, "cannot write %s: %s\n", path, err->message);
    exit (1);
  }
  g_free (path);
  g_string_free (ini, TRUE);
  return now_ns () - t0;
}

static void
to_time (gint64 usec, CairnTime * t)
{
  t->tv_sec = usec / G_USEC_PER_SEC;
  t->tv_usec = (gint32) (usec % G_USEC_PER_SEC);
}

/* Grows a database recording to n_blocks through the writer; returns the
 * mean nanoseconds of the last N_APPENDS_TIMED appends. */
static double
write_db (const char *rec, guint n_blocks)
{
  GError *err = NULL;
  CairnTime start, stop;
  CairnRecordingWriter *w;
  gint64 t0 = 0;
  guint i;

  to_time (T0_USEC, &start);
  w = cairn_recording_writer_new ("disk0", rec, &start, &err);
  if (w == NULL) {
    fprintf (stderr, "%s\n", err->message);
    exit (1);
  }
  for (i = 0; i < n_blocks; i++) {
    char id[16], file[32];

    if (i == n_blocks - N_APPENDS_TIMED)
      t0 = now_ns ();
    g_snprintf (id, sizeof (id), "%07u", i);
    g_snprintf (file, sizeof (file), "blocks/%07u", i);
    to_time (block_start (i), &start);
    to_time (block_start (i) + BLOCK_USEC, &stop);
    if (!cairn_recording_writer_add_block (w, id, &start, &stop, file, &err)) {
      fprintf (stderr, "%s\n", err->message);
      exit (1);
    }
  }
  cairn_recording_writer_free (w);
  return (double) (now_ns () - t0) / N_APPENDS_TIMED;
}

typedef struct
{
  double open_ms, lookup_ns, append_us;
  double heap_kib;
} Row;

static size_t
heap_used (void)
{
  struct mallinfo2 mi = mallinfo2 ();

  return mi.uordblks + mi.hblkhd;
}

/* Opens rec n_opens times (with its first lookup), then looks up times. */
static void
measure_reads (const char *rec, const gint64 * times, guint n_opens, Row * row,
    gint64 * checksum)
{
  CairnRecordingEntry *entry = NULL;
  gint64 *opens = g_new (gint64, n_opens), t0;
  size_t heap0;
  guint i;

  heap0 = heap_used ();
  for (i = 0; i < n_opens; i++) {
    GError *err = NULL;
    CairnTime at;
    CairnBlockIter *iter;

    g_clear_object (&entry);
    heap0 = heap_used ();
    to_time (times[i], &at);
    t0 = now_ns ();
    entry = cairn_open_recording (rec, "disk0", &err);
    if (entry == NULL) {
      fprintf (stderr, "%s\n", err->message);
      exit (1);
    }
    iter = cairn_recording_block_iter_new_by_absolute_time (entry, &at);
    opens[i] = now_ns () - t0;
    if (iter == NULL) {
      fprintf (stderr, "no block in %s\n", rec);
      exit (1);
    }
    cairn_recording_block_iter_free (entry, iter);
  }
  qsort (opens, n_opens, sizeof (gint64), compare_gint64);
  row->open_ms = opens[n_opens / 2] / 1e6;

  t0 = now_ns ();
  for (i = 0; i < N_LOOKUPS; i++) {
    CairnTime at, start, bstop;
    CairnBlockIter *iter;
    char *id;

    to_time (times[i], &at);
    iter = cairn_recording_block_iter_new_by_absolute_time (entry, &at);
    if (iter == NULL) {
      fprintf (stderr, "no block at %" G_GINT64_FORMAT "\n", times[i]);
      exit (1);
    }
    id = cairn_recording_block_iter_block_id (entry, iter, NULL);
    cairn_get_recording_block_times (entry, id, &start, &bstop);
    *checksum += start.tv_sec;
    g_free (id);
    cairn_recording_block_iter_free (entry, iter);
  }
  row->lookup_ns = (double) (now_ns () - t0) / N_LOOKUPS;
  row->heap_kib = ((double) heap_used () - (double) heap0) / 1024.0;

  g_object_unref (entry);
  g_free (opens);
}

static int
compare_gint64 (const void *a, const void *b)
{
  gint64 x = *(const gint64 *) a, y = *(const gint64 *) b;

  return x < y ? -1 : x > y;
}

static void
remove_tree (const char *path)
{
  GDir *dir = g_dir_open (path, 0, NULL);
  const char *name;

  if (dir) {
    while ((name = g_dir_read_name (dir)) != NULL) {
      char *child = g_build_filename (path, name, NULL);
      remove_tree (child);
      g_free (child);
    }
    g_dir_close (dir);
    g_rmdir (path);
  } else {
    g_unlink (path);
  }
}

int
main (int argc, char **argv)
{
  guint n_opens = argc > 1 ? (guint) atoi (argv[1]) : 5;
  guint n_sizes = argc > 2 ? (guint) CLAMP (atoi (argv[2]), 1,
      (int) G_N_ELEMENTS (sizes)) : G_N_ELEMENTS (sizes);
  Row kf[G_N_ELEMENTS (sizes)], db[G_N_ELEMENTS (sizes)];
  char *root;
  GRand *rand;
  guint s;
  gint64 checksum = 0;

  if (n_opens == 0)
    n_opens = 1;

  root = g_dir_make_tmp ("cairn-bench-XXXXXX", NULL);
  if (root == NULL) {
    fprintf (stderr, "cannot make a temporary directory\n");
    return 1;
  }
  g_setenv ("CAIRN_ROOT", root, TRUE);
  rand = g_rand_new_with_seed (20110313);

  printf ("%8s  %-8s  %12s  %12s  %12s  %12s  %10s\n", "blocks", "index",
      "bytes", "open+1st ms", "lookup ns", "append us", "heap KiB");

  for (s = 0; s < n_sizes; s++) {
    char kf_rec[32], db_rec[32], *kf_dir, *path;
    gint64 stop, *times, w[3];
    GStatBuf st;
    goffset db_bytes = 0;
    guint i;

    g_snprintf (kf_rec, sizeof (kf_rec), "ini%u", sizes[s]);
    g_snprintf (db_rec, sizeof (db_rec), "db%u", sizes[s]);
    kf_dir = g_build_filename (root, "disk0", kf_rec, NULL);
    for (i = 0; i < 3; i++)
      w[i] = write_ini (kf_dir, sizes[s]);
    qsort (w, 3, sizeof (gint64), compare_gint64);
    kf[s].append_us = w[1] / 1e3;
    db[s].append_us = write_db (db_rec, sizes[s]) / 1e3;

    stop = block_start (sizes[s] - 1) + BLOCK_USEC;
    times = g_new (gint64, MAX (N_LOOKUPS, n_opens));
    for (i = 0; i < MAX (N_LOOKUPS, n_opens); i++)
      times[i] = T0_USEC + (gint64) (g_rand_double (rand) * (stop - T0_USEC));

    measure_reads (kf_rec, times, n_opens, &kf[s], &checksum);
    measure_reads (db_rec, times, n_opens, &db[s], &checksum);

    path = g_build_filename (kf_dir, "recording.ini", NULL);
    g_stat (path, &st);
    g_free (path);
    printf ("%8u  %-8s  %12" G_GOFFSET_FORMAT "  %12.3f  %12.1f  %12.1f  %10.1f\n",
        sizes[s], "ini", (goffset) st.st_size, kf[s].open_ms, kf[s].lookup_ns,
        kf[s].append_us, kf[s].heap_kib);
    path = g_build_filename (root, "disk0", db_rec, "index.sqlite3", NULL);
    if (g_stat (path, &st) == 0)
      db_bytes = st.st_size;
    g_free (path);
    path = g_build_filename (root, "disk0", db_rec, "index.sqlite3-wal", NULL);
    if (g_stat (path, &st) == 0)
      db_bytes += st.st_size;
    g_free (path);
    printf ("%8u  %-8s  %12" G_GOFFSET_FORMAT "  %12.3f  %12.1f  %12.1f  %10.1f\n",
        sizes[s], "db", db_bytes, db[s].open_ms, db[s].lookup_ns,
        db[s].append_us, db[s].heap_kib);

    /* The key file of the largest size is 100 MB: drop each after use. */
    remove_tree (kf_dir);
    g_free (times);
    g_free (kf_dir);
  }

  printf ("\ngrowth against 1 000 blocks (same run):\n");
  for (s = 1; s < n_sizes; s++)
    printf ("%8u  ini: open %.1fx lookup %.2fx append %.1fx   "
        "db: open %.2fx lookup %.2fx append %.2fx\n", sizes[s],
        kf[s].open_ms / kf[0].open_ms, kf[s].lookup_ns / kf[0].lookup_ns,
        kf[s].append_us / kf[0].append_us, db[s].open_ms / db[0].open_ms,
        db[s].lookup_ns / db[0].lookup_ns, db[s].append_us / db[0].append_us);
  printf ("db against ini at 1 000 blocks: open %.2fx lookup %.2fx\n"
      "(opens: median of %u; %d lookups per size; appends: mean of the last "
      "%d; checksum %" G_GINT64_FORMAT ")\n", db[0].open_ms / kf[0].open_ms,
      db[0].lookup_ns / kf[0].lookup_ns, n_opens, N_LOOKUPS, N_APPENDS_TIMED,
      checksum);

  g_rand_free (rand);
  remove_tree (root);
  g_free (root);
  return 0;
}
