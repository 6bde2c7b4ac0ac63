#!/usr/bin/env python3
"""The web console over HTTPS in headless Chromium: kavix-host serving a
certificate the test makes with openssl (trusted by its key, nothing else),
the page loaded, the secret typed and the stream list read with one call.
The full console test runs over plain HTTP (console_browser_test.py)."""
import argparse
import os
import shutil
import subprocess
import tempfile

from console_browser_test import WAIT, Console, Process, start_browser


def openssl(work, *args):
    subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True, timeout=30)


def make_certificate(work):
    """A self-signed certificate for 127.0.0.1; returns the base64 SHA-256 of its key, which the
    browser is told to trust."""
    openssl(work, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "tls.key", "-out", "tls.crt", "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1")
    key = subprocess.run(["openssl", "x509", "-in", "tls.crt", "-pubkey", "-noout"], cwd=work, check=True,
                         capture_output=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key, cwd=work, check=True,
                         capture_output=True, timeout=30).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, check=True,
                            capture_output=True, timeout=30).stdout
    return subprocess.run(["base64", "-w0"], input=digest, check=True, capture_output=True,
                          timeout=30).stdout.decode()


def run(args, work):
    spki = make_certificate(work)
    secret = "console-https-" + os.urandom(8).hex()
    with open(os.path.join(work, "host.json"), "w") as f:
        f.write('{"http":{"tls_cert_file":"%s","tls_key_file":"%s"}}' %
                (os.path.join(work, "tls.crt"), os.path.join(work, "tls.key")))
    emulator = Process("sms-emulator", [args.emulator, "--port", "0", "--preload", "live/demo"], work)
    processes = [emulator]
    driver = None
    try:
        sms_port = emulator.wait_for_output(r"listening on [^\s]*:(\d+)").group(1)
        host = Process("kavix-host", [args.host, "--plugin", args.plugin, "--http-port", "0", "--sms-port", sms_port,
                                      "--config", os.path.join(work, "host.json")],
                       work, dict(os.environ, SMS_RPC_SECRET=secret))
        processes.append(host)
        port = host.wait_for_output(r"kavix-host listening on https://127\.0\.0\.1:(\d+)").group(1)
        base = f"https://127.0.0.1:{port}"
        driver = start_browser(work, ["--ignore-certificate-errors-spki-list=" + spki])
        page = Console(driver)
        driver.get(base + "/")
        page.wait(lambda: "Type the API secret" in page.text("secret-state"), "the request for the secret")
        page.enter_secret(secret)
        page.wait(lambda: page.stream_row("live/demo") is not None, "live/demo in the stream table", WAIT)
        assert driver.execute_script("return window.isSecureContext") is True, "the page is not a secure context"
        problems = page.check_console_log()
        assert not problems, "\n".join(problems)
        print("console over HTTPS: page loaded, stream list read")
    except Exception:
        for p in processes:
            print(f"[{p.name}]\n{p.errors()}")
        raise
    finally:
        if driver is not None:
            driver.quit()
        for p in reversed(processes):
            p.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for name in ["host", "emulator", "plugin"]:
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="console-https-")
    try:
        run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
