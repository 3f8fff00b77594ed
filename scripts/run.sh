#!/bin/sh
# Installs what is missing, builds the backend and runs it on 127.0.0.1:5001.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vornelle-backend
exec ./build/vornelle-backend
