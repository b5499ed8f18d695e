#!/bin/sh
# The systemd units as installed, pointed at the build tree: systemd-analyze
# verify must accept each (syntax, commands that exist, no unknown keys),
# and its offline security review must rate each as hardened (an exposure
# of at most 2.5 of 10).  Skipped (77) where systemd-analyze is missing.
set -u
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: the unit files are not checked"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for u in cairn-record@.service vantrel-serve.service vantrel-web.service; do
  cp "$UNITS/test-$u" "$dir/$u" || exit 1
done
cd "$dir" || exit 1
status=0
for u in cairn-record@cam1.service vantrel-serve.service vantrel-web.service; do
  out=$(timeout 60 systemd-analyze verify --man=no "$u" 2>&1)
  rc=$?
  if [ $rc -ne 0 ] || [ -n "$out" ]; then
    echo "$u: systemd-analyze verify (exit $rc):"
    echo "$out"
    status=1
  fi
  if ! out=$(timeout 60 systemd-analyze security --offline=yes \
      --threshold=25 "$u" 2>&1); then
    echo "$u: exposure above 2.5:"
    echo "$out" | tail -20
    status=1
  fi
  for key in User=cairn ProtectSystem=strict ReadWritePaths=/var/lib/cairn \
      NoNewPrivileges=yes Restart=on-failure; do
    grep -qx "$key" "${u%%@*}"*.service 2>/dev/null || \
      grep -qx "$key" "$u" 2>/dev/null || {
        echo "$u: no $key"
        status=1
      }
  done
done
[ $status -eq 0 ] && echo "3 units verified and hardened"
exit $status
