-- wrk load for deploy/scale-out.sh: uploads of a real picture to /api/DET, with a health check
-- every fourth request. Every answer must be 200 with the exact body; anything else counts as
-- failed, and so do wrk's own socket errors (the script adds those).
-- Reads the picture and the expected bodies from the paths in the environment.

local picture = assert(io.open(os.getenv("SCALE_PICTURE"), "rb")):read("*a")
local detection = assert(io.open(os.getenv("SCALE_DETECTION"), "rb")):read("*a")
local status_body = '{"message":"im ok","result":"status"}\n'

local boundary = "scaleoutboundary7d1a"
local upload = table.concat({
  "--" .. boundary .. "\r\n",
  'Content-Disposition: form-data; name="model_id"\r\n\r\n3\r\n',
  "--" .. boundary .. "\r\n",
  'Content-Disposition: form-data; name="image"; filename="pixels.png"\r\n',
  "Content-Type: image/png\r\n\r\n", picture, "\r\n",
  "--" .. boundary .. "--\r\n",
})
local upload_headers = { ["Content-Type"] = "multipart/form-data; boundary=" .. boundary }

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

-- Globals, so that done() can read each thread's counts.
sent, wrong, uploads, checks = 0, 0, 0, 0

function request()
  sent = sent + 1
  if sent % 4 == 0 then
    return wrk.format("GET", "/api/status")
  end
  return wrk.format("POST", "/api/DET", upload_headers, upload)
end

-- The connections of a thread interleave, so an answer is matched against both bodies.
function response(status, headers, body)
  if body == detection then uploads = uploads + 1 elseif body == status_body then checks = checks + 1 end
  if status ~= 200 or (body ~= detection and body ~= status_body)
      or headers["Server"] ~= "Brelvo Vision HTTP Server" then
    wrong = wrong + 1
    if wrong <= 3 then io.stderr:write(string.format("wrong answer: %d %s\n", status, body:sub(1, 120))) end
  end
end

function done(summary, latency, requests)
  local total_wrong, total_uploads, total_checks = 0, 0, 0
  for _, thread in ipairs(threads) do
    total_wrong = total_wrong + thread:get("wrong")
    total_uploads = total_uploads + thread:get("uploads")
    total_checks = total_checks + thread:get("checks")
  end
  local e = summary.errors
  io.write(string.format("answers: %d (%d uploads, %d health checks), wrong: %d, socket errors: %d, p99 %.1f ms\n",
    summary.requests, total_uploads, total_checks, total_wrong,
    e.connect + e.read + e.write + e.timeout, latency:percentile(99) / 1000))
  io.write(string.format("SCALE_OUT_RESULT requests=%d wrong=%d socket_errors=%d non2xx=%d\n",
    summary.requests, total_wrong, e.connect + e.read + e.write + e.timeout, e.status))
end
