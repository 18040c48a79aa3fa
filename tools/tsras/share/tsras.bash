# SPDX-License-Identifier: MIT
# bash completion for tsras: the commands; each command's options, read from
# `tsras help COMMAND` so they are those of the tool that runs; formats after
# --to, depths after --depth, directories after -o; files otherwise.

# The options in the option table of a command's help: the first column of
# its lines that start with spaces and a '-'.
_tsras_options() {
  "$1" help "$2" 2>/dev/null | sed -nE '/^ +-/{s/^ +//;s/  .*//;s/[ ,]+/\n/g;p}' |
    grep -E '^--?[A-Za-z0-9][-A-Za-z0-9]*$' | sort -u
}

_tsras() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local tool=${COMP_WORDS[0]} command=${COMP_WORDS[1]}
  local IFS=$'\n'
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W $'info\ncheck\nconvert\nhelp\n--help\n--version' -- "$cur"))
    return
  fi
  case $prev in
    --to) COMPREPLY=($(compgen -W $'ras\nsun\npng\npbm\npgm\nppm\npam\npnm' -- "$cur")); return ;;
    --depth) COMPREPLY=($(compgen -W $'1\n4\n8\n24\n32' -- "$cur")); return ;;
    --compression) COMPREPLY=($(compgen -W $'0\n1\n2\n3\n4\n5\n6\n7\n8\n9' -- "$cur")); return ;;
    -o | --output-dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")); return ;;
    -j | --jobs | --threads | --max-memory | --max-output) return ;;
  esac
  case $command in
    help | -h | --help) COMPREPLY=($(compgen -W $'info\ncheck\nconvert' -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_tsras_options "$tool" "$command")" -- "$cur"))
    return
  fi
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _tsras tsras
