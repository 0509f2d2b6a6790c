#!/usr/bin/env bash
# The desktop's files against the programs they describe:
#  - the manual page and the bash completion list exactly the commands of
#    "kamvio-sync --help"; each command's line in the manual page is its usage
#    line from the help, and completing "COMMAND --" offers
#    exactly the flags of that line (and the fixed words after the command);
#  - the manual pages, the changelog and the AppStream release carry the
#    program's version; the desktop entry, the icon and the metadata carry the
#    window's application id;
#  - desktop-file-validate, appstreamcli validate --no-net and man --warnings
#    accept the files.
# Usage: sources_test.sh KAMVIO_SYNC SOURCE_DIR METAINFO(built)
set -uo pipefail
cli="$1" src="$2" metainfo="$3"
data="$src/data"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# same WHAT EXPECTED ACTUAL: compares two word lists as sets.
same() {
  local a b
  a="$(tr ' ' '\n' <<<"$2" | sed '/^$/d' | sort -u | tr '\n' ' ')"
  b="$(tr ' ' '\n' <<<"$3" | sed '/^$/d' | sort -u | tr '\n' ' ')"
  [[ "$a" == "$b" ]] || fail "$1: expected [$a], found [$b]"
}

# ---- commands, usage lines and flags ----
help="$("$cli" --help)" || fail "kamvio-sync --help failed"
# The overview lists each command by its usage line, the same line as
# "kamvio-sync COMMAND --help" shows.
usages="$(sed -n '/^příkazy:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z].*\)/\1/p')"
commands="$(cut -d' ' -f1 <<<"$usages" | tr '\n' ' ')"
[[ $(wc -w <<<"$commands") -ge 20 ]] || fail "the help lists too few commands: $commands"

# The manual page's command entries: the line after each .TP under PŘÍKAZY,
# without font escapes.
man_entries="$(sed -n '/^\.SH PŘÍKAZY/,/^\.SH /p' "$data/man/kamvio-sync.1" | awk 'prev == ".TP" { print } { prev = $0 }' |
  sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g')"
same "commands in the manual page" "$commands" "$(cut -d' ' -f1 <<<"$man_entries" | tr '\n' ' ')"

# shellcheck source=/dev/null
source "$data/completion/kamvio-sync"
# complete WORDS...: what the completion offers for the last word.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _kamvio_sync
  echo "${COMPREPLY[*]}"
}
same "commands completed" "$commands help" "$(complete_words kamvio-sync "")"
same "commands completed after --dir" "$commands help" "$(complete_words kamvio-sync --dir /tmp "")"

for c in $commands; do
  usage="$(awk -v c="$c" '$1 == c' <<<"$usages" | head -1)"
  entry="$(awk -v c="$c" '$1 == c' <<<"$man_entries" | head -1)"
  [[ "$entry" == "$usage" ]] || fail "manual page of $c: expected '$usage', found '$entry'"
  flags="$(grep -o -- '--[a-z-]*' <<<"$usage" | tr '\n' ' ')"
  same "flags completed for $c" "$flags --help" "$(complete_words kamvio-sync "$c" --)"
  # Lower-case words of the usage line other than the command itself and the
  # values of a flag ("--status open|all|closed") are fixed words; add
  # completes paths instead (below).
  [[ "$c" == add ]] && continue
  words="$(sed -E 's/--[a-z-]+ [a-z][a-z|]*//g; s/--[a-z-]+//g' <<<"$usage" | tr '[]|' '   ' | tr ' ' '\n' |
    grep -E '^[a-z][a-z-]*$' | grep -vx -- "$c" | tr '\n' ' ')"
  same "words completed after $c" "$words" "$(complete_words kamvio-sync "$c" "")"
done
[[ "$("$cli" dest --help | head -1)" == "použití: kamvio-sync $(awk '$1 == "dest"' <<<"$usages")" ]] ||
  fail "dest --help does not show the overview's usage line"
same "values of --status" "open all closed" "$(complete_words kamvio-sync workspace --status "")"
same "global flags" "--dir --help --version" "$(complete_words kamvio-sync --)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/photos dir" && touch "$tmp/photo.jpg" "$tmp/other.jpg"
COMP_WORDS=(kamvio-sync add "$tmp/p")
COMP_CWORD=2
_kamvio_sync
got="$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' '|')"
[[ "$got" == "$tmp/photo.jpg|$tmp/photos dir|" ]] || fail "paths completed for add: $got"

# ---- version and application id ----
version="$("$cli" --version | sed -n 's/^kamvio-sync \([^ ]*\) .*/\1/p')"
[[ -n "$version" ]] || fail "kamvio-sync --version printed no version"
for page in kamvio-sync.1 kamvio-media-sync.1; do
  grep -q "^\.TH .*\"Kamvio Media Sync $version\"" "$data/man/$page" || fail "$page is not of version $version"
done
[[ "$(head -1 "$data/changelog")" == "kamvio-media-sync ($version) "* ]] || fail "the changelog's top entry is not $version"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata has no release $version"

app_id="$(sed -n 's/^constexpr const char\* kAppID = "\(.*\)";/\1/p' "$src/src/desktop/main.cpp")"
[[ -n "$app_id" ]] || fail "no application id in src/desktop/main.cpp"
desktop="$data/$app_id.desktop"
[[ -f "$desktop" ]] || fail "no desktop entry $app_id.desktop"
grep -qx "StartupWMClass=$app_id" "$desktop" || fail "StartupWMClass is not $app_id"
grep -qx "Icon=$app_id" "$desktop" || fail "Icon is not $app_id"
[[ -f "$data/icons/$app_id.svg" ]] || fail "no icon $app_id.svg"
grep -q "<id>$app_id</id>" "$metainfo" || fail "the metadata's id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
  fail "the metadata does not launch $app_id.desktop"

# ---- the validators ----
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --no-color "$metainfo" >"$tmp/as.txt" 2>&1 || {
  cat "$tmp/as.txt"
  fail "appstreamcli validate"
}
for page in kamvio-sync.1 kamvio-media-sync.1; do
  warn="$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$data/man/$page" 2>&1 >/dev/null)"
  [[ -z "$warn" ]] || fail "man --warnings $page: $warn"
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok: $(wc -w <<<"$commands") commands"
