#!/usr/bin/env bash
# Fails when a file of the library, the C interface or the addon includes a header of a higher
# layer. Layers, top down:
#   6 binding       the Node.js addon (sees only the C interface)
#   5 C interface   src/extern, include/c
#   4 clients       producer and push consumer
#   3 client        client identity, factory (with the publish info it caches), manager,
#                   remote calls, the completion wrappers that turn responses into results
#   2 remoting      frames, headers, bodies, transport, request signing hook, and the
#                   completion interface that response futures call
#   1 model         messages, results, helpers, log
# The addon is stricter than its layer: of the library it may include only the C interface
# (include/c), besides its own files.
# A folder ("dir/") gives its files a layer; src/common mixes layers, so some files are listed
# by name: a path without extension places a class's header and source, a path with one places
# that file alone. The longest matching entry wins; every file must match one.
set -euo pipefail
# The tree to check: the project (default) or the one given, for the check's own test.
cd "${1:-$(dirname "$0")/..}"

TABLE='
binding/                      6
src/extern/                   5
include/c/                    5
src/producer/                 4
src/consumer/                 4
include/DefaultMQProducer     4
include/DefaultMQPushConsumer 4
include/MQMessageListener     4
src/MQClientAPIImpl           3
src/MQClientFactory           3
src/MQClientFactoryRoutes     3
src/MQClientFactoryHeartbeats 3
src/MQClientFactoryBrokerRequests 3
src/FactoryTimerThread        3
src/RouteLookup               3
src/MQClientManager           3
src/common/MQClient           3
src/producer/TopicPublishInfo 3
src/common/AsyncCallbackWrap.h   2
src/common/AsyncCallbackWrap.cpp 3
include/MQClient              3
include/MQConsumer            3
include/MQProducer            3
src/protocol/                 2
src/transport/                2
src/common/ClientRPCHook      2
src/common/RPCHook            2
src/common/                   1
src/message/                  1
src/log/                      1
src/consumer/SubscriptionData 1
src/consumer/PullResult       1
src/consumer/PullResultExt    1
src/producer/SendResult       1
include/                      1
'

layer_of() {
  local path=$1 best_len=-1 best="" pattern layer
  while read -r pattern layer; do
    [ -n "$pattern" ] || continue
    case "$pattern" in
      */) [[ "$path" == "$pattern"* ]] || continue ;;
      *.*) [[ "$path" == "$pattern" ]] || continue ;;
      *) [[ "${path%.*}" == "$pattern" ]] || continue ;;
    esac
    if ((${#pattern} > best_len)); then
      best_len=${#pattern}
      best=$layer
    fi
  done <<<"$TABLE"
  echo "$best"
}

# Where a quoted include of $2 from file $1 resolves: beside the file, then src/, include/.
resolve() {
  local dir candidate
  dir=$(dirname "$1")
  for candidate in "$dir/$2" "src/$2" "include/$2"; do
    if [ -f "$candidate" ]; then
      realpath --relative-to=. "$candidate"
      return
    fi
  done
}

failures=0
while IFS= read -r file; do
  from=$(layer_of "$file")
  if [ -z "$from" ]; then
    echo "check-layers: $file has no layer in the table of tools/check-layers.sh"
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r included; do
    target=$(resolve "$file" "$included")
    [ -n "$target" ] || continue  # a header of the system or of another package
    to=$(layer_of "$target")
    if [ -z "$to" ]; then
      echo "check-layers: $target has no layer in the table of tools/check-layers.sh"
      failures=$((failures + 1))
    elif ((to > from)); then
      echo "check-layers: $file (layer $from) includes $target (layer $to)"
      failures=$((failures + 1))
    elif [[ "$file" == binding/* && "$target" != binding/* && "$target" != include/c/* ]]; then
      echo "check-layers: $file includes $target: the addon sees only the C interface (include/c)"
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src include binding -name '*.h' -o -name '*.cpp' | sort)

if ((failures > 0)); then
  echo "check-layers: $failures include(s) out of place (upward, unplaced, or past the C interface)"
  exit 1
fi
echo "check-layers: every include runs down the layers"
