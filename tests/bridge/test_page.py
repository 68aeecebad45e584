"""The bridge's page in a real browser (Debian's chromium, headless, driven by
selenium through chromium-driver) against the simulated card: a click on a
relay reaches the card, lights the LED and changes the relay's MQTT state (a
mosquitto broker started here), the events stream brings what the card sends
and a lost device, and with a token the page asks for it once (and says
when one was wrong). Captions of every kind keep a name for assistive
technology and whole words on a phone, and axe-core finds no violation.

Every wait polls a condition with a bound; nothing sleeps to synchronise.
Every process started here ends with the session, also when its start fails
half way: each is registered on an ExitStack as it starts.
Run: test_page.py --bridge BIN --sim BIN [--mqtt --mosquitto BIN] TEST [--screenshot FILE]
     [--phone-screenshot FILE]
"""
import argparse
import contextlib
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
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

BOUND = 20.0
AXE_CLI = "@axe-core/cli@4.13.0"  # brings axe-core 4.13.x; a new version is a deliberate change here

# Captions of every kind: empty (an empty value and an absent key), long with
# words that fit a phone's button, one word longer than any button, umlauts
# as older installations wrote them (Windows-1252).
EVERY_KIND = (b"Relais1=\r\nRelais2=Gartenpumpe hinten links\r\nRelais3=L\xfcfter K\xfcche\r\n"
              b"Relais5=Donaudampfschifffahrtsgesellschaftskapit\xe4n\r\nComPort=1\r\n")
PHONE = (390, 844)


def wait_for(condition, what, bound=BOUND):
    end = time.monotonic() + bound
    while True:
        try:
            value = condition()
        except Exception:  # an element not there yet, a page reloading
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %.0f s waiting for %s" % (bound, what))
        time.sleep(0.02)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    """A simulated card, the bridge on a free loopback port and a browser;
    with mqtt, a broker on loopback and a subscriber to the relays' states.
    Used with `with`; what it started ends on leaving, or at once when the
    start itself fails."""

    def __init__(self, args, token=None, init=None, mqtt=False):
        self.args = args
        self.stack = contextlib.ExitStack()
        self.failed = False
        try:
            self.start(token, init, mqtt)
        except BaseException:
            self.failed = True
            self.stack.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        self.failed = kind is not None
        self.stack.close()

    def spawn(self, command, **kwargs):
        """Popen, with the process ended when the session ends: asked to
        end (SIGTERM, killed after 10 s), or killed at once after a failure."""
        p = subprocess.Popen(command, **kwargs)
        self.stack.callback(self.end, p)
        return p

    def end(self, p):
        if p.poll() is not None:
            return
        if not self.failed:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
                return
            except subprocess.TimeoutExpired:
                pass
        p.kill()
        p.wait()

    def output(self, path):
        """A file for a process's output, closed with the session."""
        return self.stack.enter_context(open(path, "w"))

    def start(self, token, init, mqtt):
        args = self.args
        self.dir = tempfile.mkdtemp(prefix="relais-bridge-page-")
        self.stack.callback(shutil.rmtree, self.dir, ignore_errors=True)
        self.driver = None
        self.states = os.path.join(self.dir, "states")
        self.link = os.path.join(self.dir, "card")
        self.log = os.path.join(self.dir, "card.log")
        self.control = os.path.join(self.dir, "control")
        os.mkfifo(self.control)
        self.spawn([args.sim, "--link", self.link, "--log", self.log, "--control", self.control],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.link), "the card's link")
        with open(os.path.join(self.dir, "Init.txt"), "wb") as f:
            f.write(init or b"Relais1=Licht\r\nRelais2=T\xfcr\r\nRelais3=Pumpe\r\nRelais4=L\xfcfter\r\n"
                            b"Relais5=Garage\r\nComPort=1\r\n")
        env = dict(os.environ)
        for n in range(1, 5):
            env["COM%d" % n] = os.path.join(self.dir, "absent-COM%d" % n)
        env["COM1"] = self.link
        env.pop("NOTIFY_SOCKET", None)
        env["STATE_DIRECTORY"] = os.path.join(self.dir, "state")  # never the user's
        command = [args.bridge, "--port", "COM1", "--dir", self.dir, "--http", "127.0.0.1:0"]
        if mqtt:
            command += ["--mqtt", "127.0.0.1:%d" % self.start_broker(), "--mqtt-topic", "rs232-relais"]
        if token:
            path = os.path.join(self.dir, "token")
            with open(path, "w") as f:
                f.write(token + "\n")
            os.chmod(path, 0o600)
            command += ["--token-file", path]
        self.err = os.path.join(self.dir, "bridge.err")
        self.bridge = self.spawn(command, env=env, stdout=subprocess.DEVNULL, stderr=self.output(self.err))
        found = wait_for(lambda: re.search(r"listening on (http://127\.0\.0\.1:\d+/)", self.read(self.err)),
                         "the bridge to listen")
        self.url = found.group(1)
        wait_for(lambda: self.received() == "0", "the bridge's all-off at the start")

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--user-data-dir=" + os.path.join(self.dir, "profile"), "--window-size=480,900"]:
            options.add_argument(flag)
        self.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                                       options=options)
        self.stack.callback(self.driver.quit)

    def start_broker(self):
        """mosquitto on a free loopback port (picked, and picked again if
        taken meanwhile), and mosquitto_sub writing every state it sees."""
        for _ in range(5):
            port = free_port()
            conf = os.path.join(self.dir, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
            broker = self.spawn([self.args.mosquitto, "-c", conf],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def listening():
                with socket.socket() as s:
                    return s.connect_ex(("127.0.0.1", port)) == 0 or broker.poll() is not None
            wait_for(listening, "the broker")
            if broker.poll() is None:
                break
        self.spawn(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-v", "-t", "rs232-relais/com1/relay/+/state"],
                   stdout=self.output(self.states), stderr=subprocess.DEVNULL)
        return port

    def mqtt_state(self, n):
        """The last state the broker carried for relay n."""
        found = None
        for line in self.read(self.states).splitlines():
            topic, _, payload = line.partition(" ")
            if topic == "rs232-relais/com1/relay/%d/state" % n:
                found = payload
        return found

    @staticmethod
    def read(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def received(self):
        """The bytes the card received, from its log's rx lines."""
        text = ""
        for line in self.read(self.log).splitlines():
            m = re.match(r'\S+ rx \d+ "(.*)"$', line)
            if m:
                text += m.group(1)
        return text

    def send_control(self, line):
        with open(self.control, "w") as f:
            f.write(line + "\n")

    def api(self, path):
        with urllib.request.urlopen(self.url + path, timeout=BOUND) as res:
            return json.load(res)

    def led_on(self, n):
        return "on" in self.driver.find_element(By.ID, "com1-led-%d" % n).get_attribute("class").split()

    def lines(self):
        return [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#card-com1 .received li")]

    def post(self, path, body):
        """A POST of JSON to the bridge, as any HTTP client sends it."""
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=BOUND) as answer:
            return answer.status


def test_a_click_on_a_relay_reaches_the_card_and_lights_its_led(args):
    with Session(args, mqtt=args.mqtt) as s:
        d = s.driver
        d.get(s.url)
        wait_for(lambda: d.find_element(By.ID, "com1-relay-2").text == "T\u00fcr", "the captions")
        assert d.find_element(By.CSS_SELECTOR, "#card-com1 h1").text == "RS232-Relais-Velmora"
        assert [d.find_element(By.ID, "com1-relay-%d" % n).text for n in range(1, 6)] == \
            ["Licht", "T\u00fcr", "Pumpe", "L\u00fcfter", "Garage"]
        assert d.find_element(By.ID, "com1-alloff").text == "Alle Relais ausschalten"
        wait_for(lambda: s.lines() == ["Alle Relais AUS"], "the start's answer in the list")
        assert not any(s.led_on(n) for n in range(1, 6))
        if args.mqtt:
            wait_for(lambda: s.mqtt_state(2) == "OFF", "relay 2's MQTT state OFF")

        d.find_element(By.ID, "com1-relay-2").click()
        wait_for(lambda: s.received() == "02", "the 2 at the card")
        wait_for(lambda: s.led_on(2), "LED 2 on")
        if args.mqtt:
            wait_for(lambda: s.mqtt_state(2) == "ON", "relay 2's MQTT state ON")
        assert not any(s.led_on(n) for n in (1, 3, 4, 5))
        d.find_element(By.ID, "com1-relay-5").click()
        wait_for(lambda: s.received() == "025", "the 5 at the card")
        wait_for(lambda: s.led_on(5), "LED 5 on")
        # Newest first, through the events stream.
        wait_for(lambda: s.lines()[:2] == ["Relais 5 EIN", "Relais 2 EIN"], "the answers, newest first")

        # A change from elsewhere (the API) shows without a reload.
        assert s.post("api/v1/cards/com1/relays/1/toggle", {}) == 200
        wait_for(lambda: s.led_on(1), "LED 1 on after the API's toggle")

        if args.screenshot:
            wait_for(lambda: s.lines()[0] == "Relais 1 EIN", "the last answer")
            d.set_window_size(900, 640)
            d.save_screenshot(args.screenshot)
        if args.phone_screenshot:
            wait_for(lambda: s.lines()[0] == "Relais 1 EIN", "the last answer")
            d.set_window_size(*PHONE)
            wait_for(lambda: d.execute_script("return innerWidth") <= PHONE[0], "the phone's width")
            d.save_screenshot(args.phone_screenshot)

        d.find_element(By.ID, "com1-alloff").click()
        wait_for(lambda: s.received() == "0251" + "0", "the 0 at the card")
        wait_for(lambda: not any(s.led_on(n) for n in range(1, 6)), "every LED off")
        if args.mqtt:
            wait_for(lambda: s.mqtt_state(2) == "OFF", "relay 2's MQTT state OFF after all off")

        # Unplugged: the card is shown as lost and its buttons are off; back:
        # all off again and usable.
        s.send_control("vanish")
        wait_for(lambda: "unavailable" in d.find_element(By.ID, "card-com1").get_attribute("class"),
                 "the card shown as lost")
        assert not d.find_element(By.ID, "com1-relay-3").is_enabled()
        s.send_control("return")
        wait_for(lambda: "unavailable" not in d.find_element(By.ID, "card-com1").get_attribute("class"),
                 "the card back")
        wait_for(lambda: s.received() == "025100", "the all-off after the return")
        d.find_element(By.ID, "com1-relay-3").click()
        wait_for(lambda: s.received() == "0251003", "the 3 at the card")
        wait_for(lambda: s.led_on(3), "LED 3 on")


def test_with_a_token_the_page_asks_once_and_keeps_it_for_the_session(args):
    with Session(args, token="door-Key-42") as s:
        d = s.driver
        d.get(s.url)
        field = wait_for(lambda: d.find_element(By.ID, "token-input") if
                         d.find_element(By.ID, "token").is_displayed() else None, "the question for the token")
        assert not d.find_element(By.ID, "token-wrong").is_displayed(), "wrong before any try"
        field.send_keys("wrong")
        d.find_element(By.CSS_SELECTOR, "#token button").click()
        # Wrong: asked again, saying so; nothing shown, nothing sent.
        wait_for(lambda: d.find_element(By.ID, "token").is_displayed(), "the question again")
        wait_for(lambda: d.find_element(By.ID, "token-wrong").is_displayed(), "the word that it was wrong")
        assert "falsch" in d.find_element(By.ID, "token-wrong").text
        assert d.find_element(By.ID, "token-input").get_attribute("aria-invalid") == "true"
        assert s.received() == "0"
        field = d.find_element(By.ID, "token-input")
        field.clear()
        field.send_keys("door-Key-42")
        d.find_element(By.CSS_SELECTOR, "#token button").click()
        wait_for(lambda: d.find_element(By.ID, "com1-relay-4").text == "L\u00fcfter", "the card after the token")
        d.find_element(By.ID, "com1-relay-4").click()
        wait_for(lambda: s.received() == "04", "the 4 at the card")
        wait_for(lambda: s.led_on(4), "LED 4 on")
        # A reload in the same session does not ask again.
        d.refresh()
        wait_for(lambda: s.led_on(4), "LED 4 on after the reload")
        assert not d.find_element(By.ID, "token").is_displayed()
        assert "door-Key-42" not in d.current_url


# The words of an element's text that fit its width but are split across
# lines. A word wider than the element may break (hyphenated where the
# browser has a dictionary for the page's language).
BROKEN_WORDS = """
const element = arguments[0], text = element.firstChild, broken = [];
if (!text) return broken;
const style = getComputedStyle(element);
const room = element.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
const measure = document.createElement("span");
measure.style.cssText = "position:absolute; visibility:hidden; white-space:nowrap; font:" + style.font;
document.body.append(measure);
const range = document.createRange();
for (const found of text.data.matchAll(/\\S+/g)) {
  const tops = new Set();
  for (let i = found.index; i < found.index + found[0].length; i++) {
    range.setStart(text, i); range.setEnd(text, i + 1);
    const box = range.getClientRects()[0];
    if (box) tops.add(Math.round(box.top));
  }
  measure.textContent = found[0];
  if (tops.size > 1 && measure.getBoundingClientRect().width <= room) broken.push(found[0]);
}
measure.remove();
return broken;
"""


def test_captions_of_every_kind_have_a_name_a_state_and_whole_words(args):
    with Session(args, init=EVERY_KIND) as s:
        d = s.driver
        d.set_window_size(*PHONE)
        d.get(s.url)
        wait_for(lambda: d.find_element(By.ID, "com1-relay-2").text.startswith("Gartenpumpe"), "the captions")
        button = {n: d.find_element(By.ID, "com1-relay-%d" % n) for n in range(1, 6)}

        # An empty caption, from an empty value or an absent key, is one
        # spelling: the empty text in the API and on the button's face, as
        # the window program shows it; the button is still named.
        captions = [r["caption"] for r in s.api("api/v1/cards")[0]["relays"]]
        assert captions == ["", "Gartenpumpe hinten links", "L\u00fcfter K\u00fcche", "",
                            "Donaudampfschifffahrtsgesellschaftskapit\u00e4n"], captions
        for n, name in [(1, "Relais 1"), (2, "Gartenpumpe hinten links"), (3, "L\u00fcfter K\u00fcche"),
                        (4, "Relais 4"), (5, "Donaudampfschifffahrtsgesellschaftskapit\u00e4n")]:
            assert button[n].accessible_name == name, (n, button[n].accessible_name)
        assert button[1].text == "" and button[4].text == ""

        # The state is said, not only shown by the LED's colour.
        assert [button[n].get_attribute("aria-pressed") for n in range(1, 6)] == ["false"] * 5
        button[4].click()
        wait_for(lambda: s.led_on(4), "LED 4 on")
        wait_for(lambda: button[4].get_attribute("aria-pressed") == "true", "relay 4 pressed")
        assert [button[n].get_attribute("aria-pressed") for n in (1, 2, 3, 5)] == ["false"] * 4

        # On a phone and on a desktop a caption wraps between words; a word
        # longer than the button is hyphenated or broken, never cut off.
        for size in [PHONE, (1024, 768), (700, 700)]:
            d.set_window_size(*size)
            wait_for(lambda: d.execute_script("return innerWidth") <= size[0], "the window's width")
            for n in range(1, 6):
                broken = d.execute_script(BROKEN_WORDS, button[n])
                assert broken == [], (size, n, broken)
                assert d.execute_script("return arguments[0].scrollWidth <= arguments[0].clientWidth", button[n]), \
                    (size, n)
            # Nor does a long word widen the page beyond the window.
            assert d.execute_script("return document.documentElement.scrollWidth <= innerWidth"), size
        assert d.find_element(By.TAG_NAME, "html").get_attribute("lang") == "de"
        # A phone gives an ordinary caption's words room: none is broken.
        d.set_window_size(*PHONE)
        wait_for(lambda: d.execute_script("return innerWidth") <= PHONE[0], "the phone's width")
        for n in (2, 3):
            lines = d.execute_script("return arguments[0].getClientRects().length && "
                                     "Math.round(arguments[0].getBoundingClientRect().height)", button[n])
            assert d.execute_script(BROKEN_WORDS.replace("width <= room", "width > 0"), button[n]) == [], (n, lines)

        # The status line is inside a landmark, and said when it changes.
        status = d.find_element(By.ID, "status")
        assert d.execute_script("return arguments[0].closest('main, footer, header, nav, aside') !== null", status)
        assert status.get_attribute("role") == "status"


def axe_source(fallback):
    """axe.min.js of the pinned @axe-core/cli, installed with npm once into
    the user's cache folder (or, where there is none to write, fallback) and
    taken from there afterwards (offline). None when npm cannot fetch it."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    folders = [os.path.join(b, "rs232-relais", AXE_CLI.replace("/", "_")) for b in [base, fallback] if b]
    for folder in folders:
        source = os.path.join(folder, "node_modules", "axe-core", "axe.min.js")
        if os.path.exists(source):
            return source
    npm = shutil.which("npm")
    if not npm:
        return None
    for folder in folders:
        try:
            os.makedirs(os.path.dirname(folder), exist_ok=True)
            if os.access(os.path.dirname(folder), os.W_OK):
                break
        except OSError:
            pass
    else:
        return None
    source = os.path.join(folder, "node_modules", "axe-core", "axe.min.js")
    # Installed beside its place and renamed into it, so a run cut short or
    # one in parallel never leaves half an installation there. No install
    # scripts: the CLI's own chromedriver download is not wanted, the
    # system's chromium and chromedriver are used.
    temp = tempfile.mkdtemp(prefix="axe-", dir=os.path.dirname(folder))
    try:
        done = subprocess.run([npm, "install", "--prefix", temp, "--cache", os.path.join(temp, ".npm"),
                               "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error", AXE_CLI],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        if done.returncode != 0:
            print(done.stdout.decode(errors="replace"), file=sys.stderr)
            return None
        shutil.rmtree(os.path.join(temp, ".npm"), ignore_errors=True)
        try:
            os.rename(temp, folder)
        except OSError:  # another run was quicker
            pass
    finally:
        shutil.rmtree(temp, ignore_errors=True)
    return source if os.path.exists(source) else None


def axe_violations(driver, source):
    """axe-core's violations on the page as it is now: [(rule, impact, targets)]."""
    with open(source, encoding="utf-8") as f:
        driver.execute_script(f.read())
    driver.set_script_timeout(60)
    result = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document).then(r => done({version: axe.version, violations: r.violations,"
        "  passes: r.passes.length}), e => done({error: String(e)}));")
    assert "error" not in result, result
    assert result["version"].startswith("4.13."), result["version"]
    print("axe-core %s: %d rules passed, %d violated" %
          (result["version"], result["passes"], len(result["violations"])))
    return [(v["id"], v["impact"], [(n["target"], n.get("failureSummary", "")) for n in v["nodes"]])
            for v in result["violations"]]


def test_axe_finds_no_violation(args):
    source = axe_source(args.npm_cache)
    if not source:
        print("skipped: %s cannot be installed (npm missing or offline, nothing cached)" % AXE_CLI)
        sys.exit(77)
    found = []
    # The card with captions of every kind, a relay on, at a desktop's and a
    # phone's width, light and dark; then the card lost.
    with Session(args, init=EVERY_KIND) as s:
        d = s.driver
        d.get(s.url)
        wait_for(lambda: d.find_element(By.ID, "com1-relay-2").text.startswith("Gartenpumpe"), "the captions")
        d.find_element(By.ID, "com1-relay-3").click()
        wait_for(lambda: s.led_on(3), "LED 3 on")
        wait_for(lambda: len(s.lines()) >= 2, "the answers in the list")
        for size in [(1024, 768), PHONE]:
            for scheme in ["light", "dark"]:
                d.set_window_size(*size)
                d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                  {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                found += [("card %dx%d %s" % (size + (scheme,)),) + v for v in axe_violations(d, source)]
        s.send_control("vanish")
        wait_for(lambda: "unavailable" in d.find_element(By.ID, "card-com1").get_attribute("class"),
                 "the card shown as lost")
        found += [("card lost",) + v for v in axe_violations(d, source)]
    # The question for the token, first and after a wrong one.
    with Session(args, token="door-Key-42") as s:
        d = s.driver
        d.get(s.url)
        wait_for(lambda: d.find_element(By.ID, "token").is_displayed(), "the question for the token")
        found += [("token",) + v for v in axe_violations(d, source)]
        d.find_element(By.ID, "token-input").send_keys("wrong")
        d.find_element(By.CSS_SELECTOR, "#token button").click()
        wait_for(lambda: d.find_element(By.ID, "token-wrong").is_displayed(), "the word that it was wrong")
        found += [("wrong token",) + v for v in axe_violations(d, source)]
    for v in found:
        print("violation:", *v)
    assert not found, "%d violations" % len(found)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--phone-screenshot")
    parser.add_argument("--npm-cache", help="where axe-core goes when the user has no cache folder to write")
    parser.add_argument("--mqtt", action="store_true", help="also a broker and the relays' MQTT states")
    parser.add_argument("--mosquitto", default=shutil.which("mosquitto") or "/usr/sbin/mosquitto",
                        help="the broker (/usr/sbin is not on an ordinary user's PATH)")
    parser.add_argument("test")
    args = parser.parse_args()
    globals()[args.test](args)
    print("ok:", args.test)


if __name__ == "__main__":
    sys.exit(main())
