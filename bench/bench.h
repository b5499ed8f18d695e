/* What every part of vantrel-bench shares: the options, small statistics,
 * what the process holds (/proc), and where a recording's block files are. */
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

/* The options of every sub-command (main.cc parses them; the report hands
 * them on to the measurement processes it starts). */
struct Options {
  gchar *root = nullptr;
  gchar *disk = nullptr;
  gchar *recording = nullptr;
  gchar *mode = nullptr;
  gchar *sizes = nullptr;           /* throughput: block counts */
  gchar *preroll_sizes = nullptr;   /* preroll: block counts */
  gchar *sections = nullptr;
  gchar *single = nullptr;
  gchar *long_rec = nullptr;
  gchar *trick = nullptr;
  gchar *pattern = nullptr;         /* seek targets: alternate or random */
  gchar *play_tool = nullptr;       /* vantrel-play, for the export */
  gchar *ffmpeg = nullptr;
  gint reps = 5;
  gint reps_large = 3;
  gint preroll_reps = 5;
  gint stall_runs = 3;
  gint seek_runs = 3;
  gint seeks = 50;
  gint splitmux_max = 1000;
  gint stall_blocks = 10;
  gint seek_blocks = 100;
  gint watchdog = 900;
  gint seed = 20110313;
  gint loops = 1;
  gdouble block_seconds = 2.0;
  gdouble rate = 2.0;
  gint rate_blocks = 100;
  gint rate_runs = 3;
  gint trick_runs = 3;
  gint reverse_runs = 1;
  gint decoder_seeks = 100;
  gint decoder_runs = 3;
  gint process_runs = 5;
  gint many = 64;
  gint many_blocks = 10;
  gint many_runs = 3;
  gint export_blocks = 150;
  gint export_runs = 3;
  gboolean decode = FALSE;          /* vp8dec ! videoconvert before the sinks */
};

extern Options opt;

/* Monotonic nanoseconds. */
GstClockTime now_ns ();
inline double ns_to_ms (double ns) { return ns / 1e6; }

double median (std::vector<double> v);
/* The smallest value that at least 95 % of the values do not exceed. */
double percentile95 (std::vector<double> v);

/* What this process holds: open fds (not counting the one counting them
 * opens), threads, peak resident memory in KiB, CPU seconds (user and
 * system) so far. */
int count_fds ();
int count_threads ();
long vm_hwm_kb ();
double cpu_seconds ();

/* ROOT/DISK/REC/blocks, its *.mkv files in order, and their number with
 * the first of them without keeping a list (for the memory measurement). */
std::string blocks_dir (const std::string &recording);
std::vector<std::string> block_files (const std::string &recording);
size_t scan_blocks (const std::string &recording, std::string *first);

/* "bN", the recording of N blocks bench/run.sh makes; "catN", one file of
 * the same frames as bN (its blocks joined without re-encoding). */
std::string recording_name (guint blocks);
std::string joined_name (guint blocks);
bool recording_exists (const std::string &recording);

/* A comma-separated list of block counts. */
std::vector<guint> parse_counts (const char *list);
