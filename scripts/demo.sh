#!/usr/bin/env bash
# scripts/demo.sh <halyard>: one real turn that needs no model key. The scripted chat-completions
# fake of the tests stands in for the model service; the turn runs in a fresh temporary workspace
# with a durable session, which is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
halyard=${1:?usage: scripts/demo.sh <halyard program>}

demo=$(mktemp -d)
fake=
cleanup() {
  exec 3>&- || true
  if [ -n "$fake" ]; then wait "$fake" 2>/dev/null || true; fi
  rm -rf "$demo"
}
trap cleanup EXIT

mkfifo "$demo/lifeline"
# The fake ends when its standard input does: descriptor 3 holds the FIFO open until this script
# ends, however it ends. Its script is the README's: every request is answered
# "hi from the fake".
python3 tests/fake_chat/fake_chat.py --script tests/fake_chat/say_hi.json --lifeline \
  <"$demo/lifeline" >"$demo/port" &
fake=$!
exec 3>"$demo/lifeline"
until [ -s "$demo/port" ]; do
  kill -0 "$fake" 2>/dev/null || { echo "error: the scripted chat fake did not start" >&2; exit 1; }
  sleep 0.05
done
port=$(head -n 1 "$demo/port")
mkdir "$demo/workspace"

echo "No arguments: one turn against the scripted fake in a fresh workspace ($demo/workspace)." >&2
echo "Give arguments to run halyard itself, e.g. bash scripts/run.sh run --help" >&2
echo "+ halyard run --dir <workspace> --api-url http://127.0.0.1:$port/chat/completions --api-key demo \"say hi\"" >&2
"$halyard" run --dir "$demo/workspace" --api-url "http://127.0.0.1:$port/chat/completions" \
  --api-key demo "say hi"
