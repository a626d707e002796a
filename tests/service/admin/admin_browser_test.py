#!/usr/bin/python3
"""The admin page in a real headless Chromium (Debian's chromium, chromium-driver
and python3-selenium): sign in, find links (by host, by a part of the long URL,
by state; decoded as an address bar shows them), take one down, block a host,
add and revoke a key, see where a link's visits came from, sign out.
Everything runs on 127.0.0.1. Two pictures: SCREENSHOT.png (the links page)
and SCREENSHOT-visits.png (a link's sources).

    admin_browser_test.py VESSARO_SERVER SCREENSHOT.png
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from selenium.common.exceptions import WebDriverException
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

SERVER, SCREENSHOT = sys.argv[1], sys.argv[2]
DEADLINE_SECONDS = 30


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


opener = urllib.request.build_opener(NoRedirect)


def fetch(url, data=None, headers=None):
    """Status and body, without following redirects."""
    request = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with opener.open(request, timeout=DEADLINE_SECONDS) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


def main():
    folder = tempfile.mkdtemp(prefix="vessaro-admin-browser-")
    database = "sqlite:" + os.path.join(folder, "links.db")

    def command(*args):
        return subprocess.run([SERVER, *args, "--database", database], check=True,
                              capture_output=True, text=True, timeout=DEADLINE_SECONDS).stdout.strip()

    admin_key = command("keys", "add", "--admin", "--label", "operator")
    app_key = command("keys", "add", "--label", "desktop client")
    log_path = os.path.join(folder, "server.log")
    log = open(log_path, "w")
    server = subprocess.Popen([SERVER, "serve", "--database", database, "--listen", "127.0.0.1:0",
                               "--admin-listen", "127.0.0.1:0"], stderr=log)
    driver = None
    try:
        deadline = time.monotonic() + DEADLINE_SECONDS
        ports = {}
        while len(ports) < 2:
            if time.monotonic() > deadline or server.poll() is not None:
                raise AssertionError("the server did not start: " + open(log_path).read())
            text = open(log_path).read()
            for event in ("listening", "admin_listening"):
                found = re.search(r"event=%s address=\S+ port=(\d+)" % event, text)
                if found:
                    ports[event] = int(found.group(1))
            time.sleep(0.1)
        public = "http://127.0.0.1:%d" % ports["listening"]
        admin = "http://127.0.0.1:%d" % ports["admin_listening"]

        def shorten(url):
            status, body = fetch(public + "/short_url/shorten.json?source=" + app_key + "&url_long="
                                 + urllib.parse.quote(url, safe=""))
            return status, json.loads(body)

        codes = {}
        stored = {}
        for url in ("https://www.example.org/articles/2026/12/winter-notes", "https://docs.example.net/guide",
                    "http://phish.example.com/login", "https://shop.example.com/cart?item=42",
                    "http://x.example/o'neil/?q=\"'<script>alert(1)</script>"):
            status, body = shorten(url)
            check(status == 200, "shortened " + url)
            codes[url] = body["url_short"].rsplit("/", 1)[1]
            stored[url] = body["url_long"]
        for code in list(codes.values())[:4]:
            for _ in range(3):
                fetch(public + "/" + code)

        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1280,760", "--lang=en-US", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync"):
            options.add_argument(argument)
        options.add_experimental_option("prefs", {"intl.accept_languages": "en-US,en"})
        options.binary_location = "/usr/bin/chromium"
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(DEADLINE_SECONDS)

        def submit(button):
            """Clicks a form's button and waits for the page it loads."""
            page = driver.find_element(By.TAG_NAME, "html")
            button.click()

            # Gone once asking after it fails: while the next page replaces it,
            # chromedriver may say so with a stale reference or with a
            # generic "node does not belong to the document".
            def replaced(_):
                try:
                    page.is_enabled()
                    return False
                except WebDriverException:
                    return True

            WebDriverWait(driver, DEADLINE_SECONDS).until(replaced)

        def sign_in(key):
            driver.get(admin + "/login")
            driver.find_element(By.ID, "key").send_keys(key)
            submit(driver.find_element(By.ID, "sign-in"))

        sign_in(app_key)
        message = driver.find_element(By.ID, "message").text
        check("application keys cannot sign in" in message, "an application key cannot sign in: " + message)
        sign_in(admin_key)
        check(driver.find_element(By.ID, "links-count").text.endswith("5"), "signed in: the overview counts 5 links")

        driver.get(admin + "/links")
        rows = driver.find_elements(By.CSS_SELECTOR, "#links tr")
        check(len(rows) == 6, "the links page lists every link")
        check(not driver.find_elements(By.TAG_NAME, "script"), "a long URL with <script> and quotes is text")
        # The URL Standard encodes the query's quotes and brackets; the path keeps its '.
        hostile_url = "http://x.example/o'neil/?q=\"'<script>alert(1)</script>"
        shown = driver.find_element(By.XPATH, "//a[text()='%s']/../../td[2]" % codes[hostile_url]).text
        check(shown == stored[hostile_url] and "'" in shown, "the long URL shows as stored, its quote too")

        driver.find_element(By.ID, "search-host").send_keys("docs.example.net")
        submit(driver.find_element(By.CSS_SELECTOR, "#search button"))
        rows = driver.find_elements(By.CSS_SELECTOR, "#links tr")
        check(len(rows) == 2 and codes["https://docs.example.net/guide"] in rows[1].text, "search by host")

        # Search by a middle part of the long URL.
        driver.get(admin + "/links")
        driver.find_element(By.ID, "search-contains").send_keys("les/2026/12/win")
        submit(driver.find_element(By.CSS_SELECTOR, "#search button"))
        rows = driver.find_elements(By.CSS_SELECTOR, "#links tr")
        check(len(rows) == 2 and codes["https://www.example.org/articles/2026/12/winter-notes"] in rows[1].text,
              "search by a middle part of the long URL")

        # Long URLs as an address bar shows them; the stored URL in the title.
        for url in ("https://b\u00fccher.example/caf\u00e9/men\u00fc?q=gr\u00f6\u00dfe",
                    "https://www.example.org/a\u202egpj.exe"):
            status, body = shorten(url)
            check(status == 200, "shortened " + ascii(url))
            codes[url] = body["url_short"].rsplit("/", 1)[1]
            stored[url] = body["url_long"]
        driver.get(admin + "/links")
        search = driver.find_element(By.ID, "search-contains")
        search.clear()
        search.send_keys("caf\u00e9")
        submit(driver.find_element(By.CSS_SELECTOR, "#search button"))
        rows = driver.find_elements(By.CSS_SELECTOR, "#links tr")
        check(len(rows) == 2, "a search typed as it reads finds the encoded URL")
        cell = rows[1].find_elements(By.TAG_NAME, "td")[1]
        check(cell.text == "https://b\u00fccher.example/caf\u00e9/men\u00fc?q=gr\u00f6\u00dfe",
              "the long URL shows decoded: " + cell.text)
        check(cell.get_attribute("title") == stored["https://b\u00fccher.example/caf\u00e9/men\u00fc?q=gr\u00f6\u00dfe"]
              and "xn--bcher-kva" in cell.get_attribute("title"), "the stored URL is its title")
        bidi = driver.find_elements(By.XPATH, "//a[text()='%s']/../../td[2]" % codes["https://www.example.org/a\u202egpj.exe"])
        check(not bidi, "the search leaves out the others")
        driver.get(admin + "/links?contains=gpj.exe")
        shown = driver.find_element(By.XPATH, "//a[text()='%s']/../../td[2]"
                                    % codes["https://www.example.org/a\u202egpj.exe"]).text
        check(shown == "https://www.example.org/a%E2%80%AEgpj.exe", "a bidi override stays encoded: " + shown)

        # Take a link down: its short URL answers 410.
        target = codes["https://shop.example.com/cart?item=42"]
        driver.get(admin + "/links/" + target)
        driver.find_element(By.ID, "disable-reason").send_keys("reported as fraud")
        submit(driver.find_element(By.ID, "disable"))
        check("reported as fraud" in driver.find_element(By.ID, "state").text, "the link shows it was disabled")
        check(fetch(public + "/" + target)[0] == 410, "the disabled link answers 410")

        # Filter by state: only the disabled link; the CSV of that search.
        driver.get(admin + "/links")
        Select(driver.find_element(By.ID, "search-state")).select_by_value("disabled")
        submit(driver.find_element(By.CSS_SELECTOR, "#search button"))
        rows = driver.find_elements(By.CSS_SELECTOR, "#links tr")
        check(len(rows) == 2 and target in rows[1].text and "disabled" in rows[1].text, "filter by state")
        csv_link = driver.find_element(By.ID, "csv").get_attribute("href")
        check(csv_link.endswith("/links.csv?state=disabled"), "the CSV link carries the search: " + csv_link)
        session = driver.get_cookie("vessaro_session")["value"]
        status, csv = fetch(csv_link, headers={"Cookie": "vessaro_session=" + session})
        lines = csv.split("\r\n")
        check(status == 200 and len(lines) == 3 and lines[1].startswith(target + ",") and lines[2] == "",
              "the CSV holds the search's one link")

        # Make a link with a chosen name and a most of visits: its page draws its QR code.
        driver.get(admin + "/links")
        driver.find_element(By.ID, "new-url").send_keys("https://www.example.org/spring-sale")
        driver.find_element(By.ID, "new-alias").send_keys("spring-sale")
        driver.find_element(By.ID, "new-max_visits").send_keys("2")
        submit(driver.find_element(By.ID, "new-link-make"))
        check(driver.current_url.endswith("/links/spring-sale"), "the form leads to the new link's page")
        qr = driver.find_element(By.ID, "qr")
        check(driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", qr),
              "the page draws the link's QR code")
        check(driver.find_element(By.ID, "qr-download").get_attribute("download") == "spring-sale.png",
              "the QR code is offered as a PNG download")
        check([fetch(public + "/spring-sale")[0] for _ in range(3)] == [302, 302, 410],
              "the link ends after its two visits")

        # Delete it: the page asks first; cancelled, nothing changes; confirmed, it is gone.
        driver.get(admin + "/links/spring-sale")
        driver.find_element(By.ID, "delete-reason").send_keys("campaign over")
        submit(driver.find_element(By.ID, "delete"))
        check(driver.find_element(By.ID, "question").is_displayed(), "a delete asks first")
        check(fetch(public + "/spring-sale")[0] == 410, "an unconfirmed delete changes nothing")
        submit(driver.find_element(By.ID, "cancel"))
        check(driver.current_url.endswith("/links/spring-sale")
              and "deleted" not in driver.find_element(By.ID, "state").text, "cancelled, the link stays")
        driver.find_element(By.ID, "delete-reason").send_keys("campaign over")
        submit(driver.find_element(By.ID, "delete"))
        submit(driver.find_element(By.ID, "confirm"))
        check("campaign over" in driver.find_element(By.ID, "state").text
              and "deleted" in driver.find_element(By.ID, "state").text, "confirmed, the link is deleted")
        check(fetch(public + "/spring-sale")[0] == 404, "the deleted link answers 404")
        # Where visits come from: a person sent by a forum and a robot, shown on the link's page
        # once the visit writer has written them (within a second or so).
        visited = list(codes.values())[4]  # a link not visited before
        check(fetch(public + "/" + visited, headers={
            "Referer": "https://forum.example.net/t/1",
            "User-Agent": "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"})[0] == 302,
            "a visit from a forum is redirected")
        check(fetch(public + "/" + visited, headers={"User-Agent": "Mozilla/5.0 (compatible; Googlebot/2.1)"})[0]
              == 302, "a robot is redirected too")
        deadline = time.monotonic() + DEADLINE_SECONDS
        while True:
            driver.get(admin + "/links/" + visited)
            referrers = driver.find_elements(By.ID, "referrers")
            if referrers and "forum.example.net" in referrers[0].text:
                break
            if time.monotonic() > deadline:
                raise AssertionError("the visit's referring site never showed")
            time.sleep(0.2)
        check("forum.example.net 1" in referrers[0].text, "the link's page lists the referring site")
        today = driver.find_elements(By.CSS_SELECTOR, "#people-robots tr")[1].find_elements(By.TAG_NAME, "td")
        check([td.text for td in today[1:]] == ["1", "1"], "one person and one robot today, apart")
        check("--geoip-file" in driver.find_element(By.TAG_NAME, "main").text,
              "no countries without a country database, and the page says why")
        # The picture for the README: where the link's visits came from.
        driver.execute_script("arguments[0].scrollIntoView()", driver.find_element(By.ID, "sources"))
        visits_picture = os.path.splitext(SCREENSHOT)[0] + "-visits.png"
        driver.save_screenshot(visits_picture)
        check(os.path.getsize(visits_picture) > 10000, "screenshot written to " + visits_picture)

        # Block a host: its link is disabled and new links to it are refused.
        driver.get(admin + "/blocks")
        driver.find_element(By.ID, "block-host").send_keys("example.com")
        driver.find_element(By.ID, "block-reason").send_keys("phishing campaign")
        submit(driver.find_element(By.ID, "block"))
        check("example.com" in driver.find_element(By.ID, "blocks").text, "the host is listed as blocked")
        check(fetch(public + "/" + codes["http://phish.example.com/login"])[0] == 410,
              "links to the blocked host answer 410")
        status, body = shorten("http://new.phish.example.com/")
        check(status == 422 and body["error"]["code"] == 24, "a shorten to the blocked host is refused (24)")

        # A form posted without its token is refused.
        session = driver.get_cookie("vessaro_session")["value"]
        status, _ = fetch(admin + "/links/" + codes["https://docs.example.net/guide"] + "/disable",
                          data=b"reason=forged", headers={"Cookie": "vessaro_session=" + session,
                                                          "Content-Type": "application/x-www-form-urlencoded"})
        check(status == 403, "a form without its CSRF token is refused")
        check(fetch(public + "/" + codes["https://docs.example.net/guide"])[0] == 302, "and changed nothing")

        # Keys: add one (shown once) and revoke it.
        driver.get(admin + "/keys")
        driver.find_element(By.ID, "key-label").send_keys("partner")
        submit(driver.find_element(By.ID, "add-key"))
        new_key = driver.find_element(By.ID, "new-key").text
        check(re.fullmatch(r"\d{10}", new_key) is not None, "a new key is shown once")
        check(shorten("https://www.example.org/partner")[0] == 200, "the new key shortens")
        driver.get(admin + "/keys")
        revoke = driver.find_elements(By.CSS_SELECTOR, "button[id^=revoke-]")[-1]
        submit(revoke)
        check("partner" in driver.find_element(By.TAG_NAME, "h1").text, "a revoke asks first, naming the key")
        check(shorten("https://www.example.org/partner/2")[0] == 200, "an unconfirmed revoke changes nothing")
        submit(driver.find_element(By.ID, "confirm"))
        check(driver.current_url.endswith("/keys"), "confirmed, back to the keys")
        check("revoked" in driver.find_elements(By.CSS_SELECTOR, "#keys tr")[-1].text, "the key is revoked")
        status, _ = fetch(public + "/short_url/shorten.json?source=" + new_key + "&url_long=http%3A%2F%2Fa.example%2F")
        check(status == 403, "the revoked key shortens nothing")

        # The audit log: the page's actions under the admin key's label and the
        # browser's address, the command line's under its user, newest first.
        submit(driver.find_element(By.LINK_TEXT, "Audit log"))
        rows = [row.text for row in driver.find_elements(By.CSS_SELECTOR, "#audit tr")[1:]]
        actions = [next((a for a in ("revoke key", "add key", "block host", "delete link", "add link",
                                     "disable link", "add admin key") if " " + a + " " in " " + row + " "), "")
                   for row in rows]
        check(actions == ["revoke key", "add key", "block host", "delete link", "add link", "disable link",
                          "add key", "add admin key"], "every action is in the audit log, newest first: "
              + repr(rows))
        check(all("admin key operator (#1)" in row and "127.0.0.1" in row for row in rows[:6]),
              "the page's under the admin key's label, with the address")
        check(all("command line, user" in row and "local" in row for row in rows[6:]),
              "the command line's under its user")
        check("reported as fraud" in rows[5] and "campaign over" in rows[3], "with the reasons given")
        check(admin_key not in driver.page_source and new_key not in driver.page_source, "no key in the log")
        driver.save_screenshot(SCREENSHOT.replace(".png", "-audit.png"))

        # The picture for the README: the links page.
        driver.get(admin + "/links")
        driver.save_screenshot(SCREENSHOT)
        check(os.path.getsize(SCREENSHOT) > 10000, "screenshot written to " + SCREENSHOT)

        submit(driver.find_element(By.ID, "sign-out"))
        check(driver.current_url.endswith("/login"), "signed out")
        driver.get(admin + "/links")
        check(driver.current_url.endswith("/login"), "the pages need signing in again")
    finally:
        if driver:
            driver.quit()
        server.terminate()
        try:
            server.wait(timeout=DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            server.kill()
        log.close()
        subprocess.run(["rm", "-rf", folder], check=False)


if __name__ == "__main__":
    main()
