#!/bin/sh
# Installs the Debian packages the backend and its tests need, plus any package
# named as an argument (bench/run.sh adds its tools so), and only those that
# are missing. `apt-get update` runs only when something must be installed.
set -eu

PACKAGES="g++ cmake ninja-build pkg-config git
libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev
libutf8proc-dev libspdlog-dev libfmt-dev libkainjow-mustache-dev libssl-dev
libgtest-dev libgmock-dev openssl ca-certificates $*"

missing=""
for pkg in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
