#!/usr/bin/env bash
# Tests of the velctl stand-in: each case runs one command line with some
# settings and compares the output (as printf %q text) and the exit status.
set -u
here=$(cd "$(dirname "$0")" && pwd)
velctl=$here/velctl
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED_OUTPUT EXPECTED_STATUS -- ENV... -- ARGS...
check() {
  local name=$1 want_out=$2 want_status=$3
  shift 4
  local envs=()
  while [[ $1 != -- ]]; do envs+=("$1"); shift; done
  shift
  local got want
  got=$(env -i PATH="$PATH" "${envs[@]}" "$velctl" "$@" 2>&1; echo "status=$?")
  want=$(printf '%s' "$want_out"; echo "status=$want_status")
  if [[ $got != "$want" ]]; then
    printf 'FAIL %s\n  want: %q\n  got:  %q\n' "$name" "$want" "$got"
    failures=$((failures + 1))
  fi
}

# check_streams NAME EXPECTED_STDOUT EXPECTED_STDERR EXPECTED_STATUS -- ENV... -- ARGS...
# as check, with the two streams compared apart.
check_streams() {
  local name=$1 want_out=$2 want_err=$3 want_status=$4
  shift 5
  local envs=()
  while [[ $1 != -- ]]; do envs+=("$1"); shift; done
  shift
  local got want
  got=$(env -i PATH="$PATH" "${envs[@]}" "$velctl" "$@" 2> "$work/stderr"; echo "status=$?")
  got+=$'\nstderr='$(cat "$work/stderr"; echo .)
  want=$(printf '%s' "$want_out"; echo "status=$want_status")
  want+=$'\nstderr='$(printf '%s' "$want_err"; echo .)
  if [[ $got != "$want" ]]; then
    printf 'FAIL %s\n  want: %q\n  got:  %q\n' "$name" "$want" "$got"
    failures=$((failures + 1))
  fi
}

project=(config list --format 'value(core.project)')
kms=(kms locations list '--format=value(LOCATION_ID)')
compute=(compute regions list '--format=value(NAME)')

check "project" $'my-proj\n' 0 -- VELCTL_PROJECT=my-proj -- "${project[@]}"
check "no project prints nothing" "" 0 -- -- "${project[@]}"
check "raw output with blanks" $' my-proj \r\n' 0 -- 'VELCTL_CONFIG_OUTPUT= my-proj \r\n' -- "${project[@]}"
check "failure with text" $'not logged in\n' 1 -- 'VELCTL_CONFIG_OUTPUT=not logged in\n' VELCTL_CONFIG_STATUS=1 -- "${project[@]}"
check "kms locations" $'global\nus-east1\neurope-west1\n' 0 -- 'VELCTL_KMS_LOCATIONS=global,us-east1 europe-west1' -- "${kms[@]}"
check "compute regions" $'us-central1\n' 0 -- VELCTL_COMPUTE_REGIONS=us-central1 -- "${compute[@]}"
check "other form of the flag refused" $'ERROR: (velctl) unrecognized arguments: config list --format=value(core.project)\n' 2 \
  -- VELCTL_PROJECT=p -- config list '--format=value(core.project)'

notice='Updates are available for some Velmor Cloud CLI components.'
check_streams "notice apart from the answer" $'my-proj\n' "$notice"$'\n' 0 \
  -- VELCTL_PROJECT=my-proj "VELCTL_NOTICE=$notice" -- "${project[@]}"
check_streams "message on standard error, then the notice" "" $'ERROR: not logged in\n'"$notice"$'\n' 1 \
  -- 'VELCTL_CONFIG_ERROR=ERROR: not logged in\n' VELCTL_CONFIG_STATUS=1 "VELCTL_NOTICE=$notice" -- "${project[@]}"
check_streams "notice on a list" $'global\n' "$notice"$'\n' 0 \
  -- VELCTL_KMS_LOCATIONS=global "VELCTL_NOTICE=$notice" -- "${kms[@]}"
check_streams "notice on a refused command line" "" \
  $'ERROR: (velctl) unrecognized arguments: version\n'"$notice"$'\n' 2 -- "VELCTL_NOTICE=$notice" -- version
check_streams "no notice unless asked" $'us-central1\n' "" 0 -- VELCTL_COMPUTE_REGIONS=us-central1 -- "${compute[@]}"

printf 'VELCTL_PROJECT=from-file\nVELCTL_NOTICE=from the file\n' > "$work/notice.conf"
check_streams "notice from the file" $'from-file\n' $'from the file\n' 0 \
  -- "VELCTL_STANDIN_CONFIG=$work/notice.conf" -- "${project[@]}"

printf 'VELCTL_PROJECT=from-file\nVELCTL_KMS_STATUS=5\n' > "$work/conf"
check "settings from the file" $'from-file\n' 0 -- "VELCTL_STANDIN_CONFIG=$work/conf" -- "${project[@]}"
check "environment wins over the file" $'from-env\n' 0 -- "VELCTL_STANDIN_CONFIG=$work/conf" VELCTL_PROJECT=from-env -- "${project[@]}"
check "status from the file" "" 5 -- "VELCTL_STANDIN_CONFIG=$work/conf" -- "${kms[@]}"

env -i PATH="$PATH" VELCTL_STANDIN_LOG="$work/log" "$velctl" "${project[@]}" > /dev/null
env -i PATH="$PATH" VELCTL_STANDIN_LOG="$work/log" "$velctl" say 'a "quoted"	word' > /dev/null 2>&1
want_log=$'["config","list","--format","value(core.project)"]\n["say","a \\"quoted\\"\\tword"]'
if [[ $(cat "$work/log") != "$want_log" ]]; then
  printf 'FAIL argument log\n  got: %q\n' "$(cat "$work/log")"
  failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all velctl stand-in cases passed"
