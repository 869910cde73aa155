-- wrk script: one form POST (or a preflight) over and over on each
-- kept-alive connection. BENCH_METHOD, BENCH_PATH and BENCH_BODY choose it.
wrk.method = os.getenv("BENCH_METHOD") or "POST"
wrk.path = os.getenv("BENCH_PATH") or "/ZELC"
wrk.body = os.getenv("BENCH_BODY") or ""
if wrk.method == "OPTIONS" then
  wrk.headers["Origin"] = "https://bank.example"
  wrk.headers["Access-Control-Request-Method"] = "POST"
else
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end

-- One line that bench/run reads: rate, latency percentiles in microseconds,
-- and every kind of failed request (non-2xx answers included).
function done(summary, latency, requests)
  local errors = summary.errors
  local failed = errors.connect + errors.read + errors.write + errors.timeout + errors.status
  io.write(string.format("requests=%d errors=%d seconds=%.3f rps=%.1f p50_us=%d p99_us=%d\n",
    summary.requests, failed, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99)))
end
