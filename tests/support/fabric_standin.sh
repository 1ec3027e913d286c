#!/bin/sh
# Stands in for the `fabric` tool in tests: answers the command lines the program uses on
# standard output. FABRIC_STANDIN_HANG=1 makes every run but the setup hang.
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
  -y) echo "WISDOM of $2" ;;
  -p)
    # The pattern "slow" stands for a long AI run.
    [ "$2" = slow ] && sleep 600
    # The pattern "pause" stands for a run of ten seconds.
    [ "$2" = pause ] && sleep 10
    # The pattern "env" shows the program's credentials and settings that reached Fabric.
    [ "$2" = env ] && env | grep -E '^(TELEGRAM_API_|SORVANEL_)' | sort
    echo "pattern $2 on: $3"
    ;;
  *)
    echo "unknown command line: $*" >&2
    exit 1
    ;;
esac
