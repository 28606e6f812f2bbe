#!/usr/bin/env bash
# Runs the real pricelist binary on localhost port 8000 and asks it questions
# with clients written elsewhere: curl, Python's http.client and urllib, ab,
# wrk and headless Chromium. Checks their exact answers and ends with
# "clients: N passed, M failed"; exits non-zero when any check failed.
#
# Usage: clients-test.sh [pricelist-binary]
#   Without a binary, builds the server with scripts/build.sh and runs
#   build/pricelist. Installs missing clients from Debian.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
base=http://127.0.0.1:8000

bash scripts/install-deps.sh clients
# Debian's own Python, not whatever python3 comes first on the PATH.
python=/usr/bin/python3

if [ $# -ge 1 ]; then
  server=$(realpath "$1")
else
  bash scripts/build.sh pricelist
  server=$root/build/pricelist
fi
[ -x "$server" ] || { echo "clients-test: no server binary at $server" >&2; exit 1; }

scratch=$(mktemp -d)
pid=
stop_server() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap stop_server EXIT

# --- the server ---------------------------------------------------------------

if (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then
  echo "clients-test: port 8000 is busy: another program listens on 127.0.0.1:8000" >&2
  exit 1
fi
"$server" 2>"$scratch/server.err" &
pid=$!
# The server says nothing when it is ready: wait until it takes a connection.
for _ in $(seq 100); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" && status=0 || status=$?
    pid=
    echo "clients-test: the server exited with status $status: $(cat "$scratch/server.err")" >&2
    grep -q "Address already in use" "$scratch/server.err" && echo "clients-test: port 8000 is busy" >&2
    exit 1
  fi
  (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break
  sleep 0.05
done
(exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null || { echo "clients-test: the server takes no connections" >&2; exit 1; }

# --- checks -------------------------------------------------------------------

passed=0
failed=0
pass() {
  passed=$((passed + 1))
  echo "ok - $1"
}
fail() {
  local why=$2
  [ ${#why} -le 500 ] || why="${why:0:500}..."
  failed=$((failed + 1))
  echo "not ok - $1: $why"
}
# Compares a value with the one wanted.
expect() {
  local name=$1 got=$2 want=$3
  if [ "$got" = "$want" ]; then pass "$name"; else fail "$name" "got $(printf %q "$got"), want $(printf %q "$want")"; fi
}
# Checks that the text holds a line matching the extended regular expression.
expect_line() {
  local name=$1 text=$2 pattern=$3
  if grep -Eq -- "$pattern" <<<"$text"; then pass "$name"; else fail "$name" "no line matches /$pattern/ in: $text"; fi
}

list_a=$'shoes: $50.00\nsocks: $5.00\n'
list_b=$'socks: $5.00\nshoes: $50.00\n'
# Prints the body, then "status content-type" on a last line of its own.
fetch() { curl -sS --max-time 10 -w '\n%{http_code} %{content_type}' "$@"; }

# curl: exact answers over HTTP/1.1.
cases=(
  "/price?item=socks|200|\$5.00"
  "/price?item=shoes|200|\$50.00"
  "/price?item=hat|404|no such item: \"hat\""
  "/price?item=so%63ks|200|\$5.00"
  "/price?item=caf%C3%A9|404|no such item: \"café\""
  "/price?item=a+b|404|no such item: \"a b\""
  "/price?item=socks+|404|no such item: \"socks \""
  "/price?item=socks;x|404|no such item: \"\""
  "/price|404|no such item: \"\""
  "/no%20such/page?q=a+b|404|no such page: /no%20such/page?q=a+b"
)
for case in "${cases[@]}"; do
  IFS='|' read -r target status body <<<"$case"
  expect "curl GET $target" "$(fetch "$base$target")" "$body"$'\n'$'\n'"$status text/plain; charset=utf-8"
done
got=$(fetch "$base/list")
if [ "$got" = "$list_a"$'\n200 text/plain; charset=utf-8' ] || [ "$got" = "$list_b"$'\n200 text/plain; charset=utf-8' ]; then
  pass "curl GET /list"
else
  fail "curl GET /list" "got $(printf %q "$got")"
fi
expect "curl POST /price?item=shoes" "$(fetch -d 'item=socks' "$base/price?item=shoes")" $'$50.00\n\n200 text/plain; charset=utf-8'
expect "curl -G --data-urlencode item=café" "$(fetch -G --data-urlencode 'item=café' "$base/price")" \
  $'no such item: "café"\n\n404 text/plain; charset=utf-8'

# curl --http1.0: the request goes out as HTTP/1.0 and the server closes after it.
trace=$(curl -sS --max-time 10 --http1.0 -v -o "$scratch/body" "$base/price?item=socks" 2>&1)
expect "curl --http1.0 body" "$(cat "$scratch/body")" "\$5.00"
expect_line "curl --http1.0 request line" "$trace" '^> GET /price\?item=socks HTTP/1\.0'
expect_line "curl --http1.0 answer" "$trace" '^< HTTP/1\.1 200 OK'
expect_line "curl --http1.0 connection closes" "$trace" '^< Connection: close'

# curl --head: the headers of the GET answer, no body.
head=$(curl -sS --max-time 10 --head "$base/price?item=hat" | tr -d '\r')
expect_line "curl --head status" "$head" '^HTTP/1\.1 404 Not Found$'
expect_line "curl --head Content-Type" "$head" '^Content-Type: text/plain; charset=utf-8$'
expect_line "curl --head Content-Length" "$head" '^Content-Length: 20$'
expect_line "curl --head Date" "$head" '^Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT$'
expect "curl --head has no body" "$(sed -n '/^$/,$p' <<<"$head" | tr -d '\n')" ""

# curl with several URLs: one connection, used three times.
bodies=$(curl -sS --max-time 10 -v "$base/price?item=socks" "$base/price?item=shoes" "$base/price?item=hat" 2>"$scratch/trace")
expect "curl three URLs bodies" "$bodies" $'$5.00\n$50.00\nno such item: "hat"'
expect "curl three URLs: one connection" "$(grep -c '^\* Connected to' "$scratch/trace")" 1
expect "curl three URLs: Re-using existing connection" "$(grep -c 'Re-using existing connection' "$scratch/trace")" 2

# Python's http.client and urllib.
if output=$("$python" tests/clients/python_clients.py "$base" 2>&1); then python_status=0; else python_status=$?; fi
echo "$output"
passed=$((passed + $(grep -c '^ok - ' <<<"$output" || true)))
failed=$((failed + $(grep -c '^not ok - ' <<<"$output" || true)))
if [ "$python_status" -ne 0 ] && ! grep -q '^not ok - ' <<<"$output"; then
  fail "python clients" "exited with status $python_status"
fi

# ab -k: a bounded run on kept-alive connections, every answer 2xx.
report=$(timeout 120 ab -k -q -n 5000 -c 8 -s 10 "$base/price?item=socks" 2>&1) || fail "ab -k" "exited with status $?: $report"
expect_line "ab -k completed 5000" "$report" '^Complete requests: +5000$'
expect_line "ab -k failed 0" "$report" '^Failed requests: +0$'
expect_line "ab -k kept connections alive" "$report" '^Keep-Alive requests: +5000$'
expect_line "ab -k answer length" "$report" '^Document Length: +6 bytes$'
if grep -q '^Non-2xx responses' <<<"$report"; then
  fail "ab -k non-2xx 0" "$(grep '^Non-2xx responses' <<<"$report")"
else
  pass "ab -k non-2xx 0"
fi

# wrk: two seconds on 8 connections, every answer checked by the script.
report=$(timeout 60 wrk -t 2 -c 8 -d 2s --timeout 5s -s tests/clients/wrk_check.lua "$base/price?item=socks" 2>&1) ||
  fail "wrk" "exited with status $?: $report"
expect_line "wrk answered" "$report" '^ +[1-9][0-9]* requests in '
expect_line "wrk wrong answers 0" "$report" '^wrong answers: 0$'
for problem in 'Non-2xx or 3xx responses' 'Socket errors'; do
  if grep -q "$problem" <<<"$report"; then fail "wrk: no $problem" "$(grep "$problem" <<<"$report")"; else pass "wrk: no $problem"; fi
done

# Headless Chromium: the page text as the browser shows it.
dump_dom() {
  local profile
  profile=$(mktemp -d -p "$scratch")
  # Names that are not 127.0.0.1 resolve to nothing: the browser talks to
  # the server only.
  timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --disable-quic --disable-dev-shm-usage \
    --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" --user-data-dir="$profile" --dump-dom "$1" 2>/dev/null
}
# The text of the page's <pre>, where Chromium shows a plain-text answer.
pre_text() { sed -n 's/.*<pre[^>]*>\(.*\)/\1/; T; :more; /<\/pre>/!{N; b more}; s/<\/pre>.*//; p'; }
if dom=$(dump_dom "$base/list"); then
  text=$(pre_text <<<"$dom")
  if [ "$text"$'\n' = "$list_a" ] || [ "$text"$'\n' = "$list_b" ]; then
    pass "chromium /list shows both lines"
  else
    fail "chromium /list shows both lines" "page: $dom"
  fi
else
  fail "chromium /list" "chromium failed"
fi
if dom=$(dump_dom "$base/price?item=caf%C3%A9"); then
  expect "chromium /price?item=caf%C3%A9 keeps the accent" "$(pre_text <<<"$dom")" 'no such item: "café"'
else
  fail "chromium /price?item=caf%C3%A9" "chromium failed"
fi

# --- the server after all that ------------------------------------------------

if kill -0 "$pid" 2>/dev/null; then pass "server still running"; else fail "server still running" "it exited"; fi
# Hang-ups at the ends of the load runs are ordinary: nothing is logged.
expect "server logged nothing" "$(cat "$scratch/server.err")" ""

echo "clients: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
