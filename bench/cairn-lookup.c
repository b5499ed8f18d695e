/* Benchmark of libcairn: load time and lookup time for recordings of
 * 1 000, 10 000 and 100 000 blocks.
 *
 * Writes the recordings' indexes into a temporary root (the block files
 * themselves are not needed), then for each size:
 *  - opens the recording several times with cairn_get_recording() and
 *    reports the median time;
 *  - runs 100 000 lookups at random absolute times (iterator, block id,
 *    block times, free) and reports the mean time per lookup;
 *  - runs the same searches alone (iterator and free) for the cost of the
 *    binary search itself.
 * Finally prints how both grow from 1 000 to 100 000 blocks: a lookup that
 * does not grow linearly stays near 1x, a load grows about 100x.
 *
 *   cairn-lookup [N_OPENS]      (default 5)
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "cairn.h"

#define N_LOOKUPS 100000
#define BLOCK_USEC (6 * G_USEC_PER_SEC)
#define GAP_USEC (2 * G_USEC_PER_SEC)
/* 2011-03-13T07:06:40Z */
#define T0_USEC (G_GINT64_CONSTANT (1300000000) * G_USEC_PER_SEC)

static const guint sizes[] = { 1000, 10000, 100000 };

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

/* Blocks of 6 s, every tenth followed by a 2 s gap.  Returns the stop of
 * the last block. */
static gint64
write_recording (const char *dir, guint n_blocks)
{
  GString *ini = g_string_new ("[recording]\n");
  GError *err = NULL;
  char *path;
  gint64 t = T0_USEC, stop = T0_USEC;
  guint i;

  append_time (ini, "start", t);
  for (i = 0; i < n_blocks; i++) {
    g_string_append_printf (ini, "\n[block %06u]\n", i);
    append_time (ini, "start", t);
    append_time (ini, "stop", t + BLOCK_USEC);
    g_string_append_printf (ini, "file=blocks/%06u\n", i);
    t += BLOCK_USEC;
    stop = t;
    if (i % 10 == 9)
      t += GAP_USEC;
  }

  g_mkdir_with_parents (dir, 0755);
  path = g_build_filename (dir, "recording.ini", NULL);
  if (!g_file_set_contents (path, ini->str, ini->len, &err)) {
    fprintf (stderr, "cannot write %s: %s\n", path, err->message);
    exit (1);
  }
  g_free (path);
  g_string_free (ini, TRUE);
  return stop;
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
  double open_ms[G_N_ELEMENTS (sizes)], lookup_ns[G_N_ELEMENTS (sizes)];
  double search_ns[G_N_ELEMENTS (sizes)];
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

  printf ("%8s  %14s  %10s  %10s  %10s\n", "blocks", "index bytes",
      "open ms", "lookup ns", "search ns");

  for (s = 0; s < G_N_ELEMENTS (sizes); s++) {
    char rec[32], *dir, *path;
    gint64 stop, *opens, *times, t0;
    CairnRecordingEntry *entry = NULL;
    GStatBuf st;
    guint i;

    g_snprintf (rec, sizeof (rec), "rec%u", sizes[s]);
    dir = g_build_filename (root, "disk0", rec, NULL);
    stop = write_recording (dir, sizes[s]);
    path = g_build_filename (dir, "recording.ini", NULL);
    g_stat (path, &st);

    opens = g_new (gint64, n_opens);
    for (i = 0; i < n_opens; i++) {
      g_clear_object (&entry);
      t0 = now_ns ();
      entry = cairn_get_recording (rec, "disk0");
      opens[i] = now_ns () - t0;
      if (entry == NULL) {
        fprintf (stderr, "cannot open %s\n", path);
        return 1;
      }
    }
    qsort (opens, n_opens, sizeof (gint64), compare_gint64);
    open_ms[s] = opens[n_opens / 2] / 1e6;

    times = g_new (gint64, N_LOOKUPS);
    for (i = 0; i < N_LOOKUPS; i++)
      times[i] = T0_USEC + (gint64) (g_rand_double (rand) * (stop - T0_USEC));

    t0 = now_ns ();
    for (i = 0; i < N_LOOKUPS; i++) {
      CairnTime at = { (gint32) (times[i] / G_USEC_PER_SEC),
        (gint32) (times[i] % G_USEC_PER_SEC) };
      CairnTime start, bstop;
      CairnBlockIter *iter;
      char *id;

      iter = cairn_recording_block_iter_new_by_absolute_time (entry, &at);
      if (iter == NULL) {
        fprintf (stderr, "no block at %" G_GINT64_FORMAT "\n", times[i]);
        return 1;
      }
      id = cairn_recording_block_iter_block_id (entry, iter, NULL);
      cairn_get_recording_block_times (entry, id, &start, &bstop);
      checksum += start.tv_sec;
      g_free (id);
      cairn_recording_block_iter_free (entry, iter);
    }
    lookup_ns[s] = (double) (now_ns () - t0) / N_LOOKUPS;

    t0 = now_ns ();
    for (i = 0; i < N_LOOKUPS; i++) {
      CairnTime at = { (gint32) (times[i] / G_USEC_PER_SEC),
        (gint32) (times[i] % G_USEC_PER_SEC) };
      CairnBlockIter *iter;

      iter = cairn_recording_block_iter_new_by_absolute_time (entry, &at);
      checksum += iter != NULL;
      cairn_recording_block_iter_free (entry, iter);
    }
    search_ns[s] = (double) (now_ns () - t0) / N_LOOKUPS;

    printf ("%8u  %14" G_GOFFSET_FORMAT "  %10.2f  %10.1f  %10.1f\n",
        sizes[s], (goffset) st.st_size, open_ms[s], lookup_ns[s],
        search_ns[s]);

    g_object_unref (entry);
    g_free (times);
    g_free (opens);
    g_free (path);
    g_free (dir);
  }

  printf ("growth 100k/1k: open %.1fx, lookup %.2fx, search %.2fx\n"
      "(opens: median of %u; %d lookups per size; checksum %" G_GINT64_FORMAT
      ")\n", open_ms[2] / open_ms[0], lookup_ns[2] / lookup_ns[0],
      search_ns[2] / search_ns[0], n_opens, N_LOOKUPS, checksum);

  g_rand_free (rand);
  remove_tree (root);
  g_free (root);
  return 0;
}
