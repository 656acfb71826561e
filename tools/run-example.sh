#!/usr/bin/env bash
# The main job: installs what is missing, builds the addon and the local broker, starts the
# broker on ephemeral 127.0.0.1 ports with ExampleTopic, runs examples/send-and-receive.js
# against it (a PushConsumer receives the ten messages a Producer sends; each send's result
# and each received message are printed) and stops the broker again, also when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
# Builds build/Release/ostrevia.node and the local broker (tools/build-addon.sh).
npm install --no-audit --no-fund

source tools/local-broker.sh
# The topic exists from the start, so the consumer finds its route at once.
start_local_broker --topic ExampleTopic:4:4
echo "local broker: name server $NAMESRV_ADDR"

# The library logs under $HOME/logs; keep this run's log out of the caller's home.
HOME="$LOCAL_BROKER_WORK/home" node examples/send-and-receive.js
