#!/usr/bin/env bash
# Which files sit on lost blocks: the damaged-files walk against debugfs,
# in the same run.
#
# Makes (once, kept in BUILD/bench-files-data or CORVANE_BENCH_DATA) a
# 4 GiB ext4 image holding CORVANE_BENCH_FILES files (default 100000, 1 to
# 16 KiB each, in directories of 1000) and a mapfile that marks 1 % of its
# blocks lost, in runs of 1 to 16 blocks at random (fixed seed). Then, in
# each of CORVANE_BENCH_RUNS rounds (default 3):
#   files    files_scan IMAGE MAP: the walk, over plain reads of the image
#   debugfs  debugfs icheck of every lost block, then ncheck of the inodes
#            found: the same question asked one block at a time
# Reports medians of wall time, the walk's peak memory, the ratio
# debugfs/files, the load average, and whether both name the same files
# and directories.
set -euo pipefail
BENCH_NAME=files_bench
HERE=$(cd "$(dirname "$0")" && pwd)
SCAN="$HERE/files_scan"
BUILD=$(cd "$HERE/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
. "$HERE/bench_lib.sh"
DATA=${CORVANE_BENCH_DATA:-$BUILD/bench-files-data}
FILES=${CORVANE_BENCH_FILES:-100000}
RUNS=${CORVANE_BENCH_RUNS:-3}
BENCH_LOGS="$DATA"
GROUP="$DATA/image" # remade when FILES changes
IMG="$GROUP/ext4.img"
MAP="$GROUP/lost.map"
BLOCK=4096

bench_need "$SCAN" "$BENCH_TIME" mke2fs debugfs perl
mkdir -p "$DATA"

make_image() {
  local tree="$GROUP/tree"
  mkdir -p "$tree"
  perl -e '
    my ($dir, $n) = @ARGV;
    for my $i (0 .. $n - 1) {
      my $d = sprintf("%s/d%03d", $dir, int($i / 1000));
      mkdir $d unless -d $d;
      open(my $f, ">", sprintf("%s/f%06d.bin", $d, $i)) or die "$d: $!";
      print $f chr(65 + $i % 26) x (1 + ($i * 7919) % 16384);
      close($f);
    }' "$tree" "$FILES"
  mke2fs -q -F -t ext4 -b "$BLOCK" -d "$tree" "$IMG" 4G >/dev/null
  rm -rf "$tree"
}

# The lost blocks as a ddrescue mapfile, and the same blocks listed for
# debugfs.
make_map() {
  local blocks=$(($(stat -c %s "$IMG") / BLOCK))
  awk -v n="$blocks" -v bs="$BLOCK" -v list="$GROUP/lost.blocks" 'BEGIN {
    srand(1); want = int(n / 100); got = 0
    while (got < want) {
      s = int(rand() * n); len = 1 + int(rand() * 16)
      for (b = s; b < s + len && b < n && got < want; b++) if (!(b in lost)) { lost[b] = 1; got++ }
    }
    print "0 +"
    at = 0; state = "+"
    for (b = 0; b < n; b++) {
      st = (b in lost) ? "-" : "+"
      if (st == "-") print b > list
      if (st != state) { if (b > at) printf "%.0f %.0f %s\n", at * bs, (b - at) * bs, state; at = b; state = st }
    }
    printf "%.0f %.0f %s\n", at * bs, (n - at) * bs, state
  }' >"$MAP"
}

bench_sample "files=$FILES" make_image
if [ ! -f "$MAP" ] || [ "$MAP" -ot "$IMG" ]; then make_map; fi

# debugfs, a block list at a time: icheck, then ncheck of what it found.
cat >"$DATA/debugfs.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
cd "$DATA"
xargs -n 500 echo icheck <"$GROUP/lost.blocks" >icheck.cmds
debugfs -f icheck.cmds "$IMG" 2>/dev/null >icheck.out
awk '\$2 ~ /^[0-9]+\$/ { print \$2 }' icheck.out | sort -un | xargs -n 500 echo ncheck >ncheck.cmds
debugfs -f ncheck.cmds "$IMG" 2>/dev/null
EOF
chmod +x "$DATA/debugfs.sh"

bench_warm "$IMG"
for ((r = 0; r < RUNS; r++)); do
  t=$(bench_timed "$SCAN" "$IMG" "$MAP")
  bench_record files "$t"
  cp "$BENCH_LOGS/stdout.log" "$DATA/files.out"
  t=$(bench_timed "$DATA/debugfs.sh")
  bench_record debugfs "$t"
  cp "$BENCH_LOGS/stdout.log" "$DATA/debugfs.out"
done

# The names each gives: debugfs's ncheck paths ("//x" at the root); the
# walk's files and directories with damaged bytes.
awk -F'\t' 'NF >= 2 && $1 ~ /^[0-9]+$/ { p = $2; sub(/^\/\//, "/", p); print p }' "$DATA/debugfs.out" | sort -u \
  >"$DATA/debugfs.names"
awk -F'\t' '/^partition at / { structures = 0 } /^  structures:/ { structures = 1 }
  /^  [a-z+-]+\t[0-9]+\t/ && $1 != "  record" {
    p = $3; sub(/ \[.*$/, "", p)
    if (!structures) print p; else if (sub(/^directory /, "", p)) print p }' "$DATA/files.out" | sort -u \
  >"$DATA/files.names"
same=$(cmp -s "$DATA/debugfs.names" "$DATA/files.names" && echo yes || echo "NO (diff $DATA/debugfs.names $DATA/files.names)")

fw=$(bench_stat files wall)
dw=$(bench_stat debugfs wall)
echo "files over a 4 GiB ext4 image, $FILES files, 1 % of the blocks lost ($(wc -l <"$GROUP/lost.blocks") blocks)"
echo "  medians of $RUNS rounds, every run in brackets; load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
printf '  %-30s %7.2f s  peak %6.1f MiB  [%s]\n' "files (one walk)" "$fw" "$(bench_stat files rss)" "$(bench_runs files)"
printf '  %-30s %7.2f s  [%s]\n' "debugfs icheck + ncheck" "$dw" "$(bench_runs debugfs)"
echo "  ratio debugfs/files $(bench_ratio "$dw" "$fw")"
echo "  names: files $(wc -l <"$DATA/files.names"), debugfs $(wc -l <"$DATA/debugfs.names"); the same: $same"
