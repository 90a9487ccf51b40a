-- The wrk script of bench/e2e_bench.sh. Set before it: mode ("browse": 100
-- children from a random StartingIndex of 0 to 500, "meta": BrowseMetadata,
-- "range": a random 64 KiB Range GET of the URL), close ("yes" sends
-- "Connection: close"), and object, flag and expect (the NumberReturned) for
-- the Browse modes or blocks (the highest 64 KiB block) for "range". Every
-- answer is checked; done() prints the counts, percentiles and rate.
local threads = {}
local prefix, suffix

if mode ~= "range" then
  wrk.method = "POST"
  wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
  wrk.headers["SOAPACTION"] = '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'
  prefix = '<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' ..
    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' ..
    '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>' .. object ..
    '</ObjectID><BrowseFlag>' .. flag .. '</BrowseFlag><Filter>*</Filter><StartingIndex>'
  suffix = '</StartingIndex><RequestedCount>' .. (mode == "browse" and 100 or 0) ..
    '</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
end
if close == "yes" then wrk.headers["Connection"] = "close" end

function setup(thread) table.insert(threads, thread) end

function init(args)
  good, bad = 0, 0
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16))
end

function request()
  if mode == "range" then
    local at = math.random(0, blocks) * 65536
    local h = {["Range"] = string.format("bytes=%d-%d", at, at + 65535)}
    if close == "yes" then h["Connection"] = "close" end
    return wrk.format("GET", nil, h)
  end
  local start = mode == "browse" and math.random(0, 500) or 0
  return wrk.format(nil, nil, nil, prefix .. start .. suffix)
end

function response(status, headers, body)
  local ok
  if mode == "range" then
    ok = status == 206 and #body == 65536
  else
    ok = status == 200 and body:find("<NumberReturned>" .. expect .. "</NumberReturned>", 1, true) ~= nil and
      (body:find("&lt;item", 1, true) ~= nil or body:find("<item", 1, true) ~= nil)
  end
  if ok then good = good + 1 else bad = bad + 1 end
end

function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do g = g + t:get("good"); b = b + t:get("bad") end
  io.write(string.format("CHECK good=%d bad=%d\n", g, b))
  for _, p in ipairs({50, 99}) do
    io.write(string.format("P%d %.3f\n", p, latency:percentile(p) / 1000))
  end
  io.write(string.format("RPS %.1f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("REQ %d\n", summary.requests))
end
