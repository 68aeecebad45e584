"""Minimising and restoring the program's windows under openbox raise no
activation: the card receives nothing from them. Only the user choosing
another window of the program (a click or a key into it) does."""

import harness as h


# The settings window covers most of the relay row; the left edge of
# "Relais1" stays free.
RELAIS1_EDGE = (h.RELAY_BUTTONS[0][0], h.RELAY_BUTTONS[0][1], 8, h.RELAY_BUTTONS[0][3])


def minimise(s, window):
    window.origin_before_minimise = window.origin()
    s.x(["xdotool", "windowminimize", "--sync", str(window.id)])
    h.wait_for(lambda: "Iconic" in s.x(["xprop", "-id", str(window.id), "WM_STATE"]),
               "window %d to be minimised" % window.id)


def restore(s, window):
    """As a taskbar does: the window manager maps it again and focuses it."""
    window.activate()
    h.wait_for(lambda: s.active_window() == window.id, "window %d to be restored and active" % window.id)
    # openbox animates the restore: the window is where it was once that ends.
    h.wait_for(lambda: window.origin() == window.origin_before_minimise, "window %d to be in place" % window.id)


def lifecycle(card):
    """Opens, closes and received bytes, in order: e.g. ['open', '0', 'close']."""
    return [e.split('"')[1] if e.startswith("rx ") else e
            for e in card.events() if e in ("open", "close") or e.startswith("rx ")]


def wait_lifecycle(card, expected, what):
    h.wait_for(lambda: lifecycle(card) == expected,
               "%s: the card to show %s (has %s)" % (what, expected, lifecycle(card)))


def open_settings(s, card, window):
    window.click(h.KONFIGURATION)
    settings = s.window(h.SETTINGS_CAPTION)
    h.wait_for(lambda: s.active_window() == settings.id, "the settings window to be active")
    wait_lifecycle(card, ["open", "0", "close"], "Konfiguration")
    return settings


def test_minimising_and_restoring_the_only_window_sends_nothing(s):
    card, window = s.start_with_card()
    window.click(h.RELAY_BUTTONS[0])
    card.wait_received(b"01")
    minimise(s, window)
    restore(s, window)
    # The relay click goes straight out: no "0" of a new activation before it.
    window.click(h.RELAY_BUTTONS[1])
    wait_lifecycle(card, ["open", "0", "1", "2"], "minimise, restore and Relais2")


def test_minimising_the_settings_window_leaves_the_port_closed(s):
    card, window = s.start_with_card()
    settings = open_settings(s, card, window)
    minimise(s, settings)
    # openbox gives the focus to the control window: not the user's choice.
    h.wait_for(lambda: s.active_window() == window.id, "openbox to focus the control window")
    restore(s, settings)
    # Another application and back changes nothing either.
    s.to_another_application_and_back(settings, "settings window")
    # "Abbruch" returns to the control window: the first activation since
    # "Konfiguration".
    settings.click(h.SETTINGS_ABBRUCH)
    s.wait_gone(h.SETTINGS_CAPTION)
    wait_lifecycle(card, ["open", "0", "close", "open", "0"], "Abbruch")


def test_a_key_into_the_control_window_after_the_settings_window_was_minimised_activates_it(s):
    card, window = s.start_with_card()
    settings = open_settings(s, card, window)
    minimise(s, settings)
    h.wait_for(lambda: s.active_window() == window.id, "openbox to focus the control window")
    # Tab only moves the focus, but it is typed into this window: the user
    # chose it, so it is activated.
    s.key("Tab")
    wait_lifecycle(card, ["open", "0", "close", "open", "0"], "Tab in the control window")
    # Restoring the settings window is no choice of it either: the port stays
    # open, and a relay click goes straight out.
    restore(s, settings)
    window.click(RELAIS1_EDGE)
    wait_lifecycle(card, ["open", "0", "close", "open", "0", "1"], "Relais1 after restoring the settings window")
    h.wait_for(lambda: h.is_lit(window.pixel(h.LEDS[0])), "LED 1 to light")


def test_minimising_the_control_window_while_the_settings_window_is_open(s):
    card, window = s.start_with_card()
    settings = open_settings(s, card, window)
    # Back to the control window.
    window.click(RELAIS1_EDGE)
    wait_lifecycle(card, ["open", "0", "close", "open", "0", "1"], "the click into the control window")
    h.wait_for(lambda: h.is_lit(window.pixel(h.LEDS[0])), "LED 1 to light")

    minimise(s, window)
    h.wait_for(lambda: s.active_window() == settings.id, "openbox to focus the settings window")
    restore(s, window)
    # Relay 1 is still on and the port open: Relais3 goes straight out.
    window.click(h.RELAY_BUTTONS[2])
    wait_lifecycle(card, ["open", "0", "close", "open", "0", "1", "3"], "minimise, restore and Relais3")
    picture = window.screenshot()
    h.check([h.is_lit(window.pixel(led, picture)) for led in h.LEDS] == [True, False, True, False, False],
            "the LEDs do not show relays 1 and 3")


if __name__ == "__main__":
    h.main(globals())
