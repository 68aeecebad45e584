"""The card vanishing while the control window holds the port, as an unplugged
USB adapter does, and coming back."""
import time

import harness as h


def error_boxes(s, window):
    """Windows with the application's caption other than the control window."""
    return [w for w in s.windows(h.CONTROL_CAPTION) if w != window.id]


def test_card_vanishing_shows_one_error_and_the_card_is_reopened_after_it_returns(s):
    card, window = s.start_with_card()

    card.control("vanish")
    boxes = h.wait_for(lambda: error_boxes(s, window), "an error box after the card vanished")
    # One box, and no second one while the first is open (watched for a second).
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        h.check(len(error_boxes(s, window)) <= 1, "more than one error box")
        h.check(len(s.windows("Information")) == 0, "an information box besides the error")
    h.check(s.program.poll() is None, "the program ended")
    h.Window(s, boxes[0]).activate()
    s.key("Return")
    h.wait_for(lambda: not error_boxes(s, window), "the error box to close")

    # Still responsive: a click is answered at once.
    started = time.monotonic()
    window.click(h.ABOUT)
    about = s.window(h.ABOUT_CAPTION)
    print("About answered the click after %.3f s" % (time.monotonic() - started))

    card.control("return")
    h.wait_for(lambda: card.events("return"), "the card to come back")
    before = len(card.received())
    about.click(h.ABOUT_OK)
    s.wait_gone(h.ABOUT_CAPTION)
    # The activation opens the new device and resets the card.
    h.wait_for(lambda: card.received()[before:] == b"0", "\"0\" on the returned card")
    window.click(h.RELAY_BUTTONS[2])
    h.wait_for(lambda: card.received()[before:] == b"03", "relay 3 on the returned card")
    h.wait_for(lambda: h.is_lit(window.pixel(h.LEDS[2])), "LED 3 to light")
    h.check(not error_boxes(s, window), "an error box after the card came back")


if __name__ == "__main__":
    h.main(globals())
