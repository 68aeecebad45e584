"""The bridge's page in a real browser (Debian's chromium, headless, driven by
selenium through chromium-driver) against the simulated card: a click on a
relay reaches the card, lights the LED and changes the relay's MQTT state (a
mosquitto broker started here), the events stream brings what the card sends
and a lost device, and with a token the page asks for it once.

Every wait polls a condition with a bound; nothing sleeps to synchronise.
Run: test_page.py --bridge BIN --sim BIN TEST [--screenshot FILE]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

BOUND = 20.0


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
    with mqtt, a broker on loopback and a subscriber to the relays' states."""

    def __init__(self, args, token=None, init=None, mqtt=False):
        self.dir = tempfile.mkdtemp(prefix="relais-bridge-page-")
        self.procs = []
        self.driver = None
        self.states = os.path.join(self.dir, "states")
        self.link = os.path.join(self.dir, "card")
        self.log = os.path.join(self.dir, "card.log")
        self.control = os.path.join(self.dir, "control")
        os.mkfifo(self.control)
        self.procs.append(subprocess.Popen(
            [args.sim, "--link", self.link, "--log", self.log, "--control", self.control],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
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
        self.bridge = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                       stderr=open(self.err, "w"))
        self.procs.append(self.bridge)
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

    def start_broker(self):
        """mosquitto on a free loopback port (picked, and picked again if
        taken meanwhile), and mosquitto_sub writing every state it sees."""
        for _ in range(5):
            port = free_port()
            conf = os.path.join(self.dir, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
            broker = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(broker)

            def listening():
                with socket.socket() as s:
                    return s.connect_ex(("127.0.0.1", port)) == 0 or broker.poll() is not None
            wait_for(listening, "the broker")
            if broker.poll() is None:
                break
        self.procs.append(subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-v", "-t", "rs232-relais/com1/relay/+/state"],
            stdout=open(self.states, "w"), stderr=subprocess.DEVNULL))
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

    def led_on(self, n):
        return "on" in self.driver.find_element(By.ID, "com1-led-%d" % n).get_attribute("class").split()

    def lines(self):
        return [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#card-com1 .received li")]

    def close(self):
        if self.driver:
            self.driver.quit()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def test_a_click_on_a_relay_reaches_the_card_and_lights_its_led(args):
    s = Session(args, mqtt=args.mqtt)
    try:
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
        subprocess.run(["curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
                        s.url + "api/v1/cards/com1/relays/1/toggle"], check=True, stdout=subprocess.DEVNULL)
        wait_for(lambda: s.led_on(1), "LED 1 on after the API's toggle")

        if args.screenshot:
            wait_for(lambda: s.lines()[0] == "Relais 1 EIN", "the last answer")
            d.set_window_size(480, 760)
            d.save_screenshot(args.screenshot)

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
    finally:
        s.close()


def test_with_a_token_the_page_asks_once_and_keeps_it_for_the_session(args):
    s = Session(args, token="door-Key-42")
    try:
        d = s.driver
        d.get(s.url)
        field = wait_for(lambda: d.find_element(By.ID, "token-input") if
                         d.find_element(By.ID, "token").is_displayed() else None, "the question for the token")
        field.send_keys("wrong")
        d.find_element(By.CSS_SELECTOR, "#token button").click()
        # Wrong: asked again, nothing shown, nothing sent.
        wait_for(lambda: d.find_element(By.ID, "token").is_displayed(), "the question again")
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
    finally:
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--mqtt", action="store_true", help="also a broker and the relays' MQTT states")
    parser.add_argument("test")
    args = parser.parse_args()
    globals()[args.test](args)
    print("ok:", args.test)


if __name__ == "__main__":
    sys.exit(main())
