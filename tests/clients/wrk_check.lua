-- A wrk script that checks every answer, not only its status: each one must
-- be 200 with the body "$5.00\n", the answer to /price?item=socks. The run's
-- last line is "wrong answers: N".

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  wrong = 0
end

function response(status, headers, body)
  if status ~= 200 or body ~= "$5.00\n" then
    wrong = wrong + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("wrong")
  end
  io.write(string.format("wrong answers: %d\n", total))
end
