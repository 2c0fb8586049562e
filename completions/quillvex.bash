# bash completion for quillvex: the commands and their aliases, the options
# of register and new, and for attach and kill the ids of the running
# sessions, as `quillvex list` shows them (any unique beginning of an id
# names its session).

# The session ids in the first column of `quillvex list` run by program $1;
# nothing when no agent answers. Ids shown quoted (they hold characters a
# terminal would act on) cannot be typed and are left out.
_quillvex_sessions() {
  timeout 2 "$1" list 2>/dev/null | awk 'NR > 1 && $1 != "" && substr($1, 1, 1) != "\"" { print $1 }'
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
      if ((COMP_CWORD == 2)); then
        mapfile -t COMPREPLY < <(compgen -W "$(_quillvex_sessions "$prog")" -- "$cur")
      fi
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
