/* libcairn: the catalog, every recording of a site in one PostgreSQL
 * database (libpq), selected by a root that is a connection URI
 * (postgresql://… or postgres://…, passed to libpq unchanged).
 *
 * Schema (version 1, made by the first writer or `cairn-index init`):
 *
 *   cairn_schema      (version)
 *   cairn_recordings  (id, disk, recording, start_us, source, stopped,
 *                      reason, last_seq, last_stop)
 *   cairn_blocks      (rec, seq, id, start_us, stop_us, file)
 *
 * Times are 64-bit microseconds since the Unix epoch.  Positions run 0, 1,
 * 2 … without holes (the catalog is not pruned through the library).  An
 * append is one call of cairn_append() on the server: one transaction and
 * one round trip that locks the recording's row (one writer at a time),
 * checks the block against the recording and the last block, inserts it,
 * moves the recording's last position and stop and sends a notification
 * (channel "cairn", the recording's row id as payload), which listeners
 * receive when the transaction commits.  Every statement is prepared; no
 * SQL is built from input.
 *
 * Block files: a relative prefix lies under
 * $CAIRN_BLOCK_ROOT/<disk>/<recording> (default /var/lib/cairn/recordings),
 * as a directory root lays them out.
 *
 * Connections: readers use the URI as given (a standby may answer them);
 * writers and watchers ask libpq for the primary (target_session_attrs),
 * since a standby takes no write and no LISTEN.  A connection lost under
 * a call is made again (bounded) and the call retried: an append whose
 * commit may have reached the server is looked up first, so that it is
 * neither lost nor made twice.  A URI's password never appears in a message:
 * every message shows the URI as cairn_pg_shown() gives it.
 */

#include "cairn-private.h"

#include <poll.h>
#include <string.h>

#include <libpq-fe.h>

/* How long a lost connection is tried again before a call fails. */
#define CAIRN_PG_RETRY_US (10 * G_TIME_SPAN_SECOND)
/* How long a query waits for the server's answer before the connection is
 * taken for lost. */
#define CAIRN_PG_ANSWER_US (30 * G_TIME_SPAN_SECOND)
/* The same for a watcher, which tries again on its own. */
#define CAIRN_PG_WATCHER_ANSWER_US (3 * G_TIME_SPAN_SECOND)
/* Blocks read ahead by a lookup by position (a walk reads on from it). */
#define CAIRN_PG_WINDOW "32"
/* Blocks kept by an entry; the cache is emptied when it is full. */
#define CAIRN_PG_CACHE_MAX 4096

gboolean
cairn_root_is_pg (const char *root)
{
  return root && (g_str_has_prefix (root, "postgresql://") ||
      g_str_has_prefix (root, "postgres://"));
}

char *
cairn_pg_shown (const char *uri)
{
  const char *auth = strstr (uri, "://");
  GString *out;
  const char *end, *at, *colon, *query;

  if (auth == NULL)
    return g_strdup (uri);
  auth += 3;
  out = g_string_new_len (uri, auth - uri);
  end = auth + strcspn (auth, "/?");
  /* user:password@hosts: the last '@' ends the user part. */
  at = NULL;
  for (const char *p = auth; p < end; p++)
    if (*p == '@')
      at = p;
  if (at) {
    colon = memchr (auth, ':', at - auth);
    g_string_append_len (out, auth, (colon ? colon : at) - auth);
    g_string_append_len (out, at, end - at);
  } else {
    g_string_append_len (out, auth, end - auth);
  }
  query = strchr (end, '?');
  g_string_append_len (out, end, (query ? query : end + strlen (end)) - end);
  if (query) {
    char **params = g_strsplit (query + 1, "&", -1);
    gboolean first = TRUE;

    for (char **p = params; *p; p++) {
      if (g_ascii_strncasecmp (*p, "password=", 9) == 0 || **p == '\0')
        continue;
      g_string_append_c (out, first ? '?' : '&');
      g_string_append (out, *p);
      first = FALSE;
    }
    g_strfreev (params);
  }
  return g_string_free (out, FALSE);
}

/* ---- connections ------------------------------------------------------- */

typedef enum
{
  Q_RECORDING,
  Q_STATE,
  Q_AT,
  Q_SEQ,
  Q_ID,
  Q_DISK_OF,
  Q_CREATE,
  Q_APPEND,
  Q_STOP,
  Q_LIST,
  Q_FIND,
  Q_HAS_DISK,
  Q_REMOVE,
  N_QUERIES
} CairnPgQuery;

#define CAIRN_PG_BLOCK "seq, id, start_us, stop_us, file"

static const struct
{
  const char *name;
  const char *sql;
} cairn_pg_queries[N_QUERIES] = {
  {"cairn_recording", "SELECT id, start_us, source, stopped, reason, "
        "last_seq, last_stop FROM cairn_recordings WHERE disk = $1 AND "
        "recording = $2"},
  {"cairn_state", "SELECT stopped, reason, last_seq, last_stop FROM "
        "cairn_recordings WHERE id = $1"},
  {"cairn_at", "SELECT " CAIRN_PG_BLOCK " FROM cairn_blocks WHERE rec = $1 "
        "AND stop_us > $2 ORDER BY stop_us, seq LIMIT 1"},
  {"cairn_seq", "SELECT " CAIRN_PG_BLOCK " FROM cairn_blocks WHERE rec = $1 "
        "AND seq >= $2 ORDER BY seq LIMIT " CAIRN_PG_WINDOW},
  {"cairn_id", "SELECT " CAIRN_PG_BLOCK " FROM cairn_blocks WHERE rec = $1 "
        "AND id = $2"},
  {"cairn_disk_of", "SELECT disk FROM cairn_recordings WHERE recording = $1 "
        "ORDER BY disk COLLATE \"C\" LIMIT 1"},
  {"cairn_create", "INSERT INTO cairn_recordings (disk, recording, start_us, "
        "source, last_stop) VALUES ($1, $2, $3, $4, $3) RETURNING id"},
  {"cairn_append", "SELECT cairn_append ($1, $2, $3, $4, $5)"},
  {"cairn_stop", "SELECT cairn_stop ($1, $2)"},
  {"cairn_list", "SELECT disk, recording, start_us, last_stop, last_seq + 1, "
        "stopped, source, NULL FROM cairn_recordings WHERE $1::text IS NULL "
        "OR disk = $1 ORDER BY disk COLLATE \"C\", recording COLLATE \"C\""},
  /* Through the GiST index of the blocks' spans: the blocks holding the
   * time across the site, not one probe per recording. */
  {"cairn_find", "SELECT r.disk, r.recording, r.start_us, r.last_stop, "
        "r.last_seq + 1, r.stopped, r.source, b.id FROM cairn_blocks b "
        "JOIN cairn_recordings r ON r.id = b.rec WHERE "
        "int8range (b.start_us, b.stop_us) @> $1::bigint AND "
        "($2::text IS NULL OR r.disk = $2) "
        "ORDER BY r.disk COLLATE \"C\", r.recording COLLATE \"C\""},
  {"cairn_has_disk", "SELECT 1 FROM cairn_recordings WHERE disk = $1 LIMIT 1"},
  {"cairn_remove", "DELETE FROM cairn_recordings WHERE id = $1"},
};

/* Version 1 of the schema, made once under an advisory lock (so that two
 * first writers do not race).  Fixed text: nothing in it comes from
 * input. */
static const char cairn_pg_schema[] =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock (7418265093);"
    "CREATE TABLE IF NOT EXISTS cairn_schema (version integer NOT NULL);"
    "INSERT INTO cairn_schema SELECT 1 WHERE NOT EXISTS "
    "  (SELECT 1 FROM cairn_schema);"
    "CREATE TABLE IF NOT EXISTS cairn_recordings ("
    "  id bigserial PRIMARY KEY,"
    "  disk text NOT NULL,"
    "  recording text NOT NULL,"
    "  start_us bigint NOT NULL,"
    "  source text,"
    "  stopped boolean NOT NULL DEFAULT false,"
    "  reason text,"
    "  last_seq bigint NOT NULL DEFAULT -1,"
    "  last_stop bigint NOT NULL,"
    "  UNIQUE (disk, recording));"
    "CREATE INDEX IF NOT EXISTS cairn_recordings_by_id ON cairn_recordings "
    "  (recording, disk);"
    "CREATE TABLE IF NOT EXISTS cairn_blocks ("
    "  rec bigint NOT NULL REFERENCES cairn_recordings (id) ON DELETE CASCADE,"
    "  seq bigint NOT NULL,"
    "  id text NOT NULL,"
    "  start_us bigint NOT NULL,"
    "  stop_us bigint NOT NULL,"
    "  file text NOT NULL,"
    "  PRIMARY KEY (rec, seq),"
    "  UNIQUE (rec, id));"
    "CREATE INDEX IF NOT EXISTS cairn_blocks_by_stop ON cairn_blocks "
    "  (rec, stop_us, seq);"
    /* Which blocks of the whole site hold a time: [start, stop). */
    "CREATE INDEX IF NOT EXISTS cairn_blocks_span ON cairn_blocks "
    "  USING gist (int8range (start_us, stop_us));"
    "CREATE OR REPLACE FUNCTION cairn_append (r bigint, b_id text, "
    "    b_start bigint, b_stop bigint, b_file text) RETURNS bigint "
    "LANGUAGE plpgsql AS $f$ "
    "DECLARE row cairn_recordings%ROWTYPE; last_id text; n bigint; "
    "BEGIN "
    "  SELECT * INTO row FROM cairn_recordings WHERE id = r FOR UPDATE; "
    "  IF NOT FOUND THEN "
    "    RAISE EXCEPTION 'the recording is not in the catalog any more' "
    "      USING ERRCODE = 'CA002'; "
    "  END IF; "
    "  IF row.stopped THEN "
    "    RAISE EXCEPTION 'the recording is stopped: no block can be added' "
    "      USING ERRCODE = 'CA001'; "
    "  END IF; "
    "  IF b_start < row.start_us THEN "
    "    RAISE EXCEPTION 'block ''%'' starts before the recording', b_id "
    "      USING ERRCODE = 'CA001'; "
    "  END IF; "
    "  IF b_start < row.last_stop AND row.last_seq >= 0 THEN "
    "    SELECT id INTO last_id FROM cairn_blocks WHERE rec = r AND "
    "      seq = row.last_seq; "
    "    RAISE EXCEPTION 'block ''%'' starts before block ''%'' stops', "
    "      b_id, last_id USING ERRCODE = 'CA001'; "
    "  END IF; "
    "  n := row.last_seq + 1; "
    "  INSERT INTO cairn_blocks VALUES (r, n, b_id, b_start, b_stop, b_file); "
    "  UPDATE cairn_recordings SET last_seq = n, last_stop = b_stop "
    "    WHERE id = r; "
    "  PERFORM pg_notify ('cairn', r::text); "
    "  RETURN n; "
    "END $f$;"
    "CREATE OR REPLACE FUNCTION cairn_stop (r bigint, why text) RETURNS void "
    "LANGUAGE plpgsql AS $f$ "
    "DECLARE row cairn_recordings%ROWTYPE; "
    "BEGIN "
    "  SELECT * INTO row FROM cairn_recordings WHERE id = r FOR UPDATE; "
    "  IF NOT FOUND THEN "
    "    RAISE EXCEPTION 'the recording is not in the catalog any more' "
    "      USING ERRCODE = 'CA002'; "
    "  END IF; "
    "  IF row.stopped THEN "
    "    RAISE EXCEPTION 'the recording is stopped already' "
    "      USING ERRCODE = 'CA001'; "
    "  END IF; "
    "  UPDATE cairn_recordings SET stopped = true, reason = why WHERE id = r; "
    "  PERFORM pg_notify ('cairn', r::text); "
    "END $f$;"
    "COMMIT;";

#define CAIRN_PG_SCHEMA_VERSION 1

struct _CairnPgConn
{
  char *uri;
  char *shown;
  /* A watcher's connection: one try to connect, shorter bounds, so that
   * its thread is back at its poll() soon (a removal joins it). */
  gboolean watcher;
  gboolean primary;
  PGconn *conn;
  /* Which queries are prepared on conn (those on tables not made yet are
   * prepared once they are). */
  gboolean prepared[N_QUERIES];
};

static void
cairn_pg_set_error (GError ** error, CairnPgConn * c, int code,
    const char *what, const char *why)
{
  char *text = g_strstrip (g_strdup (why ? why : "unknown error"));

  g_set_error (error, CAIRN_ERROR, code, "Catalog %s: %s: %s", c->shown,
      what, text);
  g_free (text);
}

/* The server's notices ("relation … already exists, skipping") are not
 * the user's business. */
static void
cairn_pg_notice (void *data, const char *message)
{
  (void) data;
  g_debug ("catalog: %s", message);
}

static gboolean
cairn_pg_connect (CairnPgConn * c, GError ** error)
{
  const char *keys[] = { "connect_timeout", "dbname", "target_session_attrs",
    "application_name", NULL
  };
  const char *values[] = { c->watcher ? "2" : "10", c->uri,
    c->primary ? "primary" : NULL, "cairn", NULL
  };

  if (!c->primary) {
    keys[2] = "application_name";
    values[2] = "cairn";
    keys[3] = NULL;
  }
  if (c->conn)
    PQfinish (c->conn);
  c->conn = PQconnectdbParams (keys, values, 1);
  if (PQstatus (c->conn) != CONNECTION_OK) {
    cairn_pg_set_error (error, c, CAIRN_ERROR_IO, "cannot connect",
        PQerrorMessage (c->conn));
    PQfinish (c->conn);
    c->conn = NULL;
    return FALSE;
  }
  PQsetNoticeProcessor (c->conn, cairn_pg_notice, NULL);
  memset (c->prepared, 0, sizeof (c->prepared));
  return TRUE;
}

CairnPgConn *
cairn_pg_conn_new (const char *uri, gboolean primary, GError ** error)
{
  CairnPgConn *c = g_new0 (CairnPgConn, 1);

  c->uri = g_strdup (uri);
  c->shown = cairn_pg_shown (uri);
  c->primary = primary;
  if (!cairn_pg_connect (c, error)) {
    cairn_pg_conn_free (c);
    return NULL;
  }
  return c;
}

void
cairn_pg_conn_free (CairnPgConn * c)
{
  if (c == NULL)
    return;
  if (c->conn)
    PQfinish (c->conn);
  g_free (c->shown);
  g_free (c->uri);
  g_free (c);
}

const char *
cairn_pg_conn_shown (CairnPgConn * c)
{
  return c->shown;
}

/* Makes the connection again after it was lost, for up to
 * CAIRN_PG_RETRY_US (a restarting server, a failover). */
static gboolean
cairn_pg_reconnect (CairnPgConn * c, GError ** error)
{
  gint64 end = g_get_monotonic_time () + (c->watcher ? 0 :
      CAIRN_PG_RETRY_US);
  gulong wait = 20000;

  for (;;) {
    GError *err = NULL;

    if (cairn_pg_connect (c, &err))
      return TRUE;
    if (g_get_monotonic_time () + (gint64) wait > end) {
      g_propagate_error (error, err);
      return FALSE;
    }
    g_debug ("%s", err->message);
    g_error_free (err);
    g_usleep (wait);
    wait = MIN (wait * 2, 500000);
  }
}

/* The bound on an answer; CAIRN_TEST_PG_ANSWER_MS shortens it for the
 * tests of a server that stops answering. */
static gint64
cairn_pg_answer_us (void)
{
  const char *ms = g_getenv ("CAIRN_TEST_PG_ANSWER_MS");
  gint64 v = ms ? g_ascii_strtoll (ms, NULL, 10) * 1000 : 0;

  return v > 0 ? v : CAIRN_PG_ANSWER_US;
}

/* Waits for the answer to what was sent on c, at most CAIRN_PG_ANSWER_US
 * (a watcher CAIRN_PG_WATCHER_ANSWER_US): the first failed result, else
 * the last (to PQclear), or NULL with error when the server did not answer
 * in time (the connection is then closed: it is in an unknown state). */
static PGresult *
cairn_pg_await (CairnPgConn * c, GError ** error)
{
  gint64 end = g_get_monotonic_time () + (c->watcher ?
      MIN (cairn_pg_answer_us (), CAIRN_PG_WATCHER_ANSWER_US) :
      cairn_pg_answer_us ());
  PGresult *keep = NULL, *r;

  for (;;) {
    while (!PQisBusy (c->conn)) {
      ExecStatusType st;

      r = PQgetResult (c->conn);
      if (r == NULL)
        return keep;
      st = PQresultStatus (r);
      if (keep && (PQresultStatus (keep) == PGRES_FATAL_ERROR ||
              PQresultStatus (keep) == PGRES_NONFATAL_ERROR) &&
          st != PGRES_FATAL_ERROR) {
        PQclear (r);
      } else {
        PQclear (keep);
        keep = r;
      }
    }
    {
      gint64 left = end - g_get_monotonic_time ();
      struct pollfd fd = { PQsocket (c->conn), POLLIN, 0 };

      if (left <= 0) {
        PQclear (keep);
        cairn_pg_set_error (error, c, CAIRN_ERROR_IO, "no answer",
            "the server did not answer in time");
        PQfinish (c->conn);
        c->conn = NULL;
        return NULL;
      }
      if (fd.fd < 0 || poll (&fd, 1, (int) ((left + 999) / 1000)) < 0)
        fd.revents = POLLERR;
      /* On a lost connection this fails, and the next result says so. */
      PQconsumeInput (c->conn);
    }
  }
}

/* Sends sql (fixed text: nothing of it comes from input) and waits for its
 * answer, as cairn_pg_await. */
static PGresult *
cairn_pg_simple (CairnPgConn * c, const char *sql, GError ** error)
{
  if (c->conn == NULL) {
    cairn_pg_set_error (error, c, CAIRN_ERROR_IO, "not connected", NULL);
    return NULL;
  }
  if (!PQsendQuery (c->conn, sql)) {
    cairn_pg_set_error (error, c, CAIRN_ERROR_IO, "cannot send a query",
        PQerrorMessage (c->conn));
    return NULL;
  }
  return cairn_pg_await (c, error);
}

/* Whether a failed result means the connection is gone: libpq says so,
 * or the server ended the session (SQLSTATE class 57, a shutdown or
 * restart; class 08, connection exceptions), or no server answer came at
 * all. */
static gboolean
cairn_pg_lost (CairnPgConn * c, PGresult * res)
{
  const char *state = PQresultErrorField (res, PG_DIAG_SQLSTATE);

  return PQstatus (c->conn) == CONNECTION_BAD || state == NULL ||
      g_str_has_prefix (state, "57") || g_str_has_prefix (state, "08");
}

/* After a query that got no answer (it could not be sent, or the server
 * did not answer in time): the connection is closed, and TRUE when the
 * caller is to try again (again), else FALSE with error. */
static gboolean
cairn_pg_drop (CairnPgConn * c, gboolean again, GError ** error)
{
  if (c->conn) {
    if (error && *error == NULL)
      cairn_pg_set_error (error, c, CAIRN_ERROR_IO, "cannot send a query",
          PQerrorMessage (c->conn));
    PQfinish (c->conn);
    c->conn = NULL;
  }
  if (again)
    g_clear_error (error);
  return again;
}

/* Runs a prepared query; NULL with error (the connection then closed when
 * it was lost).  retry: a query that changes
 * nothing, run again once on a new connection when this one was lost. */
static PGresult *
cairn_pg_exec (CairnPgConn * c, CairnPgQuery q, int n, const char *const *v,
    gboolean retry, GError ** error)
{
  for (int attempt = 0;; attempt++) {
    PGresult *res;
    ExecStatusType st;

    if (c->conn == NULL && !cairn_pg_reconnect (c, error))
      return NULL;
    /* Each query is prepared on its first use on this connection, so that
     * an open costs the connection and the queries it runs. */
    if (!c->prepared[q]) {
      res = PQsendPrepare (c->conn, cairn_pg_queries[q].name,
          cairn_pg_queries[q].sql, 0, NULL) ? cairn_pg_await (c, error) :
          NULL;
      if (res == NULL) {
        if (cairn_pg_drop (c, retry && attempt == 0, error))
          continue;
        return NULL;
      }
      if (PQresultStatus (res) == PGRES_COMMAND_OK) {
        c->prepared[q] = TRUE;
        PQclear (res);
      } else if (retry && attempt == 0 && cairn_pg_lost (c, res)) {
        PQclear (res);
        PQfinish (c->conn);
        c->conn = NULL;
        continue;
      } else {
        /* No schema yet (42P01) or another failure: the caller tells. */
        return res;
      }
    }
    res = PQsendQueryPrepared (c->conn, cairn_pg_queries[q].name, n, v,
        NULL, NULL, 0) ? cairn_pg_await (c, error) : NULL;
    if (res == NULL) {
      if (cairn_pg_drop (c, retry && attempt == 0, error))
        continue;
      return NULL;
    }
    st = PQresultStatus (res);
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK)
      return res;
    if (retry && attempt == 0 && cairn_pg_lost (c, res)) {
      PQclear (res);
      PQfinish (c->conn);
      c->conn = NULL;
      continue;
    }
    return res;
  }
}

/* A failed result that says the catalog has no schema yet (so no
 * recording either). */
static gboolean
cairn_pg_no_schema (PGresult * res)
{
  return g_strcmp0 (PQresultErrorField (res, PG_DIAG_SQLSTATE), "42P01") == 0;
}

/* The error of a failed result (consumed); its SQLSTATE decides the code. */
static void
cairn_pg_result_error (GError ** error, CairnPgConn * c, PGresult * res,
    const char *what)
{
  const char *state = res ? PQresultErrorField (res, PG_DIAG_SQLSTATE) : NULL;
  const char *primary = res ? PQresultErrorField (res,
      PG_DIAG_MESSAGE_PRIMARY) : NULL;
  int code = CAIRN_ERROR_IO;

  if (g_strcmp0 (state, "CA001") == 0)
    code = CAIRN_ERROR_INVALID;
  else if (g_strcmp0 (state, "CA002") == 0 || g_strcmp0 (state, "42P01") == 0)
    code = CAIRN_ERROR_NOT_FOUND;
  else if (g_strcmp0 (state, "23505") == 0)
    code = CAIRN_ERROR_EXISTS;
  if (primary == NULL)
    primary = c->conn ? PQerrorMessage (c->conn) : "connection lost";
  cairn_pg_set_error (error, c, code, what, primary);
  PQclear (res);
}

gboolean
cairn_pg_init_schema (CairnPgConn * c, GError ** error)
{
  PGresult *res;
  int version;

  if (c->conn == NULL && !cairn_pg_reconnect (c, error))
    return FALSE;
  res = cairn_pg_simple (c, "SELECT max(version) FROM cairn_schema", error);
  if (res == NULL)
    return FALSE;
  version = PQresultStatus (res) == PGRES_TUPLES_OK && PQntuples (res) == 1 ?
      atoi (PQgetvalue (res, 0, 0)) : -1;
  PQclear (res);
  if (version == CAIRN_PG_SCHEMA_VERSION)
    return TRUE;
  res = cairn_pg_simple (c, cairn_pg_schema, error);
  if (res == NULL)
    return FALSE;
  if (PQresultStatus (res) != PGRES_COMMAND_OK) {
    cairn_pg_set_error (error, c, CAIRN_ERROR_IO, "cannot make the schema",
        PQresultErrorMessage (res));
    PQclear (res);
    PQclear (cairn_pg_simple (c, "ROLLBACK", NULL));
    return FALSE;
  }
  PQclear (res);
  res = cairn_pg_simple (c, "SELECT max(version) FROM cairn_schema", error);
  if (res == NULL)
    return FALSE;
  version = PQresultStatus (res) == PGRES_TUPLES_OK && PQntuples (res) == 1 ?
      atoi (PQgetvalue (res, 0, 0)) : -1;
  PQclear (res);
  if (version != CAIRN_PG_SCHEMA_VERSION) {
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "Catalog %s: schema version %d, this library knows %d", c->shown,
        version, CAIRN_PG_SCHEMA_VERSION);
    return FALSE;
  }
  return TRUE;
}

/* ---- values ------------------------------------------------------------ */

static gint64
cairn_pg_int (PGresult * res, int row, int col)
{
  return g_ascii_strtoll (PQgetvalue (res, row, col), NULL, 10);
}

static char *
cairn_pg_text (PGresult * res, int row, int col)
{
  return PQgetisnull (res, row, col) ? NULL :
      g_strdup (PQgetvalue (res, row, col));
}

static gboolean
cairn_pg_bool (PGresult * res, int row, int col)
{
  return PQgetvalue (res, row, col)[0] == 't';
}

/* ---- the recording's state --------------------------------------------- */

typedef struct
{
  gboolean stopped;
  char *reason;
  gint64 last_seq;
  gint64 last_stop;
} CairnPgState;

static int
cairn_pg_read_state (CairnPgConn * c, gint64 rec, CairnPgState * st,
    GError ** error)
{
  char id[24];
  const char *v[1] = { id };
  PGresult *res;

  g_snprintf (id, sizeof (id), "%" G_GINT64_FORMAT, rec);
  res = cairn_pg_exec (c, Q_STATE, 1, v, TRUE, error);
  if (res == NULL)
    return -1;
  if (PQresultStatus (res) != PGRES_TUPLES_OK) {
    cairn_pg_result_error (error, c, res, "cannot read the recording");
    return -1;
  }
  if (PQntuples (res) != 1) {
    PQclear (res);
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
        "Catalog %s: the recording is not there any more", c->shown);
    return -1;
  }
  st->stopped = cairn_pg_bool (res, 0, 0);
  st->reason = cairn_pg_text (res, 0, 1);
  st->last_seq = cairn_pg_int (res, 0, 2);
  st->last_stop = cairn_pg_int (res, 0, 3);
  PQclear (res);
  return 1;
}

/* Finds the recording: its row id, start and source; 0 when the catalog
 * has no such recording (or no schema yet). */
static int
cairn_pg_find (CairnPgConn * c, const char *disk, const char *recording,
    gint64 * rec, gint64 * start, char **source, CairnPgState * st,
    GError ** error)
{
  const char *v[2] = { disk, recording };
  PGresult *res = cairn_pg_exec (c, Q_RECORDING, 2, v, TRUE, error);

  if (res == NULL)
    return -1;
  if (PQresultStatus (res) != PGRES_TUPLES_OK) {
    if (cairn_pg_no_schema (res)) {
      PQclear (res);
      return 0;
    }
    cairn_pg_result_error (error, c, res, "cannot read the recording");
    return -1;
  }
  if (PQntuples (res) != 1) {
    PQclear (res);
    return 0;
  }
  *rec = cairn_pg_int (res, 0, 0);
  *start = cairn_pg_int (res, 0, 1);
  if (source)
    *source = cairn_pg_text (res, 0, 2);
  if (st) {
    st->stopped = cairn_pg_bool (res, 0, 3);
    st->reason = cairn_pg_text (res, 0, 4);
    st->last_seq = cairn_pg_int (res, 0, 5);
    st->last_stop = cairn_pg_int (res, 0, 6);
  }
  PQclear (res);
  return 1;
}

/* The first disk in name order holding recording, on c. */
static char *
cairn_pg_disk_on (CairnPgConn * c, const char *recording, GError ** error)
{
  const char *v[1] = { recording };
  PGresult *res = cairn_pg_exec (c, Q_DISK_OF, 1, v, TRUE, error);
  char *disk = NULL;

  if (res && PQresultStatus (res) == PGRES_TUPLES_OK) {
    if (PQntuples (res) == 1)
      disk = g_strdup (PQgetvalue (res, 0, 0));
    else
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No recording '%s' in the catalog %s", recording, c->shown);
    PQclear (res);
  } else if (res && cairn_pg_no_schema (res)) {
    PQclear (res);
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
        "No recording '%s' in the catalog %s", recording, c->shown);
  } else if (res) {
    cairn_pg_result_error (error, c, res, "cannot look for the recording");
  }
  return disk;
}

char *
cairn_pg_key (const char *uri, const char *disk, const char *recording)
{
  char *shown = cairn_pg_shown (uri);
  char *key = g_strdup_printf ("%s#%s/%s", shown, disk, recording);

  g_free (shown);
  return key;
}

char *
cairn_pg_block_dir (const char *disk, const char *recording)
{
  const char *root = g_getenv ("CAIRN_BLOCK_ROOT");
  char *abs, *dir;

  if (root == NULL || *root == '\0')
    root = CAIRN_DEFAULT_ROOT;
  abs = g_canonicalize_filename (root, NULL);
  dir = g_build_filename (abs, disk, recording, NULL);
  g_free (abs);
  return dir;
}

/* ---- the reader -------------------------------------------------------- */

typedef struct
{
  GMutex lock;
  CairnPgConn *c;
  gint64 rec;
  char rec_text[24];
  /* The last position seen (blocks 0 … last_seq are there for good). */
  gint64 last_seq;
  /* seq -> CairnPgKept, id -> the same, and the same in time order (by
   * start, then seq): blocks never change once in the catalog, so what was
   * read once is kept (up to a bound). */
  GHashTable *by_seq;
  GHashTable *by_id;
  GTree *by_start;
  /* The state once the recording is stopped (final.stopped TRUE). */
  CairnPgState final;
} CairnPg;

typedef struct
{
  /* First: the key of by_start and by_seq. */
  gint64 start;
  gint64 seq;
  CairnBlock block;
} CairnPgKept;

static gint
cairn_pg_kept_cmp (gconstpointer a, gconstpointer b, gpointer data)
{
  const CairnPgKept *x = a, *y = b;

  (void) data;
  if (x->start != y->start)
    return x->start < y->start ? -1 : 1;
  return x->seq < y->seq ? -1 : x->seq > y->seq;
}

static void
cairn_pg_forget_all (CairnPg * pg)
{
  g_hash_table_remove_all (pg->by_id);
  g_tree_destroy (pg->by_start);
  pg->by_start = g_tree_new_full (cairn_pg_kept_cmp, NULL, NULL, NULL);
  g_hash_table_remove_all (pg->by_seq);
}

static void
cairn_pg_kept_free (gpointer data)
{
  CairnPgKept *k = data;

  cairn_block_clear (&k->block);
  g_free (k);
}

static void
cairn_pg_keep (CairnPg * pg, gint64 seq, const CairnBlock * block)
{
  CairnPgKept *kept;

  if (g_hash_table_contains (pg->by_seq, &seq))
    return;
  kept = g_new0 (CairnPgKept, 1);
  kept->start = block->start;
  kept->seq = seq;
  cairn_block_copy (&kept->block, block);
  g_hash_table_insert (pg->by_seq, &kept->seq, kept);
  g_hash_table_insert (pg->by_id, kept->block.id, kept);
  g_tree_insert (pg->by_start, kept, kept);
  pg->last_seq = MAX (pg->last_seq, seq);
}

/* Reads the rows of a block query into the cache; the first in *first. */
static int
cairn_pg_take_blocks (CairnPg * pg, PGresult * res, gint64 * seq,
    CairnBlock * first)
{
  int n = PQntuples (res);

  /* Emptied before the rows are taken, never while: the caller looks up
   * one of them next. */
  if (g_hash_table_size (pg->by_seq) + n > CAIRN_PG_CACHE_MAX)
    cairn_pg_forget_all (pg);
  for (int i = 0; i < n; i++) {
    CairnBlock b = {
      cairn_pg_int (res, i, 2), cairn_pg_int (res, i, 3),
      PQgetvalue (res, i, 1), PQgetvalue (res, i, 4)
    };
    gint64 s = cairn_pg_int (res, i, 0);

    if (i == 0) {
      if (seq)
        *seq = s;
      if (first)
        cairn_block_copy (first, &b);
    }
    cairn_pg_keep (pg, s, &b);
  }
  return n > 0;
}

/* Runs one of the block queries (the recording's row id and one value) and
 * keeps its rows; 1 with the first row's position in *seq and its block in
 * *first, 0 for no row, -1 with error.  pg->lock is held. */
static int
cairn_pg_query_blocks (CairnPg * pg, int query, const char *value,
    gint64 * seq, CairnBlock * first, GError ** error)
{
  const char *v[2] = { pg->rec_text, value };
  PGresult *res = cairn_pg_exec (pg->c, query, 2, v, TRUE, error);
  int found;

  if (res == NULL || PQresultStatus (res) != PGRES_TUPLES_OK) {
    if (res)
      cairn_pg_result_error (error, pg->c, res, "cannot look up a block");
    return -1;
  }
  found = cairn_pg_take_blocks (pg, res, seq, first);
  PQclear (res);
  return found;
}

gpointer
cairn_pg_open (const char *uri, const char *disk_id, const char *recording,
    char **disk_found, gint64 * start, gint64 * stop, char **source,
    GError ** error)
{
  CairnPgConn *c = cairn_pg_conn_new (uri, FALSE, error);
  CairnPgState st = { 0 };
  CairnPg *pg;
  gint64 rec = 0;
  char *disk;
  int found;

  if (c == NULL)
    return NULL;
  /* Without a disk: the first in name order, on the same connection. */
  disk = disk_id ? g_strdup (disk_id) : cairn_pg_disk_on (c, recording,
      error);
  if (disk == NULL) {
    cairn_pg_conn_free (c);
    return NULL;
  }
  found = cairn_pg_find (c, disk, recording, &rec, start, source, &st,
      error);
  if (found <= 0) {
    if (found == 0)
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No recording '%s' on disk '%s' in the catalog %s", recording,
          disk, c->shown);
    cairn_pg_conn_free (c);
    g_free (disk);
    return NULL;
  }
  *stop = st.last_seq >= 0 ? st.last_stop : *start;
  g_free (st.reason);
  *disk_found = disk;

  pg = g_new0 (CairnPg, 1);
  g_mutex_init (&pg->lock);
  pg->c = c;
  pg->rec = rec;
  g_snprintf (pg->rec_text, sizeof (pg->rec_text), "%" G_GINT64_FORMAT, rec);
  pg->last_seq = st.last_seq;
  pg->by_seq = g_hash_table_new_full (g_int64_hash, g_int64_equal, NULL,
      cairn_pg_kept_free);
  pg->by_id = g_hash_table_new (g_str_hash, g_str_equal);
  pg->by_start = g_tree_new_full (cairn_pg_kept_cmp, NULL, NULL, NULL);
  return pg;
}

static void
cairn_pgb_close (gpointer backend)
{
  CairnPg *pg = backend;

  g_hash_table_unref (pg->by_id);
  g_tree_destroy (pg->by_start);
  g_hash_table_unref (pg->by_seq);
  g_free (pg->final.reason);
  cairn_pg_conn_free (pg->c);
  g_mutex_clear (&pg->lock);
  g_free (pg);
}

static int
cairn_pgb_state (CairnPg * pg, CairnPgState * st, GError ** error)
{
  int res;

  g_mutex_lock (&pg->lock);
  if (pg->final.stopped) {
    /* A stopped recording of the catalog never changes again. */
    *st = pg->final;
    st->reason = g_strdup (pg->final.reason);
    g_mutex_unlock (&pg->lock);
    return 1;
  }
  res = cairn_pg_read_state (pg->c, pg->rec, st, error);
  if (res > 0) {
    pg->last_seq = MAX (pg->last_seq, st->last_seq);
    if (st->stopped) {
      pg->final = *st;
      pg->final.reason = g_strdup (st->reason);
    }
  }
  g_mutex_unlock (&pg->lock);
  return res;
}

static int
cairn_pgb_last_stop (gpointer backend, gint64 * stop, GError ** error)
{
  CairnPgState st = { 0 };

  if (cairn_pgb_state (backend, &st, error) < 0)
    return -1;
  g_free (st.reason);
  *stop = st.last_stop;
  return st.last_seq >= 0;
}

static int
cairn_pgb_is_stopped (gpointer backend, GError ** error)
{
  CairnPgState st = { 0 };

  if (cairn_pgb_state (backend, &st, error) < 0)
    return -1;
  g_free (st.reason);
  return st.stopped;
}

static gint64
cairn_pgb_n_blocks (gpointer backend, GError ** error)
{
  CairnPgState st = { 0 };

  if (cairn_pgb_state (backend, &st, error) < 0)
    return -1;
  g_free (st.reason);
  return st.last_seq + 1;
}

static int
cairn_pgb_block_at (gpointer backend, gint64 t, gint64 * seq,
    CairnBlock * block, GError ** error)
{
  CairnPg *pg = backend;
  char at[24];
  CairnPgKept probe = { t, G_MAXINT64, { 0 } };
  GTreeNode *node;
  int found;

  g_mutex_lock (&pg->lock);
  /* A kept block holding t is the answer (blocks do not overlap): the last
   * kept block starting at or before t, if it stops after t. */
  node = g_tree_upper_bound (pg->by_start, &probe);
  node = node ? g_tree_node_previous (node) : g_tree_node_last (pg->by_start);
  {
    CairnPgKept *k = node ? g_tree_node_value (node) : NULL;
    GTreeNode *after = node ? g_tree_node_next (node) :
        g_tree_node_first (pg->by_start);
    CairnPgKept *n = after ? g_tree_node_value (after) : NULL;

    /* Else, in a gap (or before the first block), the next block, when
     * the one before the gap is kept too and nothing lies between. */
    if (k && !(k->block.start <= t && t < k->block.stop))
      k = n && n->seq == k->seq + 1 && k->block.stop <= t && n->block.start > t
          ? n : NULL;
    else if (!k && n && n->seq == 0 && n->block.start > t)
      k = n;
    if (k) {
      *seq = k->seq;
      if (block)
        cairn_block_copy (block, &k->block);
      g_mutex_unlock (&pg->lock);
      return 1;
    }
  }
  g_snprintf (at, sizeof (at), "%" G_GINT64_FORMAT, t);
  found = cairn_pg_query_blocks (pg, Q_AT, at, seq, block, error);
  g_mutex_unlock (&pg->lock);
  return found;
}

static int
cairn_pgb_block_by_seq (gpointer backend, gint64 seq, CairnBlock * block,
    GError ** error)
{
  CairnPg *pg = backend;
  char at[24];
  CairnPgKept *kept;
  gint64 first = -1;
  int found;

  if (seq < 0)
    return 0;
  g_mutex_lock (&pg->lock);
  kept = g_hash_table_lookup (pg->by_seq, &seq);
  if (kept) {
    if (block)
      cairn_block_copy (block, &kept->block);
    g_mutex_unlock (&pg->lock);
    return 1;
  }
  g_snprintf (at, sizeof (at), "%" G_GINT64_FORMAT, seq);
  found = cairn_pg_query_blocks (pg, Q_SEQ, at, &first, NULL, error);
  if (found < 0) {
    g_mutex_unlock (&pg->lock);
    return -1;
  }
  if (found && first != seq) {
    /* Positions have no holes: a later block without this one is damage. */
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
        "Catalog %s: block position %" G_GINT64_FORMAT " is missing",
        pg->c->shown, seq);
    g_mutex_unlock (&pg->lock);
    return -1;
  }
  kept = found ? g_hash_table_lookup (pg->by_seq, &seq) : NULL;
  if (kept && block)
    cairn_block_copy (block, &kept->block);
  g_mutex_unlock (&pg->lock);
  return kept != NULL;
}

static int
cairn_pgb_block_by_id (gpointer backend, const char *id, CairnBlock * block,
    GError ** error)
{
  CairnPg *pg = backend;
  CairnPgKept *kept;
  int found;

  g_mutex_lock (&pg->lock);
  kept = g_hash_table_lookup (pg->by_id, id);
  if (kept) {
    if (block)
      cairn_block_copy (block, &kept->block);
    g_mutex_unlock (&pg->lock);
    return 1;
  }
  found = cairn_pg_query_blocks (pg, Q_ID, id, NULL, block, error);
  g_mutex_unlock (&pg->lock);
  return found;
}

static int
cairn_pgb_step (gpointer backend, gint64 seq, gboolean forward, gint64 * to,
    GError ** error)
{
  CairnPg *pg = backend;
  gint64 last;

  if (!forward) {
    if (seq <= 0)
      return 0;
    *to = seq - 1;
    return 1;
  }
  g_mutex_lock (&pg->lock);
  last = pg->last_seq;
  g_mutex_unlock (&pg->lock);
  if (seq + 1 > last) {
    CairnPgState st = { 0 };

    if (cairn_pgb_state (pg, &st, error) < 0)
      return -1;
    g_free (st.reason);
    last = st.last_seq;
  }
  if (seq + 1 > last)
    return 0;
  *to = seq + 1;
  return 1;
}

static gint64
cairn_pgb_first_seq (gpointer backend, GError ** error)
{
  (void) backend;
  (void) error;
  return 0;
}

static gpointer
cairn_pgb_open (const char *dir, const char *path, gint64 * start,
    gint64 * stop, char **source, GError ** error)
{
  (void) dir;
  (void) start;
  (void) stop;
  (void) source;
  g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
      "%s is not a catalog", path);
  return NULL;
}

const CairnBackendOps cairn_pg_backend = {
  "catalog",
  NULL,
  cairn_pgb_open,
  cairn_pgb_close,
  cairn_pgb_last_stop,
  cairn_pgb_is_stopped,
  cairn_pgb_n_blocks,
  cairn_pgb_block_at,
  cairn_pgb_block_by_seq,
  cairn_pgb_block_by_id,
  cairn_pgb_step,
  cairn_pgb_first_seq,
};

/* ---- the writer -------------------------------------------------------- */

struct _CairnPgWriter
{
  /* Guards the connection: the API may be called from several threads. */
  GMutex lock;
  CairnPgConn *c;
  gint64 rec;
  char rec_text[24];
  /* Between cairn_pg_writer_begin and _end. */
  gboolean in_transaction;
};

CairnPgWriter *
cairn_pg_writer_new (const char *uri, const char *disk, const char *recording,
    const gint64 * start, const char *source, GError ** error)
{
  CairnPgConn *c = cairn_pg_conn_new (uri, TRUE, error);
  CairnPgWriter *w;
  CairnPgState st = { 0 };
  gint64 rec = 0, rec_start = 0;
  char *rec_source = NULL;

  if (c == NULL)
    return NULL;
  if (start) {
    char s[24];
    const char *v[4] = { disk, recording, s, source };
    PGresult *res;

    if (!cairn_pg_init_schema (c, error)) {
      cairn_pg_conn_free (c);
      return NULL;
    }
    g_snprintf (s, sizeof (s), "%" G_GINT64_FORMAT, *start);
    /* The unique (disk, recording) key lets exactly one creator win. */
    res = cairn_pg_exec (c, Q_CREATE, 4, v, FALSE, error);
    if (res && PQresultStatus (res) == PGRES_TUPLES_OK) {
      rec = cairn_pg_int (res, 0, 0);
      PQclear (res);
    } else {
      if (res && g_strcmp0 (PQresultErrorField (res, PG_DIAG_SQLSTATE),
              "23505") == 0) {
        PQclear (res);
        g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_EXISTS,
            "Recording '%s' exists already on disk '%s'", recording, disk);
      } else if (res) {
        cairn_pg_result_error (error, c, res, "cannot make the recording");
      }
      cairn_pg_conn_free (c);
      return NULL;
    }
  } else {
    int found = cairn_pg_find (c, disk, recording, &rec, &rec_start,
        &rec_source, &st, error);

    if (found == 0)
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
          "No recording '%s' on disk '%s' in the catalog %s", recording,
          disk, c->shown);
    else if (found > 0 && st.stopped)
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
          "Recording '%s' on disk '%s' is stopped", recording, disk);
    else if (found > 0 && source && strcmp (source, rec_source ? rec_source :
            disk) != 0)
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_INVALID,
          "Recording '%s' on disk '%s' comes from source '%s', not '%s'",
          recording, disk, rec_source ? rec_source : disk, source);
    else if (found > 0 && !cairn_pg_init_schema (c, error))
      found = -1;
    else if (found > 0)
      found = 2;
    g_free (rec_source);
    g_free (st.reason);
    if (found != 2) {
      cairn_pg_conn_free (c);
      return NULL;
    }
  }

  w = g_new0 (CairnPgWriter, 1);
  g_mutex_init (&w->lock);
  w->c = c;
  w->rec = rec;
  g_snprintf (w->rec_text, sizeof (w->rec_text), "%" G_GINT64_FORMAT, rec);
  return w;
}

void
cairn_pg_writer_free (CairnPgWriter * w)
{
  if (w == NULL)
    return;
  cairn_pg_conn_free (w->c);
  g_mutex_clear (&w->lock);
  g_free (w);
}

/* After a connection lost during an append: 1 when the block is in the
 * catalog as it was sent (its commit got through), 0 when it is not. */
static int
cairn_pg_appended (CairnPgWriter * w, const char *id, gint64 start,
    gint64 stop, const char *file, GError ** error)
{
  const char *v[2] = { w->rec_text, id };
  PGresult *res = cairn_pg_exec (w->c, Q_ID, 2, v, TRUE, error);
  int found;

  if (res == NULL || PQresultStatus (res) != PGRES_TUPLES_OK) {
    if (res)
      cairn_pg_result_error (error, w->c, res, "cannot read the catalog");
    return -1;
  }
  found = PQntuples (res) == 1 && cairn_pg_int (res, 0, 2) == start &&
      cairn_pg_int (res, 0, 3) == stop &&
      strcmp (PQgetvalue (res, 0, 4), file) == 0;
  PQclear (res);
  return found;
}

static gboolean
cairn_pg_writer_append_locked (CairnPgWriter * w, const char *id,
    gint64 start, gint64 stop, const char *file, GError ** error)
{
  char s[24], e[24];
  const char *v[5] = { w->rec_text, id, s, e, file };

  g_snprintf (s, sizeof (s), "%" G_GINT64_FORMAT, start);
  g_snprintf (e, sizeof (e), "%" G_GINT64_FORMAT, stop);
  for (int attempt = 0;; attempt++) {
    PGresult *res = cairn_pg_exec (w->c, Q_APPEND, 5, v, FALSE, error);

    if (res && PQresultStatus (res) == PGRES_TUPLES_OK) {
      PQclear (res);
      return TRUE;
    }
    /* Inside a transaction of several (an import) nothing is retried: a
     * lost connection has rolled the whole of it back. */
    if (attempt == 0 && !w->in_transaction && (res ? cairn_pg_lost (w->c,
                res) : w->c->conn == NULL)) {
      int in;

      /* Whether the commit got through is not known: look. */
      PQclear (res);
      g_clear_error (error);
      if (w->c->conn)
        PQfinish (w->c->conn);
      w->c->conn = NULL;
      if (!cairn_pg_reconnect (w->c, error))
        return FALSE;
      in = cairn_pg_appended (w, id, start, stop, file, error);
      if (in < 0)
        return FALSE;
      if (in > 0)
        return TRUE;
      continue;
    }
    if (res == NULL)
      return FALSE;
    if (g_strcmp0 (PQresultErrorField (res, PG_DIAG_SQLSTATE), "23505") == 0) {
      PQclear (res);
      g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_EXISTS,
          "Catalog %s: a block '%s' is there already", w->c->shown, id);
      return FALSE;
    }
    cairn_pg_result_error (error, w->c, res, "cannot add the block");
    return FALSE;
  }
}

gboolean
cairn_pg_writer_append (CairnPgWriter * w, const char *id, gint64 start,
    gint64 stop, const char *file, GError ** error)
{
  gboolean ok;

  g_mutex_lock (&w->lock);
  ok = cairn_pg_writer_append_locked (w, id, start, stop, file, error);
  g_mutex_unlock (&w->lock);
  return ok;
}

static gboolean
cairn_pg_writer_stop_locked (CairnPgWriter * w, const char *reason,
    GError ** error)
{
  const char *v[2] = { w->rec_text, reason };

  for (int attempt = 0;; attempt++) {
    PGresult *res = cairn_pg_exec (w->c, Q_STOP, 2, v, FALSE, error);

    if (res && PQresultStatus (res) == PGRES_TUPLES_OK) {
      PQclear (res);
      return TRUE;
    }
    if (attempt == 0 && !w->in_transaction && (res ? cairn_pg_lost (w->c,
                res) : w->c->conn == NULL)) {
      CairnPgState st = { 0 };

      PQclear (res);
      g_clear_error (error);
      if (w->c->conn)
        PQfinish (w->c->conn);
      w->c->conn = NULL;
      if (cairn_pg_read_state (w->c, w->rec, &st, error) < 0)
        return FALSE;
      g_free (st.reason);
      if (st.stopped)
        return TRUE;
      continue;
    }
    if (res == NULL)
      return FALSE;
    cairn_pg_result_error (error, w->c, res, "cannot stop the recording");
    return FALSE;
  }
}

gboolean
cairn_pg_writer_stop (CairnPgWriter * w, const char *reason, GError ** error)
{
  gboolean ok;

  g_mutex_lock (&w->lock);
  ok = cairn_pg_writer_stop_locked (w, reason, error);
  g_mutex_unlock (&w->lock);
  return ok;
}

static gboolean
cairn_pg_writer_begin_locked (CairnPgWriter * w, GError ** error)
{
  PGresult *res = cairn_pg_simple (w->c, "BEGIN", error);
  gboolean ok = res && PQresultStatus (res) == PGRES_COMMAND_OK;

  if (res == NULL)
    return FALSE;
  if (!ok)
    cairn_pg_result_error (error, w->c, res, "cannot begin");
  else
    PQclear (res);
  w->in_transaction = ok;
  return ok;
}

gboolean
cairn_pg_writer_begin (CairnPgWriter * w, GError ** error)
{
  gboolean ok;

  g_mutex_lock (&w->lock);
  ok = cairn_pg_writer_begin_locked (w, error);
  g_mutex_unlock (&w->lock);
  return ok;
}

static gboolean
cairn_pg_writer_end_locked (CairnPgWriter * w, gboolean commit,
    GError ** error)
{
  PGresult *res = cairn_pg_simple (w->c, commit ? "COMMIT" : "ROLLBACK",
      error);
  gboolean ok = res && PQresultStatus (res) == PGRES_COMMAND_OK;

  w->in_transaction = FALSE;
  if (res == NULL)
    return FALSE;
  if (!ok)
    cairn_pg_result_error (error, w->c, res, "cannot commit");
  else
    PQclear (res);
  return ok;
}

gboolean
cairn_pg_writer_end (CairnPgWriter * w, gboolean commit, GError ** error)
{
  gboolean ok;

  g_mutex_lock (&w->lock);
  ok = cairn_pg_writer_end_locked (w, commit, error);
  g_mutex_unlock (&w->lock);
  return ok;
}

static gboolean
cairn_pg_writer_remove_locked (CairnPgWriter * w, GError ** error)
{
  const char *v[1] = { w->rec_text };
  PGresult *res = cairn_pg_exec (w->c, Q_REMOVE, 1, v, TRUE, error);

  if (res == NULL)
    return FALSE;
  if (PQresultStatus (res) != PGRES_COMMAND_OK) {
    cairn_pg_result_error (error, w->c, res, "cannot remove the recording");
    return FALSE;
  }
  PQclear (res);
  return TRUE;
}

gboolean
cairn_pg_writer_remove (CairnPgWriter * w, GError ** error)
{
  gboolean ok;

  g_mutex_lock (&w->lock);
  ok = cairn_pg_writer_remove_locked (w, error);
  g_mutex_unlock (&w->lock);
  return ok;
}

gboolean
cairn_pg_init (const char *uri, GError ** error)
{
  CairnPgConn *c = cairn_pg_conn_new (uri, TRUE, error);
  gboolean ok;

  if (c == NULL)
    return FALSE;
  ok = cairn_pg_init_schema (c, error);
  cairn_pg_conn_free (c);
  return ok;
}

/* ---- listing and finding ----------------------------------------------- */

static GPtrArray *
cairn_pg_infos (const char *uri, CairnPgQuery q, const char *time,
    const char *disk, GError ** error)
{
  CairnPgConn *c = cairn_pg_conn_new (uri, FALSE, error);
  GPtrArray *list;
  PGresult *res;

  if (c == NULL)
    return NULL;
  if (disk) {
    const char *v[1] = { disk };

    res = cairn_pg_exec (c, Q_HAS_DISK, 1, v, TRUE, error);
    if (res == NULL || PQresultStatus (res) != PGRES_TUPLES_OK ||
        PQntuples (res) == 0) {
      if (res)
        PQclear (res);
      if (res)
        g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
            "No disk '%s' in the catalog %s", disk, c->shown);
      cairn_pg_conn_free (c);
      return NULL;
    }
    PQclear (res);
  }
  if (q == Q_FIND) {
    const char *v[2] = { time, disk };
    res = cairn_pg_exec (c, q, 2, v, TRUE, error);
  } else {
    const char *v[1] = { disk };
    res = cairn_pg_exec (c, q, 1, v, TRUE, error);
  }
  list = g_ptr_array_new_with_free_func ((GDestroyNotify)
      cairn_recording_info_free);
  if (res && PQresultStatus (res) != PGRES_TUPLES_OK &&
      cairn_pg_no_schema (res)) {
    /* No schema yet: no recording either. */
    PQclear (res);
  } else if (res == NULL || PQresultStatus (res) != PGRES_TUPLES_OK) {
    if (res)
      cairn_pg_result_error (error, c, res, "cannot list the recordings");
    g_clear_pointer (&list, g_ptr_array_unref);
  } else {
    for (int i = 0; i < PQntuples (res); i++) {
      CairnRecordingInfo *info = g_new0 (CairnRecordingInfo, 1);

      info->disk_id = g_strdup (PQgetvalue (res, i, 0));
      info->recording_id = g_strdup (PQgetvalue (res, i, 1));
      cairn_time_from_usec (cairn_pg_int (res, i, 2), &info->start);
      cairn_time_from_usec (cairn_pg_int (res, i, 3), &info->stop);
      info->n_blocks = (guint64) cairn_pg_int (res, i, 4);
      info->stopped = cairn_pg_bool (res, i, 5);
      if (!info->stopped) {
        /* Stopped in this process (cairn_stop_recording) counts too, as
         * for an entry. */
        char *key = cairn_pg_key (uri, info->disk_id, info->recording_id);

        info->stopped = cairn_dir_stopped_in_process (key);
        g_free (key);
      }
      info->source = cairn_pg_text (res, i, 6);
      if (info->source == NULL)
        info->source = g_strdup (info->disk_id);
      info->block_id = cairn_pg_text (res, i, 7);
      g_ptr_array_add (list, info);
    }
    PQclear (res);
  }
  cairn_pg_conn_free (c);
  return list;
}

GPtrArray *
cairn_pg_list (const char *uri, const char *disk, GError ** error)
{
  return cairn_pg_infos (uri, Q_LIST, NULL, disk, error);
}

GPtrArray *
cairn_pg_find_at (const char *uri, gint64 t, const char *disk,
    GError ** error)
{
  char at[24];

  g_snprintf (at, sizeof (at), "%" G_GINT64_FORMAT, t);
  return cairn_pg_infos (uri, Q_FIND, at, disk, error);
}

/* ---- the watcher's connection ------------------------------------------ */

struct _CairnPgWatch
{
  CairnPgConn *c;
  gint64 rec;
  char rec_text[24];
  gboolean listening;
  /* The state is to be read whatever came (just connected). */
  gboolean fresh;
};

static gboolean
cairn_pg_listen (CairnPgWatch * w, GError ** error)
{
  PGresult *res;

  if (w->c->conn == NULL && !cairn_pg_connect (w->c, error))
    return FALSE;
  res = cairn_pg_simple (w->c, "LISTEN cairn", error);
  if (res == NULL)
    return FALSE;
  if (PQresultStatus (res) != PGRES_COMMAND_OK) {
    cairn_pg_set_error (error, w->c, CAIRN_ERROR_IO, "cannot listen",
        PQresultErrorMessage (res));
    PQclear (res);
    return FALSE;
  }
  PQclear (res);
  w->listening = TRUE;
  w->fresh = TRUE;
  return TRUE;
}

CairnPgWatch *
cairn_pg_watch_new (gpointer backend)
{
  CairnPg *pg = backend;
  CairnPgWatch *w = g_new0 (CairnPgWatch, 1);
  GError *err = NULL;

  w->c = g_new0 (CairnPgConn, 1);
  w->c->uri = g_strdup (pg->c->uri);
  w->c->shown = g_strdup (pg->c->shown);
  w->c->primary = TRUE;
  w->c->watcher = TRUE;
  w->rec = pg->rec;
  memcpy (w->rec_text, pg->rec_text, sizeof (w->rec_text));
  if (!cairn_pg_listen (w, &err)) {
    g_debug ("%s", err->message);
    g_error_free (err);
  }
  return w;
}

void
cairn_pg_watch_free (CairnPgWatch * w)
{
  if (w == NULL)
    return;
  cairn_pg_conn_free (w->c);
  g_free (w);
}

int
cairn_pg_watch_fd (CairnPgWatch * w)
{
  return w->listening && w->c->conn ? PQsocket (w->c->conn) : -1;
}

int
cairn_pg_watch_look (CairnPgWatch * w, gboolean * stopped, char **reason,
    gint64 * last_seq)
{
  CairnPgState st = { 0 };
  GError *err = NULL;
  gboolean mine = FALSE, fresh = FALSE;

  if (!w->listening || w->c->conn == NULL ||
      PQstatus (w->c->conn) == CONNECTION_BAD) {
    /* Lost: listen again, then read the state (what came meanwhile). */
    w->listening = FALSE;
    if (w->c->conn) {
      PQfinish (w->c->conn);
      w->c->conn = NULL;
    }
    if (!cairn_pg_listen (w, &err)) {
      g_debug ("%s", err->message);
      g_error_free (err);
      return -1;
    }
    fresh = TRUE;
    g_debug ("%s: listening again, reading the recording afresh",
        w->c->shown);
  } else {
    PGnotify *n;

    fresh = w->fresh;
    if (!PQconsumeInput (w->c->conn)) {
      w->listening = FALSE;
      return -1;
    }
    while ((n = PQnotifies (w->c->conn)) != NULL) {
      if (strcmp (n->extra, w->rec_text) == 0)
        mine = TRUE;
      PQfreemem (n);
    }
    if (PQstatus (w->c->conn) == CONNECTION_BAD) {
      w->listening = FALSE;
      return -1;
    }
  }
  w->fresh = FALSE;
  if (!mine && !fresh)
    return 0;
  if (cairn_pg_read_state (w->c, w->rec, &st, &err) < 0) {
    g_debug ("%s", err->message);
    g_error_free (err);
    return -1;
  }
  *stopped = st.stopped;
  *reason = st.reason;
  *last_seq = st.last_seq;
  return 1;
}

gboolean
cairn_pg_watch_connected (CairnPgWatch * w)
{
  return w->listening;
}
