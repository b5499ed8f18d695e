#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.  Ends with one line
# "N passed, N failed" (test cases, counted from the JUnit log).
#   BUILD=dir            build directory (default: build)
#   MESON_ARGS="..."     extra arguments for meson setup
#   TEST_ARGS="..."      extra arguments for meson test
# The test programs run as many at a time as there are CPUs this process may
# use: its CPU affinity (taskset, a container's cpuset) and its cgroup's CPU
# quota (cpu.max), whichever is smaller.  meson would take every CPU of the
# machine, and on a small share of a big machine the timing tests would
# starve each other.
set -uo pipefail
cd "$(dirname "$0")/.."

# The CPUs of this process's affinity mask, bounded by the smallest CPU
# quota of its cgroup and the cgroups above it (v2 cpu.max, v1
# cpu.cfs_quota_us / cpu.cfs_period_us), rounded up; at least 1.
# CGROUP_ROOT (default /sys/fs/cgroup) is where the hierarchies are mounted.
usable_cpus() {
  python3 - "${CGROUP_ROOT:-/sys/fs/cgroup}" <<'PY'
import math, os, sys
root = sys.argv[1]

def read(path):
    try:
        with open(path) as f:
            return f.read().split()
    except OSError:
        return None

def quota_of(d):
    v2 = read(os.path.join(d, "cpu.max"))
    if v2 and len(v2) == 2 and v2[0] != "max":
        return int(v2[0]) / int(v2[1])
    q = read(os.path.join(d, "cpu.cfs_quota_us"))
    p = read(os.path.join(d, "cpu.cfs_period_us"))
    if q and p and int(q[0]) > 0 and int(p[0]) > 0:
        return int(q[0]) / int(p[0])
    return None

cpus = len(os.sched_getaffinity(0))
try:
    with open("/proc/self/cgroup") as f:
        lines = f.read().splitlines()
except OSError:
    lines = []
for line in lines:
    _, controllers, path = line.split(":", 2)
    if controllers == "":
        base = root                       # v2: one hierarchy
    elif "cpu" in controllers.split(","):
        base = os.path.join(root, controllers)
        if not os.path.isdir(base):
            base = os.path.join(root, "cpu")
    else:
        continue
    # This cgroup and each one above it, up to the hierarchy's root.
    d = os.path.normpath(base + "/" + path.lstrip("/"))
    while True:
        q = quota_of(d)
        if q is not None:
            cpus = min(cpus, math.ceil(q))
        if os.path.normpath(d) == os.path.normpath(base):
            break
        d = os.path.dirname(d)
print(max(1, cpus))
PY
}
./scripts/deps.sh || exit 1
BUILD=${BUILD:-build}
if [ -f "$BUILD/build.ninja" ]; then
  meson setup --reconfigure "$BUILD" ${MESON_ARGS:-} >/dev/null || exit 1
else
  rm -rf "$BUILD"
  meson setup "$BUILD" ${MESON_ARGS:-} || exit 1
fi
ninja -C "$BUILD" || exit 1
# The test programs' own reports (NAME.xml in the build directory) from an
# earlier run would stand in for a program killed before it wrote one.
rm -f "$BUILD"/*.xml
# MESON_TESTTHREADS, meson's own setting, or --num-processes in TEST_ARGS
# (which comes later on the command line) still choose otherwise.
jobs=${MESON_TESTTHREADS:-$(usable_cpus || echo 1)}
echo "test.sh: $jobs test programs at a time"
meson test -C "$BUILD" --print-errorlogs --num-processes "$jobs" ${TEST_ARGS:-}
status=$?
python3 scripts/count-tests.py "$BUILD/meson-logs/testlog.junit.xml" || status=1
exit $status
