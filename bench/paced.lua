-- wrk script for bench/inference.sh: a low-rate probe. Each connection waits PROBE_INTERVAL_MS
-- (default 20) milliseconds before each request, so `wrk -t1 -c1 -s bench/paced.lua URL` sends
-- about 1000 / PROBE_INTERVAL_MS requests per second instead of as many as it can.
local gap = tonumber(os.getenv("PROBE_INTERVAL_MS") or "20")

function delay()
   return gap
end
