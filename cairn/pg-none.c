/* libcairn built without libpq: a postgresql:// root is recognised and
 * refused with an error that says why, never taken for a directory. */

#include "cairn-private.h"

#include <string.h>

/* Satisfies the catalog's interface without a database and without keeping state. Functions that
   take a GError set CAIRN_ERROR_IO through one shared macro and return FALSE or NULL, leaving
   their other outputs untouched. Opening and writer creation both fail this way, so no backend or
   writer handle originates here. The string helpers still return usable results, so a root can be
   recognised, shown and keyed before it is refused. */
#define CAIRN_NO_PG(error) \
  g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_IO, \
      "This libcairn was built without PostgreSQL (libpq) support")

gboolean
cairn_root_is_pg (const char *root)
{
  return root && (g_str_has_prefix (root, "postgresql://") ||
      g_str_has_prefix (root, "postgres://"));
}

char *
cairn_pg_shown (const char *uri)
{
  /* Nothing of the URI is shown, so no password can be. */
  (void) uri;
  return g_strdup ("postgresql://…");
}

char *
cairn_pg_key (const char *uri, const char *disk, const char *recording)
{
  (void) uri;
  /* The URI is left out of the key: disk "d1" and recording "r1" give "postgresql#d1/r1" for any
     server. */
  return g_strdup_printf ("postgresql#%s/%s", disk, recording);
}

char *
cairn_pg_block_dir (const char *disk, const char *recording)
{
  return g_build_filename (CAIRN_DEFAULT_ROOT, disk, recording, NULL);
}

gboolean
cairn_pg_init (const char *uri, GError ** error)
{
  (void) uri;
  CAIRN_NO_PG (error);
  return FALSE;
}

gpointer
cairn_pg_open (const char *uri, const char *disk, const char *recording,
    char **disk_found, gint64 * start, gint64 * stop, char **source,
    GError ** error)
{
  (void) uri;
  (void) disk_found;
  (void) disk;
  (void) recording;
  (void) start;
  (void) stop;
  (void) source;
  CAIRN_NO_PG (error);
  /* disk_found, start, stop and source are not written, so a caller must test for NULL before
     reading them. */
  return NULL;
}

/* Never used: no entry of the catalog can be opened. */
const CairnBackendOps cairn_pg_backend = { .name = "catalog" };

CairnPgWriter *
cairn_pg_writer_new (const char *uri, const char *disk, const char *recording,
    const gint64 * start, const char *source, GError ** error)
{
  (void) uri;
  (void) disk;
  (void) recording;
  (void) start;
  (void) source;
  CAIRN_NO_PG (error);
  return NULL;
}

void
cairn_pg_writer_free (CairnPgWriter * w)
{
  (void) w;
}

gboolean
cairn_pg_writer_append (CairnPgWriter * w, const char *id, gint64 start,
    gint64 stop, const char *file, GError ** error)
{
  (void) w;
  (void) id;
  (void) start;
  (void) stop;
  (void) file;
  CAIRN_NO_PG (error);
  return FALSE;
}

gboolean
cairn_pg_writer_stop (CairnPgWriter * w, const char *reason, GError ** error)
{
  (void) w;
  (void) reason;
  CAIRN_NO_PG (error);
  return FALSE;
}

gboolean
cairn_pg_writer_begin (CairnPgWriter * w, GError ** error)
{
  (void) w;
  CAIRN_NO_PG (error);
  return FALSE;
}

gboolean
cairn_pg_writer_end (CairnPgWriter * w, gboolean commit, GError ** error)
{
  (void) w;
  (void) commit;
  CAIRN_NO_PG (error);
  return FALSE;
}

gboolean
cairn_pg_writer_remove (CairnPgWriter * w, GError ** error)
{
  (void) w;
  CAIRN_NO_PG (error);
  return FALSE;
}

GPtrArray *
cairn_pg_list (const char *uri, const char *disk, GError ** error)
{
  (void) uri;
  (void) disk;
  CAIRN_NO_PG (error);
  /* NULL comes with an error set, unlike an empty array, which would mean a catalog without
     recordings. */
  return NULL;
}

GPtrArray *
cairn_pg_find_at (const char *uri, gint64 t, const char *disk,
    GError ** error)
{
  (void) uri;
  (void) t;
  (void) disk;
  CAIRN_NO_PG (error);
  return NULL;
}

CairnPgWatch *
cairn_pg_watch_new (gpointer backend)
{
  (void) backend;
  return NULL;
}

void
cairn_pg_watch_free (CairnPgWatch * w)
{
  (void) w;
}

int
cairn_pg_watch_fd (CairnPgWatch * w)
{
  (void) w;
  /* A negative descriptor is ignored by poll(), so it never reports an event. */
  return -1;
}

int
cairn_pg_watch_look (CairnPgWatch * w, gboolean * stopped, char **reason,
    gint64 * last_seq)
{
  (void) w;
  (void) stopped;
  (void) reason;
  (void) last_seq;
  /* Signals failure, where 0 would mean no news; the three outputs stay unset. */
  return -1;
}
