"""An assistive technology client for the end-to-end scenarios, run on the
desktop's session bus (atspi.py) with Debian's python3 and libatspi, as a
screen reader talks to the desktop.

It writes its answers on the descriptor given as its argument (standard
output is shared with the daemons the session bus starts): first the
session bus's address, for the programs the scenario starts in that
session, then one JSON line for each JSON command read on standard input:

  {"do": "tree", "app": NAME}                 the application's objects
  {"do": "menus", "app": NAME}                its menu bar's titles and its open popup menus:
                                              {"bar": [OBJECT], "window": the bar's window's
                                              extents, "popups": [OBJECT]}, each popup's
                                              children its items, without theirs
  {"do": "set_value", "app": NAME, "path": [i, j, ...], "value": V}
  {"do": "action", "app": NAME, "path": [...], "name": ACTION}
  {"do": "set_property", "app": NAME, "path": [...], "interface": I, "property": P, "value": V}
                                              a number set through D-Bus itself, as any
                                              program on the bus can (libatspi aborts on an
                                              error answer to a set): {"done"} or {"refused":
                                              the error's name}
  {"do": "events", "since": N}                events heard from N on

An object in a tree is {"name", "role", "states", "attributes", "value",
"actions", "extents", "children", "path"}; a path is the indices from the
application down. A command may name the application's process as "pid"
as well: several of the same name may be on the desktop.
"""

import json
import os
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

# The interface getters are deprecated in favour of the interfaces' own
# methods on the object; the getters say plainly which interface is there.
warnings.filterwarnings("ignore", category=DeprecationWarning)

EVENTS = ("object:state-changed:focused", "object:state-changed:checked",
          "object:property-change:accessible-value", "object:property-change:accessible-name",
          "window:create", "window:destroy", "window:activate")

events = []
a11y_bus = None


def on_event(event):
    try:
        source = event.source.get_name()
        role = event.source.get_role_name()
    except GLib.Error:
        source, role = None, None
    events.append({"type": event.type, "detail1": event.detail1, "source": source, "role": role})


def find_app(name, pid=None):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_name() == name and pid in (None, app.get_process_id()):
                return app
        except GLib.Error:  # one that left meanwhile
            continue
    return None


def extents(obj):
    component = obj.get_component_iface()
    if component is None:
        return None
    e = component.get_extents(Atspi.CoordType.SCREEN)
    return [e.x, e.y, e.width, e.height]


def describe(obj, path, depth=0):
    states = obj.get_state_set()
    value = obj.get_value_iface()
    action = obj.get_action_iface()
    children = []
    if depth < 30:
        for i in range(obj.get_child_count()):
            child = obj.get_child_at_index(i)
            if child is not None:
                children.append(describe(child, path + [i], depth + 1))
    return {
        "name": obj.get_name(),
        "role": obj.get_role_name(),
        "states": sorted(Atspi.StateType(s).value_nick for s in states.get_states()),
        "attributes": obj.get_attributes() or {},
        "value": None if value is None else {"current": value.get_current_value(),
                                             "min": value.get_minimum_value(),
                                             "max": value.get_maximum_value()},
        "actions": [] if action is None else [action.get_action_name(i) for i in range(action.get_n_actions())],
        "extents": extents(obj),
        "children": children,
        "path": path,
    }


def menus(app):
    """The menu bar, wherever it is in the window, and the popup menus: the
    application's other windows."""
    bar, popups, holder = [], [], None
    for i in range(app.get_child_count()):
        window = app.get_child_at_index(i)
        if window is None:
            continue
        if window.get_role() == Atspi.Role.MENU:
            popups.append(describe(window, [i], depth=29))
        elif not bar:
            found = find_role(window, Atspi.Role.MENU_BAR, [i])
            if found is not None:
                bar = describe(*found, depth=29)["children"]
                holder = extents(window)
    return {"bar": bar, "window": holder, "popups": popups}


def find_role(obj, role, path):
    if obj.get_role() == role:
        return obj, path
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        found = None if child is None else find_role(child, role, path + [i])
        if found is not None:
            return found
    return None


def at_path(app, path):
    obj = app
    for i in path:
        obj = obj.get_child_at_index(i)
    return obj


def accessibility_bus():
    """A connection of our own to the accessibility bus."""
    global a11y_bus
    if a11y_bus is None:
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        a11y_bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    return a11y_bus


def set_property(obj, interface, name, value):
    arguments = GLib.Variant("(ssv)", (interface, name, GLib.Variant("d", value)))
    try:
        accessibility_bus().call_sync(obj.app.bus_name, obj.path, "org.freedesktop.DBus.Properties", "Set",
                                      arguments, None, Gio.DBusCallFlags.NONE, 10000, None)
    except GLib.Error as error:
        return {"refused": Gio.DBusError.get_remote_error(error) or error.message}
    return {"done": True}


def answer(command):
    what = command["do"]
    if what == "events":
        return {"events": events[command.get("since", 0):], "count": len(events)}
    app = find_app(command["app"], command.get("pid"))
    if app is None:
        return {"error": "no application " + command["app"]}
    if what == "tree":
        return {"tree": describe(app, [])}
    if what == "menus":
        return {"menus": menus(app)}
    obj = at_path(app, command["path"])
    if what == "set_value":
        return {"done": obj.get_value_iface().set_current_value(command["value"])}
    if what == "set_property":
        return set_property(obj, command["interface"], command["property"], command["value"])
    if what == "action":
        action = obj.get_action_iface()
        names = [action.get_action_name(i) for i in range(action.get_n_actions())]
        return {"done": action.do_action(names.index(command["name"]))}
    return {"error": "unknown command " + what}


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        result = answer(json.loads(line))
    except Exception as error:  # the scenario reads the error as the answer
        result = {"error": f"{type(error).__name__}: {error}"}
    print(json.dumps(result), file=answers, flush=True)
    return True


answers = os.fdopen(int(sys.argv[1]), "w")
Atspi.init()
listener = Atspi.EventListener.new(on_event)
for kind in EVENTS:
    listener.register(kind)
print(json.dumps({"session_bus": os.environ["DBUS_SESSION_BUS_ADDRESS"]}), file=answers, flush=True)
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                  on_input)
loop.run()
