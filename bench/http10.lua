-- wrk script: each request is HTTP/1.0 without keep-alive, so the server
-- closes the connection after its answer and wrk opens a new one. Usage:
--   wrk -t1 -c32 -d5s --latency -s bench/http10.lua 'http://127.0.0.1:8000/price?item=socks'
init = function(args)
  req = "GET " .. wrk.path .. " HTTP/1.0\r\nHost: " .. wrk.host .. "\r\n\r\n"
end

request = function()
  return req
end
