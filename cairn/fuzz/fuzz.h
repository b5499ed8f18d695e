/* What the two files of the index fuzzer share: the checks, the files it
 * writes, the template database and what it found in a database it built
 * (fuzz_db.c builds them, fuzz_index.c reads them through the library). */
#ifndef CAIRN_FUZZ_H
#define CAIRN_FUZZ_H

#include <stdio.h>
#include <stdlib.h>

#include <glib.h>
#include <sqlite3.h>

#define CHECK(cond) G_STMT_START {                                   \
    if (!(cond)) {                                                   \
      fprintf (stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      abort ();                                                      \
    }                                                                \
  } G_STMT_END

/* The recording's recording.ini and index.sqlite3. */
extern char *fuzz_index;
extern char *fuzz_db;

/* The database cairn_db_create() makes, in rollback-journal mode. */
extern unsigned char *template_data;
extern gsize template_size;
extern char *template_schema;
extern gint64 template_app_id, template_version;

void remove_db_files (void);
/* The first column of the first row; FALSE when it cannot be read. */
gboolean sql_int (sqlite3 * db, const char *sql, gint64 * v);
/* The schema as text; NULL when it cannot be read. */
char *sql_schema (sqlite3 * db);

typedef struct
{
  /* The reader must refuse it. */
  gboolean must_fail;
  /* The writer could have made it. */
  gboolean regular;
  /* Regular, and the schema is the one cairn_db_create() makes. */
  gboolean must_open;
  gint64 start;
  gboolean stopped;
  gint64 n_blocks;
  gint64 last_stop;
  /* Rows of the block table at positions 0 and up, and whether the schema
   * is the one cairn_db_create() makes (no directive changed the file). */
  gint64 n_rows;
  gboolean same_schema;
} DbFacts;

/* Builds the database the input describes and writes it where the reader
 * looks for it. */
void build_db (const char *body, gsize length, DbFacts * facts);

#endif /* CAIRN_FUZZ_H */
