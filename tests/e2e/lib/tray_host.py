#!/usr/bin/python3
"""A stand-in desktop panel for the tray tests, speaking the same D-Bus protocols a panel does.

  tray_host.py serve FILE        owns org.kde.StatusNotifierWatcher; writes each registered item to FILE
  tray_host.py show FILE         prints the item's Id, Title, Status and menu labels as JSON
  tray_host.py click FILE LABEL  sends "clicked" to the menu item with that label, as a panel does
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def serve(path):
    items = []
    loop = GLib.MainLoop()

    def on_call(conn, sender, obj, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item = {"bus": sender, "path": service} if service.startswith("/") else {"bus": service, "path": "/StatusNotifierItem"}
            items.append(item["bus"] + item["path"])
            with open(path, "w") as f:
                json.dump(item, f)
            conn.emit_signal(None, obj, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (items[-1],)))
        invocation.return_value(None)

    def on_get(conn, sender, obj, iface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    def on_bus(conn, name):
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)

    def on_name(conn, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *a: loop.quit())
    loop.run()


def item_props(conn, item):
    def get(name):
        v = conn.call_sync(item["bus"], item["path"], "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
        return v.unpack()[0]
    return {n: get(n) for n in ("Id", "Title", "Status", "Menu")}


def menu_items(conn, bus, menu):
    layout = conn.call_sync(bus, menu, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[1]
    out = []

    def walk(node):
        ident, props, children = node
        if "label" in props:
            out.append((ident, props["label"]))
        for c in children:
            walk(c)
    walk(layout)
    return out


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    if cmd == "serve":
        return serve(path)
    with open(path) as f:
        item = json.load(f)
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    props = item_props(conn, item)
    items = menu_items(conn, item["bus"], props["Menu"])
    if cmd == "show":
        print(json.dumps({"id": props["Id"], "title": props["Title"], "status": props["Status"],
                          "menu": [label for _, label in items]}))
    elif cmd == "click":
        ident = next(i for i, label in items if label == sys.argv[3])
        conn.call_sync(item["bus"], props["Menu"], "com.canonical.dbusmenu", "Event",
                       GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("s", ""), 0)), None,
                       Gio.DBusCallFlags.NONE, 5000, None)


if __name__ == "__main__":
    main()
