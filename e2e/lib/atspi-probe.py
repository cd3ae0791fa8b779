#!/usr/bin/env python3
# The accessibility tree of one application, as a screen reader or a switch
# device meets it over AT-SPI. Reads one JSON request per line on standard
# input and writes one JSON answer per line; events of the application are
# collected from the start and handed out by "events".
#
# Requests ("app" is the application's name on the accessibility bus):
#   {"op": "apps"}                          the names of the applications on the bus
#   {"op": "windows"}                       the app's windows: role, name, description
#   {"op": "tree", "window": W}             the tree of the window named W, as text
#   {"op": "find", "window": W, "role": R, "name": N, "states": [..]}
#                                            the first such node (role, name,
#                                            description, states, text)
#   {"op": "act", "window": W, "role": R, "name": N, "action": A}
#                                            runs the node's action A ("press")
#   {"op": "focused"}                       the focused node of the app
#   {"op": "events"}                        the events since the last request of them
# A window is matched by the start of its name; a node by its role and the
# start of its name. Answers carry "error" when something is not found.

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402
import pyatspi  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else "Kestrovan Desktop"
EVENTS = [
    "object:text-changed",
    "object:children-changed",
    "object:property-change:accessible-name",
    "object:state-changed:showing",
    "object:announcement",
    "window:create",
    "window:activate",
]
seen = []


def app_of(node):
    try:
        a = node.get_application()
        return a.name if a else None
    except GLib.Error:
        return None


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except (NotImplementedError, GLib.Error, AttributeError):
        return ""


def window_of(node):
    w = node
    try:
        while w is not None and w.getRole() not in (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_NOTIFICATION):
            w = w.parent
        return w.name if w is not None else None
    except GLib.Error:
        return None


def on_event(event):
    if app_of(event.source) != APP:
        return
    try:
        data = event.any_data
        if isinstance(data, Atspi.Accessible):
            data = f"{data.getRoleName()} {data.name!r} {text_of(data)!r}"
        seen.append(
            {
                "type": event.type,
                "role": event.source.getRoleName(),
                "name": event.source.name,
                "window": window_of(event.source),
                "data": data if isinstance(data, (str, int, float, bool)) or data is None else str(data),
            }
        )
    except GLib.Error:
        pass


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == APP:
            return app
    return None


def windows():
    app = application()
    return [] if app is None else [w for w in app if w is not None]


def window(name):
    for w in windows():
        if (w.name or "").startswith(name):
            return w
    return None


def states(node):
    s = node.getState()
    return sorted(pyatspi.stateToString(x) for x in s.getStates())


def describe(node):
    return {
        "role": node.getRoleName(),
        "name": node.name,
        "description": node.description,
        "states": states(node),
        "text": text_of(node),
    }


def walk(node, depth=0, out=None, limit=400):
    out = [] if out is None else out
    if node is None or len(out) >= limit:
        return out
    line = "  " * depth + node.getRoleName()
    if node.name:
        line += f" {node.name!r}"
    if node.description:
        line += f" desc={node.description!r}"
    if node.childCount == 0:
        t = text_of(node)
        if t and t != node.name:
            line += f" text={t!r}"
    if "focused" in states(node):
        line += " [focused]"
    out.append(line)
    for child in node:
        walk(child, depth + 1, out, limit)
    return out


def find(root, role, name, want=()):
    def match(n):
        s = states(n)
        return (
            n.getRoleName() == role
            and (n.name or "").startswith(name)
            and all(x in s for x in want)
            and "showing" in s
        )

    return pyatspi.findDescendant(root, match) if root is not None else None


def focused():
    # The focused node is the innermost of a chain of focused ones (scroll
    # pane, document, control): the last of them in document order.
    for w in windows():
        hits = pyatspi.findAllDescendants(w, lambda n: "focused" in states(n))
        if hits:
            return dict(describe(hits[-1]), window=w.name)
    return None


def answer(request):
    op = request.get("op")
    if op == "apps":
        return {"apps": [a.name for a in pyatspi.Registry.getDesktop(0) if a is not None]}
    if op == "windows":
        return {"windows": [describe(w) for w in windows()]}
    if op == "events":
        out = list(seen)
        seen.clear()
        return {"events": out}
    if op == "focused":
        return {"focused": focused()}
    w = window(request["window"])
    if w is None:
        return {"error": f"no window {request['window']!r} among {[x.name for x in windows()]}"}
    if op == "tree":
        return {"tree": "\n".join(walk(w))}
    node = find(w, request["role"], request.get("name", ""), request.get("states", []))
    if node is None:
        return {"error": f"no {request['role']} {request.get('name')!r} showing in {w.name!r}"}
    if op == "find":
        return {"found": describe(node)}
    if op == "act":
        action = node.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        wanted = request.get("action", names[0] if names else "")
        if wanted not in names:
            return {"error": f"no action {wanted!r} among {names}"}
        return {"done": action.doAction(names.index(wanted))}
    return {"error": f"unknown op {op!r}"}


def on_line(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        reply = answer(json.loads(line))
    except Exception as e:  # a request that fails answers with its error
        reply = {"error": f"{type(e).__name__}: {e}"}
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
    return True


# What the desktop's "toolkit-accessibility" switch does: tells the
# applications on the session that assistive technology listens.
Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
    "org.a11y.Bus",
    "/org/a11y/bus",
    "org.freedesktop.DBus.Properties",
    "Set",
    GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))),
    None,
    Gio.DBusCallFlags.NONE,
    -1,
    None,
)
for kind in EVENTS:
    pyatspi.Registry.registerEventListener(on_event, kind)
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
sys.stdout.write(json.dumps({"ready": True}) + "\n")
sys.stdout.flush()
loop.run()
