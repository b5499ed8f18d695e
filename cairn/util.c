/* libcairn: what every other file of the library uses: blocks, index times
 * and their text form, ids and block prefixes and their rules, the root and
 * the recording directories under it.  It calls no other file of the
 * library. */

#include "cairn-private.h"

#include <errno.h>

#include <signal.h>
#include <sys/stat.h>
#include <glib/gstdio.h>
#include <string.h>
#include <unistd.h>

G_DEFINE_QUARK (cairn-error-quark, cairn_error)

/* ------------------------------------------------------------------------ */
/* Blocks                                                                   */
/* ------------------------------------------------------------------------ */

void
cairn_block_clear (CairnBlock * block)
{
  g_clear_pointer (&block->id, g_free);
  g_clear_pointer (&block->file, g_free);
  block->start = block->stop = 0;
}

void
cairn_block_copy (CairnBlock * to, const CairnBlock * from)
{
  to->start = from->start;
  to->stop = from->stop;
  to->id = g_strdup (from->id);
  to->file = g_strdup (from->file);
}

void
cairn_free_blocks (CairnBlock * blocks, guint n_blocks)
{
  guint i;

  for (i = 0; i < n_blocks; i++)
    cairn_block_clear (&blocks[i]);
  g_free (blocks);
}

/* ------------------------------------------------------------------------ */
/* Times                                                                    */
/* ------------------------------------------------------------------------ */

void
cairn_time_from_usec (gint64 usec, CairnTime * time)
{
  /* Index times are never negative. */
  time->tv_sec = usec / G_USEC_PER_SEC;
  time->tv_usec = (gint32) (usec % G_USEC_PER_SEC);
}

gint64
cairn_time_to_usec (const CairnTime * time)
{
  return time->tv_sec * G_USEC_PER_SEC + time->tv_usec;
}

gboolean
cairn_time_to_usec_checked (const CairnTime * time, gint64 * usec)
{
  if (time->tv_sec < 0 || time->tv_sec > CAIRN_MAX_SEC ||
      time->tv_usec < 0 || time->tv_usec >= G_USEC_PER_SEC)
    return FALSE;
  *usec = cairn_time_to_usec (time);
  return TRUE;
}

gint64
cairn_time_to_unix_ns (const CairnTime * time)
{
  return time->tv_sec * G_GINT64_CONSTANT (1000000000) +
      (gint64) time->tv_usec * 1000;
}

CairnTime
cairn_time_from_unix_ns (gint64 ns)
{
  gint64 us = ns / 1000 - (ns % 1000 < 0 ? 1 : 0);
  gint64 sec = us / G_USEC_PER_SEC - (us % G_USEC_PER_SEC < 0 ? 1 : 0);
  CairnTime t = { sec, (gint32) (us - sec * G_USEC_PER_SEC) };
  return t;
}

gboolean
cairn_time_parse (const char *text, gboolean need_zone, CairnTime * time,
    GError ** error)
{
  GDateTime *dt;
  GTimeZone *utc;
  gint64 secs;
  char *shown = g_utf8_make_valid (text, -1);

  /* Without need_zone, a time without a zone is UTC, as everywhere in the
   * system.  A zone-less time read with UTC and with another default zone
   * gives two answers: that is how one without a zone is told. */
  utc = g_time_zone_new_utc ();
  dt = g_date_time_new_from_iso8601 (text, utc);
  g_time_zone_unref (utc);
  if (dt != NULL && need_zone) {
    GTimeZone *other = g_time_zone_new_offset (3600);
    GDateTime *again = g_date_time_new_from_iso8601 (text, other);

    if (again == NULL || !g_date_time_equal (dt, again))
      g_clear_pointer (&dt, g_date_time_unref);
    if (again)
      g_date_time_unref (again);
    g_time_zone_unref (other);
  }
  if (dt == NULL) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        need_zone ? "%s is not an ISO 8601 time with a time zone" :
        "%s is not an ISO 8601 time", shown);
    g_free (shown);
    return FALSE;
  }
  secs = g_date_time_to_unix (dt);
  if (secs < 0 || secs > CAIRN_MAX_SEC) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "%s is outside 1970-01-01 to 2262-04-11", shown);
    g_date_time_unref (dt);
    g_free (shown);
    return FALSE;
  }
  time->tv_sec = secs;
  time->tv_usec = g_date_time_get_microsecond (dt);
  g_date_time_unref (dt);
  g_free (shown);
  return TRUE;
}

gboolean
cairn_time_parse_iso8601 (const char *text, CairnTime * time, GError ** error)
{
  g_return_val_if_fail (text != NULL, FALSE);
  g_return_val_if_fail (time != NULL, FALSE);

  return cairn_time_parse (text, FALSE, time, error);
}

char *
cairn_time_format_iso8601 (const CairnTime * time)
{
  GDateTime *dt;
  char *date, *text;

  g_return_val_if_fail (time != NULL, NULL);

  /* No text for what is not a time: "...-00001Z" would read as one. */
  if (time->tv_usec < 0 || time->tv_usec >= G_USEC_PER_SEC)
    return NULL;
  dt = g_date_time_new_from_unix_utc (time->tv_sec);
  if (dt == NULL)
    return NULL;
  date = g_date_time_format (dt, "%Y-%m-%dT%H:%M:%S");
  text = g_strdup_printf ("%s.%06dZ", date, (int) time->tv_usec);
  g_free (date);
  g_date_time_unref (dt);
  return text;
}

/* ------------------------------------------------------------------------ */
/* Checks                                                                   */
/* ------------------------------------------------------------------------ */

void
cairn_set_invalid (GError ** error, const char *path, const char *format, ...)
{
  va_list args;
  char *why;

  va_start (args, format);
  why = g_strdup_vprintf (format, args);
  va_end (args);
  g_debug ("invalid recording index %s: %s", path, why);
  g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
      "Invalid recording index %s: %s", path, why);
  g_free (why);
}

gboolean
cairn_prefix_is_uri (const char *file)
{
  return g_str_has_prefix (file, "file://") ||
      g_str_has_prefix (file, "http://") || g_str_has_prefix (file, "https://");
}

const char *
cairn_prefix_problem (const char *file)
{
  const char *p;

  if (*file == '\0')
    return "empty file prefix";
  /* A block stored elsewhere is named by its URI (file, http or https): a
   * well-formed one with a host for http(s); it is handed out unchanged. */
  if (cairn_prefix_is_uri (file)) {
    GUri *uri = g_uri_parse (file, G_URI_FLAGS_ENCODED, NULL);
    gboolean bad = uri == NULL || (!g_str_has_prefix (file, "file:") &&
        (g_uri_get_host (uri) == NULL || *g_uri_get_host (uri) == '\0'));
    if (uri != NULL)
      g_uri_unref (uri);
    if (bad)
      return "the file prefix is not a valid URI";
  } else if (g_path_is_absolute (file))
    return "the file prefix is absolute";
  if (file[strlen (file) - 1] == '/')
    return "the file prefix names a directory";
  for (p = file; p != NULL; p = strchr (p, '/')) {
    if (*p == '/')
      p++;
    if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0'))
      return "the file prefix has a '..' component";
  }
  return NULL;
}

const char *
cairn_block_id_problem (const char *block_id)
{
  gsize len = strlen (block_id);
  const char *p;

  if (len == 0 || len > CAIRN_MAX_ID_LEN)
    return "a block id must have 1 to 255 bytes";
  if (!g_utf8_validate (block_id, len, NULL))
    return "a block id must be UTF-8";
  for (p = block_id; *p; p++)
    if ((guchar) * p < 0x20 || *p == 0x7f || *p == '[' || *p == ']')
      return "a block id must have no control character or bracket";
  return NULL;
}

/* TRUE if the UTF-8 text @s holds a C0 or C1 control character or DEL. */
static gboolean
has_control (const char *s)
{
  for (const char *p = s; *p; p = g_utf8_next_char (p)) {
    gunichar c = g_utf8_get_char (p);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0))
      return TRUE;
  }
  return FALSE;
}

/* An id is one path component: never a way out of the root.  Anything else
 * is "no such recording". */
gboolean
cairn_check_id (const char *what, const char *id, GError ** error)
{
  gsize len;
  const char *why = NULL;

  if (id == NULL) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND, "No %s given",
        what);
    return FALSE;
  }

  len = strnlen (id, CAIRN_MAX_ID_LEN + 1);
  if (len == 0)
    why = "empty";
  else if (len > CAIRN_MAX_ID_LEN)
    why = "longer than 255 bytes";
  else if (strchr (id, '/') != NULL)
    why = "contains '/'";
  else if (strchr (id, '\\') != NULL)
    why = "contains '\\'";
  else if (!g_utf8_validate (id, len, NULL))
    why = "not valid UTF-8";
  else if (has_control (id))
    why = "contains a control character";
  else if (strcmp (id, ".") == 0 || strcmp (id, "..") == 0)
    why = "not a name";

  if (why) {
    char *shown = g_utf8_make_valid (id, MIN (len, 64));
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
        "Invalid %s '%s': %s", what, shown, why);
    g_free (shown);
    return FALSE;
  }
  return TRUE;
}

const char *
cairn_source_problem (const char *source)
{
  GError *err = NULL;

  /* No brackets either: a source names a key-file group of the pruning
   * totals. */
  if (cairn_check_id ("source", source, &err) && !strchr (source, '[') &&
      !strchr (source, ']'))
    return NULL;
  g_clear_error (&err);
  return "a source name is one path component of 1 to 255 bytes of UTF-8, "
      "without control characters or brackets";
}

char *
cairn_dir_disk_id (const char *dir)
{
  char *parent = g_path_get_dirname (dir);
  char *disk = g_path_get_basename (parent);

  g_free (parent);
  return disk;
}

/* ------------------------------------------------------------------------ */
/* The root and the recording directories                                   */
/* ------------------------------------------------------------------------ */

/* The root is read afresh at every call, so that it can be changed at run
 * time (tests do). */
char *
cairn_get_root (void)
{
  const char *root = g_getenv ("CAIRN_ROOT");

  if (root == NULL || *root == '\0')
    root = CAIRN_DEFAULT_ROOT;
  /* A catalog's connection URI goes to libpq as it is. */
  if (cairn_root_is_pg (root))
    return g_strdup (root);

  /* Absolute, so that block prefixes handed out are absolute. */
  return g_canonicalize_filename (root, NULL);
}

gboolean
cairn_refuse_catalog (const char *root, GError ** error)
{
  char *shown;

  if (!cairn_root_is_pg (root))
    return FALSE;
  shown = cairn_pg_shown (root);
  g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
      "Holds and pruning work on a directory root; the catalog %s keeps "
      "neither", shown);
  g_free (shown);
  return TRUE;
}

char *
cairn_root_shown (void)
{
  char *root = cairn_get_root ();
  char *shown;

  if (!cairn_root_is_pg (root))
    return root;
  shown = cairn_pg_shown (root);
  g_free (root);
  return shown;
}

gboolean
cairn_init_root (GError ** error)
{
  char *root = cairn_get_root ();
  gboolean ok = TRUE;

  if (cairn_root_is_pg (root)) {
    ok = cairn_pg_init (root, error);
  } else if (g_mkdir_with_parents (root, 0755) != 0) {
    int e = errno;

    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_IO,
        "Cannot make the directory %s: %s", root, g_strerror (e));
    ok = FALSE;
  }
  g_free (root);
  return ok;
}

gint
cairn_compare_names (gconstpointer a, gconstpointer b)
{
  return strcmp (*(const char *const *) a, *(const char *const *) b);
}

gboolean
cairn_dir_holds_recording (const char *dir)
{
  char *db = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  char *ini = g_build_filename (dir, CAIRN_INDEX_NAME, NULL);
  gboolean found = g_file_test (db, G_FILE_TEST_EXISTS) ||
      g_file_test (ini, G_FILE_TEST_EXISTS);

  g_free (db);
  g_free (ini);
  return found;
}

/* The directory of the recording, or NULL.  Without a disk id the disks are
 * tried in byte order of their names and the first one that has an index of
 * the recording wins (even if that index turns out to be invalid). */
char *
cairn_find_recording_dir (const char *recording_id, const char *disk_id,
    GError ** error)
{
  char *root, *dir = NULL;

  if (!cairn_check_id ("recording id", recording_id, error))
    return NULL;
  if (disk_id != NULL && !cairn_check_id ("disk id", disk_id, error))
    return NULL;

  root = cairn_get_root ();
  if (cairn_refuse_catalog (root, error)) {
    g_free (root);
    return NULL;
  }

  if (disk_id != NULL) {
    dir = g_build_filename (root, disk_id, recording_id, NULL);
    if (!cairn_dir_holds_recording (dir)) {
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No recording '%s' on disk '%s' under %s", recording_id, disk_id,
          root);
      g_clear_pointer (&dir, g_free);
    }
  } else {
    GError *err = NULL;
    GDir *gdir = g_dir_open (root, 0, &err);
    GPtrArray *names;
    const char *name;
    guint i;

    if (gdir == NULL) {
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No recording '%s': cannot list the disks: %s", recording_id,
          err->message);
      g_error_free (err);
      g_free (root);
      return NULL;
    }

    names = g_ptr_array_new_with_free_func (g_free);
    while ((name = g_dir_read_name (gdir)) != NULL)
      g_ptr_array_add (names, g_strdup (name));
    g_dir_close (gdir);
    g_ptr_array_sort (names, cairn_compare_names);

    for (i = 0; i < names->len && dir == NULL; i++) {
      dir = g_build_filename (root, g_ptr_array_index (names, i),
          recording_id, NULL);
      if (!cairn_dir_holds_recording (dir))
        g_clear_pointer (&dir, g_free);
    }
    g_ptr_array_unref (names);

    if (dir == NULL)
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No recording '%s' on any disk under %s", recording_id, root);
  }

  g_free (root);
  return dir;
}

void
cairn_file_sig_read (const char *path, CairnFileSig * sig)
{
  GStatBuf st;

  memset (sig, 0, sizeof (*sig));
  if (g_stat (path, &st) != 0)
    return;

  sig->valid = TRUE;
  sig->dev = st.st_dev;
  sig->ino = st.st_ino;
  sig->size = st.st_size;
  sig->mtime_ns = (gint64) st.st_mtim.tv_sec * G_GINT64_CONSTANT (1000000000)
      + st.st_mtim.tv_nsec;
  sig->ctime_ns = (gint64) st.st_ctim.tv_sec * G_GINT64_CONSTANT (1000000000)
      + st.st_ctim.tv_nsec;
}

gboolean
cairn_file_sig_equal (const CairnFileSig * a, const CairnFileSig * b)
{
  return a->valid == b->valid && a->dev == b->dev && a->ino == b->ino &&
      a->size == b->size && a->mtime_ns == b->mtime_ns &&
      a->ctime_ns == b->ctime_ns;
}

void
cairn_test_point (const char *name)
{
  const char *at = g_getenv ("CAIRN_TEST_KILL_AT");

  if (at != NULL && strcmp (at, name) == 0)
    kill (getpid (), SIGKILL);
}
