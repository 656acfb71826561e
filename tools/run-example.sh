#!/usr/bin/env bash
# The main job: installs what is missing, builds the addon and the local broker, starts the
# broker on ephemeral 127.0.0.1 ports, runs examples/producer.js against it (each send's
# result is printed) and stops the broker again, also when the example fails.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
# Builds build/Release/ostrevia.node and the local broker (tools/build-addon.sh).
npm install --no-audit --no-fund

source tools/local-broker.sh
start_local_broker
echo "local broker: name server $NAMESRV_ADDR"

# The library logs under $HOME/logs; keep this run's log out of the caller's home.
HOME="$LOCAL_BROKER_WORK/home" node examples/producer.js
