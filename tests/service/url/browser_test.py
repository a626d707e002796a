#!/usr/bin/env python3
"""A browser lands on the same page through a short URL as through its long URL.

Headless Debian chromium, driven by chromedriver, with every host name
resolved to a page server on 127.0.0.1; vessaro-server on 127.0.0.1 shortens
a sample of the tests' URL corpus. For each URL, location.href after opening
the long URL must equal location.href after following the short one.

  browser_test.py --server VESSARO_SERVER --sample URL_SAMPLE [--count 50]
"""

import argparse
import http.server
import json
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as ChromeService

SEED = 20261216


class Page(http.server.BaseHTTPRequestHandler):
    """Answers every path with the same small page."""

    def do_GET(self):
        body = b"<!doctype html><title>page</title><p>page</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def bound_port(server, log_path, deadline_seconds):
    """The port vessaro-server bound (it listens on port 0), read from the line it logs once bound."""
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        with open(log_path, "rb") as log:
            found = re.search(rb"event=listening address=\S+ port=([0-9]+)", log.read())
        if found:
            return int(found.group(1))
        if server.poll() is not None:
            break
        time.sleep(0.02)
    raise RuntimeError(f"vessaro-server did not listen; see {log_path}")


def wait_healthy(port, deadline_seconds):
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=2) as reply:
                if reply.status == 200:
                    return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"vessaro-server on port {port} did not become healthy")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--count", type=int, default=50)
    args = parser.parse_args()

    lines = subprocess.run([args.sample, str(SEED), "20000"], check=True, capture_output=True,
                           timeout=60).stdout.decode().splitlines()
    candidates = [json.loads(line) for line in lines]
    step = max(1, len(candidates) // args.count)
    sample = candidates[::step][:args.count]

    pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=pages.serve_forever, daemon=True).start()

    with tempfile.TemporaryDirectory() as folder:
        database = f"sqlite:{folder}/links.db"
        added = subprocess.run([args.server, "keys", "add", "--label", "browser", "--database", database],
                               check=True, capture_output=True, timeout=30).stdout.decode()
        key = next(word for word in added.split() if word.isdigit() and len(word) == 10)
        log = open(f"{folder}/server.log", "wb")
        # Both listeners on ports the system picks; the public URL is completed with the port once bound.
        server = subprocess.Popen([args.server, "serve", "--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0",
                                   "--database", database], stderr=log)
        driver = None
        try:
            port = bound_port(server, f"{folder}/server.log", 30)
            wait_healthy(port, 30)
            options = webdriver.ChromeOptions()
            options.binary_location = "/usr/bin/chromium"
            for flag in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--no-proxy-server",
                         f"--host-resolver-rules=MAP * 127.0.0.1:{pages.server_port}, EXCLUDE 127.0.0.1",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--disable-default-apps", "--disable-extensions", "--no-first-run",
                         "--disable-features=HttpsUpgrades", f"--user-data-dir={folder}/profile"]:
                options.add_argument(flag)
            driver = webdriver.Chrome(service=ChromeService("/usr/bin/chromedriver"), options=options)
            driver.set_page_load_timeout(30)
            driver.set_script_timeout(10)

            def land(url):
                driver.get(url)
                return driver.execute_script("return location.href")

            differences = 0
            kinds = {}
            for item in sample:
                query = urllib.parse.urlencode({"source": key, "url_long": item["text"]},
                                               quote_via=urllib.parse.quote)
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/short_url/shorten.json?{query}",
                                            timeout=10) as reply:
                    short_url = json.load(reply)["url_short"]
                direct = land(item["text"])
                through_short = land(short_url)
                kinds[item["kind"]] = kinds.get(item["kind"], 0) + 1
                if direct != through_short or not direct.startswith("http://"):
                    differences += 1
                    print(f"DIFFERENT [{item['kind']}] {item['text']!r}\n  long:  {direct}\n  short: {through_short}")
            for kind, count in sorted(kinds.items()):
                print(f"{kind:32} {count}")
            print(f"{len(sample)} URLs opened directly and through vessaro-server; {differences} differences")
            return 1 if differences or not sample else 0
        finally:
            if driver:
                driver.quit()
            server.terminate()
            server.wait(timeout=10)
            pages.shutdown()


if __name__ == "__main__":
    sys.exit(main())
