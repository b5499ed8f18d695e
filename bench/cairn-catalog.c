/* Benchmark of libcairn's catalog (PostgreSQL), each figure against its
 * floor in the same run:
 *
 *  - find-by-time at N blocks (100 000 and 1 000 000, bulk-loaded): the
 *    library's iterator at a random time plus the block id, mean, against
 *    the same query as a prepared statement in psql (PREPARE once, EXECUTE
 *    per time, the whole psql run timed, divided by the count);
 *  - open at N blocks: cairn_open_recording plus its first lookup, median,
 *    against a psql that connects, prepares the recording's query and
 *    executes it (one psql process per run, timed whole);
 *  - append: cairn_recording_writer_add_block (one transaction each, its
 *    checks on the server), mean, against bare INSERTs of the same rows into
 *    a table of the same shape and indexes through libpq, one autocommit
 *    each;
 *  - follow latency: a writer in another process appends a block every
 *    20 ms; the time from its add_block returning to this process's changed
 *    callback, median and p99, the catalog against the SQLite backend.
 *
 *   cairn-catalog URI PSQL [SCALE]
 *
 * URI is an empty database of a cluster (bench/catalog.sh starts one);
 * PSQL the psql program; SCALE divides the block counts (100 for a smoke
 * run).  Output: one line per figure, "name value unit floor ratio".
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <libpq-fe.h>

#include "cairn.h"

/* Times libcairn and a cheaper way to do the same work side by side, and prints both through
   report. main points CAIRN_ROOT at the database and has the library make its tables; bench_size
   and bench_append then use the library and a direct libpq connection on the same server.
   follow_latency starts this program again as the writer and matches the commit times it sends
   over a pipe with the times on_change notes here. It runs twice, the second time with CAIRN_ROOT
   moved to a temporary directory. A failed step ends the whole run through die. */
#define BLOCK_USEC (6 * G_USEC_PER_SEC)
/* Longer than a block, so 2 s after each block are empty: block 0 covers seconds 0 to 6, block 1
   seconds 8 to 14. A lookup at second 7 therefore has to move on to block 1. */
#define STEP_USEC (8 * G_USEC_PER_SEC)
/* 2011-03-13T07:06:40Z */
#define T0_USEC (G_GINT64_CONSTANT (1300000000) * G_USEC_PER_SEC)
#define N_FINDS 20000
#define N_OPENS 15
#define N_APPENDS 2000
#define N_FOLLOW 200

static gint64
now_ns (void)
{
  struct timespec ts;

  clock_gettime (CLOCK_MONOTONIC, &ts);
  return (gint64) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int
cmp_i64 (const void *a, const void *b)
{
  gint64 x = *(const gint64 *) a, y = *(const gint64 *) b;

  /* Compared rather than subtracted, because a 64-bit difference need not fit the int that qsort
     expects. */
  return x < y ? -1 : x > y;
}

static gint64
median (gint64 * v, int n)
{
  /* Reorders the caller's array. With the 15 opens the result is v[7], the true middle; an even
     count would give the upper of the two middle values. */
  qsort (v, n, sizeof (*v), cmp_i64);
  return v[n / 2];
}

static void
report (const char *name, double value, const char *unit, double floor)
{
  printf ("%-28s %12.2f %-4s floor %12.2f  ratio %6.2f\n", name, value, unit,
      floor, floor > 0 ? value / floor : 0.0);
  /* Pushes each figure out as soon as it is known, even into a pipe or file, where stdout would
     otherwise hold it back during the long steps that follow. */
  fflush (stdout);
}

static void
die (const char *what, const char *why)
{
  fprintf (stderr, "cairn-catalog: %s: %s\n", what, why ? why : "");
  exit (1);
}

static PGconn *
connect_or_die (const char *uri)
{
  PGconn *c = PQconnectdb (uri);

  /* PQconnectdb hands back a connection object for a failed attempt too, and that object carries
     the error text. */
  if (PQstatus (c) != CONNECTION_OK)
    die ("cannot connect", PQerrorMessage (c));
  return c;
}

static PGresult *
exec_or_die (PGconn * c, const char *sql, int n, const char *const *v)
{
  /* Parameters travel as text with no types given, so the server infers them from the statement.
     The caller owns the result and must clear it. */
  PGresult *res = PQexecParams (c, sql, n, NULL, v, NULL, NULL, 0);

  if (PQresultStatus (res) != PGRES_COMMAND_OK &&
      PQresultStatus (res) != PGRES_TUPLES_OK)
    die (sql, PQresultErrorMessage (res));
  return res;
}

/* A recording of n blocks of 6 s every 8 s, loaded in bulk; its row id. */
static gint64
bulk_load (PGconn * c, const char *name, guint n)
{
  char t0[24], count[24], last[24], stop[24], rec[24];
  /* These arrays only point at the buffers, which are filled further down; rec gets its text from
     the first INSERT's RETURNING id, so the second INSERT cannot come earlier. */
  const char *v1[5] = { name, t0, last, stop };
  const char *v2[3] = { rec, t0, count };
  PGresult *res;

  g_snprintf (t0, sizeof (t0), "%" G_GINT64_FORMAT, T0_USEC);
  g_snprintf (count, sizeof (count), "%u", n);
  g_snprintf (last, sizeof (last), "%u", n - 1);
  /* The end of the last block, with no gap after it: for 1000 blocks 999 * 8 + 6 = 7998 s after
     T0_USEC. */
  g_snprintf (stop, sizeof (stop), "%" G_GINT64_FORMAT,
      T0_USEC + (gint64) (n - 1) * STEP_USEC + BLOCK_USEC);
  res = exec_or_die (c, "INSERT INTO cairn_recordings (disk, recording, "
      "start_us, last_seq, last_stop) VALUES ('bench', $1, $2, $3, $4) "
      "RETURNING id", 4, v1);
  g_strlcpy (rec, PQgetvalue (res, 0, 0), sizeof (rec));
  PQclear (res);
  /* The server generates the rows itself, g running from 0 to n - 1. The literals 8000000 and
     6000000 repeat STEP_USEC and BLOCK_USEC in SQL and must change together with them, or the
     random times in bench_size no longer match the blocks. */
  PQclear (exec_or_die (c, "INSERT INTO cairn_blocks SELECT $1, g, "
          "lpad (g::text, 8, '0'), $2::bigint + g * 8000000, "
          "$2::bigint + g * 8000000 + 6000000, 'blocks/' || "
          "lpad (g::text, 8, '0') FROM generate_series (0, $3::bigint - 1) g",
          3, v2));
  /* Gives the planner statistics on the rows just loaded, so that neither side is timed on a plan
     chosen from outdated estimates. */
  PQclear (exec_or_die (c, "ANALYZE cairn_blocks", 0, NULL));
  return g_ascii_strtoll (rec, NULL, 10);
}

/* Runs psql on a script; its wall time in nanoseconds. */
static gint64
time_psql (const char *psql, const char *uri, const char *script)
{
  char *path = NULL;
  int fd = g_file_open_tmp ("cairn-catalog-XXXXXX.sql", &path, NULL);
  /* -X keeps a user's psqlrc out of the timing. ON_ERROR_STOP makes a failing statement end psql
     with a non-zero status; without it a broken script would pass as a fast floor. */
  const char *argv[] = { psql, "-X", "-q", "-o", "/dev/null", "-v",
    "ON_ERROR_STOP=1", "-f", path, uri, NULL
  };
  gint64 t;
  int status = 0;

  if (fd < 0 || write (fd, script, strlen (script)) != (ssize_t) strlen (script))
    die ("cannot write", path);
  close (fd);
  /* The clock starts once the script is on disk, so the time covers process start, connection and
     statements, but not writing the file. */
  t = now_ns ();
  if (!g_spawn_sync (NULL, (char **) argv, NULL, G_SPAWN_STDOUT_TO_DEV_NULL,
          NULL, NULL, NULL, NULL, &status, NULL) ||
      !g_spawn_check_wait_status (status, NULL))
    die ("psql failed", path);
  t = now_ns () - t;
  g_unlink (path);
  g_free (path);
  return t;
}

static void
bench_size (const char *uri, const char *psql, PGconn * c, guint n)
{
  char name[32], label[64];
  /* One microsecond short of the last block's end. g_rand_double stays below 1, so a drawn time
     lies before that end and some block with stop_us > time exists; otherwise the find loop could
     stop with "no block found". */
  gint64 rec, span = (gint64) (n - 1) * STEP_USEC + BLOCK_USEC - 1;
  gint64 opens[N_OPENS], t;
  /* Seeded with the block count, so a repeated run at the same size draws the same times. */
  GRand *rand = g_rand_new_with_seed (n);
  CairnRecordingEntry *entry;
  GString *script;

  g_snprintf (name, sizeof (name), "n%u", n);
  rec = bulk_load (c, name, n);

  /* Open, plus the first lookup. */
  for (int i = 0; i < N_OPENS; i++) {
    /* One second into the first block, well inside its 6 s. */
    CairnTime at = { T0_USEC / G_USEC_PER_SEC + 1, 0 };
    CairnBlockIter *iter;

    t = now_ns ();
    entry = cairn_open_recording (name, "bench", NULL);
    if (entry == NULL)
      die ("cannot open", name);
    iter = cairn_recording_block_iter_new_by_absolute_time (entry, &at);
    cairn_recording_block_iter_free (entry, iter);
    /* Stops the clock before the entry is released; only the open, the lookup and freeing the
       iterator count. */
    opens[i] = now_ns () - t;
    g_object_unref (entry);
  }
  script = g_string_new (NULL);
  g_string_append_printf (script, "PREPARE r (text, text) AS SELECT id, "
      "start_us, source, stopped, reason, last_seq, last_stop FROM "
      "cairn_recordings WHERE disk = $1 AND recording = $2;\n"
      "EXECUTE r ('bench', '%s');\n", name);
  {
    gint64 floors[N_OPENS];

    for (int i = 0; i < N_OPENS; i++)
      floors[i] = time_psql (psql, uri, script->str);
    g_snprintf (label, sizeof (label), "open+1st @%u (ms)", n);
    report (label, median (opens, N_OPENS) / 1e6, "ms",
        median (floors, N_OPENS) / 1e6);
  }
  g_string_free (script, TRUE);

  /* Find by time. */
  entry = cairn_open_recording (name, "bench", NULL);
  script = g_string_new ("PREPARE f (bigint, bigint) AS SELECT seq, id, "
      "start_us, stop_us, file FROM cairn_blocks WHERE rec = $1 AND "
      "stop_us > $2 ORDER BY stop_us, seq LIMIT 1;\n");
  t = now_ns ();
  for (int i = 0; i < N_FINDS; i++) {
    gint64 when = T0_USEC + (gint64) (g_rand_double (rand) * span);
    CairnTime at = { when / G_USEC_PER_SEC, (gint32) (when % G_USEC_PER_SEC) };
    CairnBlockIter *iter =
        cairn_recording_block_iter_new_by_absolute_time (entry, &at);
    /* A null iterator becomes a null id, so the one check below catches both a failed lookup and a
       failed id. */
    char *id = iter ? cairn_recording_block_iter_block_id (entry, iter,
        NULL) : NULL;

    if (id == NULL)
      die ("no block found", name);
    g_free (id);
    cairn_recording_block_iter_free (entry, iter);
  }
  t = now_ns () - t;
  /* Continues the same random sequence: psql gets different times from the library, but as many
     and spread over the same span. */
  for (int i = 0; i < N_FINDS; i++)
    g_string_append_printf (script, "EXECUTE f (%" G_GINT64_FORMAT ", %"
        G_GINT64_FORMAT ");\n", rec, T0_USEC +
        (gint64) (g_rand_double (rand) * span));
  g_snprintf (label, sizeof (label), "find-by-time @%u (us)", n);
  /* 2 s for the 20000 finds would be 100 us each. psql's start and connection are spread over the
     finds as well: 40 ms of them add 2 us to the floor. */
  report (label, t / 1e3 / N_FINDS, "us",
      time_psql (psql, uri, script->str) / 1e3 / N_FINDS);
  g_string_free (script, TRUE);
  g_object_unref (entry);
  g_rand_free (rand);
}

static void
bench_append (PGconn * c)
{
  GError *err = NULL;
  CairnTime start = { T0_USEC / G_USEC_PER_SEC, 0 };
  /* The writer takes the disk first and the recording second, while cairn_open_recording takes
     them the other way round. */
  CairnRecordingWriter *w = cairn_recording_writer_new ("bench", "appends",
      &start, &err);
  gint64 t, lib, bare;
  PGresult *res;

  if (w == NULL)
    die ("cannot write", err->message);
  t = now_ns ();
  for (int k = 0; k < N_APPENDS; k++) {
    gint64 s = T0_USEC + (gint64) k * STEP_USEC;
    CairnTime bs = { s / G_USEC_PER_SEC, 0 };
    CairnTime be = { (s + BLOCK_USEC) / G_USEC_PER_SEC, 0 };
    char id[16], file[32];

    g_snprintf (id, sizeof (id), "%08d", k);
    g_snprintf (file, sizeof (file), "blocks/%08d", k);
    if (!cairn_recording_writer_add_block (w, id, &bs, &be, file, &err))
      die ("append", err->message);
  }
  lib = now_ns () - t;
  cairn_recording_writer_free (w);

  /* Created without IF NOT EXISTS, so a second run on the same database stops here. The indexes
     are built before the clock starts, which makes each timed INSERT pay for maintaining all four,
     the primary key and the unique constraint included. */
  PQclear (exec_or_die (c, "CREATE TABLE bare (rec bigint, seq bigint, "
          "id text, start_us bigint, stop_us bigint, file text, "
          "PRIMARY KEY (rec, seq), UNIQUE (rec, id))", 0, NULL));
  PQclear (exec_or_die (c, "CREATE INDEX ON bare (rec, stop_us, seq)", 0,
          NULL));
  PQclear (exec_or_die (c, "CREATE INDEX ON bare USING gist "
          "(int8range (start_us, stop_us))", 0, NULL));
  /* Prepared once outside the timing, so the loop measures execution and commit, not parsing. rec
     is fixed at 1, as the rows belong to one recording. */
  res = PQprepare (c, "bare", "INSERT INTO bare VALUES (1, $1, $2, $3, $4, "
      "$5)", 0, NULL);
  if (PQresultStatus (res) != PGRES_COMMAND_OK)
    die ("prepare", PQresultErrorMessage (res));
  PQclear (res);
  t = now_ns ();
  for (int k = 0; k < N_APPENDS; k++) {
    char seq[16], id[16], s[24], e[24], file[32];
    const char *v[5] = { seq, id, s, e, file };

    g_snprintf (seq, sizeof (seq), "%d", k);
    g_snprintf (id, sizeof (id), "%08d", k);
    g_snprintf (s, sizeof (s), "%" G_GINT64_FORMAT, T0_USEC +
        (gint64) k * STEP_USEC);
    g_snprintf (e, sizeof (e), "%" G_GINT64_FORMAT, T0_USEC +
        (gint64) k * STEP_USEC + BLOCK_USEC);
    g_snprintf (file, sizeof (file), "blocks/%08d", k);
    res = PQexecPrepared (c, "bare", 5, v, NULL, NULL, 0);
    if (PQresultStatus (res) != PGRES_COMMAND_OK)
      die ("insert", PQresultErrorMessage (res));
    PQclear (res);
  }
  bare = now_ns () - t;
  report ("append (us)", lib / 1e3 / N_APPENDS, "us",
      bare / 1e3 / N_APPENDS);
  /* The same totals turned round: 4 s for 2000 appends is 2000 us each, or 500 /s. */
  printf ("%-28s %12.0f /s   bare %12.0f /s\n", "append rate",
      N_APPENDS / (lib / 1e9), N_APPENDS / (bare / 1e9));
}

/* ---- follow latency ---------------------------------------------------- */

typedef struct
{
  /* Guards the fields below, which on_change writes while follow_latency waits on cond. */
  GMutex lock;
  GCond cond;
  /* Indexed by block number; now_ns when on_change first covered that block, or 0 if it never did. */
  gint64 seen[N_FOLLOW + 2];
  int n_blocks;
  gboolean stopped;
} Follow;

static void
on_change (CairnRecordingEntry * entry, const char *reason, gpointer data)
{
  Follow *f = data;
  CairnTime stop;
  /* Taken before anything else, so neither the query for the stop time nor a wait for the lock
     adds to the latency. */
  gint64 now = now_ns ();
  int n;

  cairn_recording_entry_get_stop (entry, &stop);
  /* Blocks here are 1 s long and follow each other without gaps from T0_USEC, so the recording's
     length in seconds is its block count. A stop 5 s after T0_USEC gives n = 5: blocks 0 to 4 are
     there. */
  n = (int) ((stop.tv_sec * G_USEC_PER_SEC + stop.tv_usec - T0_USEC) /
      G_USEC_PER_SEC);
  g_mutex_lock (&f->lock);
  /* One call may cover several new blocks, which then share its time; blocks already stamped keep
     their first time. The N_FOLLOW limit keeps k inside seen. */
  for (int k = f->n_blocks; k < n && k <= N_FOLLOW; k++)
    f->seen[k] = now;
  f->n_blocks = MAX (f->n_blocks, n);
  if (reason)
    f->stopped = TRUE;
  g_cond_broadcast (&f->cond);
  g_mutex_unlock (&f->lock);
}

/* Writes blocks 1 … N_FOLLOW of 1 s, 20 ms apart; the monotonic time each
 * add_block returned goes to fd. */
static int
follow_writer (int fd)
{
  GError *err = NULL;
  /* follow_latency has already made the recording and its block 0, so no start is passed and the
     ids go on from 1. */
  CairnRecordingWriter *w = cairn_recording_writer_new ("bench", "follow",
      NULL, &err);

  if (w == NULL) {
    fprintf (stderr, "%s\n", err->message);
    return 1;
  }
  for (int k = 1; k <= N_FOLLOW; k++) {
    CairnTime bs = { T0_USEC / G_USEC_PER_SEC + k, 0 };
    CairnTime be = { T0_USEC / G_USEC_PER_SEC + k + 1, 0 };
    char id[16];
    gint64 t;

    g_usleep (20000);
    g_snprintf (id, sizeof (id), "%05d", k);
    if (!cairn_recording_writer_add_block (w, id, &bs, &be, "blocks/x",
            &err)) {
      fprintf (stderr, "%s\n", err->message);
      return 1;
    }
    /* CLOCK_MONOTONIC is shared by the processes of one machine, which lets the parent subtract
       this value from its own now_ns. */
    t = now_ns ();
    /* Raw 8-byte values, read back by the same program. fd is stdout, so nothing else may be
       printed there in this mode; errors go to stderr. */
    if (write (fd, &t, sizeof (t)) != sizeof (t))
      return 1;
  }
  cairn_recording_writer_stop (w, NULL, NULL);
  cairn_recording_writer_free (w);
  return 0;
}

/* The latencies (ns, median and p99) under the root now in CAIRN_ROOT. */
static const char *self;

static void
follow_latency (gint64 * med, gint64 * p99)
{
  GError *err = NULL;
  CairnTime start = { T0_USEC / G_USEC_PER_SEC, 0 };
  CairnTime s1 = { T0_USEC / G_USEC_PER_SEC, 0 };
  CairnTime e1 = { T0_USEC / G_USEC_PER_SEC + 1, 0 };
  CairnRecordingWriter *w = cairn_recording_writer_new ("bench", "follow",
      &start, &err);
  CairnRecordingEntry *entry;
  Follow f = { 0 };
  gint64 commits[N_FOLLOW + 1], lat[N_FOLLOW];
  int out = -1, status = 0, n = 0;
  guint h;
  GPid pid;
  /* main stored argv[0] in self. The spawn below does no PATH search, so the program has to be
     started by a path that still resolves. */
  const char *args[] = { self, "--follow-writer", NULL };

  if (w == NULL || !cairn_recording_writer_add_block (w, "00000", &s1, &e1,
          "blocks/x", &err))
    die ("follow", err->message);
  cairn_recording_writer_free (w);
  entry = cairn_open_recording ("follow", "bench", &err);
  if (entry == NULL)
    die ("follow", err->message);
  g_mutex_init (&f.lock);
  g_cond_init (&f.cond);
  /* Block 0 already exists, so stamping begins with block 1. No lock is needed yet, because the
     callback is registered only afterwards. */
  f.n_blocks = 1;
  h = cairn_add_recording_entry_changed_callback (entry, on_change, &f, NULL);
  /* The writer is another process, as a recorder is. */
  if (!g_spawn_async_with_pipes (NULL, (char **) args, NULL,
          G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid, NULL, &out, NULL, &err))
    die ("cannot start the writer", err->message);
  /* Each read blocks until the writer has added the next block, so this loop lasts as long as the
     writing. A short read means the writer quit before its last block. */
  for (int k = 1; k <= N_FOLLOW; k++)
    if (read (out, &commits[k], sizeof (gint64)) != sizeof (gint64))
      die ("the writer ended early", NULL);
  close (out);
  waitpid (pid, &status, 0);
  {
    /* g_cond_wait_until wants microseconds on GLib's monotonic clock, not now_ns. The deadline is
       absolute, so the wake-up for each change does not extend the 10 s. */
    gint64 end = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;

    g_mutex_lock (&f.lock);
    while (!f.stopped && g_cond_wait_until (&f.cond, &f.lock, end));
    g_mutex_unlock (&f.lock);
  }
  /* Has to come before seen is read without the lock below, and before f, which lives on this
     stack frame, goes away. */
  cairn_remove_recording_entry_changed_callback (entry, h);
  g_object_unref (entry);
  /* Blocks never seen are left out. A change can be noticed before add_block has returned in the
     writer, which would give a negative latency; it counts as 0. */
  for (int k = 1; k <= N_FOLLOW; k++)
    if (f.seen[k] > 0)
      lat[n++] = MAX (f.seen[k] - commits[k], 0);
  /* At least 100 of the 200 blocks must have been seen. With all 200, the median is lat[100] and
     the p99 lat[198], the second largest. */
  if (n < N_FOLLOW / 2)
    die ("the follower missed blocks", NULL);
  qsort (lat, n, sizeof (gint64), cmp_i64);
  *med = lat[n / 2];
  *p99 = lat[(n * 99) / 100];
}

int
main (int argc, char **argv)
{
  const char *uri, *psql;
  guint scale = 1;
  PGconn *c;
  GError *err = NULL;
  gint64 pg_med, pg_p99, sq_med, sq_p99;
  char *dir;

  self = argv[0];
  /* Tested before the usage check, which would reject the single argument the writer process is
     started with. */
  if (argc == 2 && strcmp (argv[1], "--follow-writer") == 0)
    return follow_writer (STDOUT_FILENO);
  if (argc < 3) {
    fprintf (stderr, "usage: cairn-catalog URI PSQL [SCALE]\n");
    return 2;
  }
  uri = argv[1];
  psql = argv[2];
  /* Text that is not a number gives 0 and is raised to 1, which keeps the divisions below valid. A
     scale of 100 makes the sizes 1000 and 10000 blocks. */
  if (argc > 3)
    scale = MAX (atoi (argv[3]), 1);

  g_setenv ("CAIRN_ROOT", uri, TRUE);
  /* Has to precede bench_size, since bulk_load inserts straight into the library's tables. */
  if (!cairn_init_root (&err))
    die ("cannot make the schema", err->message);
  c = connect_or_die (uri);
  printf ("catalog %s, scale 1/%u\n", uri, scale);
  bench_size (uri, psql, c, 100000 / scale);
  bench_size (uri, psql, c, 1000000 / scale);
  bench_append (c);
  PQfinish (c);

  follow_latency (&pg_med, &pg_p99);
  dir = g_dir_make_tmp ("cairn-catalog-sqlite-XXXXXX", NULL);
  /* The library calls in follow_latency name only disk and recording, so this switch alone moves
     the second run, and the writer that inherits the environment, to the other backend. */
  g_setenv ("CAIRN_ROOT", dir, TRUE);
  follow_latency (&sq_med, &sq_p99);
  report ("follow latency median (ms)", pg_med / 1e6, "ms", sq_med / 1e6);
  report ("follow latency p99 (ms)", pg_p99 / 1e6, "ms", sq_p99 / 1e6);
  {
    char *argv_rm[] = { (char *) "rm", (char *) "-rf", dir, NULL };
    g_spawn_sync (NULL, argv_rm, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, NULL,
        NULL, NULL, NULL);
  }
  g_free (dir);
  return 0;
}
