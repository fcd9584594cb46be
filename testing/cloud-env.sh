#!/usr/bin/env bash
# Starts the local cloud stand-in and prints the environment that points
# `prendix` at it: every endpoint, a credentials file, and PATH with the velctl
# stand-in first. Use:
#   eval "$(testing/cloud-env.sh [options])"
#   ... run prendix ...
#   kill "$CLOUD_STANDIN_PID"
# Options:
#   --https                 serve the REST services over HTTPS with a fresh
#                           self-signed certificate (SSL_CERT_FILE and
#                           CURL_CA_BUNDLE name it)
#   --state FILE --credentials FILE
#                           a state file of your own and the service-account
#                           key file that matches one of its account keys;
#                           without them a demo project and key are made
#   --faults FILE           fault rules for the stand-in
#   --key_enable_polls N    public-key reads before a new key's first version is ready
#   --page_size N           page size of every list answer
#   --dir DIR               work directory (default: a new temporary one)
# The stand-in binary is $CLOUD_STANDIN, else the first build/*/testing/cloud_standin/cloud_standin.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
project=${STANDIN_PROJECT:-demo-project}
sa_domain=iam.velmorserviceaccount.com
deployer="deployer@$project.$sa_domain"
key_id=standin-key-1
https=0 state="" credentials="" faults="" dir="" server_args=()

die() { echo "cloud-env.sh: $*" >&2; exit 1; }

while (($#)); do
  case $1 in
    --https) https=1 ;;
    --state) state=${2:?}; shift ;;
    --credentials) credentials=${2:?}; shift ;;
    --faults) faults=${2:?}; shift ;;
    --key_enable_polls|--page_size) server_args+=("$1=${2:?}"); shift ;;
    --dir) dir=${2:?}; shift ;;
    *) die "unknown option $1" ;;
  esac
  shift
done
[[ -n $state && -z $credentials || -z $state && -n $credentials ]] && die "--state and --credentials go together"

binary=${CLOUD_STANDIN:-}
if [[ -z $binary ]]; then
  for candidate in "$repo"/build/*/testing/cloud_standin/cloud_standin "$repo"/build/testing/cloud_standin/cloud_standin; do
    if [[ -x $candidate ]]; then binary=$candidate; break; fi
  done
fi
[[ -n $binary && -x $binary ]] || die "no cloud_standin binary; build it or set CLOUD_STANDIN"

if [[ -z $dir ]]; then dir=$(mktemp -d "${TMPDIR:-/tmp}/cloud-standin.XXXXXX"); else mkdir -p "$dir"; fi
dir=$(cd "$dir" && pwd)

# A PEM text as one JSON string.
json_pem() { awk 'BEGIN { ORS = "" } { printf "%s\\n", $0 }' "$1"; }

if [[ -z $state ]]; then
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/deployer-key.pem" 2> /dev/null
  openssl pkey -in "$dir/deployer-key.pem" -pubout -out "$dir/deployer-pub.pem"
  chmod 600 "$dir/deployer-key.pem"
  state=$dir/state.json
  cat > "$state" <<JSON
{
  "service_account_domain": "$sa_domain",
  "projects": [{"id": "$project", "number": 424242,
                "policy": {"bindings": [{"role": "roles/owner", "members": ["serviceAccount:$deployer"]}]}}],
  "buckets": [{"name": "$project-landing", "project": "$project", "location": "US"}],
  "service_accounts": [{"email": "$deployer", "project": "$project", "display_name": "stand-in deployer"}],
  "account_keys": [{"key_id": "$key_id", "email": "$deployer", "public_key_pem": "$(json_pem "$dir/deployer-pub.pem")"}],
  "appliances": [{"name": "projects/$project/locations/us-central1/appliances/demo-appliance",
                  "sessionId": "DEMO1", "onlineEnabled": true, "customerManagedKey": "",
                  "onlineImportFeature": {"destination": {"outputBucket": "$project-landing", "outputPath": "incoming/"}}}]
}
JSON
  credentials=$dir/credentials.json
  (umask 077 && cat > "$credentials" <<JSON
{"type": "service_account", "project_id": "$project", "client_email": "$deployer",
 "private_key_id": "$key_id", "private_key": "$(json_pem "$dir/deployer-key.pem")"}
JSON
  )
fi

if ((https)); then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$dir/tls-key.pem" -out "$dir/tls-cert.pem" 2> /dev/null
  server_args+=("--tls_cert=$dir/tls-cert.pem" "--tls_key=$dir/tls-key.pem")
fi
[[ -n $faults ]] && server_args+=("--faults=$faults")

rm -f "$dir/ports"
"$binary" --state="$state" --ports_file="$dir/ports" --request_log="$dir/requests.jsonl" ${server_args[@]+"${server_args[@]}"} \
  < /dev/null > "$dir/standin.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  [[ -s $dir/ports ]] && break
  kill -0 "$pid" 2> /dev/null || die "the stand-in stopped: $(cat "$dir/standin.out")"
  sleep 0.1
done
[[ -s $dir/ports ]] || { kill "$pid"; die "the stand-in wrote no ports"; }

declare -A port
while IFS='=' read -r name value; do port[$name]=$value; done < "$dir/ports"
scheme=http
((https)) && scheme=https
base() { echo "$scheme://127.0.0.1:${port[$1]}$2"; }

cat > "$dir/velctl.conf" <<CONF
VELCTL_PROJECT=$project
VELCTL_KMS_LOCATIONS=global us-east1 europe-west1
VELCTL_COMPUTE_REGIONS=us-central1 us-east1 europe-west1 asia-east1
CONF

q() { printf '%q' "$1"; }
cat <<ENV
export CLOUD_STANDIN_PID=$pid
export CLOUD_STANDIN_DIR=$(q "$dir")
export PRENDIX_SERVICEUSAGE_ENDPOINT=$(base serviceusage /v1)
export PRENDIX_STORAGE_ENDPOINT=$(base storage /storage/v1)
export PRENDIX_IAM_ENDPOINT=$(base iam /v1)
export PRENDIX_RESOURCEMANAGER_ENDPOINT=$(base resourcemanager /v1)
export PRENDIX_STORAGETRANSFER_ENDPOINT=$(base storagetransfer /v1)
export PRENDIX_APPLIANCE_ENDPOINT=$(base appliance /v1alpha1)
export PRENDIX_KMS_ENDPOINT=127.0.0.1:${port[kms]}
export PRENDIX_TOKEN_ENDPOINT=$(base oauth /token)
export VELMOR_SERVICE_ACCOUNT_DOMAIN=$sa_domain
export VELMOR_APPLICATION_CREDENTIALS=$(q "$credentials")
export VELCTL_STANDIN_CONFIG=$(q "$dir/velctl.conf")
export VELCTL_STANDIN_LOG=$(q "$dir/velctl.log")
export PATH=$(q "$repo/testing/velctl:$PATH")
ENV
if ((https)); then
  echo "export SSL_CERT_FILE=$(q "$dir/tls-cert.pem")"
  echo "export CURL_CA_BUNDLE=$(q "$dir/tls-cert.pem")"
fi
