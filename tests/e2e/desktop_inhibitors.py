#!/usr/bin/python3
"""Stand-ins, on the test run's session bus, for what a desktop asks not to suspend.

  desktop_inhibitors.py session-manager LOG   org.gnome.SessionManager as GTK 3 speaks to it: RegisterClient
                                              (with the client object GTK then watches), Inhibit, Uninhibit,
                                              IsInhibited, UnregisterClient
  desktop_inhibitors.py logind LOG            org.freedesktop.login1.Manager.Inhibit, answering the read end's
                                              partner of a pipe: the inhibitor holds until the caller closes it

Each call is written to LOG as one JSON line as it happens; logind's also {"released": N} once the
descriptor of its inhibitor N was closed by everyone who held it. Prints "ready" once the name is owned.
Needs python3-gi.
"""
import json
import os
import sys
import time

from gi.repository import Gio, GLib

SESSION_MANAGER = """<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
    <method name="IsInhibited"><arg type="u" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
</node>"""

CLIENT = """<node>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="QueryEndSession"><arg type="u"/></signal>
    <signal name="EndSession"><arg type="u"/></signal>
    <signal name="CancelEndSession"/>
    <signal name="Stop"/>
  </interface>
</node>"""

LOGIND = """<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
  </interface>
</node>"""


def main():
    role, log_path = sys.argv[1], sys.argv[2]
    log = open(log_path, "a", buffering=1)

    def record(entry):
        entry["at"] = time.time()
        log.write(json.dumps(entry) + "\n")

    inhibitors = {}  # the session manager's: cookie -> flags
    next_cookie = [1]
    clients = []

    def session_manager_call(connection, sender, path, interface, method, args, invocation):
        args = args.unpack()
        record({"call": method, "args": list(args)})
        if method == "RegisterClient":
            client_path = "/org/gnome/SessionManager/Client%d" % (len(clients) + 1)
            info = Gio.DBusNodeInfo.new_for_xml(CLIENT).interfaces[0]
            clients.append(
                connection.register_object(
                    client_path, info, lambda c, s, p, i, m, a, inv: inv.return_value(None), None, None
                )
            )
            invocation.return_value(GLib.Variant("(o)", (client_path,)))
        elif method == "Inhibit":
            cookie = next_cookie[0]
            next_cookie[0] += 1
            inhibitors[cookie] = args[3]
            record({"cookie": cookie})
            invocation.return_value(GLib.Variant("(u)", (cookie,)))
        elif method == "Uninhibit":
            inhibitors.pop(args[0], None)
            invocation.return_value(None)
        elif method == "IsInhibited":
            held = any(flags & args[0] for flags in inhibitors.values())
            invocation.return_value(GLib.Variant("(b)", (held,)))
        else:
            invocation.return_value(None)

    next_inhibitor = [1]

    def logind_call(connection, sender, path, interface, method, args, invocation):
        record({"call": method, "args": list(args.unpack())})
        number = next_inhibitor[0]
        next_inhibitor[0] += 1
        read_end, write_end = os.pipe()
        # The list owns the write end and closes it once the answer went out: from then on only the caller
        # holds it, and the read end hears the hang-up when the caller closes its descriptor.
        fds = Gio.UnixFDList.new_from_array([write_end])
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)

        def hung_up(fd, condition):
            record({"released": number})
            os.close(fd)
            return GLib.SOURCE_REMOVE

        GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, read_end, GLib.IOCondition.HUP | GLib.IOCondition.ERR, hung_up)

    if role == "session-manager":
        name, path, xml, handler = "org.gnome.SessionManager", "/org/gnome/SessionManager", SESSION_MANAGER, session_manager_call
    elif role == "logind":
        name, path, xml, handler = "org.freedesktop.login1", "/org/freedesktop/login1", LOGIND, logind_call
    else:
        sys.exit("unknown role " + role)

    loop = GLib.MainLoop()

    def acquired_bus(connection, _name):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        connection.register_object(path, info, handler, None, None)

    def acquired_name(_connection, _name):
        print("ready", flush=True)

    def lost_name(_connection, _name):
        sys.stderr.write("could not own " + name + "\n")
        loop.quit()

    Gio.bus_own_name(
        Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, acquired_bus, acquired_name, lost_name
    )
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: loop.quit() or GLib.SOURCE_REMOVE)
    loop.run()


if __name__ == "__main__":
    main()
