#!/bin/sh
# Stands in for the `fabric` tool in tests: answers the command lines the program uses on
# standard output. FABRIC_STANDIN_HANG=1 makes every run but the setup hang.
# FABRIC_STANDIN_LOG names a file that gets a line "<pid> <arguments>" for every run.
# FABRIC_STANDIN_HOLD names a file: a run with the pattern "hold", or on a video link that
# contains "hold", waits while that file exists (at most 600 s).
if [ -n "$FABRIC_STANDIN_LOG" ]; then
  echo "$$ $*" >>"$FABRIC_STANDIN_LOG"
fi
hold() {
  waited=0
  while [ -n "$FABRIC_STANDIN_HOLD" ] && [ -e "$FABRIC_STANDIN_HOLD" ] && [ $waited -lt 6000 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
}
if [ "$FABRIC_STANDIN_HANG" = 1 ] && [ "$1" != --setup ]; then
  echo "hanging"
  sleep 600
fi
case "$1" in
  --setup)
    echo "Welcome to the Fabric setup"
    printf 'Vendor: '
    read -r vendor || exit 2
    printf 'Model: '
    read -r model || exit 2
    if [ "$vendor" = abort ]; then
      echo "Setup aborted"
      exit 3
    fi
    mkdir -p "$HOME/.config/fabric"
    printf 'DEFAULT_VENDOR=%s\nDEFAULT_MODEL=%s\n' "$vendor" "$model" >"$HOME/.config/fabric/.env"
    echo "Configuration saved"
    ;;
  --updatepatterns) echo "Patterns updated" ;;
  --listpatterns) printf 'extract_wisdom\nsummarize\n' ;;
  --listmodels) printf 'Available models:\n\t[1]\tgpt-4o\n' ;;
  --changeDefaultModel) echo "Default model changed to [$2]" ;;
  -y)
    case "$2" in *hold*) hold ;; esac
    echo "WISDOM of $2"
    ;;
  -p)
    # The pattern "slow" stands for a long AI run.
    [ "$2" = slow ] && sleep 600
    # The pattern "pause" stands for a run of ten seconds.
    [ "$2" = pause ] && sleep 10
    [ "$2" = hold ] && hold
    # The pattern "two_parts" answers with two messages' worth, the second one "help".
    if [ "$2" = two_parts ]; then
      head -c 4095 /dev/zero | tr '\0' x
      printf '\nhelp'
      exit 0
    fi
    # The pattern "env" shows the program's credentials and settings that reached Fabric.
    [ "$2" = env ] && env | grep -E '^(TELEGRAM_API_|SORVANEL_)' | sort
    echo "pattern $2 on: $3"
    ;;
  *)
    echo "unknown command line: $*" >&2
    exit 1
    ;;
esac
