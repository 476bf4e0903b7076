# bash completion for tagmend: command words, flags, PDF files and directories.

_tagmend_paths() {
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  if [ "$1" = pdf ]; then
    COMPREPLY+=($(compgen -f -X '!*.[pP][dD][fF]' -- "$2") $(compgen -d -- "$2"))
  elif [ "$1" = dir ]; then
    COMPREPLY+=($(compgen -d -- "$2"))
  else
    COMPREPLY+=($(compgen -f -- "$2"))
  fi
}

_tagmend() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="submit batch status retry download check jobs report usage login config mcp-serve version help"
  local flags="--key --api-url --json --wait-timeout --parallel --max-credits --dry-run --resend-reviews --refresh --key-stdin --recursive --output-dir --update --retry-failed --format --no-check --status --since --limit --help --version"
  COMPREPLY=()
  # A flag's value: anything the user types.
  case $prev in
    --key | --api-url | --wait-timeout | --parallel | --max-credits | --output-dir | --format | --status | --since | --limit | =) return ;;
  esac
  [ "$cur" = = ] && return
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    return
  fi
  # The command word is the first word that is neither a flag nor a flag's value.
  local i word command= operands=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    [ "${COMP_WORDS[i - 1]}" = = ] && continue
    case $word in
      --key | --api-url | --wait-timeout | --parallel | --max-credits | --output-dir | --format | --status | --since | --limit)
        [ "${COMP_WORDS[i + 1]}" = = ] || ((i++))
        ;;
      --* | =) ;;
      *)
        if [ -z "$command" ]; then command=$word; else operands=$((operands + 1)); fi
        ;;
    esac
  done
  case $command in
    "")
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      _tagmend_paths pdf "$cur"
      ;;
    submit) [ "$operands" = 0 ] && _tagmend_paths pdf "$cur" ;;
    batch) [ "$operands" = 0 ] && _tagmend_paths dir "$cur" ;;
    download) [ "$operands" = 1 ] && _tagmend_paths file "$cur" ;;
    check) _tagmend_paths pdf "$cur" ;;
  esac
  return 0
}

complete -F _tagmend tagmend
