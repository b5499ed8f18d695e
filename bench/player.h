/* A pipeline around one source (the element, splitmuxsrc or the bare
 * chain), each of its pads linked to a fakesink on "pad-added" as an
 * application does, with a probe on each sink pad that counts, and when
 * asked logs, what reaches it. */
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

enum class Mode { kVantrel, kSplitmux, kBare };

/* What a mode name asks for: the source, and for the bare chain whether
 * one pipeline is reused via NULL for every file and whether the element's
 * own queue (multiqueue, as the element sets it) stands before the sinks. */
struct ModeSpec {
  Mode mode = Mode::kVantrel;
  bool reuse = false;
  bool queue = false;
  bool file = false;            /* vantrel-file: location mode, one file */
};
ModeSpec parse_mode (const char *name);

enum class EntryKind { kBuffer, kFlushStop, kSegment };

/* One item that reached a sink pad. */
struct Entry {
  EntryKind kind;
  GstClockTime arrival;         /* monotonic clock */
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime running_time = GST_CLOCK_TIME_NONE;
  GstClockTime stream_time = GST_CLOCK_TIME_NONE;  /* segment.time + pts - segment.start */
  bool in_segment = false;      /* the sink renders it */
  bool playing = false;         /* arrived while the pipeline was PLAYING */
  gint64 lateness = 0;          /* running time of the clock minus the buffer's */
  bool delta = false;           /* GST_BUFFER_FLAG_DELTA_UNIT */
};

struct Player;

struct SinkLog {
  Player *player = nullptr;
  GstElement *sink = nullptr;
  GstPad *pad = nullptr;        /* the sink's pad, one reference */
  GstPad *input = nullptr;      /* where a source pad is linked (the sink's
                                 * pad, or the queue or decoder in front of
                                 * it), one reference */
  bool video = false;
  GstClockTime frame = GST_CLOCK_TIME_NONE;     /* from the caps */
  GstSegment segment;
  int segments = 0;             /* segment events seen */
  double min_rate, max_rate;    /* over those segments (NAN before one) */
  guint64 buffers = 0;          /* atomic */
  std::vector<Entry> entries;   /* only when the player records */
};

struct Player {
  Mode mode;
  GstElement *pipeline = nullptr;
  GstElement *source = nullptr;   /* vantrel, splitmuxsrc or filesrc */
  GstElement *demuxer = nullptr;  /* the element whose pads get sinks */
  GstElement *multiqueue = nullptr; /* queue: one for all pads, as the element */
  bool sync = false;
  bool record = false;
  bool queue = false;
  bool decode = false;            /* vp8dec ! videoconvert before each video sink */
  bool no_more_pads = false;
  GMutex lock;
  GCond cond;                     /* on every recorded buffer and no-more-pads */
  std::vector<SinkLog *> sinks;
};

/* what: a recording id or a file (vantrel: a path is location mode), the
 * glob of the block files (splitmuxsrc), a file (bare).  Exits when an
 * element is missing. */
Player *player_new (Mode mode, const std::string &what, bool sync, bool record);
void player_free (Player *p);

/* Bounded waits, each printing why it gave up. */
bool set_state_wait (Player *p, GstState state, GstClockTime timeout);
/* Pops bus messages until one of types (or an error) arrives; the type
 * that ended the wait, or 0 on timeout. */
GstMessageType wait_bus (Player *p, GstMessageType types, GstClockTime timeout);
/* NULL -> PAUSED until the demuxer has made all its pads and every sink
 * has prerolled (the bare chain reaches PAUSED before it has any sink). */
bool preroll (Player *p, GstClockTime timeout);
/* To PLAYING and on to end-of-stream. */
bool play_to_eos (Player *p, GstClockTime timeout);

guint64 video_buffers (Player *p);
/* The sink of the (first) video track; the caller holds p->lock. */
SinkLog *video_log_unlocked (Player *p);

/* What the source of a mode is given for a recording: the recording id,
 * the glob over its block files, or its first block file. */
std::string source_of (Mode mode, const std::string &recording,
    const std::vector<std::string> &files);

/* A bound for playing a whole recording as fast as possible. */
GstClockTime play_timeout (size_t n_blocks);
