#!/usr/bin/env bash
# corvane-cli's shell completion against the program: bash offers exactly
# each command's options as its --help lists them, zsh names every one of
# them for that command; then what bash offers for lines typed so far (a
# trailing space starts a new word).
# Usage: completion_test.sh CORVANE_CLI BASH_COMPLETION ZSH_COMPLETION
set -u
export LC_ALL=C
cli=${1:?usage: completion_test.sh CORVANE_CLI BASH_COMPLETION ZSH_COMPLETION}
zsh_file=${3:?usage: completion_test.sh CORVANE_CLI BASH_COMPLETION ZSH_COMPLETION}
# shellcheck source=/dev/null
source "${2:?}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
touch member0.img member1.img lun.map
mkdir images

fail=0
offered() {
  local line=$1
  # bash breaks words at '=' too (COMP_WORDBREAKS): --hash=s is three.
  read -ra COMP_WORDS <<<"${line//=/ = }"
  if [[ $line == *" " ]]; then COMP_WORDS+=(""); fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _corvane_cli
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}
check() {
  local got
  got=$(offered "$1")
  if [[ $got != "$2" ]]; then
    echo "FAIL '$1': offered '$got', want '$2'"
    fail=1
  fi
}
# The option names of a --help: "-b, --bytes", "--to PATH" give -b --bytes --to.
help_options() {
  "$cli" "$@" --help | grep -E '^  -' | sed -E 's/^  //; s/  .*//; s/ [A-Z].*//' | tr ',' '\n' | tr -d ' ' |
    sort | paste -sd' '
}

commands=$("$cli" --list-commands)
[ -n "$commands" ] || { echo "FAIL: $cli --list-commands printed nothing"; exit 1; }
check "corvane-cli " "$(printf '%s\n' $commands $(help_options) | sort | paste -sd' ')"
zsh -n "$zsh_file" || { echo "FAIL: $zsh_file does not parse"; fail=1; }
for c in $commands; do
  want=$(help_options "$c")
  check "corvane-cli $c -" "$want"
  # zsh: the command's function, with the source options when it takes them.
  body=$(awk -v f="_corvane-cli_$c()" '$1 == f { on = 1 } on { print } on && /^}/ { exit }' "$zsh_file")
  [ -n "$body" ] || { echo "FAIL: $zsh_file has no _corvane-cli_$c"; fail=1; continue; }
  if grep -q '_corvane_cli_source_options' <<<"$body"; then
    body+=$(awk '/^_corvane_cli_source_options=\(/ { on = 1 } on { print } on && /^\)/ { exit }' "$zsh_file")
  fi
  for opt in $want; do
    grep -qE -- "(^|[^a-z-])$opt([^a-z-]|$)" <<<"$body" || { echo "FAIL: zsh lacks $c $opt"; fail=1; }
  done
done

check "corvane-cli e"                    "export"
check "corvane-cli --version an"         "analyze"
check "corvane-cli analyze m"            "member0.img member1.img"
check "corvane-cli analyse --js"         "--json"
check "corvane-cli analyze --json member0.img i" "images"
check "corvane-cli analyze --exclude m"  "member0.img member1.img"
check "corvane-cli analyze --source-map=m" "member0.img member1.img"
check "corvane-cli export --hash s"      "sha1 sha256"
check "corvane-cli export --hash=s"      "sha1 sha256"
check "corvane-cli export member0.img --lun " ""
check "corvane-cli export --offset-sectors " ""
check "corvane-cli export --to l"        "lun.map"
check "corvane-cli export --lun 1:1 --map " "images lun.map member0.img member1.img"
check "corvane-cli export --lun=1:1 m"   "member0.img member1.img"
check "corvane-cli mount member0.img --lun " ""
check "corvane-cli mount --cache-mib " ""
check "corvane-cli mount member0.img i"  "images"
check "corvane-cli verify --exclude m"   "member0.img member1.img"
check "corvane-cli files --inconsistent l" "lun.map"
check "corvane-cli drives m"             ""
check "corvane-cli nosuch "              ""
if ((fail == 0)); then echo ok; fi
exit $fail
