"""Windows on screens of different sizes: the layout's start position where
the window fits, moved fully onto the screen where it would not."""
import re

import harness as h


def outer_rect(s, window):
    """The window with its frame, in screen pixels: left, top, right, bottom."""
    x, y = window.origin()
    width, height = window.size()
    extents = s.x(["xprop", "-id", str(window.id), "_NET_FRAME_EXTENTS"])
    left, right, top, bottom = (int(v) for v in re.findall(r"\d+", extents.split("=", 1)[1]))
    return x - left, y - top, x + width + right, y + height + bottom


def test_the_control_window_keeps_its_start_position_where_it_fits(s):
    s.start_with_card()
    window = s.window(h.CONTROL_CAPTION)
    left, top, _, _ = h.wait_for(lambda: outer_rect(s, window), "the frame extents")
    h.check((left, top) == (249, 155), "the control window's frame starts at %d,%d" % (left, top))


def test_a_window_larger_than_its_place_is_moved_onto_the_screen(s):
    # 1280 x 800 at scale 2 is a 640 x 400 screen: the control window at its
    # start position would reach past its right and bottom edges.
    card = s.start_card("--quiet")
    s.copy_example()
    s.start_program(QT_SCALE_FACTOR="2")
    window = s.window(h.CONTROL_CAPTION)
    card.wait_received(b"0", "the first activation to send \"0\"")
    left, top, right, bottom = outer_rect(s, window)
    h.check(left >= 0 and top >= 0 and right <= 1280 and bottom <= 800,
            "the control window's frame is at %s on a 1280x800 screen" % ((left, top, right, bottom),))
    # Moved, not shrunk: the client area keeps its scaled layout size.
    h.check(window.size() == (2 * 424, 2 * 302), "the client area is %dx%d" % window.size())


test_a_window_larger_than_its_place_is_moved_onto_the_screen.screen = "1280x800"


if __name__ == "__main__":
    h.main(globals())
