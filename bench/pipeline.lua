-- wrk script for bench/hostile_cpu.sh: pipelines PIPELINE (default 16) GETs of the URL's path
-- in each write, as a client flooding its connection does.
local depth = tonumber(os.getenv("PIPELINE") or "16")

function init(args)
   local requests = {}
   for i = 1, depth do
      requests[i] = wrk.format(nil)
   end
   req = table.concat(requests)
end

function request()
   return req
end
