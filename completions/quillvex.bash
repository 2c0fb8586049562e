# bash completion for quillvex: the commands and their aliases, the options
# of register and new, and for attach and kill the ids of the running
# sessions, as `quillvex list` shows them (any unique beginning of an id
# names its session).
#
# Session ids come from the gateway and are not to be trusted: they are never
# expanded (no compgen -W on them; prefixes are compared here as plain text),
# and only ids that are safe as a literal shell word are offered (see
# _quillvex_sessions).

# The session ids in the first column of `quillvex list` run by program $1,
# one a line; nothing when no agent answers. The column is cut at the offset
# where the header's SHELL begins, so an id holding blanks stays whole. Only
# ids that begin with an ASCII letter or digit and hold nothing but ASCII
# letters, digits and . _ - : @ % + = , are printed: no shell expands or
# splits such a word, wherever it stands in a command line. Every other id
# (quoted by `list` because it holds control characters, or holding blanks,
# quotes, $, `, \, ;, |, &, <, >, (, ), {, }, *, ?, [, ], ~, #, !, ^ or
# non-ASCII text) is left out; it can still be named by a typed prefix.
_quillvex_sessions() {
  timeout 2 "$1" list 2>/dev/null | LC_ALL=C awk '
    NR == 1 { if ($0 !~ /^ID +SHELL/) exit; width = index($0, "SHELL") - 1; next }
    {
      id = substr($0, 1, width)
      sub(/ +$/, "", id)
      if (id ~ /^[A-Za-z0-9][A-Za-z0-9._:@%+=,-]*$/) print id
    }'
}

# Offers the ids of `_quillvex_sessions "$1"` that begin with the argument
# being completed, compared as plain text. Bash splits the words of the line
# at the characters of COMP_WORDBREAKS (among them : @ =), so the argument is
# taken from the line itself (from the last blank to the cursor), and each
# candidate is given without the part up to the last such character typed,
# which readline keeps.
_quillvex_complete_id() {
  local line=${COMP_LINE:0:COMP_POINT}
  local word=${line##*[[:space:]]}
  # Only the first argument after the command word is an id.
  local before=()
  IFS=$' \t\n' read -rd '' -a before <<<"${line%"$word"}"
  ((${#before[@]} == 2)) || return 0
  local kept=$word
  while [[ -n $kept && ${COMP_WORDBREAKS-} != *"${kept: -1}"* ]]; do kept=${kept%?}; done
  local id
  while IFS= read -r id; do
    [[ $id == "$word"* ]] && COMPREPLY+=("${id#"$kept"}")
  done < <(_quillvex_sessions "$1")
  return 0
}

_quillvex() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  # The program as typed, when it is a path; else the one on PATH.
  local prog=${COMP_WORDS[0]}
  [[ $prog == */* && -x $prog ]] || prog=quillvex
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    local commands="version register run status unregister start stop restart enable
      disable install-service uninstall-service list ls attach a new n kill"
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    return 0
  fi

  # Options are written with one dash or two: offer the form being typed.
  local dashes=--
  [[ $cur == -[!-]* ]] && dashes=-
  local options=""
  case ${COMP_WORDS[1]} in
    attach | a | kill)
      _quillvex_complete_id "$prog"
      return 0
      ;;
    register)
      case $prev in
        -setup-key | --setup-key | -api | --api | -name | --name | =) return 0 ;;
      esac
      options="setup-key api name help"
      ;;
    new | n)
      case $prev in
        -shell | --shell)
          mapfile -t COMPREPLY < <(compgen -W "$(grep '^/' /etc/shells 2>/dev/null)" -- "$cur")
          return 0
          ;;
        -cols | --cols | -rows | --rows | =) return 0 ;;
      esac
      options="shell cols rows help"
      ;;
    *)
      return 0
      ;;
  esac
  local words=() o
  for o in $options; do words+=("$dashes$o"); done
  mapfile -t COMPREPLY < <(compgen -W "${words[*]}" -- "$cur")
  return 0
}

complete -F _quillvex quillvex
