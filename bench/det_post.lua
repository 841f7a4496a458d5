-- wrk script for bench/inference.sh: POSTs one prebuilt multipart/form-data body on every request.
--
--   DET_BODY=/tmp/body.bin wrk -s bench/det_post.lua http://127.0.0.1:4585/api/DET
--   wrk -s bench/det_post.lua http://127.0.0.1:4585/api/DET -- /tmp/body.bin
--
-- The body file must begin with its first delimiter line, "--BOUNDARY\r\n": the boundary for the
-- Content-Type header is taken from there, so the body file is all this script needs.

local function load(path)
   local file = assert(io.open(path, "rb"), "det_post.lua: cannot open " .. tostring(path))
   local body = file:read("*a")
   file:close()
   local boundary = body:match("^%-%-([^\r\n]+)\r\n")
   assert(boundary, "det_post.lua: " .. path .. " does not begin with a multipart delimiter line")
   wrk.method = "POST"
   wrk.body = body
   wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
end

if os.getenv("DET_BODY") then
   load(os.getenv("DET_BODY"))
end

-- wrk formats the request after init() returns, so a path given after "--" still applies.
function init(args)
   if args[1] then
      load(args[1])
   end
   assert(wrk.body, "det_post.lua: set DET_BODY or pass the body file after --")
end
