#!/usr/bin/env python3
"""The web console in a real browser against the real stack.

Starts mosquitto, sms-emulator (live/demo online) and kavix-host with the
plugin on free loopback ports, drives one headless Chromium session through
chromedriver and checks what a person would: the secret typed once, live/demo
listed, a recording started and stopped with its event and record type in the
log, a setting changed and read back, a refused save showing the real value
again, Close and Destroy cancelled and then confirmed, the request pane with
one entry per route and a "copy as curl" that runs, a wrong secret refused
once, and a page that never claims more than it knows: with the media
service stopped the list call's failure shows, and with the host stopped
every status turns unknown or red, until both are back and the page reads
everything again by itself. Fails on any JavaScript error or CSP
violation in the browser's console. Screenshots go to the folder given with
--out.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT = 15  # seconds for anything the page should show


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Process:
    """A child in its own process group; its output in files of the work folder."""

    def __init__(self, name, args, work, env=None):
        self.name = name
        self.out_path = os.path.join(work, name + ".out")
        self.err_path = os.path.join(work, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                          env=env, start_new_session=True)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def errors(self, lines=40):
        with open(self.err_path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])

    def wait_for_output(self, pattern, limit=15):
        def found():
            if self.popen.poll() is not None:
                raise AssertionError(f"{self.name} ended with {self.popen.returncode}:\n{self.errors()}")
            return re.search(pattern, self.output())
        return wait_until(found, limit, f"{self.name} to print {pattern!r}")

    def stop(self):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGTERM)
                self.popen.wait(timeout=10)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.popen.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.popen.wait(timeout=5)


class Stack:
    def __init__(self, args, work):
        self.work = work
        self.secret = "console-" + os.urandom(8).hex()
        self.processes = []
        mqtt_port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {mqtt_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
            if os.geteuid() == 0:
                f.write("user root\n")  # the folder is ours, not the mosquitto user's
        self.start("mosquitto", [args.broker, "-c", conf])
        wait_until(lambda: self.accepts(mqtt_port), 15, "mosquitto to accept connections")
        self.args = args
        self.mqtt_port = mqtt_port
        self.start_emulator(0, "sms-emulator")
        self.start_host(0, "kavix-host")

    def start_emulator(self, port, name):
        self.emulator = self.start(name, [self.args.emulator, "--port", str(port), "--preload", "live/demo"])
        self.sms_port = int(self.emulator.wait_for_output(r"listening on [^\s]*:(\d+)").group(1))

    def start_host(self, port, name):
        env = dict(os.environ, SMS_RPC_SECRET=self.secret)
        # one webhook whose receiver never answers: the console shows it retrying
        if not getattr(self, "hook_config", None):
            self.hook_config = os.path.join(self.work, "hooks.json")
            with open(self.hook_config, "w") as f:
                json.dump({"events": {"webhooks": [{"name": "console-hook", "secret": "hook-secret",
                                                    "url": f"http://127.0.0.1:{free_port()}/"}]}}, f)
        self.host = self.start(name, [self.args.host, "--plugin", self.args.plugin, "--http-port", str(port),
                                      "--sms-port", str(self.sms_port), "--mqtt", f"tcp://127.0.0.1:{self.mqtt_port}",
                                      "--config", self.hook_config],
                               env)
        self.http_port = int(self.host.wait_for_output(r"kavix-host listening on http://127\.0\.0\.1:(\d+)").group(1))
        self.base = f"http://127.0.0.1:{self.http_port}"

    def start(self, name, argv, env=None):
        p = Process(name, argv, self.work, env)
        self.processes.append(p)
        return p

    @staticmethod
    def accepts(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            return False

    def logs(self):
        return "\n".join(f"[{p.name}]\n{p.errors()}" for p in self.processes)

    def stop(self):
        for p in reversed(self.processes):  # the host first: it holds links to the others
            p.stop()


def find_program(setting, names):
    value = os.environ.get(setting)
    if value:
        return value
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    raise AssertionError(f"none of {names} on PATH (or set {setting}); scripts/test installs them")


def start_browser(work, extra_flags=()):
    chromium = find_program("CHROMIUM_BIN", ["chromium", "chromium-browser", "google-chrome"])
    driver_path = find_program("CHROMEDRIVER_BIN", ["chromedriver"])
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={os.path.join(work, 'chromium-profile')}",
                 "--window-size=1280,1000", *extra_flags]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=driver_path,
                      service_args=["--log-path=" + os.path.join(work, "chromedriver.log")])
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


class Console:
    """What the test does with the page, in the words of the page."""

    def __init__(self, driver):
        self.driver = driver
        self.problems = []

    def wait(self, predicate, what, limit=WAIT):
        try:
            return WebDriverWait(self.driver, limit, poll_frequency=0.05,
                                 ignored_exceptions=[StaleElementReferenceException]).until(lambda d: predicate())
        except TimeoutException:
            raise AssertionError(f"the page did not show {what} within {limit} s; "
                                 f"page text:\n{self.driver.find_element(By.TAG_NAME, 'body').text}")

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.by_id(element_id).text

    def stream_row(self, stream):
        rows = self.driver.find_elements(By.CSS_SELECTOR, f'#streams-table tr[data-stream="{stream}"]')
        return rows[0] if rows else None

    def recording_of(self, stream):
        row = self.stream_row(stream)
        return row.find_element(By.CSS_SELECTOR, 'td[data-field="recording"]').text if row else None

    def click(self, selector, what):
        """Clicks the element once it is there and enabled; the tables are redrawn
        whenever an event arrives, so the element is looked up afresh each try."""
        def clicked():
            try:
                found = self.driver.find_elements(By.CSS_SELECTOR, selector)
                if not found or not found[0].is_enabled():
                    return False
                found[0].click()
                return True
            except StaleElementReferenceException:
                return False
        self.wait(clicked, what)

    def click_stream_action(self, stream, op):
        self.click(f'#streams-table tr[data-stream="{stream}"] button[data-op="{op}"]', f"the {op} button of {stream}")

    def enter_secret(self, secret):
        field = self.by_id("secret-input")
        field.clear()
        field.send_keys(secret)
        self.by_id("secret-use").click()

    def events(self):
        return [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#events-list li")]

    def config_row(self, table, key):
        rows = self.driver.find_elements(By.CSS_SELECTOR, f'#{table} tr[data-key="{key}"]')
        return rows[0] if rows else None

    def badge(self, element_id):
        """The text of a status badge and whether it is green."""
        node = self.by_id(element_id)
        return node.text, "up" in (node.get_attribute("class") or "").split()

    def table_text(self, element_id):
        return self.by_id(element_id).text

    def confirm_dialog(self, answer, expected_title):
        """Answers the confirmation dialog with its Cancel or its confirm button."""
        self.wait(lambda: self.driver.execute_script("return document.getElementById('confirm-dialog').open"),
                  "the confirmation dialog")
        title = self.text("confirm-title")
        assert expected_title in title, title
        self.by_id("confirm-ok" if answer else "confirm-cancel").click()
        self.wait(lambda: not self.driver.execute_script("return document.getElementById('confirm-dialog').open"),
                  "the dialog closed")

    def check_console_log(self, allowed_statuses=(), allowed_network=()):
        """Every SEVERE entry and every security entry of the browser log is a problem, except
        failed loads answered with one of `allowed_statuses` (the refusals a wrong secret gets,
        the 503 of /host/health while the link is down) and network failures named in
        `allowed_network` (while the host is stopped)."""
        for entry in self.driver.get_log("browser"):
            message = entry.get("message", "")
            source = entry.get("source", "")
            if source == "network":
                status = re.search(r"status of (\d+)", message)
                if status and int(status.group(1)) in allowed_statuses:
                    continue
                if any(name in message for name in allowed_network):
                    continue
            if entry.get("level") == "SEVERE" or source == "security" or "Content Security Policy" in message:
                self.problems.append(f"{entry.get('level')} {source}: {message}")
        return self.problems


def screenshot(driver, path, width):
    """The whole page, not only what the window shows."""
    driver.execute_script("window.scrollTo(0, 0)")
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(width, min(max(height, 600), 6000))
    driver.save_screenshot(path)


def check_headers(base):
    with urllib.request.urlopen(base + "/", timeout=WAIT) as response:
        headers = response.headers
        body = response.read().decode()
    assert headers.get("Content-Security-Policy") == "default-src 'self'", headers
    assert headers.get("X-Content-Type-Options") == "nosniff", headers
    assert headers.get_content_type() == "text/html", headers
    assert "<script src=" in body and not re.search(r"<script(?![^>]*\bsrc=)", body), "inline script in the page"
    assert not re.search(r"\son[a-z]+=", body) and " style=" not in body, "inline handler or style in the page"


WAITING = "Waiting for an accepted secret."
MASK = "••••••••"
REFUSAL = "secret parameter is invalid"

# Key cells whose text pieces do not each sit on one line (a key breaks only between
# them), or whose text spills out of the cell.
KEYS_WRAPPED_MID_WORD = """
const bad = [];
for (const cell of document.querySelectorAll('table.config td.key-name')) {
  if (cell.textContent !== cell.parentElement.dataset.key) bad.push('text of ' + cell.parentElement.dataset.key);
  if (cell.scrollWidth > cell.clientWidth || cell.scrollHeight > cell.clientHeight) bad.push('overflow of ' + cell.textContent);
  for (const node of cell.childNodes) {
    if (node.nodeType !== Node.TEXT_NODE) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    if (lines.size > 1) bad.push(cell.textContent);
  }
}
return [document.querySelectorAll('table.config td.key-name').length, bad];
"""


def routes_in(doc):
    """The routes the request pane offers: every path with an operation that is
    neither the console's own nor an event stream, once each."""
    def deref(node):
        while isinstance(node, dict) and "$ref" in node:
            target = doc
            for part in node["$ref"][2:].split("/"):
                target = target[part]
            node = target
        return node
    routes = []
    for path, item in doc["paths"].items():
        for method in ("get", "post", "put", "delete"):
            op = item.get(method)
            if not op or "console" in op.get("tags", []):
                continue
            if "text/event-stream" in deref(op["responses"].get("200", {})).get("content", {}):
                continue
            routes.append(path)
            break
    return routes


def build_version(base):
    with urllib.request.urlopen(base + "/metrics", timeout=WAIT) as response:
        text = response.read().decode()
    return re.search(r'^kavix_build_info\{[^}]*version="([^"]*)"', text, re.M).group(1)


def run_curl(command):
    """The copied command as a person pastes it into a shell; its reply as JSON."""
    done = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0, (done.returncode, done.stderr)
    return json.loads(done.stdout)


def run(args, work):
    stack = Stack(args, work)
    driver = None
    try:
        check_headers(stack.base)
        with urllib.request.urlopen(stack.base + "/host/openapi.json", timeout=WAIT) as response:
            expected_routes = routes_in(json.load(response))
        driver = start_browser(work)
        page = Console(driver)
        driver.get(stack.base + "/")
        page.wait(lambda: "Type the API secret" in page.text("secret-state"), "the request for the secret")
        assert "No stream online" not in page.table_text("streams-table"), "an empty list shown before any call"

        # the request pane, generated from the OpenAPI document: one entry per route
        page.wait(lambda: len(driver.find_elements(By.CSS_SELECTOR, "#request-op option")) == len(expected_routes),
                  f"the {len(expected_routes)} routes in the request pane")
        offered = [o.get_attribute("value") for o in driver.find_elements(By.CSS_SELECTOR, "#request-op option")]
        assert sorted(offered) == sorted(expected_routes), offered
        labels = [o.text for o in driver.find_elements(By.CSS_SELECTOR, "#request-op option")]
        assert len(set(labels)) == len(labels) and not any(re.match(r"(GET|POST) ", l) for l in labels), labels

        page.enter_secret(stack.secret)
        page.wait(lambda: page.stream_row("live/demo") is not None, "live/demo in the stream table")
        page.wait(lambda: page.recording_of("live/demo") == "no", "live/demo not recording")
        assert driver.execute_script("return sessionStorage.getItem('kavix-host.secret')") == stack.secret
        assert stack.secret not in driver.current_url
        page.wait(lambda: page.text("events-state") == "connected", "the event stream connected")
        page.wait(lambda: page.badge("status-link")[1] and page.text("status-link").startswith("media link: up"),
                  "the media link up")
        page.wait(lambda: page.badge("status-mqtt") == ("MQTT: connected", True), "MQTT connected")
        version = build_version(stack.base)
        page.wait(lambda: page.text("status-version") == f"version {version}", f"version {version}")
        assert re.fullmatch(r"up \d+ (s|min)", page.text("status-uptime")), page.text("status-uptime")
        page.wait(lambda: page.badge("status-webhooks") == ("webhooks: 1 ok", True), "the webhook shown ok")

        page.click_stream_action("live/demo", "startRecord")
        page.wait(lambda: any("record_started" in e and "live" in e and "demo" in e for e in page.events()),
                  "the record_started event in the log")
        item = driver.find_element(By.XPATH, "//ol[@id='events-list']/li[contains(., 'record_started')]")
        assert item.get_attribute("data-type") == "media_event" and "media_event" in item.text, item.text
        page.wait(lambda: page.recording_of("live/demo") == "recording", "live/demo recording")
        # its receiver is down: the hook retries, and the badge says so without turning green
        page.wait(lambda: page.badge("status-webhooks") == ("webhooks: console-hook retrying", False),
                  "the webhook retrying")
        assert "recording to /var/lib/sms/record/live/demo.mp4" in page.text("streams-result"), page.text("streams-result")

        page.click_stream_action("live/demo", "stopRecord")
        page.wait(lambda: page.recording_of("live/demo") == "no", "live/demo no longer recording")
        page.wait(lambda: page.events() and "record_stopped" in page.events()[0], "record_stopped as the newest event")

        # paused, new events wait; resumed, they show
        page.by_id("events-pause").click()
        shown = len(page.events())
        page.click_stream_action("live/demo", "startRecord")
        page.wait(lambda: "1 new" in page.text("events-pause"), "the count of events held back")
        assert len(page.events()) == shown, "an event was shown while paused"
        page.by_id("events-pause").click()
        page.wait(lambda: "record_started" in page.events()[0], "the held-back event after resuming")
        page.click_stream_action("live/demo", "stopRecord")
        page.wait(lambda: page.recording_of("live/demo") == "no", "live/demo no longer recording")

        # a GB device from the generated form; Destroy cancelled, then confirmed
        device = "34020000001320000001"
        device_row = f'#devices-table tr[data-device="{device}"]'
        driver.find_element(By.CSS_SELECTOR, "#device-create summary").click()
        page.click("#device-form button[type=submit]", "the Create button")
        page.wait(lambda: f"created {device}, stream rtp/cam7" in page.text("devices-result"), "the device created")
        page.wait(lambda: page.stream_row("rtp/cam7") is not None, "the device's stream listed")
        page.click(f"{device_row} button", "the Destroy button")
        page.confirm_dialog(False, f"Destroy GB device {device}?")
        page.wait(lambda: f"destroyGBDevice {device}: cancelled" in page.text("devices-result"), "the cancellation")
        page.by_id("streams-refresh").click()
        page.wait(lambda: "Streams: " in page.text("streams-result"), "the list read again")
        assert driver.find_elements(By.CSS_SELECTOR, device_row), "a cancelled Destroy destroyed the device"
        page.click(f"{device_row} button", "the Destroy button")
        page.confirm_dialog(True, f"Destroy GB device {device}?")
        page.wait(lambda: f"destroyGBDevice {device}: destroyed" in page.text("devices-result"), "the device destroyed")
        page.wait(lambda: not driver.find_elements(By.CSS_SELECTOR, device_row), "the device gone from the table")
        page.wait(lambda: any("device_destroyed" in e for e in page.events()), "the device_destroyed event")

        # the filter hides what does not match
        page.by_id("events-filter").send_keys("record_started")
        page.wait(lambda: [e for e in page.events() if e] and all("record_started" in e for e in page.events() if e),
                  "only record_started events")
        page.by_id("events-filter").clear()
        page.by_id("events-filter").send_keys(" ")

        # one setting changed and read back; a refused value leaves the real one in the input
        def segment_input():
            row = page.config_row("config-table", "hls_segment_sec")
            return row.find_element(By.TAG_NAME, "input") if row else None

        def save_segment(value):
            field = segment_input()
            field.clear()
            field.send_keys(value)
            page.config_row("config-table", "hls_segment_sec").find_element(By.TAG_NAME, "button").click()

        page.wait(lambda: segment_input() is not None, "the settings table")
        assert segment_input().get_attribute("value") == "2", segment_input().get_attribute("value")
        save_segment("6")
        page.wait(lambda: "read back 6" in page.text("config-result"), "the setting read back")
        save_segment("999")
        page.wait(lambda: "not saved" in page.text("config-result"), "the refusal of 999")
        assert "invalid value" in page.text("config-result") and "the value is still 6" in page.text("config-result"), \
            page.text("config-result")
        page.wait(lambda: segment_input().get_attribute("value") == "6", "the real value back in the input")
        page.by_id("config-reload").click()
        page.wait(lambda: segment_input() is not None and segment_input().get_attribute("value") == "6",
                  "the value after a reload")

        # a request from the generated form: GET has examples too, and copies as a curl that runs
        Select(page.by_id("request-op")).select_by_value("/index/api/sms/isOnline")
        Select(page.by_id("request-method")).select_by_value("get")
        assert driver.find_elements(By.CSS_SELECTOR, "#request-example option"), "no example for GET"
        assert page.by_id("request-example").is_displayed()
        curl_shown = page.text("request-curl")
        assert "?app=live&stream=demo" in curl_shown and f"X-Api-Secret: {MASK}" in curl_shown, curl_shown
        assert stack.secret not in curl_shown and stack.secret not in driver.page_source, "the secret on screen"
        page.by_id("request-send").click()
        page.wait(lambda: "GET" in page.text("request-status") and "HTTP 200" in page.text("request-status")
                  and " ms" in page.text("request-status"), "the status and time of the request")
        online = {"code": 0, "msg": "success", "online": True}
        assert json.loads(page.text("request-reply")) == online, page.text("request-reply")
        driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": stack.base, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        for method in ("get", "post"):
            Select(page.by_id("request-method")).select_by_value(method)
            page.by_id("request-copy").click()
            page.wait(lambda: "copied as curl, with the secret" in page.text("request-status"), "the copy")
            copied = driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "navigator.clipboard.readText().then(done, (e) => done('no clipboard: ' + e.message));")
            assert f"X-Api-Secret: {stack.secret}" in copied, copied.replace(stack.secret, "<secret>")
            assert run_curl(copied) == online, method

        # Close cancelled, then confirmed
        page.click_stream_action("live/demo", "closeStream")
        page.confirm_dialog(False, "Close live/demo?")
        page.wait(lambda: "closeStream live/demo: cancelled" in page.text("streams-result"), "the cancellation")
        page.by_id("streams-refresh").click()
        page.wait(lambda: "Streams: " in page.text("streams-result"), "the list read again")
        assert page.stream_row("live/demo").find_element(By.CSS_SELECTOR, 'td[data-field="online"]').text == "online"
        page.click_stream_action("live/demo", "closeStream")
        page.confirm_dialog(True, "Close live/demo?")
        page.wait(lambda: "closeStream live/demo: closed" in page.text("streams-result"), "live/demo closed")
        page.wait(lambda: page.stream_row("live/demo").find_element(By.CSS_SELECTOR, 'td[data-field="online"]').text
                  == "offline", "live/demo offline")

        page.wait(lambda: "collecting" not in page.text("metrics-now") or page.text("metrics-result"),
                  "the request chart")
        screenshot(driver, os.path.join(args.out, "console-desktop.png"), 1280)

        # a phone-sized window: nothing wider than the screen, no key broken inside a word
        driver.set_window_size(360, 800)
        page.wait(lambda: driver.execute_script("return window.innerWidth") <= 360, "a narrow window")
        overflow = driver.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        assert overflow <= 0, f"the page is {overflow} px wider than a 360 px screen"
        keys, broken = driver.execute_script(KEYS_WRAPPED_MID_WORD)
        assert keys >= 6 and not broken, f"key names broken inside a word: {broken}"
        screenshot(driver, os.path.join(args.out, "console-narrow.png"), 360)
        driver.set_window_size(1280, 1000)

        # a wrong secret: one refusal, and panels that wait instead of showing nothing as if empty
        page.enter_secret("not-the-secret")
        page.wait(lambda: f"The host refused the secret: {REFUSAL}" in page.text("secret-state"),
                  "the refusal next to the secret")
        for panel in ("streams-table", "sms-config-table", "config-table", "devices-table", "events-state"):
            page.wait(lambda: WAITING in page.text(panel), f"{panel} waiting for an accepted secret")
        body = driver.find_element(By.TAG_NAME, "body").text
        assert body.count(REFUSAL) == 1, f"the refusal shown {body.count(REFUSAL)} times:\n{body}"
        assert "No stream online" not in body
        screenshot(driver, os.path.join(args.out, "console-final.png"), 1280)
        page.enter_secret(stack.secret)
        page.wait(lambda: page.text("secret-state") == "Secret accepted.", "the secret accepted again")
        page.wait(lambda: page.stream_row("live/demo") is not None and WAITING not in page.text("streams-table"),
                  "the stream table back")
        page.wait(lambda: page.text("events-state") == "connected", "the event stream connected again")
        problems = page.check_console_log(allowed_statuses=(401, 403))
        assert not problems, "the browser console shows problems:\n" + "\n".join(problems)

        # the media service stopped: the failed list call shows, not an empty list
        stack.emulator.stop()
        page.by_id("streams-refresh").click()
        page.wait(lambda: "Could not list the streams: getMediaList failed" in page.table_text("streams-table"),
                  "the failed list call")
        assert "No stream online" not in page.table_text("streams-table")
        assert page.stream_row("live/demo").find_element(By.CSS_SELECTOR, 'td[data-field="online"]').text == "unknown"
        page.wait(lambda: page.badge("status-link")[0].startswith("media link: down") and not page.badge("status-link")[1],
                  "the media link down")

        # the host stopped: no status stays green
        stack.host.stop()
        badges = ["status-host", "status-mqtt", "status-link", "status-plugins", "status-version", "status-uptime",
                  "status-webhooks"]
        page.wait(lambda: "unreachable" in page.text("status-host"), "the host unreachable")
        for name in badges[1:]:
            text, green = page.badge(name)
            assert "unknown" in text and not green, (name, text)
        assert not any(page.badge(name)[1] for name in badges)
        assert "cannot be reached" in page.table_text("streams-table"), page.table_text("streams-table")
        assert "No stream online" not in page.table_text("streams-table")
        assert "the values shown are the last ones read" in page.text("config-result"), page.text("config-result")
        page.wait(lambda: "connected" != page.text("events-state"), "the event stream not shown as connected")
        screenshot(driver, os.path.join(args.out, "console-host-down.png"), 1280)

        # both back on their ports: the page reads everything again by itself
        stack.start_emulator(stack.sms_port, "sms-emulator-again")
        stack.start_host(stack.http_port, "kavix-host-again")
        page.wait(lambda: page.badge("status-host") == ("host: ok", True), "the host back")
        page.wait(lambda: page.badge("status-mqtt") == ("MQTT: connected", True), "MQTT connected again")
        page.wait(lambda: page.badge("status-link")[1], "the media link up again")
        page.wait(lambda: page.text("status-version") == f"version {version}", "the version again")
        page.wait(lambda: page.stream_row("live/demo") is not None and
                  page.stream_row("live/demo").find_element(By.CSS_SELECTOR, 'td[data-field="online"]').text == "online",
                  "live/demo listed again")
        page.wait(lambda: page.text("events-state") == "connected", "the event stream connected again")
        page.wait(lambda: segment_input() is not None and segment_input().get_attribute("value") == "2",
                  "the settings read again from the new emulator")
        problems = page.check_console_log(allowed_statuses=(503,), allowed_network=("net::ERR_",))
        assert not problems, "the browser console shows problems:\n" + "\n".join(problems)

        # the console check itself: an error thrown by a script must be seen
        driver.execute_script("setTimeout(() => { throw new Error('console probe'); }, 0)")
        wait_until(lambda: any("console probe" in p for p in page.check_console_log()), 5,
                   "the probe error in the browser log")
        print(f"screenshots: {args.out}/console-final.png, console-desktop.png, console-narrow.png, "
              "console-host-down.png")
    except Exception:
        if driver is not None:
            try:
                driver.save_screenshot(os.path.join(args.out, "console-failed.png"))
                print("browser log:", json.dumps(driver.get_log("browser"), indent=1), file=sys.stderr)
            except Exception as e:  # the browser may be gone
                print(f"no screenshot: {e}", file=sys.stderr)
        print(stack.logs(), file=sys.stderr)
        raise
    finally:
        if driver is not None:
            driver.quit()
        stack.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for name in ["host", "emulator", "plugin", "broker", "out"]:
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="console-browser-")
    try:
        run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
