"""The settings and information windows, and a start without "Init.txt",
seen from the card and the files."""
import os

import harness as h

EXAMPLE_INIT = (b"Relais1=Relais1\r\nRelais2=Relais2\r\nRelais3=Relais3\r\n"
                b"Relais4=Relais4\r\nRelais5=Relais5\r\nComPort=1\r\n")


def start(s):
    card, window = s.start_with_card()
    h.check(open(os.path.join(s.work, "Init.txt"), "rb").read() == EXAMPLE_INIT, "example Init.txt changed")
    return card, window


def type_into(s, settings, field, text):
    """Clicks a settings field and replaces its text, as a user would."""
    settings.click(field)
    s.key("ctrl+a")
    s.type(text)


def all_leds_off(s, window):
    picture = window.screenshot()
    return all(h.is_grey(window.pixel(led, picture)) for led in h.LEDS)


def test_konfiguration_closes_the_port_and_ok_saves_init_txt_and_sends_zero_twice(s):
    card, window = start(s)
    window.click(h.KONFIGURATION)
    settings = s.window(h.SETTINGS_CAPTION)
    h.wait_for(lambda: card.events("close"), "Konfiguration to close the port")

    type_into(s, settings, h.SETTINGS_FIELDS[0], "Pumpe 1")
    type_into(s, settings, h.SETTINGS_FIELDS[2], "Licht")
    settings.click(h.SETTINGS_OK)
    s.wait_gone(h.SETTINGS_CAPTION)
    card.wait_received(b"000", "OK to send \"0\" twice")

    expected = (b"Relais1=Pumpe 1\r\nRelais2=Relais2\r\nRelais3=Licht\r\n"
                b"Relais4=Relais4\r\nRelais5=Relais5\r\nComPort=1\r\n")
    h.wait_for(lambda: open(os.path.join(s.work, "Init.txt"), "rb").read() == expected,
               "Init.txt to hold the new captions")
    h.wait_for(lambda: s.active_window() == window.id, "the control window to be active again")
    # The port is open again: a relay click reaches the card at once.
    window.click(h.RELAY_BUTTONS[0])
    card.wait_received(b"0001")


def test_abbruch_leaves_init_txt_and_the_return_sends_zero(s):
    card, window = start(s)
    window.click(h.KONFIGURATION)
    settings = s.window(h.SETTINGS_CAPTION)
    type_into(s, settings, h.SETTINGS_FIELDS[1], "Neu")
    settings.click(h.SETTINGS_ABBRUCH)
    s.wait_gone(h.SETTINGS_CAPTION)
    card.wait_received(b"00", "the return to the control window to send \"0\"")
    h.check(open(os.path.join(s.work, "Init.txt"), "rb").read() == EXAMPLE_INIT, "Abbruch wrote Init.txt")


def test_a_relay_clicked_while_the_settings_window_is_active_comes_after_a_zero(s):
    card, window = start(s)
    window.click(h.KONFIGURATION)
    settings = s.window(h.SETTINGS_CAPTION)
    h.wait_for(lambda: s.active_window() == settings.id, "the settings window to be active")
    h.wait_for(lambda: card.events("close"), "Konfiguration to close the port")
    # The settings window covers most of the relay row; the left edge of
    # "Relais1" stays free.
    edge = (h.RELAY_BUTTONS[0][0], h.RELAY_BUTTONS[0][1], 8, h.RELAY_BUTTONS[0][3])
    h.check(settings.origin()[0] > window.origin()[0] + edge[0] + 8, "the settings window covers Relais1")
    window.click(edge)
    card.wait_received(b"001", "the activation's \"0\", then \"1\"")
    h.wait_for(lambda: h.is_lit(window.pixel(h.LEDS[0])), "LED 1 to light")
    h.check(s.windows(h.SETTINGS_CAPTION) == [settings.id], "the settings window closed")


def test_about_and_back_sends_zero_and_shows_all_off(s):
    card, window = start(s)
    window.click(h.RELAY_BUTTONS[1])
    card.wait_received(b"02")
    h.wait_for(lambda: h.is_lit(window.pixel(h.LEDS[1])), "LED 2 to light")

    window.click(h.ABOUT)
    about = s.window(h.ABOUT_CAPTION)
    h.wait_for(lambda: card.events("close"), "About to close the port")
    h.check(card.received() == b"02", "About sent %r" % card.received())
    about.click(h.ABOUT_OK)
    s.wait_gone(h.ABOUT_CAPTION)
    card.wait_received(b"020", "the return from About to send \"0\"")
    h.wait_for(lambda: all_leds_off(s, window), "all LEDs to show off")


def test_missing_init_txt_shows_the_information_box_before_the_control_window(s):
    card = s.start_card("--quiet")
    s.copy_example("ledon.bmp", "ledoff.bmp")
    s.start_program()
    box = s.window("Information")
    h.check(s.windows(h.CONTROL_CAPTION) == [], "the control window shows before the information box")
    h.check(card.received() == b"", "the port was used before the box: %r" % card.received())
    width, height = box.size()
    h.check(width < 600 and height < 300, "the information box is %dx%d" % (width, height))

    box.activate()
    s.key("Return")
    s.wait_gone("Information")
    window = s.window(h.CONTROL_CAPTION)
    card.wait_received(b"0", "the control window's activation to send \"0\"")
    # Without settings the layout's port, COM1, is used and nothing is saved.
    window.click(h.RELAY_BUTTONS[4])
    card.wait_received(b"05")
    h.check(not os.path.exists(os.path.join(s.work, "Init.txt")), "Init.txt was created at the start")


if __name__ == "__main__":
    h.main(globals())
