/* libcairn: what the two halves of the SQLite index (db-sql.c reads,
 * db-write.c creates and writes) share; not installed. */
#ifndef CAIRN_DB_SQL_H
#define CAIRN_DB_SQL_H

#include "cairn-private.h"

#include <sqlite3.h>

G_BEGIN_DECLS

#define CAIRN_DB_APP_ID 0x4361726e      /* "Carn" */
/* Version 2 added the recording's source, holds and the ranges of pruned
 * blocks; version 1 indexes are read as they are (source: the disk id, no
 * hold, nothing pruned) and brought to version 2 by the first writer. */
#define CAIRN_DB_VERSION 2
#define CAIRN_DB_VERSION_1 1

enum
{
  STMT_RECORDING,
  STMT_AT,
  STMT_BY_SEQ,
  STMT_BY_ID,
  STMT_HAS_SEQ,
  STMT_LAST,
  STMT_PRUNED,
  STMT_NEXT,
  STMT_PREV,
  STMT_HOLDS,
  N_READ_STMTS
};

struct _CairnDb
{
  sqlite3 *db;
  char *path;
  CairnDbMode mode;
  /* The schema version of the file (CAIRN_DB_VERSION_1 or CAIRN_DB_VERSION). */
  int version;
  sqlite3_stmt *stmts[N_READ_STMTS];
};

/* Sets error from the connection's last failure: "Cannot WHAT the
 * recording index PATH: CAUSE" (what in words, e.g. "read"), INVALID for
 * damage, IO otherwise. */
void cairn_db_fail (CairnDb * db, GError ** error, const char *what);
/* Runs sql; on failure sets error as cairn_db_fail with what. */
gboolean cairn_db_exec (CairnDb * db, const char *sql, const char *what,
    GError ** error);
/* Opens the file and sets up a connection; no check of its content. */
CairnDb *cairn_db_connect (const char *path, int flags, CairnDbMode mode,
    GError ** error);
/* The same, opening uri (an SQLite file: URI) for path. */
CairnDb *cairn_db_connect_uri (const char *path, const char *uri, int flags,
    CairnDbMode mode, GError ** error);
/* Prepares the readers' statements for db->version (again after an
 * upgrade). */
gboolean cairn_db_prepare (CairnDb * db, GError ** error);
/* Brings a version 1 index to the current version, in one transaction. */
gboolean cairn_db_upgrade (CairnDb * db, GError ** error);
int cairn_db_step_block_keep (CairnDb * db, sqlite3_stmt * stmt,
    gint64 * seq, CairnBlock * block, GError ** error);
/* Steps a bound block statement once and resets it (1, 0, -1). */
int cairn_db_step_block (CairnDb * db, sqlite3_stmt * stmt, gint64 * seq,
    CairnBlock * block, GError ** error);

G_END_DECLS

#endif /* CAIRN_DB_SQL_H */
