#!/usr/bin/env python3
"""The relay side by side with the direct connection and nginx, on one loopback TLS upstream.

Upstream: nginx terminating TLS (one server with HTTP/2 offered, one HTTP/1.1 only) in front of
relay_event_server. Contenders per upstream kind: the client talking to it directly (over the
same HTTP version the relay's upstream leg uses), through the relay recording every exchange's
usage to a usage.db as the program does, through the same relay not recording (one
relay_process each), and through nginx as a reverse proxy (proxy_buffering off,
proxy_request_buffering off, keep-alive upstream; nginx's upstream leg is always HTTP/1.1).
Each figure is the median of RUNS runs. The proxies' own cost is read from /proc: CPU time per
request at c16 (the proxies taking turns, CPU_ROUNDS rounds) and per GB, and the peak resident
memory under 32 streams (nginx: its worker).

Usage: bench/relay/run_bench.py [BUILD_DIR]   (default build/relay-bench, configured and built here)
"""
import os, re, shutil, socket, statistics, subprocess, sys, tempfile, threading, time, platform, datetime

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "relay-bench")
RUNS = int(os.environ.get("RUNS", "3"))
KEY = "bench-key-0123456789abcdefghijklmnopqrstuvw"
# A request body still being sent while the answer streams back. nginx (the TLS front of the
# upstream, and the peer) stops reading a request body once the answer has begun, so a body must
# fit in the socket buffers along the way: about 4 MB here; 6 MB already wedges nginx itself.
UPLOAD = 4_000_000
P = dict(gen=28100, up_h2=28101, up_h1=28102, nginx_h1=28103, relay_h2=28104, relay_h1=28105,
         quiet_h2=28106, quiet_h1=28107)
PROXIES = ("relay", "quiet", "nginx")  # quiet: the relay not recording
NAMES = {"direct": "direct", "relay": "relay", "quiet": "relay, not recording", "nginx": "nginx"}


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DORVANE_BENCH=ON", "-DORVANE_SANITIZE=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "-j2", "relay_process", "relay_bench", "relay_event_server", "test_certs"],
                   check=True, stdout=subprocess.DEVNULL)


def nginx_conf(tmp, name, body):
    path = os.path.join(tmp, name + ".conf")
    with open(path, "w") as f:
        f.write(f"""worker_processes 1; daemon off; user root; pid {tmp}/{name}.pid; error_log {tmp}/{name}.err;
events {{ worker_connections 4096; }}
http {{ access_log off; client_body_temp_path {tmp}/{name}-body; proxy_temp_path {tmp}/{name}-proxy;
  fastcgi_temp_path {tmp}/{name}-f; uwsgi_temp_path {tmp}/{name}-u; scgi_temp_path {tmp}/{name}-s;
  client_max_body_size 0; keepalive_requests 100000;
{body}
}}
""")
    return path


PROXY = """proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off;
      proxy_request_buffering off;"""


def start_world(tmp):
    certs = os.path.join(BUILD, "tests", "support", "certs")
    procs = []
    gen = subprocess.Popen([os.path.join(BUILD, "bench/relay/relay_event_server"), str(P["gen"])])
    procs.append(gen)
    tls = f"ssl_certificate {certs}/server.pem; ssl_certificate_key {certs}/server.key;"
    up = nginx_conf(tmp, "upstream", f"""
  upstream gen {{ server 127.0.0.1:{P['gen']}; keepalive 64; }}
  server {{ listen 127.0.0.1:{P['up_h2']} ssl http2; {tls} location / {{ proxy_pass http://gen; {PROXY} }} }}
  server {{ listen 127.0.0.1:{P['up_h1']} ssl; {tls} location / {{ proxy_pass http://gen; {PROXY} }} }}""")
    peer = nginx_conf(tmp, "peer", f"""
  upstream up {{ server 127.0.0.1:{P['up_h1']}; keepalive 64; }}
  server {{ listen 127.0.0.1:{P['nginx_h1']}; location / {{ proxy_pass https://up; {PROXY}
      proxy_ssl_trusted_certificate {certs}/ca.pem; proxy_ssl_verify on; proxy_ssl_name localhost;
      proxy_ssl_session_reuse on; proxy_set_header Host 127.0.0.1:{P['up_h1']}; }} }}""")
    peer_nginx = subprocess.Popen(["nginx", "-c", peer, "-p", tmp])
    procs += [subprocess.Popen(["nginx", "-c", up, "-p", tmp]), peer_nginx]
    relays = {}
    for kind in ("h2", "h1"):
        for name in ("relay", "quiet"):
            record = [os.path.join(tmp, "usage-" + kind)] if name == "relay" else []
            r = subprocess.Popen([os.path.join(BUILD, "bench/relay/relay_process"), f"127.0.0.1:{P[name + '_' + kind]}",
                                  f"https://127.0.0.1:{P['up_' + kind]}/v1", KEY] + record,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert r.stdout.readline().startswith("ready")
            relays[name, kind] = r
            procs.append(r)
    time.sleep(0.5)
    relays["nginx"] = worker_of(peer_nginx.pid)
    return procs, relays, certs


def worker_of(master):
    """The pid of nginx's one worker process."""
    for _ in range(100):
        children = open(f"/proc/{master}/task/{master}/children").read().split()
        if children:
            return int(children[0])
        time.sleep(0.05)
    sys.exit("nginx started no worker")


def client(mode, base, *args):
    out = subprocess.run([os.path.join(BUILD, "bench/relay/relay_bench"), mode, base, *args],
                         check=True, capture_output=True, text=True).stdout
    figures = {k: float(v) for k, v in re.findall(r"(\w+)=(-?[\d.]+)", out)}
    if not figures:
        sys.exit(f"{mode} {base}: {out}")
    return figures


def cpu_s(pid):
    """The CPU time of the process's threads so far, in seconds, from the scheduler's statistics
    (nanoseconds; /proc/PID/stat counts 10 ms ticks)."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that has just ended
    return total / 1e9


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class RssSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, False

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.01)


def median_of(fn):
    runs = [fn() for _ in range(RUNS)]
    keys = runs[0].keys()
    out = {k: statistics.median(r[k] for r in runs) for k in keys}
    for k in ("failures", "bad_streams"):
        if k in keys:
            out[k] = sum(r[k] for r in runs)  # any failure in any run counts
    if "ok" in keys:
        out["ok"] = min(r["ok"] for r in runs)
    return out


M16 = 3200  # requests per run of GET /v1/models at c16


def measure(kind, relays, certs):
    direct = [f"https://127.0.0.1:{P['up_' + kind]}/v1", "--ca", f"{certs}/ca.pem"] + (["--h2"] if kind == "h2" else [])
    targets = {
        "direct": direct,
        "relay": [f"http://127.0.0.1:{P['relay_' + kind]}/v1", "--key", KEY],
        "quiet": [f"http://127.0.0.1:{P['quiet_' + kind]}/v1", "--key", KEY],
        "nginx": [f"http://127.0.0.1:{P['nginx_h1']}/v1"],
    }
    res, pids = {}, {}
    for name, t in targets.items():
        pid = None if name == "direct" else relays["nginx"] if name == "nginx" else relays[name, kind].pid
        if pid:
            pids[name] = pid
        r = {}
        r["m1"] = median_of(lambda: client("models", t[0], *t[1:], "--conc", "1", "--count", "500"))
        r["m16"] = median_of(lambda: client("models", t[0], *t[1:], "--conc", "16", "--count", str(M16)))
        r["s1"] = median_of(lambda: client("sse", t[0], *t[1:], "--conc", "1", "--count", "5"))
        r["up"] = median_of(lambda: client("sse", t[0], *t[1:], "--conc", "1", "--count", "3", "--upload", str(UPLOAD)))
        if pid:
            base = rss_kib(pid)
            sampler = RssSampler(pid)
            sampler.start()
        r["s32"] = median_of(lambda: client("sse", t[0], *t[1:], "--conc", "32", "--count", "1"))
        if pid:
            sampler.stop = True
            sampler.join()
            r["rss_base_kib"], r["rss_peak32_kib"] = base, sampler.peak
            # The recorder writes the many records of the phases before on a thread of its own;
            # the big answer is measured once that has settled, so it shows the hot path alone.
            time.sleep(3)
            cpu0, base = cpu_s(pid), rss_kib(pid)
            sampler = RssSampler(pid)
            sampler.start()
        r["big"] = median_of(lambda: client("big", t[0], *t[1:]))
        if pid:
            sampler.stop = True
            sampler.join()
            r["cpu_s_per_gb"] = (cpu_s(pid) - cpu0) / (0.1 * RUNS)
            r["rss_big_growth_kib"] = sampler.peak - base
        res[name] = r
    for name, us in cpu_per_request(targets, pids).items():
        res[name]["cpu_us_per_request"] = us
    return res


CPU_ROUNDS = max(6, 2 * RUNS)


def cpu_per_request(targets, pids):
    """CPU time per GET /v1/models at c16 of each proxy, the median of CPU_ROUNDS rounds in which
    the proxies take turns in a rotating order: measured one after the other, a figure moves with
    whatever else the machine does meanwhile by more than the differences between them."""
    rounds = {n: [] for n in pids}
    for i in range(CPU_ROUNDS):
        order = PROXIES[i % len(PROXIES):] + PROXIES[:i % len(PROXIES)]
        for name in order:
            cpu0 = cpu_s(pids[name])
            client("models", targets[name][0], *targets[name][1:], "--conc", "16", "--count", str(M16))
            time.sleep(0.3)  # the recorder's batch (at most 100 ms of records) is written
            rounds[name].append((cpu_s(pids[name]) - cpu0) / M16 * 1e6)
    return {n: statistics.median(v) for n, v in rounds.items()}


def report(kind, res):
    d = res["direct"]
    print(f"\n### upstream {'HTTP/2 offered (direct and relay use HTTP/2; nginx leg HTTP/1.1)' if kind == 'h2' else 'HTTP/1.1 only'}")
    print("| figure | " + " | ".join(NAMES[n] for n in ("direct",) + PROXIES) + " | "
          + " | ".join(f"{NAMES[n]}/direct" for n in PROXIES) + " |")
    print("|---" * (2 * len(PROXIES) + 2) + "|")
    rows = [("GET /v1/models p50 c1 (ms)", "m1", "p50_ms"), ("GET /v1/models p99 c1 (ms)", "m1", "p99_ms"),
            ("GET /v1/models p50 c16 (ms)", "m16", "p50_ms"), ("GET /v1/models p99 c16 (ms)", "m16", "p99_ms"),
            ("GET /v1/models req/s c16", "m16", "rps"),
            ("SSE first event p50 c1 (ms)", "s1", "first_p50_ms"), ("SSE last event p50 c1 (ms)", "s1", "last_p50_ms"),
            ("SSE per-event delay p50 c1 (ms)", "s1", "gap_p50_ms"),
            ("SSE first event p50 c32 (ms)", "s32", "first_p50_ms"), ("SSE last event p50 c32 (ms)", "s32", "last_p50_ms"),
            ("SSE during a 4 MB upload, first event p50 (ms)", "up", "first_p50_ms"),
            ("SSE during a 4 MB upload, last event p50 (ms)", "up", "last_p50_ms"),
            ("100 MB answer (MB/s)", "big", "mb_per_s")]
    for label, run, key in rows:
        vals = [res[n][run][key] for n in ("direct",) + PROXIES]
        ratio = lambda v: f"{v / vals[0]:.2f}x" if vals[0] else "-"
        print(f"| {label} | " + " | ".join(f"{v:.3f}" for v in vals) + " | " + " | ".join(ratio(v) for v in vals[1:]) + " |")
    print("\n| the proxy's own cost | " + " | ".join(NAMES[n] for n in PROXIES) + " |")
    print("|---" * (len(PROXIES) + 1) + "|")
    for label, get in [("CPU per request, GET /v1/models c16 (µs)", lambda r: f"{r['cpu_us_per_request']:.1f}"),
                       ("CPU per GB, 100 MB answers (s)", lambda r: f"{r['cpu_s_per_gb']:.2f}"),
                       ("RSS before 32 streams (MiB)", lambda r: f"{r['rss_base_kib'] / 1024:.1f}"),
                       ("peak RSS during 32 streams (MiB)", lambda r: f"{r['rss_peak32_kib'] / 1024:.1f}"),
                       ("RSS growth while 100 MB pass (KiB)", lambda r: f"{r['rss_big_growth_kib']}")]:
        print(f"| {label} | " + " | ".join(get(res[n]) for n in PROXIES) + " |")
    bad = {n: int(sum(res[n][r].get("bad_streams", 0) + res[n][r].get("failures", 0) for r in res[n] if isinstance(res[n][r], dict)))
           for n in res}
    ok = {n: res[n]["big"]["ok"] for n in res}
    rec, quiet = res["relay"]["cpu_us_per_request"], res["quiet"]["cpu_us_per_request"]
    print(f"\nrecording's part of the CPU per request: {rec - quiet:+.1f} µs ({(rec / quiet - 1) * 100:+.1f} %)")
    print("first event above direct (c1): " + ", ".join(
        f"{NAMES[n]} {res[n]['s1']['first_p50_ms'] - d['s1']['first_p50_ms']:+.3f} ms" for n in PROXIES))
    print(f"bad or failed streams/requests: {bad}; 100 MB answers complete: {ok}")


def failover(kind, certs):
    """A chosen line that refuses connections, the other line serving: GET /v1/models c1 through
    the relay while the chosen line is marked down, and with no time marked down (every request
    tries the chosen line first: a request that finds it down), beside the direct request to the
    other line."""
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))
    dead = f"https://127.0.0.1:{refused.getsockname()[1]}/v1"
    refused.close()  # nothing listens there now
    other = f"https://127.0.0.1:{P['up_' + kind]}/v1"
    direct = [other, "--ca", f"{certs}/ca.pem"] + (["--h2"] if kind == "h2" else [])
    port = P["relay_" + kind] + 10

    def through_relay(line_down_ms):
        r = subprocess.Popen([os.path.join(BUILD, "bench/relay/relay_process"), f"127.0.0.1:{port}", dead, KEY, "-", other,
                              str(line_down_ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert r.stdout.readline().startswith("ready")
        try:
            return median_of(lambda: client("models", f"http://127.0.0.1:{port}/v1", "--key", KEY, "--conc", "1", "--count", "500"))
        finally:
            r.stdin.close()
            r.wait()

    marked, unmarked = through_relay(30000), through_relay(0)
    d = median_of(lambda: client("models", *direct, "--conc", "1", "--count", "500"))
    print(f"failover ({kind}), GET /v1/models c1 p50: direct to the other line {d['p50_ms']:.3f} ms; through the relay "
          f"with the chosen line marked down {marked['p50_ms']:.3f} ms ({marked['p50_ms'] - d['p50_ms']:+.3f} ms), "
          f"not marked down (one refused connect first) {unmarked['p50_ms']:.3f} ms ({unmarked['p50_ms'] - d['p50_ms']:+.3f} ms); "
          f"failures {int(marked['failures'] + unmarked['failures'])}")


def main():
    if len(sys.argv) <= 1:
        build()
    tmp = tempfile.mkdtemp(prefix="relay-bench-")
    procs, relays, certs = start_world(tmp)
    try:
        print(f"# relay benchmark, {datetime.date.today()}, {platform.node()}, {os.cpu_count()} cores, "
              f"{platform.processor() or platform.machine()}, median of {RUNS} runs")
        for kind in ("h2", "h1"):
            report(kind, measure(kind, relays, certs))
            failover(kind, certs)
    finally:
        for key, r in relays.items():
            if key != "nginx":
                r.stdin.close()
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
