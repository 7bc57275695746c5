#!/usr/bin/env bash
# Installs, idempotently, every Debian package needed to build, package and
# test Kestrune (toolchain, libraries, dpkg-shlibdeps and file for the
# Debian package's dependencies, lintian to check the package, and the
# servers the tests start).
set -euo pipefail
PKGS=(build-essential cmake pkg-config git dpkg-dev file lintian
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libyaml-cpp-dev nlohmann-json3-dev libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev
  librabbitmq-dev librdkafka-dev libcli11-dev zlib1g-dev libcpp-httplib-dev libsystemd-dev
  libgtest-dev libgmock-dev libgoogle-perftools-dev
  etcd-server etcd-client mosquitto mosquitto-clients rabbitmq-server)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq "${missing[@]}"
fi
