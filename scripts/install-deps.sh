#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are left alone, and apt is only
# consulted when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libprotobuf-dev protobuf-compiler
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc
  nlohmann-json3-dev libre2-dev libssl-dev libcurl4-openssl-dev
  zlib1g-dev libbrotli-dev libzstd-dev libsnappy-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  tzdata clang libclang-rt-14-dev clang-16 libclang-rt-16-dev lld python3 curl openssl
  # The authorities a run trusts when no trust variable is set (libcurl's
  # built-in bundle); the TLS tests check both transports use them.
  ca-certificates
)

# One query for all of them: the test command runs this twice (its own build
# and the ThreadSanitizer job's), and a query per package read dpkg's database
# each time (about 5 CPU s a run).
declare -A installed=()
while read -r name status; do
  if [[ $status == "install ok installed" ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  if [[ -z ${installed[$p]:-} ]]; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
