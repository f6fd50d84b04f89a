#!/usr/bin/python3
"""Where a push button or a menu item of another program is on the screen,
read from the accessibility bus, for a test that clicks it as the user does:

    button_place.py APPLICATION LABEL SECONDS

APPLICATION is the program's name on the bus (its program name), LABEL the
button's or the item's. Prints the centre of the button as soon as it shows, "X Y"; exits
with 1 when none has shown within SECONDS."""
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402


def buttons(node, depth=0):
    if node is None or depth > 40:
        return
    try:
        role = node.get_role()
        name = node.get_name()
        count = node.get_child_count()
    except GLib.Error:
        return  # gone meanwhile
    if role in (Atspi.Role.PUSH_BUTTON, Atspi.Role.MENU_ITEM):
        yield node, name
    for index in range(count):
        yield from buttons(node.get_child_at_index(index), depth + 1)


def place(application, label):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is None or app.get_name() != application:
            continue
        for button, name in buttons(app):
            if (name or "").strip() != label or not button.get_state_set().contains(Atspi.StateType.SHOWING):
                continue
            box = Atspi.Component.get_extents(button, Atspi.CoordType.SCREEN)
            if box.width > 0 and box.height > 0:
                return box.x + box.width // 2, box.y + box.height // 2
    return None


def main():
    application, label, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    deadline = time.monotonic() + seconds
    while True:
        found = place(application, label)
        if found:
            print(*found)
            return 0
        if time.monotonic() > deadline:
            return 1
        time.sleep(0.05)


if __name__ == '__main__':
    sys.exit(main())
