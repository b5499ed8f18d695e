/* libcairn internals shared by its source files; not installed.
 *
 * Who calls whom (no loop runs among the files):
 *
 *   entry.c, lookup.c      the public entry and iterator API; reach an index
 *                          only through a table of backend operations
 *   keyfile.c, db.c        the two backends (recording.ini, index.sqlite3)
 *   pg.c                   the catalog (every recording in one PostgreSQL
 *                          database; pg-none.c without libpq)
 *   snapshot.c             read snapshots of database backends, their reaper
 *   db-sql.c, db-write.c   SQLite: reading, and creating and writing
 *   writer.c, catalog.c    the writer API; listings
 *   watch.c                registrations and the watchers that tell them
 *   util.c                 times, ids, checks, the root: called by all,
 *                          calls none of them
 *
 * The lock order of the library is at the top of entry.c.
 */
#ifndef CAIRN_PRIVATE_H
#define CAIRN_PRIVATE_H

#include "cairn.h"

#include <sys/types.h>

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

/* ---- util.c: blocks, times, ids, checks, the root ------------------------ */

void cairn_block_clear (CairnBlock * block);
void cairn_block_copy (CairnBlock * to, const CairnBlock * from);
void cairn_free_blocks (CairnBlock * blocks, guint n_blocks);

void cairn_time_from_usec (gint64 usec, CairnTime * time);
/* FALSE when time is not a valid index time (1970 to CAIRN_MAX_SEC,
 * microseconds 0..999999). */
gboolean cairn_time_to_usec_checked (const CairnTime * time, gint64 * usec);
gint64 cairn_time_to_usec (const CairnTime * time);
/* Parses an ISO 8601 time, one without a zone as UTC unless need_zone (the
 * rule of recording.ini, whose times carry their zone). */
gboolean cairn_time_parse (const char *text, gboolean need_zone,
    CairnTime * time, GError ** error);

/* The one "invalid index" error: CAIRN_ERROR_INVALID, "Invalid recording
 * index PATH: WHY". */
void cairn_set_invalid (GError ** error, const char *path,
    const char *format, ...) G_GNUC_PRINTF (3, 4);

/* What is wrong with a block file prefix (it must be relative, name a file
 * and have no ".." component), or NULL when nothing is. */
/* Whether a block's file prefix is a URI (file://, http://, https://)
 * rather than a path relative to the recording directory. */
gboolean cairn_prefix_is_uri (const char *file);
const char *cairn_prefix_problem (const char *file);
/* What is wrong with a block id (1 to 255 bytes of UTF-8 without control
 * characters or brackets, so that it can also name a key-file group), or
 * NULL when nothing is. */
const char *cairn_block_id_problem (const char *block_id);
/* What is wrong with a source name (the one id rule: a single path
 * component of 1 to 255 bytes of UTF-8 without control characters), or
 * NULL when nothing is. */
const char *cairn_source_problem (const char *source);
/* The disk id of a recording directory (its parent's name), newly
 * allocated: the source of a recording that names none. */
char *cairn_dir_disk_id (const char *dir);

char *cairn_get_root (void);
/* TRUE (with error) when root is a catalog: for the directory-only parts
 * of the library (holds, pruning, their totals). */
gboolean cairn_refuse_catalog (const char *root, GError ** error);
char *cairn_find_recording_dir (const char *recording_id, const char *disk_id,
    GError ** error);
gboolean cairn_dir_holds_recording (const char *dir);
gint cairn_compare_names (gconstpointer a, gconstpointer b);

/* Identity of one version of a file (recording.ini), to notice changes
 * cheaply. */
typedef struct
{
  gboolean valid;
  dev_t dev;
  ino_t ino;
  goffset size;
  gint64 mtime_ns;
  gint64 ctime_ns;
} CairnFileSig;

void cairn_file_sig_read (const char *path, CairnFileSig * sig);
gboolean cairn_file_sig_equal (const CairnFileSig * a,
    const CairnFileSig * b);

/* A point of a multi-step write where tests may stop the process: when
 * CAIRN_TEST_KILL_AT names it, the process kills itself there (SIGKILL),
 * as a crash or a power cut at that moment would leave it. */
void cairn_test_point (const char *name);

/* ---- backends: the operations every index format implements -------------- */

/* Results of lookups: 1 found, 0 not there, -1 failed (error set: the index
 * is damaged or cannot be read). */
typedef struct
{
  const char *name;
  /* The file of this format in a recording directory. */
  const char *file_name;
  /* Opens the index at path (in the recording directory dir): its state,
   * the recording's start and the stop of its last block (the start when
   * it has none), in microseconds, and the source it names (newly
   * allocated; NULL when it names none); NULL with error. */
  gpointer (*open) (const char *dir, const char *path, gint64 * start,
      gint64 * stop, char **source, GError ** error);
  void (*close) (gpointer backend);
  /* The stop of the last block, as the index is now. */
  int (*last_stop) (gpointer backend, gint64 * stop, GError ** error);
  /* 1 when the recording is stopped, 0 when it may still grow. */
  int (*is_stopped) (gpointer backend, GError ** error);
  /* The number of blocks, -1 with error. */
  gint64 (*n_blocks) (gpointer backend, GError ** error);
  /* The block holding t (start <= t < stop), else the first block after t
   * (its position in *seq; the block copied out when block is not NULL). */
  int (*block_at) (gpointer backend, gint64 t, gint64 * seq,
      CairnBlock * block, GError ** error);
  /* The block at position seq; block NULL: whether there is one.  A
   * position below the last one that has no block is damage (-1), unless
   * its block was pruned (-1 with CAIRN_ERROR_NOT_FOUND naming it). */
  int (*block_by_seq) (gpointer backend, gint64 seq, CairnBlock * block,
      GError ** error);
  /* An id the index does not hold: -1 with CAIRN_ERROR_NOT_FOUND when
   * blocks were pruned from the recording (it may have been one), else 0. */
  int (*block_by_id) (gpointer backend, const char *id, CairnBlock * block,
      GError ** error);
  /* The nearest position after (forward) or before seq holding a block,
   * across pruned positions; 0 when there is none. */
  int (*step) (gpointer backend, gint64 seq, gboolean forward, gint64 * to,
      GError ** error);
  /* The position of the first block (0 until blocks are pruned), -1 with
   * error. */
  gint64 (*first_seq) (gpointer backend, GError ** error);
} CairnBackendOps;

/* In the order a recording directory is searched: the database when it is
 * there, else recording.ini. */
extern const CairnBackendOps cairn_db_backend;
extern const CairnBackendOps cairn_keyfile_backend;

/* ---- keyfile.c: recording.ini -------------------------------------------- */

typedef struct
{
  gint64 start;
  CairnBlock *blocks;           /* sorted by start */
  guint n_blocks;
  GHashTable *by_id;            /* id -> position */
  gboolean stopped;
  char *source;                 /* [recording] source, NULL when none */
} CairnKeyFileIndex;

gboolean cairn_keyfile_parse (const char *path, const char *data,
    gsize length, CairnKeyFileIndex * index, GError ** error);
gboolean cairn_keyfile_load (const char *path, CairnKeyFileIndex * index,
    GError ** error);
void cairn_keyfile_index_clear (CairnKeyFileIndex * index);
/* Reads [recording] stopped; FALSE when the file cannot be read now. */
gboolean cairn_keyfile_read_stopped (const char *path, gboolean * stopped);

/* ---- db-sql.c, db-write.c: the SQLite index ------------------------------ */

typedef struct _CairnDb CairnDb;

typedef enum
{
  CAIRN_DB_READ,
  CAIRN_DB_WRITE
} CairnDbMode;

/* Opens an existing index database.  A reader opens it read-only and sets
 * nothing that writes; a writer switches an index found in another journal
 * mode to WAL. */
CairnDb *cairn_db_open (const char *path, CairnDbMode mode, GError ** error);
/* Creates dir/index.sqlite3 holding a recording that starts at start and
 * has no block, complete and in WAL mode before it appears under its name;
 * fails with CAIRN_ERROR_EXISTS when it is there already (also when another
 * creator made it first). */
CairnDb *cairn_db_create (const char *dir, gint64 start, const char *source,
    GError ** error);
void cairn_db_close (CairnDb * db);
/* Removes the temporary indexes that creators killed on the way left in
 * dir (named after a process that no longer runs). */
void cairn_db_remove_stale (const char *dir);
const char *cairn_db_path (CairnDb * db);

typedef struct
{
  gint64 start;
  gboolean stopped;
  char *reason;                 /* NULL unless stopped with a reason */
  /* Positions of the last and first blocks, -1 when there is none. */
  gint64 last_seq;
  gint64 first_seq;
  /* NULL when the index names none (then the disk id). */
  char *source;
  /* Blocks pruned from the recording so far, and those of them at
   * positions before the last block. */
  gint64 pruned_blocks;
  gint64 pruned_before_last;
} CairnDbRecording;

/* Frees what a CairnDbRecording holds. */
void cairn_db_recording_clear (CairnDbRecording * rec);

typedef struct
{
  gint64 start;
  gint64 stop;
  char *reason;
} CairnDbHold;

void cairn_db_hold_clear (CairnDbHold * hold);
/* Takes up an upgrade of a version 1 index made since it was opened. */
void cairn_db_refresh_version (CairnDb * db);
/* The holds of the recording, by start, as CairnDbHold; NULL with error. */
GArray *cairn_db_read_holds (CairnDb * db, GError ** error);
/* The pruned range holding seq: 1 with its first and last positions and
 * block ids (newly allocated, may be NULL), 0 when seq was never pruned. */
int cairn_db_pruned_at (CairnDb * db, gint64 seq, gint64 * first,
    gint64 * last, char **first_id, char **last_id, GError ** error);
int cairn_db_step_seq (CairnDb * db, gint64 seq, gboolean forward,
    gint64 * to, GError ** error);
/* Adds a hold; removes the holds lying within [start, stop] (their number
 * in *n_removed). */
gboolean cairn_db_add_hold (CairnDb * db, gint64 start, gint64 stop,
    const char *reason, GError ** error);
gboolean cairn_db_release_holds (CairnDb * db, gint64 start, gint64 stop,
    guint * n_removed, GError ** error);
/* Removes the blocks of blocks (CairnBlock with their positions in
 * seqs, ascending) in the caller's transaction, recording the pruned
 * ranges and the count in the recording row. */
gboolean cairn_db_remove_blocks (CairnDb * db, const gint64 * seqs,
    const CairnBlock * blocks, guint n, GError ** error);
/* Every block, in position order (CairnBlock; positions in *seqs). */
gboolean cairn_db_read_all_blocks (CairnDb * db, GArray ** blocks,
    GArray ** seqs, GError ** error);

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

/* ---- snapshot.c: read snapshots of a database ---------------------------- */

/* How long a read snapshot answers lookups; a pruner waits longer than that
 * between telling the index and deleting the files. */
#define CAIRN_SNAPSHOT_AGE (50 * G_TIME_SPAN_MILLISECOND)

/* A database backend answers its lookups from one read transaction (SQLite
 * snapshot) for a short while; see snapshot.c. */
typedef struct
{
  /* Guards the connection and everything its owner keeps beside it.  Lock
   * order: before the reaper's lock (the reaper only tries it). */
  GMutex lock;
  CairnDb *db;
  /* Monotonic time the open snapshot was taken, 0 when none. */
  gint64 since;
  /* Counts the snapshots taken: what was read on one snapshot is reused
   * only while it is the open one (see cairn_snapshot_current). */
  guint64 gen;
  /* In the reaper's list; guarded by the reaper's lock. */
  GList link;
  gboolean listed;
} CairnSnapshot;

void cairn_snapshot_init (CairnSnapshot * snap, CairnDb * db);
/* Takes the snapshot out of the reaper's list and closes the database. */
void cairn_snapshot_clear (CairnSnapshot * snap);

typedef int (*CairnSnapshotQuery) (CairnDb * db, gpointer data,
    GError ** error);

/* Runs query on a snapshot, with snap->lock held by the caller.  fresh:
 * always on a new snapshot (answers that depend on growth: the stop, the
 * last block).  Else on the snapshot there is, and, when that finds
 * nothing (0), once more on a new one: the block may have been added
 * since. */
int cairn_snapshot_query (CairnSnapshot * snap, gboolean fresh,
    CairnSnapshotQuery query, gpointer data, GError ** error);
/* TRUE while the snapshot numbered gen is open and young enough to answer
 * (snap->lock held). */
gboolean cairn_snapshot_current (CairnSnapshot * snap, guint64 gen);

/* ---- watch.c: registrations and watchers --------------------------------- */

/* Ends the registrations still attached to an entry (its dispose). */
void cairn_entry_end_registrations (CairnRecordingEntry * entry);
/* Wakes the watcher of dir in this process, if any, to look at once. */
void cairn_watch_poke (const char *dir);
/* In-process stop: runs the callbacks registered on dir. */
void cairn_watch_stop_in_process (const char *dir, const char *reason);
gboolean cairn_dir_stopped_in_process (const char *dir);

/* ---- pg.c: the catalog, every recording in one PostgreSQL database ------ */

/* TRUE when the root is a PostgreSQL connection URI. */
gboolean cairn_root_is_pg (const char *root);
/* The URI without its password (user:password@ and password=…), newly
 * allocated: what every message shows. */
char *cairn_pg_shown (const char *uri);
/* The key of a recording of the catalog in the tables of watch.c (its
 * "directory"): the URI shown, '#', disk '/' recording. */
char *cairn_pg_key (const char *uri, const char *disk, const char *recording);
/* Where the relative block prefixes of a recording of the catalog lie. */
char *cairn_pg_block_dir (const char *disk, const char *recording);
/* Makes the schema when it is not there (cairn-index init). */
gboolean cairn_pg_init (const char *uri, GError ** error);

typedef struct _CairnPgConn CairnPgConn;
CairnPgConn *cairn_pg_conn_new (const char *uri, gboolean primary,
    GError ** error);
void cairn_pg_conn_free (CairnPgConn * c);
const char *cairn_pg_conn_shown (CairnPgConn * c);

extern const CairnBackendOps cairn_pg_backend;
/* The backend of one recording of the catalog (see CairnBackendOps.open);
 * disk NULL: the first disk in name order that has it.  The disk in
 * *disk_found (newly allocated). */
gpointer cairn_pg_open (const char *uri, const char *disk,
    const char *recording, char **disk_found, gint64 * start, gint64 * stop,
    char **source, GError ** error);

typedef struct _CairnPgWriter CairnPgWriter;
/* start NULL: goes on with the recording; else makes it (EXISTS when it is
 * there: one of two creators wins). */
CairnPgWriter *cairn_pg_writer_new (const char *uri, const char *disk,
    const char *recording, const gint64 * start, const char *source,
    GError ** error);
void cairn_pg_writer_free (CairnPgWriter * w);
gboolean cairn_pg_writer_append (CairnPgWriter * w, const char *id,
    gint64 start, gint64 stop, const char *file, GError ** error);
gboolean cairn_pg_writer_stop (CairnPgWriter * w, const char *reason,
    GError ** error);
/* Takes a recording the writer made out of the catalog again (an import
 * that failed). */
gboolean cairn_pg_writer_remove (CairnPgWriter * w, GError ** error);
/* One transaction around several appends (imports). */
gboolean cairn_pg_writer_begin (CairnPgWriter * w, GError ** error);
gboolean cairn_pg_writer_end (CairnPgWriter * w, gboolean commit,
    GError ** error);

/* Listings of the catalog, as cairn_list_recordings and
 * cairn_find_recordings_at give them. */
GPtrArray *cairn_pg_list (const char *uri, const char *disk,
    GError ** error);
GPtrArray *cairn_pg_find_at (const char *uri, gint64 t, const char *disk,
    GError ** error);

/* A watcher's own connection to the primary, listening for the
 * recording's notifications. */
typedef struct _CairnPgWatch CairnPgWatch;
CairnPgWatch *cairn_pg_watch_new (gpointer backend);
void cairn_pg_watch_free (CairnPgWatch * w);
/* The socket to wait on; -1 while the connection is lost. */
int cairn_pg_watch_fd (CairnPgWatch * w);
/* Takes in what arrived (or connects again): 1 with the recording's state
 * when it may have changed (reason newly allocated or NULL), 0 when
 * nothing for it came, -1 while the catalog cannot be reached. */
int cairn_pg_watch_look (CairnPgWatch * w, gboolean * stopped, char **reason,
    gint64 * last_seq);

/* ---- entry.c ------------------------------------------------------------- */

struct _CairnRecordingEntryPrivate
{
  /* Absolute recording directory (for the catalog: cairn_pg_key); also the
   * key of the registration table. */
  char *dir;
  /* Where relative block prefixes lie: dir, or for the catalog
   * cairn_pg_block_dir. */
  char *block_dir;
  /* Recording start, microseconds. */
  gint64 start;
  /* The recording's source: what its index names, else the disk id. */
  char *source;
  /* The index, through its backend's operations; immutable once opened
   * (the backend guards its own state). */
  const CairnBackendOps *ops;
  gpointer backend;

  /* The first read of the index that failed (damage, I/O) since the entry
   * was opened, NULL while none has; guarded by fail_lock, a leaf: taken
   * under no other lock of the library, and holding none. */
  GMutex fail_lock;
  GError *failure;

  /* Registrations made through this entry (linked by entry_link); guarded
   * by the registration lock of watch.c. */
  GQueue regs;
};

/* Keeps a failed read of the entry's index (takes err; NULL: a failure
 * without words) for cairn_recording_entry_get_failure. */
void cairn_entry_failed (CairnRecordingEntry * entry, GError * err);
/* ---- holds.c: holds and the prune totals; prune.c: pruning --------------- */

/* The totals of what pruning removed, per source, beside a disk's
 * recordings (written by prune.c, read by holds.c). */
#define CAIRN_PRUNE_TOTALS ".pruned.ini"

/* Whether a block [start, stop] lies in one of holds (CairnDbHold). */
gboolean cairn_block_held (GArray * holds, gint64 start, gint64 stop);

/* The number of blocks (for listings); -1 when it cannot be read. */
gint64 cairn_entry_n_blocks (CairnRecordingEntry * entry);

G_END_DECLS

#endif /* CAIRN_PRIVATE_H */
