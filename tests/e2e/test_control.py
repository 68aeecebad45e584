"""The control window on a real X server: start-up, relay buttons and their
LEDs, all off, reception, switching to another X client, Beenden, a dark
desktop theme."""
import os
import time

import harness as h


def leds(session, window):
    picture = window.screenshot()
    return [h.is_lit(window.pixel(led, picture)) for led in h.LEDS]


def wait_leds(session, window, expected):
    h.wait_for(lambda: leds(session, window) == expected, "the LEDs to show %s" % expected)


def test_relay_buttons_send_their_digits_and_light_their_leds(s):
    card, window = s.start_with_card()
    picture = window.screenshot()
    for led in h.LEDS:
        h.check(h.is_grey(window.pixel(led, picture)), "an LED is not grey after the start")

    steps = [  # button (1..5, or 0 for all off), bytes the card has then, LEDs lit
        (3, b"03", [False, False, True, False, False]),
        (3, b"033", [False] * 5),
        (1, b"0331", [True, False, False, False, False]),
        (4, b"03314", [True, False, False, True, False]),
        (0, b"033140", [False] * 5),
        (4, b"0331404", [False, False, False, True, False]),
        (5, b"03314045", [False, False, False, True, True]),
    ]
    for button, received, lit in steps:
        window.click(h.ALL_OFF if button == 0 else h.RELAY_BUTTONS[button - 1])
        card.wait_received(received)
        wait_leds(s, window, lit)

    window.click(h.BEENDEN)
    h.wait_for(lambda: s.program.poll() is not None, "Beenden to end the program")
    h.check(s.program.returncode == 0, "the program ended with %s" % s.program.returncode)
    h.wait_for(lambda: card.events("close"), "the port to be closed")
    h.check(card.received() == b"03314045", "bytes after Beenden: %r" % card.received())


def dark_pixels(session, window, rect, margin=4):
    """Dark pixels in rect, less a margin and the scroll bars' room when margin is given."""
    picture = window.screenshot()
    left, top, width, height = rect
    inner = (18, 22) if margin else (0, 0)
    return sum(1 for y in range(top + margin, top + height - inner[0])
               for x in range(left + margin, left + width - inner[1])
               if sum(picture.pixel(x, y)) < 300)


def test_what_the_card_sends_shows_in_the_receive_list(s):
    card, window = s.start_with_card()
    h.check(dark_pixels(s, window, h.RECEIVE_LIST) == 0, "the receive list is not empty at the start")
    # At 1200 baud the text comes in a few reads, each its own line, the
    # newest on top; without a line end the top line is never empty.
    card.control("send Hallo vom Relaiskarten-Simulator")
    h.wait_for(lambda: card.events("tx "), "the card to send")
    h.wait_for(lambda: dark_pixels(s, window, h.RECEIVE_LIST) > 10, "text in the receive list")


def test_an_answer_at_1200_baud_keeps_its_last_character_in_view(s):
    card = s.start_card()  # one that answers, at its default 1200 baud
    s.copy_example()
    s.start_program()
    window = s.window(h.CONTROL_CAPTION)
    card.wait_received(b"0")
    window.click(h.RELAY_BUTTONS[0])
    card.wait_received(b"01")
    h.wait_for(lambda: card.events('tx 14 "Relais 1 EIN'), "the card's answer to be sent")
    # The answer comes a byte at a time, each read its own line, newest on
    # top; its CR and LF come last and must not push the "N" out of the top
    # line with empty ones.
    left, top, _, _ = h.RECEIVE_LIST
    top_line = (left + 4, top + 3, 30, 14)
    h.wait_for(lambda: dark_pixels(s, window, top_line, margin=0) > 5, "the top line to show a character")
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        h.check(dark_pixels(s, window, top_line, margin=0) > 5, "the top line went empty")


def test_switching_to_another_client_and_back_sends_nothing(s):
    card, window = s.start_with_card()
    window.click(h.RELAY_BUTTONS[0])
    card.wait_received(b"01")
    wait_leds(s, window, [True, False, False, False, False])

    s.to_another_application_and_back(window, "control window")
    # A relay click now goes straight out: no "0" of a new activation before it.
    window.click(h.RELAY_BUTTONS[1])
    card.wait_received(b"012")
    h.check(card.events("close") == [], "the port was closed: %s" % card.events())
    h.check(len(card.events("open")) == 1, "the port was opened again: %s" % card.events())
    wait_leds(s, window, [True, True, False, False, False])


def test_under_a_dark_desktop_theme_the_leds_sit_on_the_windows_grey(s):
    # A dark scheme as a desktop without its own Qt theme sets it: qt6ct, its
    # "darker" colours and the Fusion style.
    config = os.path.join(s.dir, "config")
    os.makedirs(os.path.join(config, "qt6ct"))
    with open(os.path.join(config, "qt6ct", "qt6ct.conf"), "w") as f:
        f.write("[Appearance]\ncolor_scheme_path=/usr/share/qt6ct/colors/darker.conf\n"
                "custom_palette=true\nstyle=Fusion\n")
    card = s.start_card("--quiet")
    s.copy_example()
    s.start_program(XDG_CONFIG_HOME=config, QT_QPA_PLATFORMTHEME="qt6ct")
    window = s.window(h.CONTROL_CAPTION)
    card.wait_received(b"0")
    window.click(h.RELAY_BUTTONS[1])
    card.wait_received(b"02")
    wait_leds(s, window, [False, True, False, False, False])

    picture = window.screenshot()
    background = picture.pixel(8, 60)  # left of the first LED, nothing drawn there
    h.check(background == (192, 192, 192), "the window is %s, not the button-face grey" % (background,))
    for number, (left, top, width, height) in enumerate(h.LEDS, 1):
        # A ring of two pixels around the LED, and its own corners.
        ring = [(x, y) for x in range(left - 2, left + width + 2) for y in range(top - 2, top + height + 2)
                if not (left <= x < left + width and top <= y < top + height)]
        corners = [(x, y) for x in (left, left + width - 1) for y in (top, top + height - 1)]
        around = ring + corners
        odd = [(x - left, y - top, picture.pixel(x, y)) for x, y in around if picture.pixel(x, y) != background]
        h.check(not odd, "LED %d: pixels around it differ from the window: %s" % (number, odd[:5]))
    left, top, width, height = h.RECEIVE_LIST
    h.check(picture.pixel(left + 20, top + 20) == background, "the receive list is not the window's grey")


if __name__ == "__main__":
    h.main(globals())
