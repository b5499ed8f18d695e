/* gmutex-shim: makes GLib's GMutex, GCond and one-time initialisation
 * visible to ThreadSanitizer.
 *
 * In GLib 2.74 on Linux a GMutex is a futex driven by atomics inside
 * libglib, which is not built with TSan, so TSan never sees it taken or
 * released.  GStreamer's object lock, its bus and task locks, the
 * multiqueue's queue lock, the index's registration lock and the recorder's
 * state lock are all GMutexes; every access they order then looks unordered
 * and TSan reports a race that cannot happen.  (GRecMutex, GRWLock and
 * std::mutex are pthread locks, which TSan sees already.)  The same holds for
 * g_once_init_enter()/g_once_init_leave(), which every G_DEFINE_TYPE's
 * get_type() uses: the value is published by an atomic store inside libglib,
 * so what the first caller wrote while it registered the type (the private
 * offset, say) looks unordered with a second thread's use of it.
 *
 * Preloaded after libtsan (LD_PRELOAD="libtsan.so.2 libgmutex-shim.so",
 * scripts/tsan.sh does this), this library defines g_mutex_lock,
 * g_mutex_unlock, g_mutex_trylock, g_cond_wait, g_cond_wait_until,
 * g_once_init_enter and g_once_init_leave, calls GLib's own functions for
 * the actual work and tells TSan around each call that the mutex was taken
 * or released (a wait releases it and takes it again), or that the
 * initialised value was published or taken.  It changes no behaviour: the
 * same functions run with the same arguments, in the same order.
 *
 * Only calls that go through the dynamic linker are seen: those of our
 * code, of GStreamer and of the other libraries.  Calls inside libglib
 * (GAsyncQueue, GThreadPool, GMainContext, g_once) are bound within the
 * library and stay invisible, and so do its atomic hand-offs; so do the plain
 * atomics of GStreamer (reference counts, the bus's lock-free queue).
 *
 * Built by scripts/tsan.sh, without -fsanitize=thread (it only calls TSan's
 * annotation interface, which the preloaded libtsan provides):
 *
 *   cc -shared -fPIC gmutex-shim.c -o libgmutex-shim.so \
 *       $(pkg-config --cflags glib-2.0) -ldl
 */

#define _GNU_SOURCE

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <glib.h>
#include <sanitizer/tsan_interface.h>

/* gthread.h wraps these two in macros of the same name; this file defines
 * the functions. */
#undef g_once_init_enter
#undef g_once_init_leave

typedef void (*MutexFunc) (GMutex * mutex);
typedef gboolean (*TrylockFunc) (GMutex * mutex);
typedef void (*WaitFunc) (GCond * cond, GMutex * mutex);
typedef gboolean (*WaitUntilFunc) (GCond * cond, GMutex * mutex,
    gint64 end_time);
typedef gboolean (*OnceEnterFunc) (volatile void *location);
typedef void (*OnceLeaveFunc) (volatile void *location, gsize result);

/* GLib's own functions, the next definitions after this library's. */
static MutexFunc real_lock;
static MutexFunc real_unlock;
static TrylockFunc real_trylock;
static WaitFunc real_wait;
static WaitUntilFunc real_wait_until;
static OnceEnterFunc real_once_enter;
static OnceLeaveFunc real_once_leave;

static void *
next_symbol (const char *name)
{
  void *sym = dlsym (RTLD_NEXT, name);

  if (!sym) {
    /* Without GLib's function there is nothing to forward to. */
    fprintf (stderr, "gmutex-shim: %s not found after the shim\n", name);
    abort ();
  }
  return sym;
}

static void
resolve (void)
{
  real_lock = (MutexFunc) next_symbol ("g_mutex_lock");
  real_unlock = (MutexFunc) next_symbol ("g_mutex_unlock");
  real_trylock = (TrylockFunc) next_symbol ("g_mutex_trylock");
  real_wait = (WaitFunc) next_symbol ("g_cond_wait");
  real_wait_until = (WaitUntilFunc) next_symbol ("g_cond_wait_until");
  real_once_enter = (OnceEnterFunc) next_symbol ("g_once_init_enter");
  real_once_leave = (OnceLeaveFunc) next_symbol ("g_once_init_leave");
}

/* Resolves GLib's functions when the library is loaded, before main() and
 * before a second thread exists, in a process that has GLib (the preload
 * reaches every process of the run, not all of them use GLib).
 * ENSURE_RESOLVED covers a call that comes earlier still, from another
 * library's constructor. */
__attribute__((constructor))
static void
shim_init (void)
{
  if (dlsym (RTLD_NEXT, "g_mutex_lock"))
    resolve ();
}

#define ENSURE_RESOLVED(fn) \
  do { \
    if (G_UNLIKELY (!(fn))) \
      resolve (); \
  } while (0)

void
g_mutex_lock (GMutex * mutex)
{
  ENSURE_RESOLVED (real_lock);
  __tsan_mutex_pre_lock (mutex, 0);
  real_lock (mutex);
  __tsan_mutex_post_lock (mutex, 0, 0);
}

void
g_mutex_unlock (GMutex * mutex)
{
  ENSURE_RESOLVED (real_unlock);
  __tsan_mutex_pre_unlock (mutex, 0);
  real_unlock (mutex);
  __tsan_mutex_post_unlock (mutex, 0);
}

gboolean
g_mutex_trylock (GMutex * mutex)
{
  gboolean locked;

  ENSURE_RESOLVED (real_trylock);
  __tsan_mutex_pre_lock (mutex, __tsan_mutex_try_lock);
  locked = real_trylock (mutex);
  __tsan_mutex_post_lock (mutex, locked ? __tsan_mutex_try_lock :
      __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
  return locked;
}

/* A wait releases the mutex while it sleeps and holds it again on return:
 * what the signalling thread did under the mutex before it let go happens
 * before what the waiter does after the wait. */
void
g_cond_wait (GCond * cond, GMutex * mutex)
{
  ENSURE_RESOLVED (real_wait);
  __tsan_mutex_pre_unlock (mutex, 0);
  __tsan_mutex_post_unlock (mutex, 0);
  real_wait (cond, mutex);
  __tsan_mutex_pre_lock (mutex, 0);
  __tsan_mutex_post_lock (mutex, 0, 0);
}

gboolean
g_cond_wait_until (GCond * cond, GMutex * mutex, gint64 end_time)
{
  gboolean signalled;

  ENSURE_RESOLVED (real_wait_until);
  __tsan_mutex_pre_unlock (mutex, 0);
  __tsan_mutex_post_unlock (mutex, 0);
  signalled = real_wait_until (cond, mutex, end_time);
  __tsan_mutex_pre_lock (mutex, 0);
  __tsan_mutex_post_lock (mutex, 0, 0);
  return signalled;
}

/* The value at LOCATION is published with a release store (leave) and read
 * with an acquire load (the macro's fast path, in the caller's instrumented
 * code, or inside enter, which also waits for another thread's leave).
 * TSan sees the caller's load but not libglib's store: tell it about the
 * release at the same address, and about the acquire when enter returns
 * FALSE, the value being there. */
gboolean
g_once_init_enter (volatile void *location)
{
  gboolean initialise;

  ENSURE_RESOLVED (real_once_enter);
  initialise = real_once_enter (location);
  if (!initialise)
    __tsan_acquire ((void *) location);
  return initialise;
}

void
g_once_init_leave (volatile void *location, gsize result)
{
  ENSURE_RESOLVED (real_once_leave);
  __tsan_release ((void *) location);
  real_once_leave (location, result);
}
