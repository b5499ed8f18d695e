/* The report: every measurement runs in processes of its own, which print
 * "RESULT key=value ..." lines; the report collects them, takes medians,
 * prints each section's table with its ratios to the floor measured in the
 * same run, and at the end one summary table (Markdown) of the headline
 * figures, each against its named floor. */
#pragma once

#include <gst/gst.h>

#include <map>
#include <string>
#include <vector>

typedef std::map<std::string, std::string> Result;

/* Runs "vantrel-bench CMD --mode MODE --recording REC ..." (the options of
 * this run handed on; extra last, so they win) and returns its RESULT lines,
 * without those that say ok=0. */
std::vector<Result> run_child (const char *cmd, const char *mode,
    const std::string &recording, int run = 0, int loops = 1,
    const std::vector<std::string> &extra = {});

/* Runs a program to its end (bounded: killed after timeout_s); its wall
 * time from start to exit and the CPU seconds (user + system) it and its
 * children used.  false if it could not run, failed or timed out. */
bool run_timed (const std::vector<std::string> &argv, double timeout_s,
    double *wall_s, double *cpu_s, const std::vector<std::string> &env = {});

/* Writes a RESULT line: "RESULT k=v ..." from pairs of strings. */
void print_result (const std::vector<std::pair<std::string, std::string>> &kv);

double num (const Result &r, const char *key);
double median_of (const std::vector<Result> &results, const char *key);
double sum_of (const std::vector<Result> &results, const char *key);

/* "value (ratio)" in a column of width w. */
void cell (double value, double base, const char *fmt, int w);

/* A section's title line: "== N. title" (the smoke test looks for them). */
void section (const char *number, const char *title);

/* One line of the closing summary: the figure, its floor, both values,
 * their ratio and the aim. */
struct SummaryRow {
  std::string figure, floor, value, floor_value, aim;
  double ratio;
};

class Report {
public:
  void add (const std::string &figure, const std::string &floor, double value,
      double floor_value, const char *unit, const std::string &aim);
  void add_text (const std::string &figure, const std::string &floor,
      const std::string &value, const std::string &floor_value, double ratio,
      const std::string &aim);
  /* "met"/"MISSED" lines of the behaviour checks (exact seeks, no hang). */
  void check (bool met, const std::string &what);
  void print () const;

private:
  std::vector<SummaryRow> rows_;
  std::vector<std::string> checks_;
};

/* A value with its unit, to 3 significant digits ("0.66 ms", "3.30 µs"). */
std::string with_unit (double value, const char *unit);
