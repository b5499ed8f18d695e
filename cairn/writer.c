/* libcairn: the writer of a recording's database index.
 *
 * A writer makes a new recording (with a start time) or goes on with one
 * that exists and is not stopped (start NULL: a restarted recorder, or the
 * cairn-index tool, which opens a writer per command).  Each block is one
 * transaction; after each commit the watchers of this process are woken at
 * once, those of other processes through inotify (watch.c).
 */

#include "cairn-private.h"

#include <errno.h>
#include <string.h>

#include <glib/gstdio.h>

/* Creates or reopens the index of one recording, appends blocks to it and marks it stopped. Every
   operation takes one of two paths: a database file in the recording's directory, or the catalog
   when the root is a catalog address. The constructor picks the path and the other calls follow
   whichever handle it set. Ids, times, prefixes and reasons are checked here before a backend sees
   them, and watchers are poked once a block or stop is stored. The import drives the same backends
   directly, with all blocks and the stop inside one transaction. */
struct _CairnRecordingWriter
{
  /* Owned. The recording's directory, or for the catalog the key from cairn_pg_key; either way it
     is the name under which watchers are poked. */
  char *dir;
  /* Owned, and NULL while pg is set. The methods test pg first and use db otherwise. */
  CairnDb *db;
  /* Instead of db, for a recording of the catalog. */
  CairnPgWriter *pg;
};

/* Converts to microseconds since the epoch. A missing time fails with the same message as one out
   of range, so callers need no NULL test of their own; what names the time in that message. */
static gboolean
cairn_writer_check_time (const CairnTime * time, const char *what,
    gint64 * usec, GError ** error)
{
  if (time == NULL || !cairn_time_to_usec_checked (time, usec)) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "The %s is not a time between 1970-01-01 and 2262-04-11", what);
    return FALSE;
  }
  return TRUE;
}

CairnRecordingWriter *
cairn_recording_writer_new (const char *disk_id, const char *recording_id,
    const CairnTime * start, GError ** error)
{
  return cairn_recording_writer_new_with_source (disk_id, recording_id, start,
      NULL, error);
}

/* A non-NULL start means create, NULL means go on. In the file case each failing branch sets error
   and leaves db NULL, so one cleanup at the end serves success and failure alike. */
CairnRecordingWriter *
cairn_recording_writer_new_with_source (const char *disk_id,
    const char *recording_id, const CairnTime * start, const char *source,
    GError ** error)
{
  CairnRecordingWriter *writer;
  GError *err = NULL;
  char *root, *dir, *path, *ini, *blocks;
  gint64 start_usec = 0;
  CairnDb *db = NULL;

  if (!cairn_check_id ("disk id", disk_id, &err) ||
      !cairn_check_id ("recording id", recording_id, &err)) {
    /* The error is raised again under this library's own code. The literal form keeps a percent
       sign in the message from being read as a format. */
    g_set_error_literal (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        err->message);
    g_error_free (err);
    return NULL;
  }
  if (start && !cairn_writer_check_time (start, "recording start",
          &start_usec, error))
    return NULL;
  if (source && cairn_source_problem (source) != NULL) {
    /* The refused name may hold broken UTF-8, and an error message has to be valid UTF-8. */
    char *shown = g_utf8_make_valid (source, -1);

    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "Invalid source name '%s': %s", shown, cairn_source_problem (source));
    g_free (shown);
    return NULL;
  }

  root = cairn_get_root ();
  if (cairn_root_is_pg (root)) {
    /* Passing a pointer keeps a start of 0 microseconds distinct from no start at all. */
    CairnPgWriter *pg = cairn_pg_writer_new (root, disk_id, recording_id,
        start ? &start_usec : NULL, source, error);

    if (pg == NULL) {
      g_free (root);
      return NULL;
    }
    writer = g_new0 (CairnRecordingWriter, 1);
    writer->dir = cairn_pg_key (root, disk_id, recording_id);
    writer->pg = pg;
    g_free (root);
    return writer;
  }
  dir = g_build_filename (root, disk_id, recording_id, NULL);
  path = g_build_filename (dir, CAIRN_DB_NAME, NULL);
  ini = g_build_filename (dir, CAIRN_INDEX_NAME, NULL);
  blocks = g_build_filename (dir, "blocks", NULL);

  if (start != NULL) {
    /* Either index form counts as an existing recording. The import relies on this EXISTS code to
       recognise a key file that is imported in place. */
    if (g_file_test (ini, G_FILE_TEST_EXISTS) ||
        g_file_test (path, G_FILE_TEST_EXISTS)) {
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_EXISTS,
          "Recording '%s' exists already on disk '%s'", recording_id,
          disk_id);
    } else if (g_mkdir_with_parents (blocks, 0755) != 0) {
      /* Saved at once, because later calls may overwrite errno. */
      int e = errno;
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_IO,
          "Cannot make the directory %s: %s", blocks, g_strerror (e));
    } else {
      db = cairn_db_create (dir, start_usec, source, error);
    }
  } else if (!g_file_test (path, G_FILE_TEST_EXISTS)) {
    /* A recording that has just a key file is reported as INVALID, so callers can tell it from one
       that is missing (NOT_FOUND). */
    if (g_file_test (ini, G_FILE_TEST_EXISTS))
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
          "Recording '%s' on disk '%s' is kept in %s, which is not written "
          "through the library; import it first", recording_id, disk_id,
          CAIRN_INDEX_NAME);
    else
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No recording '%s' on disk '%s' under %s", recording_id, disk_id,
          root);
  } else {
    cairn_db_remove_stale (dir);
    db = cairn_db_open (path, CAIRN_DB_WRITE, error);
    if (db) {
      CairnDbRecording rec;

      if (!cairn_db_read_recording (db, &rec, error)) {
        g_clear_pointer (&db, cairn_db_close);
      } else {
        /* Both refusals close the database, and g_clear_pointer leaves db NULL, which marks the
           failure below. A recording without a stored source counts as coming from its disk: on
           disk "d1" the source "d1" is accepted and "d2" refused. A NULL source skips the
           comparison. */
        if (rec.stopped) {
          g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
              "Recording '%s' on disk '%s' is stopped", recording_id,
              disk_id);
          g_clear_pointer (&db, cairn_db_close);
        } else if (source && strcmp (source, rec.source ? rec.source :
                disk_id) != 0) {
          g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
              "Recording '%s' on disk '%s' comes from source '%s', not '%s'",
              recording_id, disk_id, rec.source ? rec.source : disk_id,
              source);
          g_clear_pointer (&db, cairn_db_close);
        }
        /* Released after the messages above, which still read rec.source. */
        cairn_db_recording_clear (&rec);
      }
    }
  }

  g_free (blocks);
  g_free (ini);
  g_free (path);
  g_free (root);
  if (db == NULL) {
    g_free (dir);
    return NULL;
  }

  writer = g_new0 (CairnRecordingWriter, 1);
  /* The writer takes over dir, which is why dir is freed just on the failure path. */
  writer->dir = dir;
  writer->db = db;
  return writer;
}

gboolean
cairn_recording_writer_add_block (CairnRecordingWriter * writer,
    const char *block_id, const CairnTime * start, const CairnTime * stop,
    const char *file_prefix, GError ** error)
{
  gint64 b_start, b_stop;
  const char *why;

  g_return_val_if_fail (writer != NULL, FALSE);

  if (block_id == NULL || file_prefix == NULL) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "A block needs an id and a file prefix");
    return FALSE;
  }
  if ((why = cairn_block_id_problem (block_id)) != NULL) {
    char *shown = g_utf8_make_valid (block_id, -1);

    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "Invalid block id '%s': %s", shown, why);
    g_free (shown);
    return FALSE;
  }
  if ((why = cairn_prefix_problem (file_prefix)) != NULL) {
    char *shown = g_utf8_make_valid (file_prefix, -1);

    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "Invalid file prefix '%s' of block '%s': %s", shown, block_id, why);
    g_free (shown);
    return FALSE;
  }
  if (!cairn_writer_check_time (start, "block start", &b_start, error) ||
      !cairn_writer_check_time (stop, "block stop", &b_stop, error))
    return FALSE;
  /* Equal times pass, so a block may have zero length. A start of 10500000 with a stop of 10400000
     is refused. */
  if (b_stop < b_start) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "Block '%s' stops before it starts", block_id);
    return FALSE;
  }

  if (writer->pg ? !cairn_pg_writer_append (writer->pg, block_id, b_start,
          b_stop, file_prefix, error) : !cairn_db_append (writer->db, block_id,
          b_start, b_stop, file_prefix, error))
    return FALSE;
  /* Reached after a successful append, so a woken watcher can already find the block. */
  cairn_watch_poke (writer->dir);
  return TRUE;
}

/* A NULL reason is allowed and goes to the backend as it is. The writer stays allocated and still
   has to be freed. */
gboolean
cairn_recording_writer_stop (CairnRecordingWriter * writer,
    const char *reason, GError ** error)
{
  g_return_val_if_fail (writer != NULL, FALSE);

  if (reason && !g_utf8_validate (reason, -1, NULL)) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "The stop reason is not UTF-8");
    return FALSE;
  }
  if (writer->pg ? !cairn_pg_writer_stop (writer->pg, reason, error) :
      !cairn_db_set_stopped (writer->db, reason, error))
    return FALSE;
  cairn_watch_poke (writer->dir);
  return TRUE;
}

/* Closes the handles without stopping the recording, so a later writer can go on with it. At least
   one of the two handles is NULL here, and both are passed on regardless. */
void
cairn_recording_writer_free (CairnRecordingWriter * writer)
{
  if (writer == NULL)
    return;
  cairn_db_close (writer->db);
  cairn_pg_writer_free (writer->pg);
  g_free (writer->dir);
  g_free (writer);
}

/* The import runs as one transaction: either every block is in the new
 * database or none, and the recording is created stopped (a key file does
 * not grow). */
gboolean
cairn_import_recording (const char *disk_id, const char *recording_id,
    const char *ini_path, GError ** error)
{
  CairnKeyFileIndex kf;
  CairnRecordingWriter *writer;
  CairnTime start;
  gboolean ok;
  guint i;

  g_return_val_if_fail (ini_path != NULL, FALSE);

  /* From here on every way out has to clear kf. */
  if (!cairn_keyfile_load (ini_path, &kf, error))
    return FALSE;

  cairn_time_from_usec (kf.start, &start);
  writer = cairn_recording_writer_new_with_source (disk_id, recording_id,
      &start, kf.source, error);
  if (writer == NULL) {
    /* The recording's own recording.ini may be imported in place. */
    char *root = cairn_get_root ();
    char *dir = g_build_filename (root, disk_id, recording_id, NULL);
    char *own = g_build_filename (dir, CAIRN_INDEX_NAME, NULL);
    char *db = g_build_filename (dir, CAIRN_DB_NAME, NULL);
    char *a = g_canonicalize_filename (ini_path, NULL);

    /* The clash is forgiven when the file being imported is this recording's own key file and no
       database stands beside it. In other cases the constructor's error stands. */
    if (error && *error && g_error_matches (*error, CAIRN_ERROR,
            CAIRN_ERROR_EXISTS) && strcmp (a, own) == 0 &&
        !g_file_test (db, G_FILE_TEST_EXISTS)) {
      /* The error has to be empty before cairn_db_create can report into it. */
      g_clear_error (error);
      writer = g_new0 (CairnRecordingWriter, 1);
      writer->dir = g_strdup (dir);
      /* Called directly, since the constructor would refuse again because of the key file. */
      writer->db = cairn_db_create (dir, kf.start, kf.source, error);
      if (writer->db == NULL)
        g_clear_pointer (&writer, cairn_recording_writer_free);
    }
    g_free (a);
    g_free (db);
    g_free (own);
    g_free (dir);
    g_free (root);
    if (writer == NULL) {
      cairn_keyfile_index_clear (&kf);
      return FALSE;
    }
  }

  if (writer->pg) {
    /* The catalog: the blocks and the stop in one transaction. */
    ok = cairn_pg_writer_begin (writer->pg, error);
    /* The first failure ends the loop and its error is kept: the rollback and the removal below
       are given NULL instead of error. */
    for (i = 0; ok && i < kf.n_blocks; i++)
      ok = cairn_pg_writer_append (writer->pg, kf.blocks[i].id,
          kf.blocks[i].start, kf.blocks[i].stop, kf.blocks[i].file, error);
    if (ok)
      ok = cairn_pg_writer_stop (writer->pg, "imported", error);
    if (ok)
      ok = cairn_pg_writer_end (writer->pg, TRUE, error);
    else
      cairn_pg_writer_end (writer->pg, FALSE, NULL);
    /* Leave no half-made recording behind. */
    if (!ok)
      cairn_pg_writer_remove (writer->pg, NULL);
    cairn_watch_poke (writer->dir);
    cairn_recording_writer_free (writer);
    cairn_keyfile_index_clear (&kf);
    return ok;
  }

  ok = cairn_db_begin (writer->db, error);
  for (i = 0; ok && i < kf.n_blocks; i++)
    ok = cairn_db_append (writer->db, kf.blocks[i].id, kf.blocks[i].start,
        kf.blocks[i].stop, kf.blocks[i].file, error);
  /* The stop belongs to the same transaction as the blocks, so the imported recording is not seen
     complete but still open. */
  if (ok)
    ok = cairn_db_set_stopped (writer->db, "imported", error);
  if (ok)
    ok = cairn_db_commit (writer->db, error);
  else
    cairn_db_rollback (writer->db);

  if (!ok) {
    /* Leave no half-made recording behind. */
    char *db = g_strdup (cairn_db_path (writer->db));
    /* SQLite keeps its write-ahead log and shared memory beside the database under these suffixes. */
    char *wal = g_strconcat (db, "-wal", NULL);
    char *shm = g_strconcat (db, "-shm", NULL);

    /* Closes the database before its files are removed. The path was copied first because it is
       obtained from the open handle. */
    cairn_recording_writer_free (writer);
    /* Makes the shared free below do nothing on this path. */
    writer = NULL;
    /* Just the database files go; a key file imported in place stays. Results are ignored, as the
       side files may not exist. */
    g_unlink (db);
    g_unlink (wal);
    g_unlink (shm);
    g_free (shm);
    g_free (wal);
    g_free (db);
  } else {
    cairn_watch_poke (writer->dir);
  }

  cairn_recording_writer_free (writer);
  cairn_keyfile_index_clear (&kf);
  return ok;
}
