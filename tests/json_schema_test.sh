#!/usr/bin/env bash
# Every JSON object corvane-cli prints against its command's schema in
# docs/json (python3-jsonschema, draft 2020-12): analyze with and without
# the content probe, with stray sources and with lost LUNs, export finished
# (a lost LUN too) and refused,
# verify finished and refused, files clean, damaged and refused, drives (with a loop device when root can
# attach one). The schemas are strict: a key left out or added fails.
# Usage: json_schema_test.sh CORVANE_CLI CORVANE_MKSAMPLE SCHEMA_DIR
set -uo pipefail
CLI=$1
MKSAMPLE=$2
SCHEMAS=$3
PYTHON=/usr/bin/python3
work=$(mktemp -d)
loop=""
cleanup() {
  [ -z "$loop" ] || losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
"$PYTHON" -c 'import jsonschema' 2>/dev/null || { echo "FAIL: $PYTHON lacks jsonschema (scripts/install-deps test)"; exit 1; }

# validate NAME SCHEMA FILE: the file holds one object the schema takes.
validate() {
  local out
  if ! out=$("$PYTHON" - "$SCHEMAS/$2.schema.json" "$3" 2>&1 <<'PY'
import json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(json.load(open(sys.argv[2]))), key=str)
for e in errors:
    print("%s: %s" % ("/".join(map(str, e.absolute_path)), e.message))
sys.exit(1 if errors else 0)
PY
  ); then
    fail "$1: $(head -c 2000 <<<"$out")"
  else
    echo "ok $1"
  fi
}
# run NAME SCHEMA STATUS COMMAND...: the command exits STATUS and its
# standard output is valid.
run() {
  local name=$1 schema=$2 want=$3 rc
  shift 3
  "$@" >"$work/$name.json" 2>"$work/$name.err"
  rc=$?
  [ "$rc" -eq "$want" ] || fail "$name: exit status $rc, not $want: $(cat "$work/$name.err")"
  validate "$name" "$schema" "$work/$name.json"
}

"$MKSAMPLE" --out "$work/g" --members 5 --lun-stripes 2,1 >/dev/null || exit 1
members=("$work"/g/member{0..4}.img)
cat >"$work/stray.json" <<'JSON'
{ "healthy": { "members": 5, "lunStripes": [1] },
  "members": [ {"diskId": 0}, {"diskId": 1}, {"diskId": 2}, {"diskId": 3}, {"diskId": 4},
               {"content": "foreign", "diskId": 2} ] }
JSON
"$MKSAMPLE" --out "$work/t" --group "$work/stray.json" >/dev/null || exit 1
cat >"$work/deleted.json" <<'JSON'
{ "healthy": { "members": 5, "lunStripes": [1] },
  "luns": [ {"stripes": 1}, {"stripes": 3, "deleted": true, "name": "old"},
            {"block": 1, "reuses": "old", "stripes": [2]} ] }
JSON
"$MKSAMPLE" --out "$work/d" --group "$work/deleted.json" >/dev/null || exit 1

run analyze analyze 0 "$CLI" analyze --json "${members[@]}"
run analyze-no-content analyze 0 "$CLI" analyze --json --no-content "${members[@]}"
run analyze-strays analyze 0 "$CLI" analyze --json --no-content "$work"/t/member{0..5}.img
grep -q '"holder": 2' "$work/analyze-strays.json" || fail "analyze-strays: no warning with its holder"
run analyze-lost analyze 0 "$CLI" analyze --json --scan-lost "$work"/d/member{0..4}.img
grep -q '"name": "lost-1"' "$work/analyze-lost.json" || fail "analyze-lost: no lost-1"
run export-lost export 0 "$CLI" export --json --quiet "$work"/d/member{0..4}.img --lun lost-1 --to "$work/lost.img"
grep -q '"reusedStripes": \[' "$work/export-lost.json" || fail "export-lost: no reused stripes"
run export export 0 "$CLI" export --json "${members[@]}" --lun 0:0 --to "$work/lun.img" --map "$work/lun.map" \
  --hash sha256 --verify --quiet
run export-plain export 0 "$CLI" export --json "${members[@]}" --lun 0:1 --to "$work/lun1.img"
run export-refused export 65 "$CLI" export --json "${members[@]}" --lun 9:9 --to "$work/none.img"
run verify verify 0 "$CLI" verify --json --quiet "${members[@]}"
run verify-refused verify 65 "$CLI" verify --json "${members[@]}" --lun 7:7
# An imaging plan's plan.json, and the case log's lines (one of a refused run).
mkdir -p "$work/plan"
"$CLI" domains "${members[@]}" --out "$work/plan" --lun 0:1 --log "$work/case.log" >/dev/null 2>&1 ||
  fail "domains did not complete on whole members"
validate plan plan "$work/plan/plan.json"
"$CLI" export "${members[@]}" --lun 0:0 --to "$work/lun.img" --hash sha256 -q --log "$work/case.log" ||
  fail "export --log failed"
"$CLI" verify "${members[@]}" --lun 7:7 --log "$work/case.log" >/dev/null 2>&1
n=0
while IFS= read -r line; do
  n=$((n + 1))
  printf '%s\n' "$line" >"$work/log$n.json"
  validate "case log line $n" caselog "$work/log$n.json"
done <"$work/case.log"
[ "$n" -eq 3 ] || fail "the case log holds $n lines, not 3"
# files: a FAT volume as the LUN; a map that loses all but its first 64 KiB.
PATH=$PATH:/usr/sbin:/sbin mkfs.vfat -C "$work/fat.img" 8192 >/dev/null || exit 1
head -c 300000 /dev/zero | tr '\0' 'F' >"$work/file.bin"
mcopy -i "$work/fat.img" "$work/file.bin" ::/file.bin || exit 1
"$MKSAMPLE" --out "$work/f" --members 5 --lun-data "$work/fat.img" >/dev/null || exit 1
printf '0 +\n0 0x10000 +\n0x10000 0x7F0000 -\n' >"$work/fat.map"
run files files 0 "$CLI" files --json "$work"/f/member{0..4}.img --lun 0:0
run files-damaged files 18 "$CLI" files --json "$work"/f/member{0..4}.img --lun 0:0 --map "$work/fat.map"
grep -q '"path": "/file.bin"' "$work/files-damaged.json" || fail "files-damaged: /file.bin is not named"
run files-refused files 65 "$CLI" files --json "$work"/f/member{0..4}.img --lun 3:3
if [ "$(id -u)" -eq 0 ] && command -v losetup >/dev/null && loop=$(losetup -r -f --show "${members[0]}" 2>/dev/null); then
  run drives drives 0 "$CLI" drives --json
  grep -qF "\"node\": \"$loop\"" "$work/drives.json" || fail "drives: $loop is not listed: $(cat "$work/drives.json")"
else
  echo "drives without a loop device (needs root and losetup)"
  "$CLI" drives --json >"$work/drives.json" 2>/dev/null
  validate drives drives "$work/drives.json"
fi

# The schemas refuse what they do not describe: an object without its
# tool, and one with a key they do not know.
sed '/"tool"/d' "$work/analyze.json" >"$work/no-tool.json"
if "$PYTHON" -c 'import json,sys,jsonschema; jsonschema.validate(json.load(open(sys.argv[2])), json.load(open(sys.argv[1])))' \
  "$SCHEMAS/analyze.schema.json" "$work/no-tool.json" 2>/dev/null; then
  fail "the analyze schema takes an object without \"tool\""
fi
sed 's/"status": 0/"status": 0, "extra": 1/' "$work/export.json" >"$work/extra.json"
if "$PYTHON" -c 'import json,sys,jsonschema; jsonschema.validate(json.load(open(sys.argv[2])), json.load(open(sys.argv[1])))' \
  "$SCHEMAS/export.schema.json" "$work/extra.json" 2>/dev/null; then
  fail "the export schema takes an unknown key"
fi

if ((failures)); then
  exit 1
fi
echo "ok"
