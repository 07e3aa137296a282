#!/usr/bin/python3
"""The transcript as assistive technology meets it, read through the accessibility tree (AT-SPI)
of the page host's window, against a scripted back end.

    reach_test.py --host PAGE_HOST --out DIR
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagehost import TO_ROW, case, check, ready_status, reply, run_cases  # noqa: E402
from webdriver import CALL_LIMIT, wait_until  # noqa: E402
import work_test  # noqa: E402
from work_test import CACHE, FRAMES, far_meeting, open_file  # noqa: E402


def tree():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    # A call into the tree waits as long as the entry may run, as the driver's calls do: the
    # library's own 25 s failed a walk that a busy machine had only slowed.
    limit_ms = int(CALL_LIMIT * 1000)
    Atspi.set_timeout(limit_ms, limit_ms)
    return Atspi


def text_of(Atspi, item):
    """The text of a list item's paragraph."""
    for k in range(item.get_child_count()):
        c = item.get_child_at_index(k)
        if c and c.get_role() == Atspi.Role.PARAGRAPH:
            return Atspi.Text.get_text(c, 0, -1) if c.get_text_iface() else ""
    return ""


def walk(Atspi, found, role, roots=None):
    """The objects with the role under roots (the page host's window by default) in the tree's
    order: the walk does not go into them. Each call into the tree is a round trip to the process
    that holds the object."""
    if roots is None:
        desk = Atspi.get_desktop(0)
        roots = [desk.get_child_at_index(a) for a in range(desk.get_child_count())]
        roots = [a for a in roots if a and a.get_name() == "vesmer-page-host"]
    got = []

    def down(o, depth):
        if o.get_role() == role:
            if found(o):
                got.append(o)
            return
        if depth < 40:
            for k in range(o.get_child_count()):
                c = o.get_child_at_index(k)
                if c:
                    down(c, depth + 1)

    for a in roots:
        down(a, 0)
    return got


def met(Atspi):
    """Whether the reader has met the web process: its document is in the tree, and answered."""
    from gi.repository import GLib
    try:
        return any(d.get_child_count() >= 0 for d in walk(Atspi, lambda o: True, Atspi.Role.DOCUMENT_WEB))
    except GLib.Error as e:
        if not gone(e.message):
            raise
        return False


def list_items(Atspi, attributes=None):
    """The list items of the page host's window in the tree's order, those with the given
    attributes if any. Each call into the tree is a round trip to the web process, which a busy
    machine makes slow: the items come from one query of the page's document where it answers one."""
    def has(o):
        got = o.get_attributes() or {}
        return all(got.get(k) == v for k, v in (attributes or {}).items())

    from gi.repository import GLib
    items = []
    try:
        for doc in walk(Atspi, lambda o: True, Atspi.Role.DOCUMENT_WEB):
            if doc.get_collection_iface():
                rule = Atspi.MatchRule.new(Atspi.StateSet.new([]), Atspi.CollectionMatchType.ALL, attributes or {},
                                           Atspi.CollectionMatchType.ALL, [Atspi.Role.LIST_ITEM],
                                           Atspi.CollectionMatchType.ANY, [], Atspi.CollectionMatchType.ALL, False)
                items.extend(Atspi.Collection.get_matches(doc, rule, Atspi.CollectionSortOrder.CANONICAL, 0, True))
            else:
                items.extend(walk(Atspi, has, Atspi.Role.LIST_ITEM, [doc]))
    except GLib.Error as e:
        if not gone(e.message):
            raise
        return []
    return items


def gone(message):
    """Whether a call into the tree failed because what it asked went away: the tree changes under
    a read (a web process let go after the load, list items the page drew again), which is read
    again. A web process that has ended leaves its name on the bus unknown: the bus then looks for
    a service file to start it by, and finds none."""
    return any(m in message for m in ("disconnected from message bus", "no longer exists", "UnknownObject",
                                      "ServiceUnknown", "was not provided by any .service files"))


def attributes_of(items):
    """Each item's attributes, asked for many at a time on the accessibility bus: one by one, each
    waits for a round trip to the web process, which a busy machine makes slow."""
    from gi.repository import Gio, GLib
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    loop = GLib.MainLoop()
    got = [None] * len(items)
    state = {"next": 0, "out": 0}

    def ask():
        # A bounded number out at once: the bus limits the replies a connection may wait for.
        while state["next"] < len(items) and state["out"] < 64:
            k = state["next"]
            state["next"] += 1
            state["out"] += 1
            bus.call(items[k].app.bus_name, items[k].path,
                     "org.a11y.atspi.Accessible", "GetAttributes", None, GLib.VariantType("(a{ss})"),
                     Gio.DBusCallFlags.NONE, int(CALL_LIMIT * 1000), None, answered, k)
        if not state["out"]:
            loop.quit()

    def answered(conn, result, k):
        state["out"] -= 1
        try:
            got[k] = conn.call_finish(result).unpack()[0]
        except GLib.Error as e:
            got[k] = e
        ask()

    ask()
    if state["out"]:
        loop.run()
    bus.close_sync(None)
    errors = [e for e in got if isinstance(e, GLib.Error)]
    if errors:
        raise RuntimeError(f"{len(errors)} of {len(items)} list items gave no attributes: {errors[0].message}")
    return got


def rows_seen(Atspi):
    """Every list item of the page host's window: [(posinset, setsize, item)] in the tree's order,
    from a read that nothing went away under."""
    def read():
        items = list_items(Atspi)
        try:
            attributes = attributes_of(items)
        except RuntimeError as e:
            if not gone(str(e)):
                raise
            return None
        return [(int(a.get("posinset", "0")), int(a.get("setsize", "0")), item) for a, item in zip(attributes, items)]
    return wait_until(read, pause=0.2) or []


def opened(host, Atspi):
    """The page host with a transcript of 2400 rows open: far more than are drawn. The reader
    meets the page first on the start screen, as one running all along does: its library asks the
    web process for its whole tree at the first contact, and the web view answers that from
    objects the page's drawing may have let go (the web view crashed there while the rows were
    drawn)."""
    host.start({"status": reply(ready_status())})
    host.session.set_size(880, 800)
    wait_until(lambda: met(Atspi), pause=0.2)
    rows = far_meeting(2400)
    open_file(host, {"path": "/m/far.mp3", "step": "done", "done": 1, "duration": 12000, "segments": rows})
    return rows


def moved(host, Atspi, place=None):
    """The view at the open (place None) or moved to row `place`, once the tree has the row: the
    tree follows the page on its own time, so the row is looked for alone until it is there."""
    if place is not None:
        host.run_async(FRAMES + TO_ROW + "toRow(arguments[0]);" + FRAMES, place)
    host.idle()
    wait_until(lambda: list_items(Atspi, None if place is None else {"posinset": str(place + 1)}), pause=0.2)


def look(host, Atspi, rows, place=None):
    """The tree as it stands with the view at the open (place None) or moved to row `place`,
    checked: the rows drawn in it with their places, and the texts of those near sight. The whole
    list is read once."""
    moved(host, Atspi, place)
    seen = rows_seen(Atspi)
    where = "at the open" if place is None else f"at row {place}"
    at = [p for p, _, _ in seen]
    check(f"{where}: the rows drawn are in the tree, each with its place in the whole, in order",
          len(at) >= 32 and at == sorted(set(at)) and all(size == len(rows) for _, size, _ in seen),
          [len(at), at[:3], at[-3:], {size for _, size, _ in seen}])
    # The web view lays out only the blocks near sight: the rows of the others are in the tree
    # with their places, and read as they come near.
    near = host.run("return transcriptView.rowsWithin(0.5)")
    items = {p: item for p, _, item in seen}
    texts = {i + 1: text_of(Atspi, items[i + 1]) for i in near if i + 1 in items}
    wrong = [i for i in near if not texts.get(i + 1, "").replace("\ufffc", "").strip().endswith(rows[i]["text"])]
    check(f"{where}: each row near sight reads its text in the tree", len(near) > 5 and not wrong,
          [len(near), wrong[:5], [(i, texts.get(i + 1)) for i in wrong[:2]]])
    if place is not None:
        check(f"{where}: the rows about it are in the tree", place + 1 in at, [at[:3], at[-3:]])


@case
def rows_within_reach(host, out):
    """Each row drawn gives assistive technology its place in the whole transcript, and those near
    sight their text."""
    Atspi = tree()
    rows = opened(host, Atspi)
    look(host, Atspi, rows)
    host.check_clean("rows within reach")


def far_open(host):
    """The transcript open and the tree asked for from the open, as a reader running all along
    asks for it: it takes in the rows drawn as they come, not all at once at the first look."""
    Atspi = tree()
    rows = opened(host, Atspi)
    wait_until(lambda: list_items(Atspi, {"posinset": "1"}), pause=0.2)
    return Atspi, rows


@case
def rows_within_reach_end(host, out):
    """Rows far from sight, not yet drawn at the open, come into the tree as the view comes near
    them, with their places and texts: here the transcript's end."""
    Atspi, rows = far_open(host)
    look(host, Atspi, rows, 2390)
    host.check_clean("rows within reach, at the end")


@case
def rows_within_reach_far(host, out):
    """As at the end, the rows about 1800, by way of the end: the page draws the blocks around
    where the reader stops, and a stop at the end draws the fewest, which the tree then takes in
    (each call into it a round trip to the web process); the rows about 1800 are among them."""
    Atspi, rows = far_open(host)
    moved(host, Atspi, 2390)
    look(host, Atspi, rows, 1800)
    host.check_clean("rows within reach, far")


if __name__ == "__main__":
    # The accessibility bus of this test's session alone: without a runtime folder of its own,
    # every session's bus lives at one path under the home folder, and tests run at once take
    # each other's.
    run = tempfile.mkdtemp(prefix="vs-a11y-")
    os.environ["XDG_RUNTIME_DIR"] = run
    subprocess.run(["dbus-update-activation-environment", f"XDG_RUNTIME_DIR={run}"], check=True)
    sys.exit(run_cases(__doc__, env=dict(os.environ, XDG_CACHE_HOME=CACHE), prepare=work_test.make_wav))
