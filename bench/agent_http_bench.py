#!/usr/bin/env python3
"""Agent throughput and latency through nginx over HTTPS.

Starts one installation (tests/e2e harness) with the echo test plug-in, adds to the
same nginx a location /bare/ served by bench/fcgi_responder (the smallest libfcgi
responder: the transport's limit), and drives both with keep-alive HTTPS
connections at several concurrencies. Prints requests per second and latency
percentiles for each, the agent/bare ratio, and the authenticated rate against the
cost of one password hash (every agent request verifies the key with PBKDF2).

Usage: bench/agent_http_bench.py [BUILD_DIR] [--seconds S] [--concurrency 1,4,16]
Use a Release build for real figures (a sanitizer build measures the sanitizer).
"""
import argparse
import hashlib
import http.client
import os
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def drive(port, cafile, path, headers, body, concurrency, seconds):
    ctx = ssl.create_default_context(cafile=cafile)
    latencies = []
    errors = [0]
    lock = threading.Lock()
    stop_at = time.monotonic() + seconds

    def client():
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=60)
        mine = []
        while time.monotonic() < stop_at:
            t0 = time.perf_counter()
            try:
                conn.request("POST", path, body=body, headers=headers)
                resp = conn.getresponse()
                resp.read()
                ok = resp.status == 200
            except (OSError, http.client.HTTPException):
                ok = False
                conn.close()
                conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=60)
            dt = time.perf_counter() - t0
            if ok:
                mine.append(dt)
            else:
                with lock:
                    errors[0] += 1
        conn.close()
        with lock:
            latencies.extend(mine)

    t_start = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t_start
    latencies.sort()
    return {"rps": len(latencies) / elapsed, "p50": percentile(latencies, 50) * 1000,
            "p90": percentile(latencies, 90) * 1000, "p99": percentile(latencies, 99) * 1000,
            "n": len(latencies), "errors": errors[0]}


def hash_cost(samples=20):
    t0 = time.perf_counter()
    for _ in range(samples):
        hashlib.pbkdf2_hmac("sha256", b"Bench#Password1", b"x" * 40, 50000, 64)
    return (time.perf_counter() - t0) / samples


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SRC, "build", "dev"))
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--concurrency", default="1,4,16")
    args = ap.parse_args()
    os.environ["CORV_BUILD_DIR"] = os.path.abspath(args.build)
    os.environ["CORV_TEST_SRC"] = SRC
    sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
    import corv_e2e

    responder = os.path.join(args.build, "bench", "fcgi_responder")
    bare_port = corv_e2e.free_port()
    site = corv_e2e.AgentSite(workers=30)
    conf = os.path.join(site.root, "bin", "nginx", "conf", "nginx.conf")
    with open(conf) as f:
        text = f.read()
    bare = ("        location /bare/ {\n"
            "            fastcgi_pass  127.0.0.1:%d;\n"
            "            fastcgi_param  REQUEST_METHOD  $request_method;\n"
            "            fastcgi_param  CONTENT_LENGTH  $content_length;\n"
            "            fastcgi_param  REQUEST_URI     $request_uri;\n"
            "        }\n\n        location / {" % bare_port)
    with open(conf, "w") as f:
        f.write(text.replace("        location / {", bare, 1))
    proc = subprocess.Popen([responder, str(bare_port)])
    try:
        site.start()
        body = b'{"bench":1}'
        agent_headers = {"X-Auth-User": corv_e2e.USER, "X-Auth-Key": site.password,
                         "Content-Type": "application/json"}
        cost = hash_cost()
        print("one password hash (PBKDF2-HMAC-SHA-256, 50000 iterations): %.1f ms -> at most %.1f hashes/s "
              "on one thread" % (cost * 1000, 1 / cost))
        print("%-6s %-5s %10s %9s %9s %9s %8s" % ("target", "conc", "req/s", "p50 ms", "p90 ms", "p99 ms", "errors"))
        for c in [int(x) for x in args.concurrency.split(",")]:
            a = drive(site.https_port, site.cert, "/agent/echo/bench", agent_headers, body, c, args.seconds)
            b = drive(site.https_port, site.cert, "/bare/x", {"Content-Type": "application/json"}, body, c,
                      args.seconds)
            for name, r in (("agent", a), ("bare", b)):
                print("%-6s %-5d %10.1f %9.2f %9.2f %9.2f %8d" % (name, c, r["rps"], r["p50"], r["p90"], r["p99"],
                                                                 r["errors"]))
            ratio_bare = a["rps"] / b["rps"] if b["rps"] else float("nan")
            ratio_hash = a["rps"] * cost
            print("       conc %d: agent/bare = %.3f, agent rate x hash cost = %.2f (1.0 = bound by one hash per "
                  "request on one thread)" % (c, ratio_bare, ratio_hash))
    finally:
        site.stop()
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
