-- wrk script: each request says `Connection: close`, so the server closes
-- the connection after its answer and wrk opens a new one. Usage:
--   wrk -t1 -c32 -d5s --latency -s bench/close.lua 'http://127.0.0.1:8000/price?item=socks'
wrk.headers["Connection"] = "close"
