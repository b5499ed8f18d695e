/* Damaged footage: the ranges of a recording that could not be played,
 * exported or taken frames of (the blocks that cannot be loaded, merged
 * where they touch), and the tool's own check of a block file, read to its
 * end, for a block the element stops in without saying why. */
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

#include "index.h"
#include "source.h"

namespace play {

struct Missing {
  GstClockTime from = 0, to = 0;        /* recording time */
  std::vector<std::string> blocks;      /* the blocks' ids, in order */
  std::string cause;                    /* why the first of them failed */
  int code = 0;                         /* 3 missing file, 4 damaged */
};

class MissingRanges {
public:
  /* [from, to) of block is missing for cause; ranges that touch or
   * overlap are merged, and a block is listed once. */
  void add (GstClockTime from, GstClockTime to, const vt::BlockRef &block,
      const std::string &cause, int code);
  bool has (const std::string &block_id) const;
  bool empty () const { return ranges_.empty (); }
  const std::vector<Missing> &ranges () const { return ranges_; }

  /* "missing 0:00:02.000 - 0:00:03.000 (WALL - WALL), block 00002 of
   * recording 'R': CAUSE", one line each on stderr. */
  void print (const Source &source) const;

private:
  std::vector<Missing> ranges_;
};

/* The exit code of a block that cannot be loaded: 3 when it is not there
 * (no such local file; a server that answers it has no such block, which
 * the element's cause says as "Could not find file"), 4 otherwise. */
int unloadable_code (const std::string &path, const std::string &cause);

/* Reads the block file to its end (filesrc ! matroskademux ! fakesink; a
 * block on a server through the element's range reader; bounded by
 * timeout_us): false, with why (the URI shown without its password) and
 * the exit code (3 when it is not there, 4 otherwise), when it cannot be
 * read or its frames end more than a few frames short of the block's
 * duration in the index. */
bool check_block (const std::string &path, GstClockTime duration, std::string *why,
    int *code, gint64 timeout_us = 10 * G_TIME_SPAN_SECOND);

/* The block after block (the first whose start is at or after its stop);
 * false after the last. */
bool next_block (const Source &source, const vt::BlockRef &block, vt::BlockRef *out);

/* A block's start and stop in recording time. */
GstClockTime block_start (const Source &source, const vt::BlockRef &block);
GstClockTime block_stop (const Source &source, const vt::BlockRef &block);

}  // namespace play
