-- A guest page's poll of the room: GET /v1/turns with the tag of the last reply seen (per wrk thread),
-- so a change is fetched once in full (200) and later polls are answered 304 again.
-- Arguments: the guest key and the room's current tag.
local key, tag, req
full, unchanged = 0, 0

local function build()
  req = wrk.format("GET", "/v1/turns", {["Authorization"] = "Bearer " .. key, ["If-None-Match"] = tag})
end

init = function(args)
  key, tag = args[1], args[2]
  build()
end

request = function()
  return req
end

response = function(status, headers, body)
  if status == 304 then
    unchanged = unchanged + 1
  elseif status == 200 then
    full = full + 1
    local t = headers["ETag"] or headers["Etag"] or headers["etag"]
    if t and t ~= tag then
      tag = t
      build()
    end
  end
end

local threads = {}
setup = function(thread)
  table.insert(threads, thread)
end

done = function(summary, latency, requests)
  local f, u = 0, 0
  for _, t in ipairs(threads) do
    f = f + t:get("full")
    u = u + t:get("unchanged")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d max_us=%d connect=%d read=%d write=%d status=%d timeout=%d full=%d unchanged=%d\n",
    summary.requests, summary.duration, summary.bytes, latency:percentile(50), latency:percentile(99),
    latency.max, e.connect, e.read, e.write, e.status, e.timeout, f, u))
end
