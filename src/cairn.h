/* libcairn: the camera's recording index.
 *
 * The element is built against this header only; the library behind it is a
 * separate shared object, so that the camera's own index can take its place.
 *
 * Times are pairs of 32-bit seconds and microseconds since the Unix epoch.
 * Strings handed out (block ids, path prefixes) are newly allocated and are
 * freed by the caller with g_free().  Every function is safe to call from
 * several threads at once.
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
  gint32 tv_sec;
  gint32 tv_usec;
} CairnTime;

#define CAIRN_TYPE_RECORDING_ENTRY (cairn_recording_entry_get_type ())
#define CAIRN_RECORDING_ENTRY(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), CAIRN_TYPE_RECORDING_ENTRY, CairnRecordingEntry))
#define CAIRN_IS_RECORDING_ENTRY(obj) \
  (G_TYPE_CHECK_INSTANCE_TYPE ((obj), CAIRN_TYPE_RECORDING_ENTRY))

typedef struct _CairnRecordingEntryPrivate CairnRecordingEntryPrivate;

/* One recording, as the index knows it.  Reference counted: release it with
 * g_object_unref().  The public fields never change once the entry exists. */
typedef struct
{
  GObject parent;

  /* Start of the recording ([recording] start; at or before its first block). */
  gint32 start_sec;
  gint32 start_usec;
  /* End of the recording (stop of its last block). */
  gint32 stop_sec;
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

/* TRUE when iter stands on the last block of the recording. */
CAIRN_API gboolean cairn_recording_block_iter_is_last (CairnRecordingEntry *
    entry, CairnBlockIter * iter);

/* The id of the block at iter (free with g_free), or NULL when there is no
 * block there.  index, when not NULL, receives the block's position (0 for
 * the first block). */
CAIRN_API char *cairn_recording_block_iter_block_id (CairnRecordingEntry *
    entry, CairnBlockIter * iter, guint * index);

/* Fills the block's start and stop; FALSE (and both zero) for an unknown
 * block id. */
CAIRN_API gboolean cairn_get_recording_block_times (CairnRecordingEntry *
    entry, const char *block_id, CairnTime * start, CairnTime * stop);

/* The block's absolute path prefix (free with g_free); the block file is the
 * prefix with ".mkv" appended.  NULL for an unknown block id. */
CAIRN_API char *cairn_get_recording_block_filename (CairnRecordingEntry *
    entry, const char *block_id);

CAIRN_API void cairn_recording_block_iter_free (CairnRecordingEntry * entry,
    CairnBlockIter * iter);

/* Registers callback for the stop of the entry's recording.  Returns a
 * non-zero handle.  destroy (may be NULL) is called with user_data once the
 * registration has ended (after removal, and after a callback that was
 * running at that moment has returned). */
CAIRN_API guint cairn_add_recording_entry_stop_recording_callback
    (CairnRecordingEntry * entry, CairnStopRecordingCallback callback,
    gpointer user_data, GDestroyNotify destroy);

/* Ends a registration.  Never waits for a callback in progress. */
CAIRN_API void cairn_remove_recording_entry_stop_recording_callback
    (CairnRecordingEntry * entry, guint handle);

/* Stops a recording in-process: every callback registered on it at this
 * moment runs once, on a thread of the library.  disk_id may be NULL (the
 * disks are searched as by cairn_get_recording).  FALSE when there is no
 * such recording. */
CAIRN_API gboolean cairn_stop_recording (const char *recording_id,
    const char *disk_id, const char *reason);

G_END_DECLS

#endif /* CAIRN_H */
