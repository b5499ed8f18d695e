/* The small shared parts of vantrel-bench: statistics, /proc, block files. */
#include "bench.h"

#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>

// Supplies the measurements and file lookups that the benchmark's commands and reports build on.
// The statistics work on their own copy of the values and give NAN for an empty list, while a
// /proc count that cannot be read comes back as -1. Recording lookups start from blocks_dir, which
// joins the root and disk in opt with the recording's name, so opt has to be filled in before they
// are called.
Options opt;

GstClockTime
now_ns ()
{
  return gst_util_get_timestamp ();
}

double
median (std::vector<double> v)
{
  if (v.empty ())
    return NAN;
  std::sort (v.begin (), v.end ());
  size_t n = v.size ();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double
percentile95 (std::vector<double> v)
{
  if (v.empty ())
    return NAN;
  std::sort (v.begin (), v.end ());
  // Nearest rank, counted from 1: 50 values give ceil (47.5) = 48, so v[47]; with 10 values the
  // rank is 10, the largest.
  size_t k = (size_t) std::ceil (0.95 * v.size ());
  return v[k > 0 ? k - 1 : 0];
}

/* Entries of a directory under /proc, less the ones the counting adds. */
static int
count_dir (const char *path, int own)
{
  // The handle opened here has its own entry in /proc/self/fd, which is why count_fds passes own =
  // 1; threads need no such correction. GLib leaves out . and .. by itself.
  GDir *dir = g_dir_open (path, 0, nullptr);
  int n = 0;

  if (!dir)
    return -1;
  while (g_dir_read_name (dir))
    n++;
  g_dir_close (dir);
  return n - own;
}

int
count_fds ()
{
  return count_dir ("/proc/self/fd", 1);
}

int
count_threads ()
{
  return count_dir ("/proc/self/task", 0);
}

long
vm_hwm_kb ()
{
  gchar *status = nullptr;
  long kb = -1;

  if (!g_file_get_contents ("/proc/self/status", &status, nullptr, nullptr))
    return -1;
  const char *line = strstr (status, "VmHWM:");
  if (line)
    kb = strtol (line + strlen ("VmHWM:"), nullptr, 10);
  g_free (status);
  return kb;
}

double
cpu_seconds ()
{
  struct rusage ru;

  if (getrusage (RUSAGE_SELF, &ru) != 0)
    return NAN;
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 +
      ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

std::string
blocks_dir (const std::string &recording)
{
  gchar *p = g_build_filename (opt.root, opt.disk, recording.c_str (),
      "blocks", nullptr);
  std::string s = p;
  g_free (p);
  return s;
}

std::vector<std::string>
block_files (const std::string &recording)
{
  std::vector<std::string> files;
  std::string dir = blocks_dir (recording);
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  const gchar *name;

  if (!d)
    return files;
  while ((name = g_dir_read_name (d)))
    if (g_str_has_suffix (name, ".mkv"))
      files.push_back (dir + "/" + name);
  g_dir_close (d);
  std::sort (files.begin (), files.end ());
  return files;
}

size_t
scan_blocks (const std::string &recording, std::string *first)
{
  std::string dir = blocks_dir (recording);
  GDir *d = g_dir_open (dir.c_str (), 0, nullptr);
  const gchar *name;
  size_t n = 0;

  first->clear ();
  if (!d)
    return 0;
  while ((name = g_dir_read_name (d))) {
    if (!g_str_has_suffix (name, ".mkv"))
      continue;
    std::string path = dir + "/" + name;
    // Directory order is arbitrary, so the smallest path is tracked by the same comparison
    // block_files sorts with. *first stays empty when no .mkv file is found.
    if (first->empty () || path < *first)
      *first = path;
    n++;
  }
  g_dir_close (d);
  return n;
}

std::string
recording_name (guint blocks)
{
  return "b" + std::to_string (blocks);
}

std::string
joined_name (guint blocks)
{
  return "cat" + std::to_string (blocks);
}

bool
recording_exists (const std::string &recording)
{
  std::string first;
  return scan_blocks (recording, &first) > 0;
}

std::vector<guint>
parse_counts (const char *list)
{
  std::vector<guint> counts;
  gchar **parts = g_strsplit (list ? list : "", ",", -1);

  for (gchar **s = parts; *s; s++) {
    // Text without leading digits parses as 0 and is dropped, as is a plain 0; duplicates stay.
    // "30,x,10,10" gives 10, 10, 30.
    guint n = (guint) g_ascii_strtoull (*s, nullptr, 10);
    if (n > 0)
      counts.push_back (n);
  }
  g_strfreev (parts);
  std::sort (counts.begin (), counts.end ());
  return counts;
}
