#!/usr/bin/env bash
# End-to-end check of testing/cloud-env.sh: the printed environment reaches a
# running stand-in, the generated credentials obtain a token through a signed
# JWT grant, the velctl stand-in is first on PATH, and HTTPS mode verifies
# against the printed CA file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
env_script=$here/../cloud-env.sh
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }

# A signed JWT grant from the credentials file, for the token endpoint.
jwt_from_credentials() {
  local creds=$1 audience=$2 now email kid
  now=$(date +%s)
  email=$(sed -n 's/.*"client_email": "\([^"]*\)".*/\1/p' "$creds")
  kid=$(sed -n 's/.*"private_key_id": "\([^"]*\)".*/\1/p' "$creds")
  sed -n 's/.*"private_key": "\([^"]*\)".*/\1/p' "$creds" | sed 's/\\n/\n/g' > "$work/key.pem"
  local header claims
  header=$(printf '{"alg":"RS256","typ":"JWT","kid":"%s"}' "$kid" | b64url)
  claims=$(printf '{"iss":"%s","scope":"https://www.velmorapis.com/auth/cloud-platform","aud":"%s","iat":%d,"exp":%d}' \
    "$email" "$audience" "$now" $((now + 3600)) | b64url)
  local signature
  signature=$(printf '%s.%s' "$header" "$claims" | openssl dgst -sha256 -sign "$work/key.pem" | b64url)
  printf '%s.%s.%s' "$header" "$claims" "$signature"
}

eval "$("$env_script" --dir "$work/plain")"
pids+=("$CLOUD_STANDIN_PID")
[[ $(command -v velctl) == */testing/velctl/velctl ]] || fail "velctl stand-in is not first on PATH"
[[ $(velctl config list --format 'value(core.project)') == demo-project ]] || fail "velctl project"
status=$(curl -s -o /dev/null -w '%{http_code}' "$PRENDIX_STORAGE_ENDPOINT/b?project=demo-project")
[[ $status == 401 ]] || fail "no token should give 401, got $status"
jwt=$(jwt_from_credentials "$VELMOR_APPLICATION_CREDENTIALS" "$PRENDIX_TOKEN_ENDPOINT")
answer=$(curl -s --data-urlencode 'grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer' \
  --data-urlencode "assertion=$jwt" "$PRENDIX_TOKEN_ENDPOINT")
token=$(printf '%s' "$answer" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
[[ -n $token ]] || fail "token grant: $answer"
buckets=$(curl -s -H "Authorization: Bearer $token" "$PRENDIX_STORAGE_ENDPOINT/b?project=demo-project")
[[ $buckets == *'"name":"demo-project-landing"'* ]] || fail "bucket list: $buckets"
order=$(curl -s -H "Authorization: Bearer $token" \
  "$PRENDIX_APPLIANCE_ENDPOINT/projects/demo-project/locations/us-central1/appliances/demo-appliance")
[[ $order == *'"sessionId":"DEMO1"'* ]] || fail "appliance order: $order"
[[ $(wc -l < "$CLOUD_STANDIN_DIR/requests.jsonl") -eq 4 ]] || fail "request log lines"
grep -q '"assertion":"<redacted>"' "$CLOUD_STANDIN_DIR/requests.jsonl" || fail "assertion not redacted"
kill "$CLOUD_STANDIN_PID"

eval "$("$env_script" --https --dir "$work/tls")"
pids+=("$CLOUD_STANDIN_PID")
[[ $PRENDIX_STORAGE_ENDPOINT == https://* ]] || fail "HTTPS endpoint"
status=$(curl -s -o /dev/null -w '%{http_code}' "$PRENDIX_STORAGE_ENDPOINT/b?project=demo-project")
[[ $status == 401 ]] || fail "HTTPS request should reach the stand-in and give 401, got $status"
# The server's own command-line errors.
binary=${CLOUD_STANDIN:?}
status=0
"$binary" --bogus 2> "$work/err" || status=$?
[[ $status == 2 ]] || fail "bad argument should exit 2, got $status"
echo '[]' > "$work/bad-state.json"
status=0
"$binary" --state="$work/bad-state.json" --ports_file="$work/ports" 2> "$work/err" || status=$?
[[ $status == 1 ]] || fail "bad state file should exit 1, got $status"
grep -q 'state file is not a JSON object' "$work/err" || fail "bad state message: $(cat "$work/err")"
[[ ! -e $work/ports ]] || fail "no ports file after a failed start"
echo "cloud-env.sh works"
