-- wrk script: each connection sends `depth` requests back to back and reads
-- their answers before sending the next batch. Usage:
--   wrk -t1 -c64 -d5s --latency -s bench/pipeline.lua 'http://127.0.0.1:8000/price?item=socks'
local depth = 16

init = function(args)
  local batch = {}
  for i = 1, depth do
    batch[i] = wrk.format()
  end
  requests = table.concat(batch)
end

request = function()
  return requests
end
