/* libcairn: the camera's recording index.
 *
 * The element is built against this header only; the library behind it is a
 * separate shared object, so that the camera's own index can take its place.
 *
 * Times are pairs of 64-bit seconds and microseconds since the Unix epoch.
 * Strings handed out (block ids, path prefixes) are newly allocated and are
 * freed by the caller with g_free().  Every function is safe to call from
 * several threads at once.  Of the functions that free, those that take
 * NULL say so; an entry is released with g_object_unref() (not NULL).
 */
#ifndef CAIRN_H
#define CAIRN_H

#include <glib-object.h>

G_BEGIN_DECLS

#ifndef CAIRN_API
# if defined(CAIRN_COMPILATION)
#  define CAIRN_API __attribute__ ((visibility ("default")))
# else
#  define CAIRN_API
# endif
#endif

typedef struct
{
  gint64 tv_sec;
  gint32 tv_usec;
} CairnTime;

/* Nanoseconds since the Unix epoch of an index time, and back (the
 * microseconds of the result are truncated towards minus infinity, so that
 * cairn_time_from_unix_ns (cairn_time_to_unix_ns (t)) == t). */
CAIRN_API gint64 cairn_time_to_unix_ns (const CairnTime * time);
CAIRN_API CairnTime cairn_time_from_unix_ns (gint64 ns);

/* Errors of the library, in the domain CAIRN_ERROR. */
#define CAIRN_ERROR (cairn_error_quark ())
CAIRN_API GQuark cairn_error_quark (void);

typedef enum
{
  /* No such recording (also for an id that is not a plain path component). */
  CAIRN_ERROR_NOT_FOUND,
  /* The index, or a value handed in, breaks the index rules. */
  CAIRN_ERROR_INVALID,
  /* A file or the database could not be read or written. */
  CAIRN_ERROR_IO,
  /* The recording (or block id) already exists. */
  CAIRN_ERROR_EXISTS
} CairnError;

#define CAIRN_TYPE_RECORDING_ENTRY (cairn_recording_entry_get_type ())
#define CAIRN_RECORDING_ENTRY(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), CAIRN_TYPE_RECORDING_ENTRY, CairnRecordingEntry))
#define CAIRN_IS_RECORDING_ENTRY(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), CAIRN_TYPE_RECORDING_ENTRY))

typedef struct _CairnRecordingEntryPrivate CairnRecordingEntryPrivate;

/* One recording, as the index knows it.  Reference counted: release it with
 * g_object_unref().  The public fields never change once the entry exists;
 * a recording that is still being written grows behind them (see
 * cairn_recording_entry_get_stop). */
typedef struct
{
  GObject parent;

  /* Start of the recording ([recording] start; at or before its first block). */
  gint64 start_sec;
  gint32 start_usec;
  /* End of the recording (stop of its last block) when the entry was opened. */
  gint64 stop_sec;
  gint32 stop_usec;

  /*< private >*/
  CairnRecordingEntryPrivate *priv;
} CairnRecordingEntry;

typedef struct
{
  GObjectClass parent_class;
} CairnRecordingEntryClass;

/* A cursor over the blocks of one entry, in time order. */
typedef struct _CairnBlockIter CairnBlockIter;

/* Called, on a thread of the library, when the recording is stopped. */
typedef void (*CairnStopRecordingCallback) (CairnRecordingEntry * entry,
    const char *reason, gpointer user_data);

CAIRN_API GType cairn_recording_entry_get_type (void);

/* The recording, or NULL when there is no such recording (also for an id
 * that is not a plain path component, or an index that cannot be read).
 * disk_id may be NULL: the disks are then searched in name order. */
CAIRN_API CairnRecordingEntry *cairn_get_recording (const char *recording_id,
    const char *disk_id);

/* Like cairn_get_recording, but says why not through error (domain
 * CAIRN_ERROR): NOT_FOUND, INVALID (the index breaks its rules) or IO. */
CAIRN_API CairnRecordingEntry *cairn_open_recording (const char *recording_id,
    const char *disk_id, GError ** error);

/* The recording's current end (stop of its last block; its start while it
 * has no block yet).  Sees blocks added after the entry was opened. */
CAIRN_API void cairn_recording_entry_get_stop (CairnRecordingEntry * entry,
    CairnTime * stop);

/* TRUE once the recording has been stopped: no more blocks will come.  A
 * recording kept in recording.ini never grows, so it counts as stopped. */
CAIRN_API gboolean cairn_recording_entry_is_stopped (CairnRecordingEntry *
    entry);

/* The recording's source: the name of the camera it comes from, as its
 * index names it, else the disk id (free with g_free). */
CAIRN_API char *cairn_recording_entry_get_source (CairnRecordingEntry *
    entry);

/* An iterator on the block holding recording start + relative_time
 * (nanoseconds), or NULL. */
CAIRN_API CairnBlockIter *cairn_recording_block_iter_new_by_relative_time
    (CairnRecordingEntry * entry, guint64 relative_time);

/* An iterator on the block with start <= time < stop; in a gap the first
 * block after it; before the first block the first block; after the last
 * block's stop NULL. */
CAIRN_API CairnBlockIter *cairn_recording_block_iter_new_by_absolute_time
    (CairnRecordingEntry * entry, const CairnTime * time);

/* Moves to the following block; FALSE when it stood on the last one (it then
 * stands past the end and yields no block id). */
CAIRN_API gboolean cairn_recording_block_iter_next (CairnRecordingEntry * entry,
    CairnBlockIter * iter);

/* Moves to the preceding block; FALSE when it stood on the first one (it
 * then stays there).  From past the end it moves to the last block. */
CAIRN_API gboolean cairn_recording_block_iter_prev (CairnRecordingEntry * entry,
    CairnBlockIter * iter);

/* TRUE when iter stands on the last block of the recording. */
CAIRN_API gboolean cairn_recording_block_iter_is_last (CairnRecordingEntry *
    entry, CairnBlockIter * iter);

/* The id of the block at iter (free with g_free), or NULL when there is no
 * block there.  index, when not NULL, receives the block's position (0 for
 * the first block; once blocks were pruned, the first block left). */
CAIRN_API char *cairn_recording_block_iter_block_id (CairnRecordingEntry *
    entry, CairnBlockIter * iter, guint * index);

/* Fills the block's start and stop; FALSE (and both zero) for an unknown
 * block id.  A block pruned from the recording is unknown from then on, and
 * cairn_recording_entry_get_failure then says so (CAIRN_ERROR_NOT_FOUND,
 * naming the block): the same for every lookup below and the iterators. */
CAIRN_API gboolean cairn_get_recording_block_times (CairnRecordingEntry *
    entry, const char *block_id, CairnTime * start, CairnTime * stop);

/* The block's absolute path prefix (free with g_free); the block file is the
 * prefix with ".mkv" appended.  A block indexed by URI (file://, http://,
 * https://) has that URI as its prefix, unchanged.  NULL for an unknown
 * block id. */
CAIRN_API char *cairn_get_recording_block_filename (CairnRecordingEntry *
    entry, const char *block_id);

/* Frees iter; iter may be NULL (nothing happens). */
CAIRN_API void cairn_recording_block_iter_free (CairnRecordingEntry * entry,
    CairnBlockIter * iter);

/* Registers callback for the stop of the entry's recording.  Returns a
 * non-zero handle.  destroy (may be NULL) is called with user_data once the
 * registration has ended (after removal, and after a callback that was
 * running at that moment has returned). */
CAIRN_API guint cairn_add_recording_entry_stop_recording_callback
    (CairnRecordingEntry * entry, CairnStopRecordingCallback callback,
    gpointer user_data, GDestroyNotify destroy);

/* Ends a registration.  A callback in progress is given a moment (a few
 * milliseconds) to return, never more: its destroy notify then runs when it
 * returns, on the library's thread. */
CAIRN_API void cairn_remove_recording_entry_stop_recording_callback
    (CairnRecordingEntry * entry, guint handle);

/* Called on a library thread whenever the recording gains blocks or is
 * stopped (for players that follow a growing recording); reason is NULL for
 * new blocks and the stop reason for a stop.  Same lifetime rules as the
 * stop callback.  A call means "look again": several changes may be told by
 * one call, and changes before the registration are not told (look at the
 * entry once more after registering).  Blocks pruned from the recording
 * are told the same way (reason NULL) before their files are deleted.  The
 * calls of one registration (of either kind) never run at once and come in
 * the order of the changes; once a stop has been told, no call for new or
 * pruned blocks follows. */
CAIRN_API guint cairn_add_recording_entry_changed_callback
    (CairnRecordingEntry * entry, CairnStopRecordingCallback callback,
    gpointer user_data, GDestroyNotify destroy);
CAIRN_API void cairn_remove_recording_entry_changed_callback
    (CairnRecordingEntry * entry, guint handle);

/* Stops a recording in-process: every callback registered on it at this
 * moment runs once, on a thread of the library.  disk_id may be NULL (the
 * disks are searched as by cairn_get_recording).  FALSE when there is no
 * such recording. */
CAIRN_API gboolean cairn_stop_recording (const char *recording_id,
    const char *disk_id, const char *reason);

/* ---- Times as text ------------------------------------------------------ */

/* Parses an ISO 8601 time; one without a time zone is UTC (error
 * CAIRN_ERROR_INVALID when it is not a time, or lies outside 1970-01-01 to
 * 2262-04-11). */
CAIRN_API gboolean cairn_time_parse_iso8601 (const char *text,
    CairnTime * time, GError ** error);

/* The time in UTC with microseconds, "2011-03-13T07:06:40.000000Z" (free
 * with g_free); NULL when time is not one (microseconds outside 0 to
 * 999999, or a year outside 1 to 9999). */
CAIRN_API char *cairn_time_format_iso8601 (const CairnTime * time);

/* ---- Writing an index ---------------------------------------------------- */

/* Writes the database index of one recording,
 * $CAIRN_ROOT/<disk>/<recording>/index.sqlite3 (block files stay where they
 * are, under the recording's directory).  Each call is one transaction: a
 * writer killed at any moment leaves the index as it was after its last
 * complete call, and readers never see half a block.  Readers in any
 * process see each block as soon as the call returns.  One writer per
 * recording at a time. */
typedef struct _CairnRecordingWriter CairnRecordingWriter;

/* With start: makes a new recording that starts then (CAIRN_ERROR_EXISTS
 * when the disk has one of that id already).  With start NULL: goes on with
 * an existing recording that is not stopped (NOT_FOUND, or INVALID when it
 * is stopped or kept in recording.ini).  Ids are single path components;
 * the disk id is required. */
CAIRN_API CairnRecordingWriter *cairn_recording_writer_new (const char *disk_id,
    const char *recording_id, const CairnTime * start, GError ** error);

/* The same, naming the recording's source (the camera it comes from; NULL:
 * the disk id), which the index keeps with it: one path component, as ids
 * are (CAIRN_ERROR_INVALID otherwise).  Going on with an existing recording
 * (start NULL), a source that is not the one it has is INVALID. */
CAIRN_API CairnRecordingWriter *cairn_recording_writer_new_with_source
    (const char *disk_id, const char *recording_id, const CairnTime * start,
    const char *source, GError ** error);

/* Appends a block: block_id new in the recording (1 to 255 bytes of UTF-8,
 * no control characters or brackets), start at or after the recording start
 * and the previous block's stop, stop at or after start, file_prefix
 * relative to the recording directory without ".." or a file://, http:// or
 * https:// URI, the block file being file_prefix + ".mkv".  O(log n) in the
 * number of blocks. */
CAIRN_API gboolean cairn_recording_writer_add_block (CairnRecordingWriter *
    writer, const char *block_id, const CairnTime * start,
    const CairnTime * stop, const char *file_prefix, GError ** error);

/* Marks the recording stopped: no block can be added any more, and every
 * stop callback registered on it, in every process, runs with reason (may be
 * NULL: "stopped"). */
CAIRN_API gboolean cairn_recording_writer_stop (CairnRecordingWriter * writer,
    const char *reason, GError ** error);

/* Closes the writer; the recording stays as it is (stopped or not).
 * writer may be NULL (nothing happens). */
CAIRN_API void cairn_recording_writer_free (CairnRecordingWriter * writer);

/* Makes a database index for recording_id on disk_id from a recording.ini
 * (same rules as for reading one), in one transaction, and marks it stopped.
 * The recording's own recording.ini may be imported in place; the block
 * files are expected under the recording's directory. */
CAIRN_API gboolean cairn_import_recording (const char *disk_id,
    const char *recording_id, const char *ini_path, GError ** error);

/* ---- Listing and finding ------------------------------------------------- */

typedef struct
{
  char *disk_id;
  char *recording_id;
  CairnTime start;
  /* Stop of the last block (the start while there is none). */
  CairnTime stop;
  guint64 n_blocks;
  gboolean stopped;
  /* cairn_find_recordings_at: the block holding the time; else NULL. */
  char *block_id;
  /* Why the recording's index cannot be read (the fields above are then
   * zero, block_id NULL); else NULL.  cairn_find_recordings_at lists a
   * recording whose index failed while it was searched this way. */
  GError *error;
  /* The recording's source (cairn_recording_entry_get_source); NULL with
   * error. */
  char *source;
} CairnRecordingInfo;

/* Frees info and its strings and error; info may be NULL. */
CAIRN_API void cairn_recording_info_free (CairnRecordingInfo * info);

/* The recordings on disk_id (NULL: every disk), by disk then recording id,
 * as an array of CairnRecordingInfo that frees them.  NULL with error when
 * the disk or the root cannot be listed. */
CAIRN_API GPtrArray *cairn_list_recordings (const char *disk_id,
    GError ** error);

/* The recordings on disk_id (NULL: every disk) that have a block holding
 * time (start <= time < stop), each with that block's id, and those whose
 * index failed while it was searched, with their error; an empty array
 * when none has. */
CAIRN_API GPtrArray *cairn_find_recordings_at (const CairnTime * time,
    const char *disk_id, GError ** error);

/* Whether a read of @entry's index has failed since it was opened (damage
 * met during a walk or a lookup, an I/O error): TRUE with @error (may be
 * NULL) set to the first such failure, naming the index and the cause.  A
 * walk (_next, _prev) or a lookup that returned "no block" tells "the end"
 * from "failed" by asking this. */
CAIRN_API gboolean cairn_recording_entry_get_failure (CairnRecordingEntry *
    entry, GError ** error);

/* The one id rule of every disk and recording id: valid UTF-8, one path
 * component of 1 to 255 bytes, no control characters, no '/' or '\\', not
 * "." or "..".  @what names the id in the error ("recording id"); the error
 * is CAIRN_ERROR_NOT_FOUND, with the id shown made valid UTF-8. */
CAIRN_API gboolean cairn_check_id (const char *what, const char *id,
    GError ** error);

/* ---- The root ------------------------------------------------------------ */

/* The root is $CAIRN_ROOT (else /var/lib/cairn/recordings): a directory
 * holding DISK/RECORDING/ directories, or a catalog, one PostgreSQL
 * database holding every disk and recording, named by a libpq connection
 * URI (postgresql://… or postgres://…, passed to libpq as it is; a
 * multi-host URI with target_session_attrs may send readers to a standby,
 * writers and followers always use the primary).  A catalog's relative
 * block prefixes lie under $CAIRN_BLOCK_ROOT/DISK/RECORDING (else
 * /var/lib/cairn/recordings/DISK/RECORDING).  Holds and pruning work on
 * directory roots only. */

/* Makes the root ready for writers: a directory is made with its parents;
 * a catalog gets the library's schema when it has none yet (writers also
 * make it on their first write).  CAIRN_ERROR_INVALID for a catalog of a
 * schema this library does not know, IO when it cannot be reached. */
CAIRN_API gboolean cairn_init_root (GError ** error);

/* The root as messages show it (free with g_free): a catalog's URI without
 * its password.  The library's own messages show it so too. */
CAIRN_API char *cairn_root_shown (void);

/* ---- Holds and retention ------------------------------------------------- */

/* A hold keeps the blocks of a range of wall-clock time (for evidence) from
 * every pruning.  It is kept in the recording's index: a recording kept in
 * recording.ini takes none (CAIRN_ERROR_INVALID: import it first), and is
 * never pruned either. */
typedef struct
{
  CairnTime from;
  CairnTime to;
  char *reason;                 /* NULL when none was given */
} CairnHold;

CAIRN_API void cairn_hold_free (CairnHold * hold);

/* Holds [from, to] of a recording (a block that overlaps it is held). */
CAIRN_API gboolean cairn_add_hold (const char *disk_id,
    const char *recording_id, const CairnTime * from, const CairnTime * to,
    const char *reason, GError ** error);

/* Removes the holds of a recording lying within [from, to]; the number
 * removed in *n_released (may be NULL). */
CAIRN_API gboolean cairn_release_holds (const char *disk_id,
    const char *recording_id, const CairnTime * from, const CairnTime * to,
    guint * n_released, GError ** error);

/* The holds of a recording, by start, as an array of CairnHold that frees
 * them; an empty array for a recording kept in recording.ini. */
CAIRN_API GPtrArray *cairn_list_holds (const char *disk_id,
    const char *recording_id, GError ** error);

/* What one pruning removed from one recording. */
typedef struct
{
  char *disk_id;
  char *recording_id;
  char *source;
  /* Blocks removed, and the bytes of their files. */
  guint64 n_blocks;
  guint64 bytes;
  /* The stop of the newest block removed: the recording now starts its
   * blocks at or after it (its start, time 0, stays where it was). */
  CairnTime until;
  /* TRUE when the whole recording went (stopped, no block left). */
  gboolean removed;
} CairnPruneInfo;

CAIRN_API void cairn_prune_info_free (CairnPruneInfo * info);

/* One retention pass over disk_id (required): removes the oldest blocks
 * first, across its recordings, while a block stops at or before
 * older_than (NULL: no age limit) or the block files of the disk take more
 * than max_bytes (0: no limit), and then each stopped recording left
 * without a block.  Never removes a held block, nor the last block of a
 * recording that is not stopped (it is being written); recordings kept in
 * recording.ini are left alone.  Each recording's blocks leave its index
 * first, in one transaction, and its readers are told (changed
 * callbacks); the files are deleted only after every reader can have seen
 * that (a lookup of a pruned block then fails with CAIRN_ERROR_NOT_FOUND
 * naming it).  report (may be NULL) receives an array of CairnPruneInfo,
 * one per recording touched; the totals per source are also kept beside
 * the disk's recordings (cairn_read_prune_totals).  Passes on one disk run
 * one at a time. */
CAIRN_API gboolean cairn_prune (const char *disk_id,
    const CairnTime * older_than, guint64 max_bytes, GPtrArray ** report,
    GError ** error);

/* The same for one recording: its blocks stopping at or before before
 * (NULL: all of them that may go), and the whole recording when it is
 * stopped and left without a block.  info (may be NULL) receives what was
 * removed. */
CAIRN_API gboolean cairn_prune_recording (const char *disk_id,
    const char *recording_id, const CairnTime * before,
    CairnPruneInfo ** info, GError ** error);

/* What the prunings of disk_id have removed so far, per source, as an
 * array of CairnPruneInfo (recording_id NULL; n_blocks, bytes, until the
 * newest stop removed, removed unused); empty when nothing was. */
CAIRN_API GPtrArray *cairn_read_prune_totals (const char *disk_id,
    GError ** error);

G_END_DECLS

#endif /* CAIRN_H */
