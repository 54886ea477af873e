# The 1,000 requests of a logged-in user after which the memory benchmark
# measures (bench/serve_memory.sh) and over which scripts/code-order records
# the code both processes run: 50 site creations, then 950 reads over 8
# keep-alive connections (health, account, sites, dashboard, activity,
# statistics, front-end files). Prints a line when answers were not 2xx.
# Usage: python3 bench/memory_workload.py PORT SESSION_TOKEN
import http.client, json, ssl, sys, threading

port, token = int(sys.argv[1]), sys.argv[2]
ctx = ssl._create_unverified_context()
failed = []
c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
for i in range(1, 51):
    body = json.dumps({"domain": "site%d.bench.test" % i, "php": "8.2"})
    c.request("POST", "/api/domains", body=body, headers={"Cookie": "kovra_session=" + token,
              "X-Requested-With": "panel", "Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    if r.status // 100 != 2:
        failed.append(r.status)
paths = ["/api/health", "/api/me", "/api/domains", "/api/dashboard", "/api/activity", "/api/stats/server", "/", "/core.js"]


def client(first, n):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    for i in range(first, first + n):
        c.request("GET", paths[i % len(paths)], headers={"Cookie": "kovra_session=" + token})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            failed.append(r.status)


share = [119] * 7 + [950 - 7 * 119]
threads = [threading.Thread(target=client, args=(k * 119, share[k])) for k in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if failed:
    print("Speicher: %d Anfragen ohne 2xx" % len(failed))
