/* shim-check: shows that gmutex-shim makes TSan see GMutex, GCond and
 * g_once_init_enter()/leave(), and only them.  Built with -fsanitize=thread by scripts/tsan.sh and run with
 * the shim preloaded before the test programs.
 *
 *   shim-check ordered   a counter incremented by two threads under a GMutex,
 *                        a value handed over under a GMutex and a GCond,
 *                        and one set up once and published by
 *                        g_once_init_leave(): no report expected
 *   shim-check racy      the same counter incremented without the mutex: one
 *                        report expected, so the shim hides no real race
 */

#include <stdio.h>
#include <string.h>

#include <glib.h>

#define ROUNDS 10000

static GMutex lock;
static GCond cond;
static int counter;
static int handed_over;
static gboolean ready;
static gboolean use_lock;
static int set_up_once;
static gsize once_done;

static gpointer
count (gpointer data)
{
  (void) data;
  for (int i = 0; i < ROUNDS; i++) {
    if (use_lock)
      g_mutex_lock (&lock);
    counter++;
    if (use_lock)
      g_mutex_unlock (&lock);
  }
  return NULL;
}

static gpointer
produce (gpointer data)
{
  (void) data;
  /* Written outside the mutex: only the hand-off below orders it. */
  handed_over = 42;
  g_mutex_lock (&lock);
  ready = TRUE;
  g_cond_signal (&cond);
  g_mutex_unlock (&lock);
  return NULL;
}

/* What a G_DEFINE_TYPE's get_type() does: the first caller sets up and
 * publishes, later callers take the fast path and use what it set up. */
static gpointer
set_up (gpointer data)
{
  (void) data;
  if (g_once_init_enter (&once_done)) {
    set_up_once = 7;
    g_once_init_leave (&once_done, 1);
  }
  return NULL;
}

int
main (int argc, char **argv)
{
  GThread *a, *b, *p, *o;
  int seen;
  gint64 end;

  if (argc != 2 || (strcmp (argv[1], "ordered") && strcmp (argv[1], "racy"))) {
    fprintf (stderr, "usage: %s ordered|racy\n", argv[0]);
    return 2;
  }
  use_lock = strcmp (argv[1], "ordered") == 0;

  a = g_thread_new ("count-a", count, NULL);
  b = g_thread_new ("count-b", count, NULL);
  g_thread_join (a);
  g_thread_join (b);

  p = g_thread_new ("produce", produce, NULL);
  end = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
  g_mutex_lock (&lock);
  while (!ready)
    if (!g_cond_wait_until (&cond, &lock, end))
      break;
  g_mutex_unlock (&lock);
  /* Read before the join, which would order it by itself. */
  printf ("counter %d, handed over %d\n", counter, ready ? handed_over : -1);
  g_thread_join (p);

  o = g_thread_new ("set-up", set_up, NULL);
  end = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
  while (!g_atomic_pointer_get (&once_done) && g_get_monotonic_time () < end)
    g_usleep (1000);
  /* Set up by the other thread, which is not joined yet. */
  seen = -1;
  if (!g_once_init_enter (&once_done))
    seen = set_up_once;
  printf ("set up once %d\n", seen);
  g_thread_join (o);
  return 0;
}
