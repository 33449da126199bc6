-- wrk script of the benchmarks: the paths given after "--" are shared out
-- over wrk's threads (thread i asks path i modulo their number, so with as
-- many threads as connections each connection keeps to one path), and at
-- the end one line "WRKJSON {...}" gives the figures in microseconds for
-- the driver to read.
local threads = {}

function setup(thread)
   thread:set("index", #threads)
   table.insert(threads, thread)
end

function init(args)
   if #args > 0 then
      req = wrk.format(nil, args[(index % #args) + 1])
   else
      req = wrk.format()
   end
end

function request()
   return req
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      'WRKJSON {"requests":%d,"duration_us":%d,"bytes":%d,' ..
      '"connect_errors":%d,"read_errors":%d,"write_errors":%d,"status_errors":%d,"timeouts":%d,' ..
      '"mean_us":%.1f,"max_us":%d,"p50_us":%d,"p90_us":%d,"p99_us":%d,"p999_us":%d}\n',
      summary.requests, summary.duration, summary.bytes,
      e.connect, e.read, e.write, e.status, e.timeout,
      latency.mean, latency.max, latency:percentile(50), latency:percentile(90),
      latency:percentile(99), latency:percentile(99.9)))
end
