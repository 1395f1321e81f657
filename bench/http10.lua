-- wrk script of throughput.sh: the requests vesk-cli sends, HTTP/1.0 asking for keep-alive,
-- over every tile of an N x N block in turn (wrk.format would say HTTP/1.1).
-- Arguments after "--": HOST:PORT N SIZE (the tile size in KiB, the location's s).
-- done() prints one line for the script to read: requests, microseconds, errors.

local requests = {}
local next_request = 0

function init(args)
    local host, n, size = args[1], tonumber(args[2]), args[3]
    for y = 0, n - 1 do
        for x = 0, n - 1 do
            requests[#requests + 1] = string.format(
                "GET /directory/mapscript.cgi?s=%s&x=%d&y=%d HTTP/1.0\r\n" ..
                "Host: %s\r\nConnection: Keep-Alive\r\n\r\n", size, x, y, host)
        end
    end
end

function request()
    next_request = next_request % #requests + 1
    return requests[next_request]
end

function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("wrk-result %d %d %d %d\n", summary.requests, summary.duration,
        e.connect + e.read + e.write + e.timeout, e.status))
end
