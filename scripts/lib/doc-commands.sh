# shellcheck shell=bash
# The commands of docs/operations.md, for the stages that run them as the
# page writes them. Sourced; run from the root of the source tree.

doc_page=$PWD/docs/operations.md

# Prints the commands of the sh blocks of a section of the page, one a line:
# a command continued over lines (a trailing backslash) joined, a comment
# after it dropped.
doc_commands() {
  awk -v heading="## $1" '
    /^## / { in_section = ($0 == heading) }
    in_section && /^```sh$/ { in_block = 1; next }
    in_block && /^```$/ { in_block = 0; next }
    in_block {
      line = held $0
      held = ""
      if (line ~ /\\$/) { held = substr(line, 1, length(line) - 1); next }
      sub(/[ \t][ \t]+#.*$/, "", line)
      if (line ~ /[^ \t]/) print line
    }' "$doc_page"
}

# Prints the one command of the section that starts with PREFIX; fails, and
# says so, when there is none or more than one.
doc_command() {
  local section=$1 prefix=$2 found
  found=$(doc_commands "$section" | awk -v prefix="$prefix" 'index($0, prefix) == 1')
  [ -n "$found" ] && [ "$(wc -l <<<"$found")" = 1 ] || {
    echo "docs/operations.md, \"$section\": $(grep -c . <<<"$found") commands start with '$prefix'" >&2
    return 1
  }
  echo "$found"
}

# Prints the figure the page gives just before TEXT (an extended regular
# expression), such as 39.5 for "39.5 MB".
doc_figure() { grep -oE "[0-9]+(\.[0-9]+)? $1" "$doc_page" | sed 's/ .*//'; }
