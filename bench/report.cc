/* The report's machinery: child processes, RESULT lines, medians, cells,
 * the summary table. */
#include "report.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "bench.h"

// Runs the benchmark's children and turns their readings into text. run_child captures a child's
// output and parses each RESULT line into a map of strings, while run_timed discards the output
// and measures the process from outside. num, median_of and sum_of read those maps, with NAN
// standing for a missing key; cell, with_unit and Report::add show NAN as n/a. Report only
// collects rows and checks until print writes them in the order they were added.
static std::string
self_exe ()
{
  gchar *p = g_file_read_link ("/proc/self/exe", nullptr);
  std::string s = p ? p : "vantrel-bench";
  g_free (p);
  return s;
}

// Writes a point as the decimal separator whatever the locale, and enough digits to read back the
// same double, so 0.5 does not turn into "0,5" on a child's command line.
static std::string
str (double x)
{
  gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_dtostr (buf, sizeof (buf), x);
}

// Returns one Result per accepted RESULT line, so a child may report several. The list is empty
// when the child cannot be started.
std::vector<Result>
run_child (const char *cmd, const char *mode, const std::string &recording,
    int run, int loops, const std::vector<std::string> &extra)
{
  std::vector<Result> results;
  // The seed depends on the run number alone: with seed 7, run 2 uses 9 for every mode, so the
  // sources compared in one run get the same seed.
  std::vector<std::string> args = { self_exe (), cmd, "--root", opt.root,
    "--disk", opt.disk, "--recording", recording, "--mode", mode,
    "--watchdog", std::to_string (opt.watchdog),
    "--block-seconds", str (opt.block_seconds),
    "--seeks", std::to_string (opt.seeks),
    "--seed", std::to_string (opt.seed + run),
    "--loops", std::to_string (loops), "--rate", str (opt.rate),
    "--many", std::to_string (opt.many),
  };
  args.insert (args.end (), extra.begin (), extra.end ());
  std::vector<const gchar *> argv;
  // These pointers reach into args, which must not change from here until the spawn returns.
  for (const std::string &a : args)
    argv.push_back (a.c_str ());
  argv.push_back (nullptr);
  gchar *out = nullptr;
  gint status = 0;
  GError *err = nullptr;

  if (!g_spawn_sync (nullptr, (gchar **) argv.data (), nullptr, G_SPAWN_DEFAULT,
          nullptr, nullptr, &out, nullptr, &status, &err)) {
    g_printerr ("cannot run %s: %s\n", argv[0], err->message);
    g_error_free (err);
    return results;
  }
  // A bad exit status is printed but does not end the function: a command such as rate prints a
  // kind=fail line before it returns 1, and that line is still wanted.
  if (!g_spawn_check_wait_status (status, &err)) {
    g_printerr ("%s %s %s: %s\n", cmd, mode, recording.c_str (), err->message);
    g_clear_error (&err);
  }
  gchar **lines = g_strsplit (out, "\n", -1);
  for (gchar **l = lines; *l; l++) {
    if (!g_str_has_prefix (*l, "RESULT "))
      continue;
    Result r;
    // "RESULT ok=1 fds=12" gives ok -> "1" and fds -> "12". Values therefore cannot contain
    // spaces, and a word without an equals sign is ignored.
    gchar **fields = g_strsplit (*l + strlen ("RESULT "), " ", -1);
    for (gchar **f = fields; *f; f++) {
      const gchar *eq = strchr (*f, '=');
      if (eq)
        r[std::string (*f, eq - *f)] = eq + 1;
    }
    g_strfreev (fields);
    // Drops only lines that say ok and mean no. Lines without the key stay, and report_rate sorts
    // them out as failures.
    if (r.count ("ok") && r["ok"] != "1")
      continue;
    results.push_back (r);
  }
  g_strfreev (lines);
  g_free (out);
  return results;
}

// True only when the child exits with 0 before the deadline. The two times are also written for a
// killed or failed child, but not when it could not be started or waited for.
bool
run_timed (const std::vector<std::string> &argv, double timeout_s,
    double *wall_s, double *cpu_s, const std::vector<std::string> &env)
{
  gchar **envp = g_get_environ ();
  for (const std::string &e : env) {
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c"; an entry without one sets an
    // empty value.
    size_t eq = e.find ('=');
    envp = g_environ_setenv (envp, e.substr (0, eq).c_str (),
        eq == std::string::npos ? "" : e.c_str () + eq + 1, TRUE);
  }
  std::vector<const gchar *> a;
  for (const std::string &x : argv)
    a.push_back (x.c_str ());
  a.push_back (nullptr);
  GPid pid;
  GError *err = nullptr;
  GstClockTime t0 = now_ns ();
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to wait4 below, which is where its CPU times come
  // from.
  gboolean spawned = g_spawn_async (nullptr, (gchar **) a.data (), envp,
      (GSpawnFlags) (G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
          G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, &err);
  g_strfreev (envp);
  if (!spawned) {
    g_printerr ("cannot run %s: %s\n", argv[0].c_str (), err->message);
    g_error_free (err);
    return false;
  }
  gint64 deadline = g_get_monotonic_time () + (gint64) (timeout_s * G_TIME_SPAN_SECOND);
  int status = 0;
  struct rusage ru;
  bool timed_out = false;
  // Polls so that the deadline can be checked. After SIGKILL the loop goes on until wait4 has
  // reaped the child, and timed_out keeps it from being killed twice.
  for (;;) {
    pid_t got = wait4 (pid, &status, WNOHANG, &ru);
    if (got == pid)
      break;
    if (got < 0 && errno != EINTR)
      return false;
    if (!timed_out && g_get_monotonic_time () > deadline) {
      g_printerr ("%s: no end within %.0f s, killed\n", argv[0].c_str (), timeout_s);
      kill (pid, SIGKILL);
      timed_out = true;
    }
    // The pause in microseconds limits how exactly the end of the child is seen, and so the wall
    // time.
    g_usleep (100);
  }
  *wall_s = (double) (now_ns () - t0) / GST_SECOND;
  *cpu_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
      ru.ru_stime.tv_usec / 1e6;
  if (timed_out || !WIFEXITED (status) || WEXITSTATUS (status) != 0) {
    if (!timed_out)
      g_printerr ("%s: ended with status %d\n", argv[0].c_str (), status);
    return false;
  }
  return true;
}

// Writes the form run_child parses; a value with a space in it would be cut there. The flush puts
// the line out at once, whatever happens to the process later.
void
print_result (const std::vector<std::pair<std::string, std::string>> &kv)
{
  std::string line = "RESULT";
  for (const auto &p : kv)
    line += " " + p.first + "=" + p.second;
  printf ("%s\n", line.c_str ());
  fflush (stdout);
}

// A missing key gives NAN, but text that is not a number gives 0.
double
num (const Result &r, const char *key)
{
  auto it = r.find (key);
  return it == r.end () ? NAN : g_ascii_strtod (it->second.c_str (), nullptr);
}

// Results without the key are left out, so the median may rest on fewer values than there are
// results.
double
median_of (const std::vector<Result> &results, const char *key)
{
  std::vector<double> v;
  for (const Result &r : results) {
    double x = num (r, key);
    if (!std::isnan (x))
      v.push_back (x);
  }
  return median (v);
}

// Unlike median_of, one result without the key makes the whole sum NAN; no results give 0.
double
sum_of (const std::vector<Result> &results, const char *key)
{
  double s = 0;
  for (const Result &r : results)
    s += num (r, key);
  return s;
}

// fmt must take exactly one double. With "%.1f", 12.5 against 10 prints "12.5 (1.25)"; a base of
// NAN or 0 leaves the ratio out. w is a minimum, so longer text pushes the next column.
void
cell (double value, double base, const char *fmt, int w)
{
  char v[32], c[64];

  if (std::isnan (value)) {
    printf ("%-*s", w, "n/a");
    return;
  }
  g_snprintf (v, sizeof (v), fmt, value);
  if (std::isnan (base) || base == 0)
    g_snprintf (c, sizeof (c), "%s", v);
  else
    g_snprintf (c, sizeof (c), "%s (%.2f)", v, value / base);
  printf ("%-*s", w, c);
}

void
section (const char *number, const char *title)
{
  printf ("\n== %s. %s\n", number, title);
}

std::string
with_unit (double value, const char *unit)
{
  if (std::isnan (value))
    return "n/a";
  double a = std::fabs (value);
  // Keeps about three significant digits: 123.4 prints as 123, 12.34 as 12.3 and 1.234 as 1.23.
  // The size is judged without the sign.
  const char *fmt = a >= 100 ? "%.0f %s" : a >= 10 ? "%.1f %s" : "%.2f %s";
  gchar *s = g_strdup_printf (fmt, value, unit);
  std::string out = s;
  g_free (s);
  return out;
}

void
Report::add (const std::string &figure, const std::string &floor, double value,
    double floor_value, const char *unit, const std::string &aim)
{
  double ratio = std::isnan (value) || std::isnan (floor_value) || floor_value == 0 ?
      NAN : value / floor_value;
  rows_.push_back ({ figure, floor, with_unit (value, unit),
      with_unit (floor_value, unit), aim, ratio });
}

// For figures that are already text; the caller works out the ratio, or passes NAN to show n/a.
void
Report::add_text (const std::string &figure, const std::string &floor,
    const std::string &value, const std::string &floor_value, double ratio,
    const std::string &aim)
{
  rows_.push_back ({ figure, floor, value, floor_value, aim, ratio });
}

void
Report::check (bool met, const std::string &what)
{
  // Both words are padded to eight characters so the descriptions line up.
  checks_.push_back (std::string (met ? "met     " : "MISSED  ") + what);
}

void
Report::print () const
{
  section ("S", "Summary: each figure against its floor, measured in this run "
      "(medians; ratio = vantrel / floor)");
  printf ("\n| figure | floor | vantrel | floor | ratio | aim |\n"
      "|---|---|---|---|---|---|\n");
  for (const SummaryRow &r : rows_) {
    gchar *ratio = std::isnan (r.ratio) ? g_strdup ("n/a") :
        g_strdup_printf ("%.2f×", r.ratio);
    printf ("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str (),
        r.floor.c_str (), r.value.c_str (), r.floor_value.c_str (), ratio,
        r.aim.c_str ());
    g_free (ratio);
  }
  if (!checks_.empty ()) {
    printf ("\nChecks (behaviour, not speed):\n");
    for (const std::string &c : checks_)
      printf ("  %s\n", c.c_str ());
  }
}
