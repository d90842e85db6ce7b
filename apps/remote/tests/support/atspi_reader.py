#!/usr/bin/python3
"""A screen reader's view of one program, for tests: pyatspi (the library Orca reads with)
walks the program's accessible objects, performs their actions and records the events the
program sends. Driven by one JSON request per line on standard input; one JSON answer per line
on standard output, carrying the request's "seq" back.

Requests:
  {"op": "find", "id": ID}                    the element whose "id" attribute is ID
  {"op": "tree"}                              every element of the program's window
  {"op": "act", "id": ID, "action": NAME}     performs the named action of the element
  {"op": "set_text", "id": ID, "text": T}     replaces an editable text
  {"op": "events", "since": N}                events recorded from the N-th on
"""

import json
import os
import sys

import pyatspi
from gi.repository import GLib

APPLICATION = sys.argv[1] if len(sys.argv) > 1 else "Remote"
EVENTS = [
    "object:state-changed",
    "object:children-changed",
    "object:text-changed",
    "object:text-caret-moved",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
]

recorded = []
pending = b""


def attributes(obj):
    try:
        return dict(a.split(":", 1) for a in obj.getAttributes())
    except Exception:
        return {}


def element_id(obj):
    return attributes(obj).get("id", "") if obj is not None else ""


def describe(obj, deep=False):
    out = {
        "id": element_id(obj),
        "role": obj.getRoleName(),
        "name": obj.name,
        "description": obj.description,
        "states": sorted(pyatspi.stateToString(s) for s in obj.getState().getStates()),
    }
    try:
        action = obj.queryAction()
        out["actions"] = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        out["actions"] = []
    try:
        text = obj.queryText()
        out["text"] = text.getText(0, -1)
        out["caret"] = text.caretOffset
    except NotImplementedError:
        pass
    try:
        x, y, w, h = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        out["extents"] = [x, y, w, h]
    except NotImplementedError:
        pass
    out["editable"] = True
    try:
        obj.queryEditableText()
    except NotImplementedError:
        out["editable"] = False
    if deep:
        out["children"] = [describe(child, True) for child in obj]
    else:
        out["children"] = [element_id(child) for child in obj]
    return out


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == APPLICATION:
            return app
    return None


def find(obj, wanted):
    if element_id(obj) == wanted:
        return obj
    for child in obj:
        if child is None:
            continue
        hit = find(child, wanted)
        if hit is not None:
            return hit
    return None


def find_element(wanted):
    app = application()
    if app is None:
        raise LookupError("no application named " + APPLICATION)
    hit = find(app, wanted)
    if hit is None:
        raise LookupError("no element " + wanted)
    return hit


def on_event(event):
    source = event.source
    entry = {"type": event.type, "detail1": event.detail1, "detail2": event.detail2}
    try:
        entry["id"] = element_id(source)
        entry["role"] = source.getRoleName()
        entry["name"] = source.name
        if event.type.startswith("object:children-changed"):
            entry["child"] = element_id(event.any_data)
        elif isinstance(event.any_data, str):
            entry["data"] = event.any_data
    except Exception as error:  # the source may be gone by now
        entry["error"] = str(error)
    recorded.append(entry)


def answer(request):
    op = request.get("op")
    if op == "find":
        return {"ok": True, "element": describe(find_element(request["id"]))}
    if op == "tree":
        app = application()
        if app is None:
            return {"ok": False, "error": "no application named " + APPLICATION}
        return {"ok": True, "tree": describe(app, True)}
    if op == "act":
        obj = find_element(request["id"])
        action = obj.queryAction()
        for i in range(action.nActions):
            if action.getName(i) == request["action"]:
                return {"ok": bool(action.doAction(i))}
        return {"ok": False, "error": "no action " + request["action"]}
    if op == "set_text":
        obj = find_element(request["id"])
        return {"ok": bool(obj.queryEditableText().setTextContents(request["text"]))}
    if op == "events":
        since = int(request.get("since", 0))
        return {"ok": True, "events": recorded[since:], "next": len(recorded)}
    return {"ok": False, "error": "unknown request"}


def on_input(source, condition):
    # Every request that has arrived is answered now: a line left in a buffer would wait for
    # the next one to wake the loop.
    global pending
    chunk = os.read(sys.stdin.fileno(), 65536)
    if not chunk:
        pyatspi.Registry.stop()
        return False
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        request = {}
        try:
            request = json.loads(line)
            reply = answer(request)
        except Exception as error:
            reply = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        if isinstance(request, dict) and "seq" in request:
            reply["seq"] = request["seq"]
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    return True


def main():
    pyatspi.Registry.registerEventListener(on_event, *EVENTS)
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    sys.stdout.write(json.dumps({"ok": True, "ready": True}) + "\n")
    sys.stdout.flush()
    pyatspi.Registry.start()


if __name__ == "__main__":
    main()
