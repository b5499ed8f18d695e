/* libcairn internals shared by its source files; not installed. */
#ifndef CAIRN_PRIVATE_H
#define CAIRN_PRIVATE_H

#include "cairn.h"

G_BEGIN_DECLS

#define CAIRN_DEFAULT_ROOT "/var/lib/cairn/recordings"
#define CAIRN_INDEX_NAME "recording.ini"
#define CAIRN_DB_NAME "index.sqlite3"
#define CAIRN_MAX_ID_LEN 255
#define CAIRN_STOPPED_REASON "stopped"
/* Latest second whose time in nanoseconds still fits a gint64 (players turn
 * index times into 64-bit nanoseconds). */
#define CAIRN_MAX_SEC (G_MAXINT64 / G_GINT64_CONSTANT (1000000000) - 1)
#define CAIRN_MAX_USEC (CAIRN_MAX_SEC * G_USEC_PER_SEC + (G_USEC_PER_SEC - 1))

/* One block; times in microseconds since the Unix epoch. */
typedef struct
{
  gint64 start;
  gint64 stop;
  char *id;
  /* Path prefix relative to the recording directory. */
  char *file;
} CairnBlock;

void cairn_block_clear (CairnBlock * block);
void cairn_free_blocks (CairnBlock * blocks, guint n_blocks);

/* ---- times, ids, checks (cairn.c) ---------------------------------------- */

void cairn_time_from_usec (gint64 usec, CairnTime * time);
/* FALSE when time is not a valid index time (1970 to CAIRN_MAX_SEC,
 * microseconds 0..999999). */
gboolean cairn_time_to_usec_checked (const CairnTime * time, gint64 * usec);
gint64 cairn_time_to_usec (const CairnTime * time);

char *cairn_get_root (void);
/* A block file prefix must stay inside the recording directory. */
gboolean cairn_check_prefix (const char *where, const char *block_id,
    const char *file, GError ** error);
/* A block id must be non-empty, at most 255 bytes of UTF-8 without control
 * characters or brackets (so that it can also name a key-file group). */
gboolean cairn_check_block_id (const char *where, const char *block_id,
    GError ** error);
char *cairn_find_recording_dir (const char *recording_id, const char *disk_id,
    GError ** error);
gboolean cairn_dir_holds_recording (const char *dir);

/* ---- recording.ini (keyfile.c) ------------------------------------------- */

typedef struct
{
  gint64 start;
  CairnBlock *blocks;           /* sorted by start */
  guint n_blocks;
  GHashTable *by_id;            /* id -> position */
  gboolean stopped;
} CairnKeyFileIndex;

gboolean cairn_keyfile_parse (const char *path, const char *data,
    gsize length, CairnKeyFileIndex * index, GError ** error);
gboolean cairn_keyfile_load (const char *path, CairnKeyFileIndex * index,
    GError ** error);
void cairn_keyfile_index_clear (CairnKeyFileIndex * index);
/* Reads [recording] stopped; FALSE when the file cannot be read now. */
gboolean cairn_keyfile_read_stopped (const char *path, gboolean * stopped);

/* ---- the database (db.c) ------------------------------------------------- */

typedef struct _CairnDb CairnDb;

typedef enum
{
  CAIRN_DB_READ,
  CAIRN_DB_WRITE
} CairnDbMode;

/* Opens an existing index database. */
CairnDb *cairn_db_open (const char *path, CairnDbMode mode, GError ** error);
/* Creates dir/index.sqlite3 holding a recording that starts at start and
 * has no block; fails with CAIRN_ERROR_EXISTS when it is there already. */
CairnDb *cairn_db_create (const char *dir, gint64 start, GError ** error);
void cairn_db_close (CairnDb * db);
const char *cairn_db_path (CairnDb * db);

typedef struct
{
  gint64 start;
  gboolean stopped;
  char *reason;                 /* NULL unless stopped with a reason */
  /* Position of the last block, -1 when there is none. */
  gint64 last_seq;
} CairnDbRecording;

gboolean cairn_db_read_recording (CairnDb * db, CairnDbRecording * rec,
    GError ** error);

/* Block lookups: 1 found (block filled, free with cairn_block_clear),
 * 0 none, -1 an error (the row breaks the index rules, or SQLite failed). */
int cairn_db_block_at (CairnDb * db, gint64 t, gint64 * seq,
    CairnBlock * block, GError ** error);
int cairn_db_block_by_seq (CairnDb * db, gint64 seq, CairnBlock * block,
    GError ** error);
int cairn_db_block_by_id (CairnDb * db, const char *id, gint64 * seq,
    CairnBlock * block, GError ** error);
int cairn_db_has_seq (CairnDb * db, gint64 seq, GError ** error);
/* The stop of the last block; 0 when there is none. */
int cairn_db_last_stop (CairnDb * db, gint64 * stop, GError ** error);

/* Appends one block in one transaction, checking it against the last one. */
gboolean cairn_db_append (CairnDb * db, const char *block_id, gint64 start,
    gint64 stop, const char *file, GError ** error);
gboolean cairn_db_set_stopped (CairnDb * db, const char *reason,
    GError ** error);
gboolean cairn_db_begin_read (CairnDb * db, GError ** error);
void cairn_db_end_read (CairnDb * db);
/* One write transaction around several appends (for imports). */
gboolean cairn_db_begin (CairnDb * db, GError ** error);
gboolean cairn_db_commit (CairnDb * db, GError ** error);
void cairn_db_rollback (CairnDb * db);

/* ---- registrations and watchers (watch.c) -------------------------------- */

/* Ends the registrations still attached to an entry (its dispose). */
void cairn_entry_end_registrations (CairnRecordingEntry * entry);
/* Wakes the watcher of dir in this process, if any, to look at once. */
void cairn_watch_poke (const char *dir);
/* In-process stop: runs the callbacks registered on dir. */
void cairn_watch_stop_in_process (const char *dir, const char *reason);
gboolean cairn_dir_stopped_in_process (const char *dir);

/* ---- entries (cairn.c) --------------------------------------------------- */

typedef enum
{
  CAIRN_BACKEND_KEYFILE,
  CAIRN_BACKEND_DB
} CairnBackend;

struct _CairnRecordingEntryPrivate
{
  /* Absolute recording directory; also the key of the registration table. */
  char *dir;
  /* Recording start, microseconds. */
  gint64 start;
  CairnBackend backend;

  /* Key file: the whole index, immutable. */
  CairnKeyFileIndex kf;

  /* Database: one connection, its statements and a cache of the block last
   * looked up, all guarded by db_lock. */
  GMutex db_lock;
  CairnDb *db;
  /* The first read of the index that failed (damage, I/O) since the entry
   * was opened, NULL while none has; guarded by fail_lock, a leaf. */
  GMutex fail_lock;
  GError *failure;
  gint64 cache_seq;             /* -1: empty */
  CairnBlock cache;
  /* Monotonic time the open read snapshot was taken, 0 when none. */
  gint64 snap_since;
  /* In the snapshot reaper's list; guarded by its lock. */
  GList snap_link;
  gboolean in_snap_list;

  /* Registrations made through this entry (linked by entry_link); guarded
   * by the registration lock of watch.c. */
  GQueue regs;
};

/* Position of the last block, -1 when none (for listings). */
gint64 cairn_entry_last_seq (CairnRecordingEntry * entry);

G_END_DECLS

#endif /* CAIRN_PRIVATE_H */
