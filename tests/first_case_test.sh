#!/usr/bin/env bash
# The README's first case (examples/first-case.sh) as a newcomer runs it,
# with the built programs on PATH: it must run through, and the mounted LUN
# must hold the bytes the export wrote. Skips (77) without FUSE or
# ddrescuelog, saying which.
# Usage: first_case_test.sh EXAMPLE CLI_DIR MKSAMPLE_DIR
set -uo pipefail
example=$1
export PATH=$2:$3:$PATH:/usr/sbin:/sbin
for tool in ddrescuelog fusermount3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
[ -c /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }
work=$(mktemp -d)
trap 'mountpoint -q "$work/luns" && fusermount3 -u "$work/luns"; rm -rf "$work"' EXIT
cd "$work" || exit 1
sh "$example" >out.txt 2>&1
rc=$?
cat out.txt
[ "$rc" -eq 0 ] || { echo "FAIL: $example exited $rc"; exit 1; }
sums=$(grep -E '^[0-9a-f]{64}  ' out.txt | cut -d' ' -f1 | sort -u | wc -l)
[ "$sums" -eq 1 ] || { echo "FAIL: the mounted LUN and the export differ"; exit 1; }
echo ok
