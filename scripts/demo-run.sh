#!/usr/bin/env bash
# The tool's main job against the local cloud stand-in: starts the stand-in with
# a sample world (project demo-project, its bucket, an appliance order and a
# service-account key for the token exchange), runs one non-interactive setup
# for that order with a throw-away HOME, prints the summary and stops the
# stand-in. Use after scripts/build-release.sh:
#   scripts/demo-run.sh [BUILD_DIR]      (default: $BUILD_DIR, else build/release)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${BUILD_DIR:-build/release}}
[[ $build = /* ]] || build=$repo/$build

prendix=$build/src/offline/customer_onboard/prendix/prendix
export CLOUD_STANDIN=$build/testing/cloud_standin/cloud_standin
for binary in "$prendix" "$CLOUD_STANDIN"; do
  [[ -x $binary ]] || { echo "demo-run.sh: $binary is missing; run scripts/build-release.sh first" >&2; exit 1; }
done
command -v openssl > /dev/null || { echo "demo-run.sh: the openssl command is needed to make the sample key" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/prendix-demo.XXXXXX")
standin_pid=""
cleanup() {
  local status=$?
  if [[ -n $standin_pid ]]; then
    kill "$standin_pid" 2> /dev/null || true
    # Not our child (cloud-env.sh started it): wait until it is gone.
    for _ in $(seq 50); do kill -0 "$standin_pid" 2> /dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# The stand-in and the environment that points prendix (and velctl) at it.
env_text=$("$repo/testing/cloud-env.sh" --dir "$work/cloud")
eval "$env_text"
standin_pid=$CLOUD_STANDIN_PID

order=projects/demo-project/locations/us-central1/appliances/demo-appliance
home=$work/home
mkdir -p "$home" "$work/tmp"
echo "Running: prendix --interactive_mode=false --appliance_name=$order --tenant_rvxp_p4sa=..."
status=0
HOME=$home TMPDIR=$work/tmp "$prendix" --interactive_mode=false --appliance_name="$order" \
  --tenant_rvxp_p4sa=transfer-agent@demo-tenant.iam.velmorserviceaccount.com || status=$?
if ((status != 0)); then
  echo "demo-run.sh: prendix exited with status $status; its log:" >&2
  cat "$home/prendix.log" >&2 || true
  exit "$status"
fi

summary=$(cd "$home" && ls -- *-output.txt)
echo "The summary above was also saved as \$HOME/$summary ($(wc -c < "$home/$summary") bytes)."
requests=$(grep -vc '"service":"oauth"' "$CLOUD_STANDIN_DIR/requests.jsonl" || true)
echo "The stand-in answered $requests cloud requests; the tool's log has $(wc -l < "$home/prendix.log") lines."
