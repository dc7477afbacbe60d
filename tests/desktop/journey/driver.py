"""Drives the real tarnwick window through the accessibility tree, as a person would.

Finds widgets by the names a screen reader announces, types, presses buttons, picks menu entries
and answers prompts; takes screenshots of the whole virtual screen; starts and stops the program
and the test's own mail relay. Knows nothing of the owner's data: the steps bring that.
"""
import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import struct
import subprocess
import threading
import time
import zlib

import pyatspi

TIMEOUT = float(os.environ.get("TARNWICK_JOURNEY_TIMEOUT", "90"))
SHOTS = os.environ["TARNWICK_JOURNEY_SHOTS"]


class JourneyError(Exception):
    pass


# --- The accessibility tree ------------------------------------------------------------------------

def poll(what, probe, timeout=TIMEOUT):
    """Returns probe()'s first true value; fails loudly after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except Exception as error:  # the tree changes under us while windows open and close
            last_error = error
        time.sleep(0.25)
    raise JourneyError(f"timed out after {timeout:.0f} s waiting for {what}" +
                       (f" (last error: {last_error})" if last_error else ""))


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name.startswith("tarnwick"):
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def find(root, role, name=None, contains=None):
    roles = (role,) if isinstance(role, str) else role
    for node in walk(root):
        if node.getRoleName() not in roles or not showing(node):
            continue
        if name is not None and node.name != name:
            continue
        if contains is not None and contains not in node.name:
            continue
        return node
    return None


def window(title, having=None, what=None, timeout=TIMEOUT):
    """The shown window whose title holds `title`; with `having`, the first for which
    `having(window)` is not None, and that value (windows of one title may open one after another).
    Accessible nodes without children are false in Python: compare with None, never test truth."""
    def probe():
        app = application()
        if app is None:
            return None
        for top in (app.getChildAtIndex(i) for i in range(app.childCount)):
            if top is not None and title in top.name and showing(top):
                found = having(top) if having else top
                if found is not None:
                    return found
        return None
    return poll(what or f"the window '{title}'", probe, timeout)


def window_with_button(title, button, what):
    """The first shown window titled `title` that offers the push button `button`."""
    return window(title, lambda top: top if find(top, "push button", name=button) is not None else None, what)


def element(root, role, name=None, contains=None):
    return poll(f"a {role} named {name or contains!r}", lambda: find(root, role, name, contains))


def shown_text(root, contains):
    return element(root, "label", contains=contains).name


def describe_screen():
    """What the owner would see: each shown window with its labels, for a failure only CI met."""
    lines = []
    app = application()
    if app is None:
        return ["(tarnwick is not on the accessibility bus)"]
    for top in (app.getChildAtIndex(i) for i in range(app.childCount)):
        if top is None or not showing(top):
            continue
        lines.append(f"window {top.name!r}")
        for node in walk(top):
            if node.getRoleName() not in ("filler", "panel", "scroll pane") and showing(node) and node.name:
                lines.append(f"  {node.getRoleName()}: {node.name!r}")
    return lines


# --- Acting on widgets -----------------------------------------------------------------------------

def type_into(root, name, text):
    field = element(root, ("text", "password text"), name=name)
    field.queryEditableText().setTextContents(text)
    poll(f"the text of '{name}' to take", lambda: field.queryText().characterCount == len(text))


def press(root, name):
    button = element(root, "push button", name=name)
    button.queryAction().doAction(0)


def wait_closed(node, what):
    """Waits until `node` no longer shows; prompts that follow may carry its title."""
    def closed():
        try:
            return not showing(node)
        except Exception:  # already gone from the tree
            return True
    poll(what, closed)


def wait_button_gone(name, what):
    """Waits until no window of the program shows the push button `name` (its dialog closed)."""
    poll(what, lambda: find(application(), "push button", name=name) is None)


def choose_menu_entry(main, menu, entry):
    element(main, ("menu", "menu item"), name=menu).queryAction().doAction(0)
    item = element(application(), "menu item", name=entry)
    try:
        item.queryAction().doAction(0)
    except Exception:
        pass  # the entry runs a dialog modally, which holds the reply back until it closes
    # Triggered this way the menu stays open unless a dialog took its place; a click would have
    # closed it, so Escape does.
    time.sleep(0.5)
    try:
        still_open = showing(item)
    except Exception:
        still_open = False
    if still_open:
        pyatspi.Registry.generateKeyboardEvent(0xff1b, None, pyatspi.KEY_SYM)


def scroll_to_the_end(root):
    """Moves every vertical scroll bar of `root` to its end, as a person scrolling down would."""
    for node in walk(root):
        if node.getRoleName() == "scroll bar" and showing(node):
            try:
                value = node.queryValue()
                if value.maximumValue > value.minimumValue:
                    value.currentValue = value.maximumValue
            except Exception:
                continue


def reveal(main, node):
    """Scrolls the window's page until `node` is on screen, as a person scrolling would: the page
    is taller than a laptop screen."""
    bars = [bar for bar in walk(main) if bar.getRoleName() == "scroll bar" and showing(bar)]
    if not bars:
        return node
    page = max(bars, key=lambda bar: bar.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).height)
    view = main.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    shown = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    value = page.queryValue()
    top, bottom = view.y + 60, view.y + view.height - 20
    shift = 0
    if shown.y + shown.height > bottom:
        shift = shown.y + shown.height - bottom
    if shown.y - shift < top:
        shift = shown.y - top
    if shift:
        value.currentValue = max(value.minimumValue, min(value.maximumValue, value.currentValue + shift))
        time.sleep(0.3)
    return node


# --- Prompts, message boxes and file choosers ------------------------------------------------------

def answer_text(title, text, role=("text", "password text"), label=None):
    """Types `text` into the prompt titled `title` (and whose label holds `label`, if given),
    confirms it and returns it."""
    # A question of the same title may still be closing: the prompt is the one with a field.
    def with_field(top):
        if label is not None and find(top, "label", contains=label) is None:
            return None
        field = find(top, role)
        return None if field is None else (top, field)
    what = label or title
    prompt, field = window(title, with_field, f"the prompt '{what}' with its field")
    field.queryEditableText().setTextContents(text)
    poll(f"the answer in '{what}'", lambda: field.queryText().characterCount == len(text))
    press(prompt, "OK")
    return prompt


def answer_prompt(title, label, text, role="password text"):
    """As answer_text, waiting for the prompt to close: prompts of one title follow each other,
    and the one closing must not take the next answer."""
    wait_closed(answer_text(title, text, role, label), f"the prompt '{label}' to close")


def message_box(title, contains):
    """The message box titled `title` whose text holds `contains` (its dialog may share the title)."""
    return window(title, lambda top: None if find(top, "label", contains=contains) is None else top,
                  f"the message '{contains}'")


def confirm_prompt(title, label):
    """Presses OK on the prompt titled `title` whose label holds `label`, keeping its choice."""
    press(message_box(title, label), "OK")


def acknowledge(title, contains):
    box = message_box(title, contains)
    press(box, "OK")
    wait_closed(box, f"the message '{contains}' to close")


def choose_path(title, path, button, what=None, shot=None):
    """Types `path` into the file chooser titled `title` (the first window of that title with a
    `button`), confirms it and waits for it to close."""
    chooser = window_with_button(title, button, what or f"the chooser '{title}'")
    name_field = poll("the file name field",
                      lambda: find(chooser, "text", contains="File name") or find(chooser, "text", contains="Directory")
                      or find(chooser, "text"))
    name_field.queryEditableText().setTextContents(path)
    poll(f"the path in '{title}'", lambda: name_field.queryText().characterCount == len(path))
    if shot:
        screenshot(shot, chooser)
    press(chooser, button)
    wait_closed(chooser, f"the chooser '{title}' to close")


# --- The list of encrypted files -------------------------------------------------------------------

def file_list(main):
    return element(main, ("list", "table", "tree"), name="Encrypted Files")


def file_row(files, name=None, contains=None):
    """The shown row of the file list `files` named `name` (or holding `contains`), or None."""
    return find(files, ("list item", "table cell"), name=name, contains=contains)


def select_row(main, text):
    """Selects the list row showing `text`, by whichever interface the toolkit offers. The list
    refills itself after an import or a relock, which replaces its rows under a reader's hands: a
    row that vanished is looked up again."""
    for attempt in range(3):
        try:
            return select_row_once(main, text)
        except Exception as error:
            if attempt == 2 or "No such object" not in str(error):
                raise
            time.sleep(1)


def select_row_once(main, text):
    files = file_list(main)
    cell = poll(f"the row {text!r}", lambda: file_row(files, name=text))
    # A click replaces the selection; the accessible selection only adds to it.
    try:
        table = files.queryTable()
        for row in table.getSelectedRows():
            table.removeRowSelection(row)
    except Exception:
        pass
    try:
        files.querySelection().clearSelection()
    except Exception:
        pass

    def selected():
        return cell.getState().contains(pyatspi.STATE_SELECTED)

    tried = []
    attempts = (
        ("table", lambda: files.queryTable().addRowSelection(cell.getIndexInParent())),
        ("selection", lambda: files.querySelection().selectChild(cell.getIndexInParent())),
        ("toggle", lambda: cell.queryAction().doAction(
            [cell.queryAction().getName(i) for i in range(cell.queryAction().nActions)].index("Toggle"))),
    )
    for label, attempt in attempts:
        if selected():
            break
        try:
            attempt()
            poll(f"the row {text!r} selected by {label}", selected, timeout=3)
        except Exception as error:
            tried.append(f"{label}: {error!r}")
    if not selected():
        raise JourneyError(f"could not select {text!r}: " + "; ".join(tried))


# --- Screenshots -----------------------------------------------------------------------------------

def xwd_image(*target):
    """One window (or the root) as (width, height, RGB rows with PNG filter bytes)."""
    raw = subprocess.run(["xwd", "-silent", *target], check=True, capture_output=True).stdout
    header_size, = struct.unpack(">I", raw[0:4])
    fields = struct.unpack(">25I", raw[0:100])
    width, height, byte_order, bits_per_pixel, bytes_per_line, ncolors = (
        fields[4], fields[5], fields[7], fields[11], fields[12], fields[19])
    if bits_per_pixel not in (24, 32):
        raise JourneyError(f"unexpected screen format: {bits_per_pixel} bits per pixel")
    step = bits_per_pixel // 8
    data = raw[header_size + 12 * ncolors:]
    rows = bytearray()
    for y in range(height):
        line = data[y * bytes_per_line:y * bytes_per_line + width * step]
        rows.append(0)
        pixels = bytearray(width * 3)
        if byte_order == 0:  # least significant byte first: blue, green, red
            pixels[0::3], pixels[1::3], pixels[2::3] = line[2::step], line[1::step], line[0::step]
        else:
            lead = step - 3
            pixels[0::3], pixels[1::3], pixels[2::3] = line[lead::step], line[lead + 1::step], line[lead + 2::step]
        rows += pixels
    return width, height, rows


def top_level_windows():
    """The mapped top-level windows as (id, x, y), lowest first."""
    listing = subprocess.run(["xwininfo", "-root", "-children"], check=True, capture_output=True,
                             text=True).stdout
    found = []
    for match in re.finditer(r"^\s+(0x[0-9a-f]+) .*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s", listing, re.M):
        width, height = int(match.group(2)), int(match.group(3))
        if width > 8 and height > 8:
            found.append((match.group(1), int(match.group(4)), int(match.group(5))))
    # xwininfo names the topmost child first.
    return list(reversed(found))


def grab():
    """The whole screen as (width, height, RGB rows with PNG filter bytes).

    Without a window manager, Xvfb leaves dialogs mapped after the first paint out of a root
    capture (they come out black), so each mapped top-level window is captured on its own and
    laid over the root picture, lowest first."""
    width, height, rows = xwd_image("-root")
    stride = 1 + width * 3
    for window_id, left, top in top_level_windows():
        try:
            w, h, pixels = xwd_image("-id", window_id)
        except subprocess.CalledProcessError:
            continue  # unmapped meanwhile
        for y in range(max(0, -top), min(h, height - top)):
            x0, x1 = max(0, -left), min(w, width - left)
            if x0 >= x1:
                continue
            source = 1 + y * (1 + w * 3)
            target = (top + y) * stride + 1 + (left + x0) * 3
            rows[target:target + (x1 - x0) * 3] = pixels[source + x0 * 3:source + x1 * 3]
    return width, height, rows


def black_share(width, rows, extents):
    """The share of pure black pixels inside `extents` (x, y, w, h): an unpainted window is black."""
    x, y, w, h = extents
    black = total = 0
    stride = 1 + width * 3
    for row in range(max(y, 0), y + h, 8):
        base = row * stride + 1
        if base + width * 3 > len(rows):
            break
        for col in range(max(x, 0), min(x + w, width), 8):
            i = base + col * 3
            total += 1
            black += rows[i] == 0 and rows[i + 1] == 0 and rows[i + 2] == 0
    return black / total if total else 0.0


def screenshot(name, front=None):
    """The whole screen as PNG, once the window `front` (when given) has painted itself."""
    def painted():
        width, height, rows = grab()
        if front is not None:
            e = front.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if black_share(width, rows, (e.x, e.y, e.width, e.height)) > 0.05:
                return None
        return width, height, rows
    # The picture is for people to look at; the steps check the tree. A window whose reported
    # extents never look painted (no window manager places it) is captured as it is.
    try:
        width, height, rows = poll(f"the window behind {name} to paint", painted, timeout=5)
    except JourneyError:
        width, height, rows = grab()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
    path = os.path.join(SHOTS, name)
    with open(path, "wb") as out:
        out.write(png)
    print(f"journey: screenshot {path}", flush=True)


# --- Codes from the authenticator app --------------------------------------------------------------

def totp(secret, at=None):
    key = base64.b32decode(secret + "=" * (-len(secret) % 8), casefold=True)
    counter = int((time.time() if at is None else at) // 30)
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    number = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return f"{number % 1000000:06d}"


# --- The program and its command line --------------------------------------------------------------

def cli_path():
    return os.path.join(os.environ["TARNWICK_BUILD_DIR"], "bin", "tarnwick-cli")


def stored_setting(key):
    """What `tarnwick-cli config get` prints for `key`."""
    return subprocess.run([cli_path(), "config", "get", key],
                          check=True, capture_output=True, text=True).stdout.strip()


def app_pid():
    with open(os.environ["TARNWICK_JOURNEY_APP_PID_FILE"]) as record:
        return int(record.read())


def running(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            return not any(line.startswith("State:") and "Z" in line.split()[1:2] for line in status)
    except FileNotFoundError:
        return False


def wait_off_the_bus():
    poll("the ended program to leave the accessibility bus",
         lambda: application() is None or not application().childCount)


def start_program():
    """Starts tarnwick again and records its pid for the end check and the clean-up."""
    wait_off_the_bus()
    with open(os.environ["TARNWICK_JOURNEY_APP_LOG"], "ab") as log:
        started = subprocess.Popen([os.path.join(os.environ["TARNWICK_BUILD_DIR"], "bin", "tarnwick")],
                                   stdout=log, stderr=subprocess.STDOUT)
    with open(os.environ["TARNWICK_JOURNEY_APP_PID_FILE"], "w") as record:
        record.write(str(started.pid))


# --- A mail relay on this computer -----------------------------------------------------------------

class RelayHandler(http.server.BaseHTTPRequestHandler):
    """Answers as the mail relay does and keeps what it was sent."""

    def _answer(self, message):
        body = json.dumps({"ok": True, "message": message}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._answer("Relay ready")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.server.received.append((self.path, self.rfile.read(length).decode("utf-8", "replace")))
        self._answer("Email sent")

    def log_message(self, *args):
        pass


def start_relay():
    relay = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RelayHandler)
    relay.received = []
    threading.Thread(target=relay.serve_forever, daemon=True).start()
    return relay
