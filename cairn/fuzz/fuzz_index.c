/* libFuzzer target for the recording.ini parser.
 *
 * Each input is written as the recording.ini of one recording in a
 * temporary root, loaded through cairn_get_recording(), and, when it loads,
 * walked and looked up; the results are checked against the properties
 * every loaded entry has (blocks in order and not overlapping, prefixes
 * inside the recording directory, lookups consistent with block times).
 *
 * Build with build.sh; run e.g.
 *   ./fuzz_index -max_total_time=60 corpus-dir/ seed-dir/
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "cairn.h"

#define MAX_WALK 64

static char *fuzz_base;
static char *fuzz_dir;
static char *fuzz_index;

/* Warnings about bad input are expected and would only slow the run down;
 * a critical means the library misused its own API: fail. */
static GLogWriterOutput
fuzz_log_writer (GLogLevelFlags level, const GLogField * fields,
    gsize n_fields, gpointer user_data)
{
  (void) user_data;
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
    g_log_writer_default (level, fields, n_fields, NULL);
    abort ();
  }
  return G_LOG_WRITER_HANDLED;
}

static void
fuzz_cleanup (void)
{
  g_unlink (fuzz_index);
  g_rmdir (fuzz_dir);
  {
    char *disk = g_path_get_dirname (fuzz_dir);
    g_rmdir (disk);
    g_free (disk);
  }
  g_rmdir (fuzz_base);
}

int
LLVMFuzzerInitialize (int *argc, char ***argv)
{
  (void) argc;
  (void) argv;

  g_log_set_writer_func (fuzz_log_writer, NULL, NULL);

  fuzz_base = g_dir_make_tmp ("cairn-fuzz-XXXXXX", NULL);
  if (fuzz_base == NULL)
    abort ();
  fuzz_dir = g_build_filename (fuzz_base, "disk", "rec", NULL);
  if (g_mkdir_with_parents (fuzz_dir, 0755) != 0)
    abort ();
  fuzz_index = g_build_filename (fuzz_dir, "recording.ini", NULL);
  g_setenv ("CAIRN_ROOT", fuzz_base, TRUE);
  atexit (fuzz_cleanup);
  return 0;
}

static gint64
usec_of (const CairnTime * t)
{
  return (gint64) t->tv_sec * G_USEC_PER_SEC + t->tv_usec;
}

#define CHECK(cond) G_STMT_START {                                   \
    if (!(cond)) {                                                   \
      fprintf (stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      abort ();                                                      \
    }                                                                \
  } G_STMT_END

/* The block that a lookup at t found must hold t, or be the first block
 * after it. */
static void
check_lookup (CairnRecordingEntry * entry, gint64 t)
{
  CairnTime at = { (gint32) (t / G_USEC_PER_SEC),
    (gint32) (t % G_USEC_PER_SEC) };
  CairnBlockIter *iter;
  CairnTime start, stop;
  char *id;
  gint64 rec_stop = (gint64) entry->stop_sec * G_USEC_PER_SEC +
      entry->stop_usec;

  iter = cairn_recording_block_iter_new_by_absolute_time (entry, &at);
  if (iter == NULL) {
    CHECK (t >= rec_stop);
    return;
  }
  CHECK (t < rec_stop);
  id = cairn_recording_block_iter_block_id (entry, iter, NULL);
  CHECK (id != NULL);
  CHECK (cairn_get_recording_block_times (entry, id, &start, &stop));
  CHECK (usec_of (&stop) > usec_of (&at));
  g_free (id);
  cairn_recording_block_iter_free (entry, iter);
}

int
LLVMFuzzerTestOneInput (const uint8_t * data, size_t size)
{
  CairnRecordingEntry *entry;
  CairnBlockIter *iter;
  FILE *f;
  gint64 prev_stop = G_MININT64, rec_start, rec_stop;
  guint i, index;

  f = fopen (fuzz_index, "wb");
  if (f == NULL)
    abort ();
  if (size > 0 && fwrite (data, 1, size, f) != size)
    abort ();
  fclose (f);

  /* Both ways of finding the recording. */
  entry = cairn_get_recording ("rec", (size & 1) ? "disk" : NULL);
  if (entry == NULL)
    return 0;

  rec_start = (gint64) entry->start_sec * G_USEC_PER_SEC + entry->start_usec;
  rec_stop = (gint64) entry->stop_sec * G_USEC_PER_SEC + entry->stop_usec;
  CHECK (rec_start <= rec_stop);

  /* Walk from the start, checking order, ids, prefixes. */
  iter = cairn_recording_block_iter_new_by_relative_time (entry, 0);
  for (i = 0; iter != NULL && i < MAX_WALK; i++) {
    CairnTime start, stop;
    char *id, *prefix;
    gboolean last;

    id = cairn_recording_block_iter_block_id (entry, iter, &index);
    if (id == NULL)
      break;
    CHECK (cairn_get_recording_block_times (entry, id, &start, &stop));
    CHECK (usec_of (&start) <= usec_of (&stop));
    CHECK (usec_of (&start) >= prev_stop);
    CHECK (usec_of (&start) >= rec_start);
    CHECK (usec_of (&stop) <= rec_stop);
    CHECK (start.tv_usec >= 0 && start.tv_usec < G_USEC_PER_SEC);
    prev_stop = usec_of (&stop);

    prefix = cairn_get_recording_block_filename (entry, id);
    CHECK (prefix != NULL);
    CHECK (g_str_has_prefix (prefix, fuzz_dir));
    CHECK (strstr (prefix + strlen (fuzz_dir), "/../") == NULL);
    g_free (prefix);

    check_lookup (entry, usec_of (&start));
    if (usec_of (&stop) > usec_of (&start))
      check_lookup (entry, usec_of (&stop) - 1);

    last = cairn_recording_block_iter_is_last (entry, iter);
    CHECK (cairn_recording_block_iter_next (entry, iter) == !last);
    g_free (id);
  }
  cairn_recording_block_iter_free (entry, iter);

  check_lookup (entry, rec_start);
  check_lookup (entry, rec_stop);
  check_lookup (entry, rec_start + (gint64) (size * 7919) % (rec_stop -
          rec_start + 1));
  iter = cairn_recording_block_iter_new_by_relative_time (entry, G_MAXUINT64);
  CHECK (iter == NULL);

  g_object_unref (entry);
  return 0;
}
