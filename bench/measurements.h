/* The measurements: each file holds one, as the sub-command that measures
 * in a process of its own (cmd_*, printing RESULT lines) and the report
 * section that runs it against its floor and prints its table (report_*). */
#pragma once

#include <gst/gst.h>

#include <map>
#include <string>
#include <vector>

#include "report.h"

/* throughput.cc: frames/s into fakesink sync=false, and the cost per frame
 * on one long file against the element's own chain bare. */
int cmd_throughput ();
void report_throughput (const std::vector<guint> &sizes, Report &report);

/* process.cc: the whole process, from exec to exit, playing 100 blocks
 * against the same frames from one file. */
void report_process (Report &report);

/* preroll.cc: NULL -> PAUSED in a fresh process, fds, threads, memory. */
int cmd_preroll ();
void report_preroll (const std::vector<guint> &sizes, Report &report);

/* boundaries.cc: gaps and late buffers at block boundaries in PLAYING. */
int cmd_stall ();
void report_boundaries (Report &report);

/* seek.cc: the seeks of one run (PAUSED or PLAYING; alternately inside the
 * loaded block and into another, or random over the recording), and the
 * floor's prerolls; seek_paused.cc, seek_playing.cc and decoder.cc report
 * them. */
int cmd_seek (bool playing);
/* The RESULT lines of runs of a seek sub-command, under "MODE/KIND". */
typedef std::map<std::string, std::vector<Result>> SeekResults;
void collect_seeks (const char *cmd, const char *mode, const std::string &recording,
    int runs, const std::vector<std::string> &extra, SeekResults *res);
/* Checks that every seek under each key was exact without an early frame,
 * and that no run of the keys' mode hung. */
void check_seeks (Report &report, const char *what, SeekResults &res,
    const std::vector<std::string> &keys, int runs);
void report_seek_paused (Report &report);
void report_seek_playing (Report &report);
void report_decoder (Report &report);

/* rate.cc: the whole recording at a rate; trick.cc: key-frame trick modes
 * and reverse play through the same sub-command. */
int cmd_rate ();
void report_rate (Report &report);
void report_trick (Report &report);

/* many.cc: many playbacks in one process, CPU and threads. */
int cmd_many ();
void report_many (Report &report);

/* export.cc: vantrel-play --export against ffmpeg's concat of the blocks. */
void report_export (Report &report);
