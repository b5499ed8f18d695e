#!/usr/bin/env python3
"""Counts the ThreadSanitizer reports of a scripts/tsan.sh run.

    reports.py SOURCE_ROOT BUILD_DIR OUT_DIR PROGRAM...

Each program left its reports in OUT_DIR/PROGRAM/tsan.PID (one file per
process, the recorder it started included) and its exit status in
OUT_DIR/PROGRAM.rc.  Prints per program the number of reports and how many
of them have a frame of ours (a file under src/, cairn/, tests/ or tools/ of
SOURCE_ROOT), then every such report once per distinct pair of our top
frames, with the top frames of its stacks.  Exits 1 if any report has a
frame of ours.

Only the stacks of what a report is about count: the accesses of a race,
the acquisitions of a lock-order cycle, the call of a misuse.  Thread
creation stacks do not (every streaming thread is started from a test's
set_state, so they would make every report ours), except in a thread leak,
where the creation is the point; nor do the stacks that made the memory or
the mutex.
"""

import glob
import os
import re
import sys

OURS = ("src", "cairn", "tests", "tools")
TOP_FRAMES = 8

FRAME = re.compile(r"^\s+#(\d+) (.*)$")
# "#3 func ../src/streams.cc:184 (libgstvantrel.so+0x21fbb)": the location
# is the last "path:line[:col]" before the module in parentheses.
LOCATION = re.compile(r"\s(\S+?):(\d+)(?::\d+)? \([^()]*\)$")


def our_path(path, source_root, build_dir):
    """The path relative to SOURCE_ROOT if it is one of our files, else None.
    Relative paths in the debug information are relative to the build
    directory, where the compiler ran."""
    if not os.path.isabs(path):
        path = os.path.join(build_dir, path)
    path = os.path.normpath(path)
    rel = os.path.relpath(path, source_root)
    if rel.startswith(".."):
        return None
    return rel if rel.split(os.sep, 1)[0] in OURS else None


def split_reports(text):
    """Yields the lines of each report, from its WARNING line to its
    SUMMARY line."""
    report = None
    for line in text.splitlines():
        if line.startswith("WARNING: ThreadSanitizer:"):
            report = [line]
        elif report is not None:
            report.append(line)
            if line.startswith("SUMMARY: ThreadSanitizer:"):
                yield report
                report = None
    if report is not None:
        # Cut short (the process was killed): count it all the same.
        yield report


def other_messages(text):
    """TSan's own failures, which are no reports but void the run."""
    for line in text.splitlines():
        if re.match(r"^(FATAL: )?ThreadSanitizer", line) and \
                not re.match(r"^ThreadSanitizer: reported \d+ warnings", line):
            yield line


def stacks(report):
    """(header, frames, counts) for each stack of a report; counts says
    whether the stack is one of what the report is about."""
    kind = report[0]
    leak = "thread leak" in kind
    header, frames = kind, []
    result = []
    for line in report[1:]:
        m = FRAME.match(line)
        if m:
            frames.append(m.group(2))
            continue
        if frames:
            result.append((header, frames))
            frames = []
        stripped = line.strip()
        if stripped.endswith(":") and not stripped.startswith("SUMMARY"):
            header = stripped
    if frames:
        result.append((header, frames))
    out = []
    for header, frames in result:
        if header.startswith("Thread T") or header.startswith("Main thread"):
            counts = leak
        elif header.startswith("Location is") or " created at:" in header:
            counts = False
        else:
            counts = True
        out.append((header, frames, counts))
    return out


def our_frames(frames, source_root, build_dir):
    found = []
    for f in frames:
        m = LOCATION.search(f)
        if m:
            rel = our_path(m.group(1), source_root, build_dir)
            if rel:
                found.append("%s:%s" % (rel, m.group(2)))
    return found


def strip_templates(func):
    """std::set<std::string, ...>::~set() as std::set<>::~set()."""
    if func.startswith("<null>"):
        return func
    out, depth = [], 0
    for i, c in enumerate(func):
        if c == "<" and not func[:i].endswith("operator"):
            if depth == 0:
                out.append("<")
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
            if depth == 0:
                out.append(">")
        elif depth == 0:
            out.append(c)
    return "".join(out)


def short(frame):
    """A frame without its module offset, the function cut to a length one
    reads."""
    frame = re.sub(r" \([^()]*\+0x[0-9a-f]+\)$", "", frame)
    m = LOCATION.search(frame + " (x)")
    func = frame[:m.start()] if m else frame
    where = frame[m.start():] if m else ""
    func = strip_templates(func)
    if len(func) > 90:
        func = func[:87] + "..."
    return func + where


def top(frames):
    """The first TOP_FRAMES frames of a stack, each run of frames in system
    headers (the inlined insides of std::) shown as one line."""
    lines, skipped = [], []

    def flush():
        if skipped:
            lines.append("(%d in /usr/include, outermost %s)" %
                         (len(skipped), short(skipped[-1])))
            del skipped[:]

    for f in frames:
        if len(lines) >= TOP_FRAMES:
            break
        m = LOCATION.search(f)
        if m and m.group(1).startswith("/usr/include/"):
            skipped.append(f)
            continue
        flush()
        lines.append(short(f))
    flush()
    return lines


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    source_root = os.path.realpath(sys.argv[1])
    build_dir = os.path.realpath(sys.argv[2])
    out_dir = sys.argv[3]
    programs = sys.argv[4:]

    rows = []
    distinct = {}
    failures = []
    for prog in programs:
        total = ours = unknown = 0
        for log in sorted(glob.glob(os.path.join(out_dir, prog, "tsan.*"))):
            with open(log, errors="replace") as f:
                text = f.read()
            for line in other_messages(text):
                failures.append("%s: %s: %s" % (prog, os.path.basename(log),
                                                line))
            for report in split_reports(text):
                total += 1
                counted = [(h, fr) for h, fr, c in stacks(report) if c]
                mine = [our_frames(fr, source_root, build_dir)
                        for _, fr in counted]
                if not any(mine):
                    if any("[failed to restore the stack]" in line
                           for line in report):
                        unknown += 1
                    continue
                ours += 1
                kind = re.sub(r" \(pid=\d+\)", "",
                              report[0].split("ThreadSanitizer: ", 1)[1])
                key = (kind,) + tuple(sorted(m[0] for m in mine if m))
                entry = distinct.setdefault(key, {"count": 0, "programs": set(),
                                                  "example": None})
                entry["count"] += 1
                entry["programs"].add(prog)
                if entry["example"] is None:
                    entry["example"] = (log, report[0], counted)
        rc_file = os.path.join(out_dir, prog + ".rc")
        rc = open(rc_file).read().strip() if os.path.exists(rc_file) else "?"
        rows.append((prog, total, ours, unknown, rc))

    for key, entry in distinct.items():
        log, warning, counted = entry["example"]
        print("\n%dx %s  [%s]" % (entry["count"], key[0],
                                  ", ".join(sorted(entry["programs"]))))
        print("  first in %s" % log)
        for header, frames in counted:
            print("  %s" % header)
            for line in top(frames):
                print("    %s" % line)

    if failures:
        print("\nThreadSanitizer's own messages (the run is not complete):")
        for line in failures:
            print("  " + line)

    print("\n%-12s %8s %10s %10s %6s" % ("program", "reports", "with ours",
                                         "unknown", "exit"))
    for prog, total, ours, unknown, rc in rows:
        status = {"0": "ok", "124": "timeout"}.get(rc, rc)
        print("%-12s %8d %10d %10d %6s" % (prog, total, ours, unknown, status))
    print("with ours: a frame in %s/ in the stacks the report is about\n"
          "unknown: none of ours, but a stack TSan could not restore (too old "
          "for its history)\nexit: the program's own, 1 = failed tests"
          % "/, ".join(OURS))
    sys.exit(1 if distinct else 0)


if __name__ == "__main__":
    main()
