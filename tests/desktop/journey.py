#!/usr/bin/python3
"""The owner's journey through the real program, driven through the accessibility tree.

Runs inside the session that journey.test.sh prepares (Xvfb, a private D-Bus session with the
accessibility bus, an unlocked gnome-keyring). Each step acts as a person would: it finds widgets
by the names a screen reader announces, types, presses buttons and reads what is shown. Later
features append steps to STEPS. Any failure ends the journey with a message and status 1.
"""
import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

import pyatspi

OWNER_EMAIL = "owner@example.com"
LOGIN_PASSWORD = "Journey!Pass1"
TIMEOUT = float(os.environ.get("TARNWICK_JOURNEY_TIMEOUT", "90"))
SHOTS = os.environ["TARNWICK_JOURNEY_SHOTS"]
# The name under which the program keeps its secrets in the keyring.
SECRET_SERVICE = "Tarnwyck"


class JourneyError(Exception):
    pass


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


def element(root, role, name=None, contains=None):
    return poll(f"a {role} named {name or contains!r}", lambda: find(root, role, name, contains))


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


def cli_path():
    return os.path.join(os.environ["TARNWICK_BUILD_DIR"], "bin", "tarnwick-cli")


def shown_text(root, contains):
    return element(root, "label", contains=contains).name


def totp(secret, at=None):
    key = base64.b32decode(secret + "=" * (-len(secret) % 8), casefold=True)
    counter = int((time.time() if at is None else at) // 30)
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    number = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return f"{number % 1000000:06d}"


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


class Journey:
    """What the steps learn on the way (the recovery code, the authenticator secret)."""

    def __init__(self):
        self.recovery_code = None
        self.secret = None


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


def fresh_code_step(j):
    """Waits, when needed, for a 30-second step that no earlier code used and that has at least
    5 seconds left (each code is accepted once, and typing takes a moment)."""
    while True:
        step = int(time.time() // 30)
        if step != getattr(j, "code_step", None) and 30 - time.time() % 30 >= 5:
            j.code_step = step
            return
        time.sleep(0.5)


def first_start_shows_setup(j):
    setup = window("Initial Setup")
    element(setup, "push button", name="Create Account")
    app_choice = element(setup, "radio button", name="Authenticator app (QR code)")
    if not app_choice.getState().contains(pyatspi.STATE_CHECKED):
        raise JourneyError("setup does not default to the authenticator app while mail is untested")
    mail_choice = element(setup, "radio button", name="E-mail to the owner address")
    if mail_choice.getState().contains(pyatspi.STATE_ENABLED):
        raise JourneyError("e-mail codes are offered before any test mail went out")
    screenshot("01_setup.png", setup)
    # The page scrolls on a laptop screen: its lower half holds the choice of codes and the buttons.
    scroll_to_the_end(setup)
    screenshot("02_setup_sign_in_codes.png", setup)


def set_up_with_the_authenticator(j):
    setup = window("Initial Setup")
    type_into(setup, "Owner Email", OWNER_EMAIL)
    type_into(setup, "Username", "admin")
    type_into(setup, "Login Password", LOGIN_PASSWORD)
    type_into(setup, "Repeat Password", LOGIN_PASSWORD)
    press(setup, "Create Account")
    enrolment = window("Authenticator Setup")
    element(enrolment, ("label", "image", "icon"), name="Authenticator QR code")
    # As a person reads the text beside the QR picture into the app.
    text = shown_text(enrolment, "Secret key:")
    secret = text.split(":", 1)[1].replace(" ", "").strip()
    if not re.fullmatch(r"[A-Z2-7]{32}", secret):
        raise JourneyError(f"no secret in {text!r}")
    j.secret = secret
    screenshot("03_setup_authenticator_qr.png", enrolment)
    fresh_code_step(j)
    type_into(enrolment, "Code from the app", totp(j.secret))
    press(enrolment, "Confirm")
    box = window("Recovery Code")
    text = shown_text(box, "recovery code")
    match = re.search(r"[A-Z2-9]{5}(?:-[A-Z2-9]{5}){3}", text)
    if not match:
        raise JourneyError(f"no recovery code in {text!r}")
    j.recovery_code = match.group(0)
    screenshot("04_recovery_code.png", box)
    press(box, "OK")


def sign_in_with_authenticator(j):
    main = window("Tarnwick")
    element(main, "push button", name="Sign In")
    email = element(main, "text", name="Owner Email")
    poll("the owner address in the sign-in field", lambda: OWNER_EMAIL in email.queryText().getText(0, -1))
    type_into(main, "Password", LOGIN_PASSWORD)
    press(main, "Sign In")
    enter_code(j)
    trust = window("Device Trust")
    shown_text(trust, "Trust this device")
    press(trust, "Yes")
    element(main, "label", contains="Signed in as admin")
    element(main, "push button", name="Sign Out")
    # The figures at the top follow a moment later; the picture shows them, not the signed-out ones.
    poll("the sign-in figure to name the owner",
         lambda: find(main, "label", name="admin") is not None and find(main, "label", name="Locked") is None)
    screenshot("05_signed_in.png", main)


# --- Open sessions: preview, external open with relock, panic lock -----------------------------

VAULT_PASSWORD = "Journey!Vault#26"
NOTE_NAME = "journey-note.txt"
NOTE_TEXT = "Journey note: first draft\n"
# What the fake default program (journey.test.sh puts it on PATH) appends as it "saves".
NOTE_EDIT = os.environ.get("TARNWICK_FAKE_XDG_OPEN_APPEND", "")


def temp_root():
    return os.path.join(os.environ["SECURE_RAMDISK_DIR"], "open_sessions")


def plain_copies():
    found = []
    for folder, _, files in os.walk(temp_root()):
        # The record of what was handed out (a path and a digest) stays while a relocked copy's
        # folder is watched for late saves; it holds nothing of the file.
        found += [os.path.join(folder, name) for name in files if name != ".open-copy.json"]
    return found


def enter_code(j):
    """Answers the next code prompt with a code of a step no earlier code used (each is accepted once)."""
    prompt = window("Authenticator code")
    fresh_code_step(j)
    field = element(prompt, ("text", "password text"))
    field.queryEditableText().setTextContents(totp(j.secret))
    press(prompt, "OK")
    wait_closed(prompt, "the code prompt to close")


LETTERS = {"to-the-bank.txt": "Dear bank,\n", "to-the-school.txt": "Dear school,\n"}


def vault_folder():
    data = os.path.dirname(os.environ["SECURE_DB_PATH"])
    return os.path.join(data, "containers", "default.securecontainer", "payload")


def import_a_documents_folder(j):
    letters = os.path.join(os.environ["HOME"], "Documents", "Letters")
    os.makedirs(letters, exist_ok=True)
    for name, text in LETTERS.items():
        with open(os.path.join(letters, name), "w") as out:
            out.write(text)
    main = window("Tarnwick")
    type_into(main, "Vault Password", VAULT_PASSWORD)
    choose_menu_entry(main, "File", "Scan / Import Wizard")
    choose_path("Scan / Import Wizard", letters, "Choose", "the folder chooser", "06_import_folder_chooser.png")
    answer_prompt("Scan / Import Wizard", "Auto tag", "letters", role="text")
    files = element(main, ("list", "table", "tree"), name="Encrypted Files")
    for name in LETTERS:
        poll(f"{name} in the list", lambda name=name: find(files, ("list item", "table cell"), name=f"{name}  [Letters]"))
        poll(f"{name} encrypted on disk", lambda name=name: file_head(os.path.join(letters, name)) == b"SCV1")
    element(main, "label", contains=f"Encrypted {len(LETTERS)} file(s) in place")
    for folder, _, names in os.walk(letters):
        for name in names:
            if os.stat(os.path.join(folder, name)).st_mode & 0o077:
                raise JourneyError(f"{name} can be read by others")
    reveal(main, files)
    screenshot("07_folder_imported.png", main)


def put_a_file_into_the_vault_folder(j):
    main = window("Tarnwick")
    log = os.environ["TARNWICK_FAKE_XDG_OPEN_LOG"]
    if os.path.exists(log):
        os.remove(log)
    choose_menu_entry(main, "File", "Open Vault Folder")
    opened = poll("the file manager to be started", lambda: os.path.exists(log) and open(log).read().strip())
    if os.path.realpath(opened) != os.path.realpath(vault_folder()):
        raise JourneyError(f"the file manager was given {opened}, not the vault folder")
    os.remove(log)
    # As the owner would: a plain copy put into the folder the file manager shows.
    plain = os.path.join(os.environ["HOME"], NOTE_NAME)
    with open(plain, "w") as out:
        out.write(NOTE_TEXT)
    shutil.copy(plain, os.path.join(opened, NOTE_NAME))
    put = os.path.join(vault_folder(), NOTE_NAME)
    poll("the file put into the vault folder to be encrypted", lambda: file_head(put) == b"SCV1")
    files = element(main, ("list", "table", "tree"), name="Encrypted Files")
    poll("the vault file in the list", lambda: find(files, ("list item", "table cell"), name=NOTE_NAME))
    element(main, "label", name=f"Encrypted {NOTE_NAME}, put into the vault folder")
    if os.stat(put).st_mode & 0o077:
        raise JourneyError("the vault file can be read by others")
    reveal(main, files)
    screenshot("08_vault_folder_encrypted.png", main)


def sign_in_again(j):
    main = window("Tarnwick")
    type_into(main, "Password", LOGIN_PASSWORD)
    press(main, "Sign In")
    enter_code(j)
    # The sign-in card, not the status line: the watcher may report and replace the status.
    element(main, "label", contains="Signed in as admin")
    element(main, "push button", name="Sign Out")


def health_check_describes_the_vault(j):
    main = window("Tarnwick")
    press(main, "Health Check")
    dialog = window("Health Check")
    rows = element(dialog, ("tree", "tree table", "table", "list"), name="Health Check")
    # One row per line, its mark in the first cell; rows scrolled out of view count too.
    lines = poll("the health check's lines",
                 lambda: "\n".join(node.name for node in walk(rows) if node.name and node is not rows))
    for expected in ("PASS", "Watcher: running", "Session timeout: 15 minute(s)", "Vault root: " + vault_folder()):
        if expected not in lines:
            raise JourneyError(f"the health check lacks {expected!r}:\n{lines}")
    screenshot("14_health_check.png", dialog)
    press(dialog, "Close")
    wait_closed(dialog, "the health check to close")


def preview_a_text_file(j):
    main = window("Tarnwick")
    type_into(main, "Vault Password", VAULT_PASSWORD)
    select_row(main, NOTE_NAME)
    press(main, "Open Preview")
    enter_code(j)
    preview = element(main, "text", name="Secure Preview")
    poll("the note's text in the preview", lambda: NOTE_TEXT.strip() in preview.queryText().getText(0, -1))
    element(main, "label", name=f"Preview opened for {NOTE_NAME}")
    if plain_copies():
        raise JourneyError(f"a text preview left plain copies: {plain_copies()}")
    reveal(main, preview)
    screenshot("09_preview_text.png", main)


def open_externally_then_relock(j):
    main = window("Tarnwick")
    select_row(main, NOTE_NAME)
    press(main, "Open External")
    warning = window("External Open Warning")
    shown_text(warning, "outside Tarnwick's control")
    press(warning, "Yes")
    enter_code(j)  # one code for decrypting the file and handing it over
    log = os.environ["TARNWICK_FAKE_XDG_OPEN_LOG"]
    handed = poll("the default program to be started", lambda: os.path.exists(log) and open(log).read().strip())
    if not handed.startswith(temp_root() + os.sep):
        raise JourneyError(f"the copy handed over is not in the temporary root: {handed}")
    reveal(main, element(main, "label", contains="will relock automatically"))
    screenshot("19_external_open_relock.png", main)
    press(main, "Relock Open File")
    element(main, "label", name="Open file encrypted again and relocked")
    if plain_copies():
        raise JourneyError(f"the relock left plain copies: {plain_copies()}")


def open_externally_and_edit(j):
    main = window("Tarnwick")
    select_row(main, NOTE_NAME)
    press(main, "Open External")
    warning = window("External Open Warning")
    shown_text(warning, "outside Tarnwick's control")
    screenshot("10_external_open_warning.png", warning)
    press(warning, "Yes")
    enter_code(j)  # one code for decrypting the file and handing it over
    log = os.environ["TARNWICK_FAKE_XDG_OPEN_LOG"]
    handed = poll("the default program to be started", lambda: os.path.exists(log) and open(log).read().strip())
    if not handed.startswith(temp_root() + os.sep):
        raise JourneyError(f"the copy handed over is not in the temporary root: {handed}")
    os.remove(log)
    reveal(main, element(main, "label", contains="will relock automatically"))
    screenshot("11_external_open_edited.png", main)


def quit_with_the_copy_open(j):
    main = window("Tarnwick")
    pid = app_pid()
    choose_menu_entry(main, "File", "Quit")
    question = window("Tarnwick",
                      lambda top: top if find(top, "push button", name="Relock and quit") is not None else None,
                      "the question before quitting with an edited copy")
    shown_text(question, NOTE_NAME)
    element(question, "push button", name="Cancel")
    screenshot("12_quit_relock_question.png", question)
    press(question, "Relock and quit")
    poll("tarnwick to end", lambda: not running(pid))
    if plain_copies():
        raise JourneyError(f"plain copies outlived the program: {plain_copies()}")
    versions = os.path.join(os.path.dirname(os.environ["SECURE_DB_PATH"]), "versions")
    if not os.path.isdir(versions) or not os.listdir(versions):
        raise JourneyError("the edit was not kept as a new version")


def start_again_and_find_the_edit(j):
    start_program()
    main = window("Tarnwick")
    sign_in_again(j)
    type_into(main, "Vault Password", VAULT_PASSWORD)
    select_row(main, NOTE_NAME)
    press(main, "Open Preview")
    enter_code(j)
    preview = element(main, "text", name="Secure Preview")
    poll("the edit made before quitting in the preview",
         lambda: (NOTE_TEXT + NOTE_EDIT).strip() in preview.queryText().getText(0, -1))
    if plain_copies():
        raise JourneyError(f"a plain copy is left: {plain_copies()}")
    reveal(main, preview)
    screenshot("13_started_again_with_the_edit.png", main)


def preview_shows_the_edit(j):
    main = window("Tarnwick")
    select_row(main, NOTE_NAME)
    press(main, "Open Preview")
    enter_code(j)
    preview = element(main, "text", name="Secure Preview")
    poll("the edit made outside in the preview",
         lambda: (NOTE_TEXT + NOTE_EDIT).strip() in preview.queryText().getText(0, -1))
    reveal(main, preview)
    screenshot("20_preview_after_relock.png", main)


def panic_lock_leaves_no_plain_copy(j):
    main = window("Tarnwick")
    press(main, "Panic Lock")
    reveal(main, element(main, "label", contains="Panic lock completed"))
    element(main, "push button", name="Sign In")
    if plain_copies() or os.path.exists(temp_root()):
        raise JourneyError(f"the panic lock left the temporary root behind: {plain_copies()}")
    screenshot("21_panic_lock.png", main)


# --- Vault views: import, tags, search and deletion ---------------------------------------------

JOURNEY_FILE = "journey-note.txt"
JOURNEY_ROW = f"{JOURNEY_FILE}  [Documents]"


def journey_file():
    return os.path.join(os.environ["HOME"], "Documents", JOURNEY_FILE)


def file_head(path):
    with open(path, "rb") as data:
        return data.read(4)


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
    files = element(main, ("list", "table", "tree"), name="Encrypted Files")
    cell = poll(f"the row {text!r}", lambda: find(files, ("list item", "table cell"), name=text))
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


def import_a_file_by_the_button(j):
    os.makedirs(os.path.dirname(journey_file()), exist_ok=True)
    with open(journey_file(), "w") as note:
        note.write("A note the owner brings into the vault.\n")
    main = window("Tarnwick")
    type_into(main, "Vault Password", VAULT_PASSWORD)
    press(main, "Import Files")
    chooser = window("Import Files")
    name_field = poll("the file name field",
                      lambda: find(chooser, "text", contains="File name") or find(chooser, "text"))
    name_field.queryEditableText().setTextContents(journey_file())
    poll("the path in the file name field",
         lambda: name_field.queryText().characterCount == len(journey_file()))
    screenshot("15_import_chooser.png", chooser)
    press(chooser, "Open")
    files = element(main, ("list", "table", "tree"), name="Encrypted Files")
    poll("the imported file in the list",
         lambda: find(files, ("list item", "table cell"), name=JOURNEY_ROW))
    poll("the file encrypted on disk", lambda: file_head(journey_file()) == b"SCV1")
    reveal(main, files)
    screenshot("16_imported.png", main)


def tag_the_file_and_find_it(j):
    main = window("Tarnwick")
    select_row(main, JOURNEY_ROW)
    press(main, "Manage Tags")
    answer_text("Manage Tags", "journey, Notes")
    press(main, "Secure Search")
    # The tag alone matches: neither the name nor the path holds the word.
    answer_text("Secure Search", "notes")
    poll("the tag hit in the search result",
         lambda: find(main, "label", contains=f"tag:{JOURNEY_ROW}"))
    # The list narrows to the hit and stays so until the search is cleared.
    files = element(main, ("list", "table", "tree"), name="Encrypted Files")
    reveal(main, element(main, "label", contains='file(s) for "notes"'))
    poll("the list narrowed to the hit",
         lambda: find(files, ("list item", "table cell"), name=JOURNEY_ROW) is not None
         and find(files, ("list item", "table cell"), contains="to-the-bank.txt") is None)
    screenshot("17_search_result.png", main)
    press(main, "Clear Search")
    poll("every file listed again", lambda: find(files, ("list item", "table cell"), contains="to-the-bank.txt"))


def delete_with_the_owners_credentials(j):
    main = window("Tarnwick")
    select_row(main, JOURNEY_ROW)
    press(main, "Delete File")
    question = window("Delete File")
    shown_text(question, JOURNEY_FILE)
    press(question, "Yes")
    answer_text("Delete File", OWNER_EMAIL, role="text")
    # The address prompt may still be closing: the password prompt is the one with a masked field.
    answer_text("Delete File", LOGIN_PASSWORD, role="password text")
    poll("the file gone from disk", lambda: not os.path.exists(journey_file()))
    files = element(main, ("list", "table", "tree"), name="Encrypted Files")
    reveal(main, files)
    poll("the row gone from the list",
         lambda: find(files, ("list item", "table cell"), name=JOURNEY_ROW) is None)
    screenshot("18_deleted.png", main)


# --- Share packages and the share viewer ---------------------------------------------------------

SHARE_PASSWORD = "Journey!Share#26"
RECIPIENT_EMAIL = "robin@example.org"


def share_a_file_and_open_it_in_the_viewer(j):
    main = window("Tarnwick")
    if find(main, "push button", name="Sign In") is not None:
        sign_in_again(j)
    type_into(main, "Vault Password", VAULT_PASSWORD)
    select_row(main, NOTE_NAME)
    press(main, "Share File")
    dialog = window("Share File")
    type_into(dialog, "Recipient", "Robin")
    type_into(dialog, "Recipient email", RECIPIENT_EMAIL)
    type_into(dialog, "Share password", SHARE_PASSWORD)
    screenshot("22_share_dialog.png", dialog)
    press(dialog, "Share File")
    # Saved where the dialog proposed (the owner's Documents), and said so in the notice bar.
    saved = os.path.join(os.environ["HOME"], "Documents", os.path.splitext(NOTE_NAME)[0] + ".svshare")
    reveal(main, element(main, "label", contains="Recipient package created"))
    poll("the package in Documents", lambda: os.path.isfile(saved))
    data = os.path.dirname(os.environ["SECURE_DB_PATH"])
    package = os.path.join(data, "shares", os.path.splitext(NOTE_NAME)[0] + ".svshare")
    for made in (package, package + ".json", os.path.join(data, "shares", "journey-note-README.txt")):
        if not os.path.isfile(made):
            raise JourneyError(f"the share package lacks {made}")

    press(main, "Share Viewer")
    choose_path("Share Viewer", package, "Open")
    answer_text("Share Viewer", RECIPIENT_EMAIL, role="text")
    answer_text("Share Viewer", SHARE_PASSWORD, role="password text")
    log = os.environ["TARNWICK_FAKE_XDG_OPEN_LOG"]
    copy_name = os.path.splitext(NOTE_NAME)[0] + ".preview.txt"

    def handed():
        if not os.path.exists(log):
            return None
        return next((line for line in open(log).read().splitlines() if line.endswith(os.sep + copy_name)), None)
    copy = poll("the viewer copy handed to the default program", handed)
    if not copy.startswith(os.path.join(temp_root(), "temp_share_view") + os.sep):
        raise JourneyError(f"the viewer copy is not in the temporary root: {copy}")
    reveal(main, element(main, "label", name="File opened in the default application"))
    screenshot("23_share_viewer.png", main)


# --- Backup and restore -----------------------------------------------------------------------

BACKUP_PASSWORD = "Journey!Backup#26"


def choose_path(title, path, button, what=None, shot=None):
    """Types `path` into the file chooser titled `title` (the first window of that title with a
    `button`), confirms it and waits for it to close."""
    chooser = window(title, lambda top: top if find(top, "push button", name=button) is not None else None,
                     what or f"the chooser '{title}'")
    name_field = poll("the file name field",
                      lambda: find(chooser, "text", contains="File name") or find(chooser, "text", contains="Directory")
                      or find(chooser, "text"))
    name_field.queryEditableText().setTextContents(path)
    poll(f"the path in '{title}'", lambda: name_field.queryText().characterCount == len(path))
    if shot:
        screenshot(shot, chooser)
    press(chooser, button)
    wait_closed(chooser, f"the chooser '{title}' to close")


def answer_prompt(title, label, text, role="password text"):
    """As answer_text, waiting for the prompt to close: prompts of one title follow each other,
    and the one closing must not take the next answer."""
    wait_closed(answer_text(title, text, role, label), f"the prompt '{label}' to close")


def backup_archive():
    return os.path.join(os.environ["HOME"], "journey-backup.zip")


def export_a_sealed_backup(j):
    main = window("Tarnwick")
    if find(main, "push button", name="Sign In") is not None:
        sign_in_again(j)
    press(main, "Backup")
    contents = window("Backup Wizard",
                      lambda top: top if find(top, "push button", name="Continue") is not None else None,
                      "the backup's contents")
    screenshot("25c_backup_contents.png", contents)
    press(contents, "Continue")
    choose_path("Backup Wizard", backup_archive(), "Save")
    answer_prompt("Backup Wizard", "Backup password", BACKUP_PASSWORD)
    answer_prompt("Backup Wizard", "Repeat the backup password", BACKUP_PASSWORD)
    poll("the sealed backup on disk",
         lambda: os.path.isfile(backup_archive()) and file_head(backup_archive()) == b"SCV1")
    element(main, "label", name="Encrypted backup exported")


def restore_the_backup_and_find_the_file(j):
    main = window("Tarnwick")
    choose_menu_entry(main, "File", "Restore Backup")
    choose_path("Restore Backup", backup_archive(), "Open")
    answer_prompt("Restore Backup", "Owner Email", OWNER_EMAIL, role="text")
    answer_prompt("Restore Backup", "Login Password", LOGIN_PASSWORD)
    answer_prompt("Restore Backup", "Password of this backup", BACKUP_PASSWORD)
    question = window("Restore Backup",
                      lambda top: top if find(top, "push button", name="Restore Now") is not None else None,
                      "the question before the restore")
    screenshot("25d_restore_question.png", question)
    press(question, "Restore Now")
    poll("the sign-in form after the restore", lambda: find(main, "push button", name="Sign In"))
    screenshot("26_restored.png", main)
    sign_in_again(j)
    files = element(main, ("list", "table", "tree"), name="Encrypted Files")
    poll("the restored file in the list",
         lambda: find(files, ("list item", "table cell"), contains=NOTE_NAME))


# --- Notes and passwords ---------------------------------------------------------------------

SECRET_NOTE_TITLE = "Journey plans"
SECRET_NOTE_TEXT = "Meet Robin at the harbour at nine"
SECRET_ITEM_LABEL = "harbour-wifi"
SECRET_ITEM_VALUE = "Tide-and-Anchor-42"
KEPT_TAG = "harbour"


def message_box(title, contains):
    """The message box titled `title` whose text holds `contains` (its dialog may share the title)."""
    return window(title, lambda top: None if find(top, "label", contains=contains) is None else top,
                  f"the message '{contains}'")


def confirm_prompt(title, label):
    """Presses OK on the prompt titled `title` whose label holds `label`, keeping its choice."""
    press(message_box(title, label), "OK")


def secret_list_showing(title, value):
    """The dialog `title` once its list shows a row holding `value`: the list reopens after each
    change."""
    def listing(top):
        rows = find(top, "list", name=title)
        return top if rows is not None and find(rows, "list item", contains=value) is not None else None
    return window(title, listing, f"{value!r} in the list of '{title}'")


def reveal_secret(title, heading, value):
    """The dialog `title` with the row of `heading` revealed: masked until Reveal is pressed."""
    dialog = secret_list_showing(title, heading)
    row = find(element(dialog, "list", name=title), "list item", contains=heading)
    if value in row.name:
        raise JourneyError(f"'{title}' shows a secret in the clear before Reveal")
    press(dialog, "Reveal")
    return secret_list_showing(title, value)


def close_secret_list(dialog):
    press(dialog, "Close")
    wait_closed(dialog, "the list to close")


def read_note_and_password(main):
    choose_menu_entry(main, "File", "Secure Notes")
    close_secret_list(reveal_secret("Secure Notes", SECRET_NOTE_TITLE, SECRET_NOTE_TEXT))
    choose_menu_entry(main, "File", "Password Vault")
    close_secret_list(reveal_secret("Password Vault", SECRET_ITEM_LABEL, SECRET_ITEM_VALUE))


def find_the_kept_tag(main, shot=None):
    press(main, "Secure Search")
    answer_text("Secure Search", KEPT_TAG)
    # The list narrows to the hits and says so above it, until the owner clears the search.
    reveal(main, element(main, "label", contains=f"file(s) for \"{KEPT_TAG}\""))
    files = element(main, ("list", "table", "tree"), name="Encrypted Files")
    poll("the tagged file among the hits", lambda: find(files, ("list item", "table cell"), contains=NOTE_NAME))
    if shot:
        screenshot(shot, main)
    press(main, "Clear Search")


def keep_a_note_a_password_and_a_tag(j):
    main = window("Tarnwick")
    if find(main, "push button", name="Sign In") is not None:
        sign_in_again(j)
    choose_menu_entry(main, "File", "Secure Notes")
    dialog = secret_list_showing("Secure Notes", "No secure notes.")
    press(dialog, "Add / Update")
    answer_prompt("Secure Notes", "Title:", SECRET_NOTE_TITLE, role="text")
    answer_prompt("Secure Notes", "Content:", SECRET_NOTE_TEXT, role="text")
    dialog = reveal_secret("Secure Notes", SECRET_NOTE_TITLE, SECRET_NOTE_TEXT)
    screenshot("24_secure_notes.png", dialog)
    close_secret_list(dialog)

    choose_menu_entry(main, "File", "Password Vault")
    dialog = secret_list_showing("Password Vault", "No secure items.")
    press(dialog, "Add / Update")
    confirm_prompt("Password Vault", "Type:")
    answer_prompt("Password Vault", "Label:", SECRET_ITEM_LABEL, role="text")
    answer_prompt("Password Vault", "Secret:", SECRET_ITEM_VALUE, role="text")
    dialog = reveal_secret("Password Vault", SECRET_ITEM_LABEL, SECRET_ITEM_VALUE)
    screenshot("25_password_vault.png", dialog)
    close_secret_list(dialog)

    # Read back afresh: each opening decrypts what the store holds.
    read_note_and_password(main)
    type_into(main, "Vault Password", VAULT_PASSWORD)
    select_row(main, NOTE_NAME)
    press(main, "Manage Tags")
    answer_text("Manage Tags", KEPT_TAG)
    find_the_kept_tag(main, shot="25b_search_hits.png")


# --- A new machine: the data folder and the keyring gone, the backup brings the vault back --------

def app_pid():
    with open(os.environ["TARNWICK_JOURNEY_APP_PID_FILE"]) as record:
        return int(record.read())


def running(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            return not any(line.startswith("State:") and "Z" in line.split()[1:2] for line in status)
    except FileNotFoundError:
        return False


def start_program():
    """Starts tarnwick again and records its pid for the end check and the clean-up."""
    poll("the ended program to leave the accessibility bus",
         lambda: application() is None or not application().childCount)
    with open(os.environ["TARNWICK_JOURNEY_APP_LOG"], "ab") as log:
        started = subprocess.Popen([os.path.join(os.environ["TARNWICK_BUILD_DIR"], "bin", "tarnwick")],
                                   stdout=log, stderr=subprocess.STDOUT)
    with open(os.environ["TARNWICK_JOURNEY_APP_PID_FILE"], "w") as record:
        record.write(str(started.pid))


def restart_on_a_wiped_machine():
    """Ends the program, removes its data folder and its keyring entries, and starts it again."""
    pid = app_pid()
    account_key = ["secret-tool", "lookup", "service", SECRET_SERVICE, "account", "admin"]
    if subprocess.run(account_key, capture_output=True).returncode != 0:
        raise JourneyError("signed in, the keyring should hold the account key")
    os.kill(pid, signal.SIGTERM)
    poll("tarnwick to end", lambda: not running(pid))
    if plain_copies():
        raise JourneyError(f"plain copies outlived the program: {plain_copies()}")
    # Only the orderly way out takes the account key out of the keyring; a killed program leaves it.
    if subprocess.run(account_key, capture_output=True).returncode == 0:
        raise JourneyError("SIGTERM ended the program without its orderly shutdown")
    data = os.path.dirname(os.environ["SECURE_DB_PATH"])
    with open(os.path.join(data, "logs", "tarnwick.jsonl")) as log:
        if '"quit_on_signal"' not in log.read():
            raise JourneyError("the log does not tell of the signal")
    poll("the ended program to leave the accessibility bus",
         lambda: application() is None or not application().childCount)
    shutil.rmtree(data)
    subprocess.run(["secret-tool", "clear", "service", SECRET_SERVICE], check=False)
    left = subprocess.run(["secret-tool", "search", "--all", "service", SECRET_SERVICE],
                          capture_output=True, text=True).stdout
    if left.strip():
        raise JourneyError(f"the keyring still holds the program's secrets:\n{left}")
    start_program()


def restore_on_a_new_machine(j):
    restart_on_a_wiped_machine()
    setup = window("Initial Setup")
    press(setup, "Restore Backup")
    choose_path("Restore Backup", backup_archive(), "Open")
    answer_prompt("Restore Backup", "Password of this backup", BACKUP_PASSWORD)
    done = window("Restore Backup")
    shown_text(done, "Sign in again to use the restored vault")
    press(done, "OK")
    main = window("Tarnwick")
    element(main, "push button", name="Sign In")
    screenshot("27_restored_on_a_new_machine.png", main)
    sign_in_again(j)
    files = element(main, ("list", "table", "tree"), name="Encrypted Files")
    poll("the restored file in the list", lambda: find(files, ("list item", "table cell"), name=NOTE_NAME))
    read_note_and_password(main)
    find_the_kept_tag(main)


# --- Mail settings: a test alert through a relay on this computer -----------------------------------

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


def acknowledge(title, contains):
    box = message_box(title, contains)
    press(box, "OK")
    wait_closed(box, f"the message '{contains}' to close")


def send_a_test_alert_through_a_loopback_relay(j):
    relay = start_relay()
    try:
        main = window("Tarnwick")
        choose_menu_entry(main, "Admin", "Mail Settings")
        dialog = window("Mail Settings")
        url = f"http://127.0.0.1:{relay.server_address[1]}"
        type_into(dialog, "API Relay URL", url)
        type_into(dialog, "Sender Address", "alerts@example.com")
        press(dialog, "Send Test Alert")
        element(main, "label", name="Mail Settings: Test alert sent successfully.")
        sent = [body for path, body in relay.received if path == "/mail/send-security"]
        if not any(OWNER_EMAIL in body and "Tarnwick test" in body for body in sent):
            raise JourneyError(f"the relay got no test alert for the owner: {relay.received}")
        screenshot("28_mail_settings_test_sent.png", dialog)
        press(dialog, "Close")
        poll("the mail settings to close", lambda: find(application(), "push button", name="Send Test Alert") is None)
        stored = subprocess.run([cli_path(), "config", "get", "api_base_url"],
                                check=True, capture_output=True, text=True).stdout.strip()
        if not stored.endswith(url):
            raise JourneyError(f"the relay address was not stored: {stored!r}")
    finally:
        relay.shutdown()


# --- Container mode: the vault moves onto an attached disk image ----------------------------------

def container_status(dialog, expected):
    poll(f"the container status {expected!r}", lambda: find(dialog, "label", name=expected))


def external_open_allowed(main):
    """Whether an Open External button the owner can see is enabled (toolbar or quick action)."""
    return any(node.getRoleName() == "push button" and node.name == "Open External" and showing(node) and
               node.getState().contains(pyatspi.STATE_ENABLED) for node in walk(main))


def attach_a_container_disk(j):
    main = window("Tarnwick")
    image = os.path.join(os.environ["HOME"], "journey-vault.img")
    type_into(main, "Vault Password", VAULT_PASSWORD)
    select_row(main, NOTE_NAME)
    poll("Open External enabled before any disk is configured", lambda: external_open_allowed(main))

    choose_menu_entry(main, "Admin", "Container Prep")
    dialog = window("Container Prep")
    type_into(dialog, "VHD path", image)
    type_into(dialog, "VHD size (GB)", "1")
    press(dialog, "Create Container")
    acknowledge("Container Prep", "Container settings saved.")
    acknowledge("Container Prep", "The disk image was created.")
    if not os.path.isfile(image):
        raise JourneyError(f"no disk image at {image}")
    # A disk is configured but not attached: opening outside the vault stays blocked.
    container_status(dialog, "Not mounted. Open External stays blocked.")
    poll("Open External blocked without the disk", lambda: not external_open_allowed(main))
    screenshot("29_container_prep_unmounted.png", dialog)

    press(dialog, "Mount Container")
    acknowledge("Container Prep", "Container settings saved.")
    acknowledge("Container Prep", "The disk image is mounted at")
    container_status(dialog, "Mounted. Open External can be enabled.")
    screenshot("30_container_prep_mounted.png", dialog)
    mounted = os.path.join(os.environ["TARNWICK_CONTAINER_SYSTEM_ROOT"], "media", "journey-disk",
                           "TarnwickVault.securecontainer", "payload", NOTE_NAME)
    poll("the vault file moved onto the disk", lambda: os.path.isfile(mounted))
    press(dialog, "Close")
    poll("the container dialog to close", lambda: find(application(), "push button", name="Mount Container") is None)

    select_row(main, NOTE_NAME)
    poll("Open External enabled with the disk attached", lambda: external_open_allowed(main))
    reveal(main, element(main, ("list", "table", "tree"), name="Encrypted Files"))
    screenshot("31_open_external_with_the_disk.png", main)

    choose_menu_entry(main, "Admin", "Container Prep")
    dialog = window("Container Prep")
    press(dialog, "Unmount Container")
    acknowledge("Container Prep", "Container settings saved.")
    acknowledge("Container Prep", "The disk image was unmounted.")
    container_status(dialog, "Not mounted. Open External stays blocked.")
    press(dialog, "Close")
    poll("Open External blocked again", lambda: not external_open_allowed(main))

def lock_after_five_minutes_of_inactivity(j):
    main = window("Tarnwick")
    if find(main, "push button", name="Sign In") is not None:
        sign_in_again(j)
    choose_menu_entry(main, "Admin", "Auto-Lock Settings")
    dialog = window("Auto-Lock Settings")
    # A combo box is announced by its current entry; its label says what it sets.
    element(dialog, "label", name="Timeout")
    combo = element(dialog, "combo box")

    def chosen():
        return combo.name == "5 minutes"
    tried = []
    item = element(combo, "list item", name="5 minutes")
    attempts = (
        ("selection", lambda: item.parent.querySelection().selectChild(item.getIndexInParent())),
        ("action", lambda: item.queryAction().doAction(0)),
        ("keyboard", lambda: (combo.queryComponent().grabFocus(),
                              pyatspi.Registry.generateKeyboardEvent(0xff52, None, pyatspi.KEY_SYM))),
    )
    for label, attempt in attempts:
        if chosen():
            break
        try:
            attempt()
            poll(f"the 5-minute entry chosen by {label}", chosen, timeout=3)
        except Exception as error:
            tried.append(f"{label}: {error!r}")
    if not chosen():
        raise JourneyError("could not choose 5 minutes: " + "; ".join(tried))
    press(dialog, "Save Changes")
    poll("the auto-lock dialog to close", lambda: find(application(), "push button", name="Save Changes") is None)
    stored = subprocess.run([cli_path(), "config", "get", "session_timeout_minutes"],
                            check=True, capture_output=True, text=True).stdout.strip()
    if not stored.endswith("5"):
        raise JourneyError(f"the auto-lock choice was not stored: {stored!r}")
    # Nothing is touched from here on: the lock fires between five and five and a half minutes.
    box = window("Session Timeout", what="the inactivity lock", timeout=6 * 60)
    shown_text(box, "locked due to inactivity")
    screenshot("32_inactivity_lock.png", box)
    press(box, "OK")
    element(main, "push button", name="Sign In")


STEPS = [
    first_start_shows_setup,
    set_up_with_the_authenticator,
    sign_in_with_authenticator,
    import_a_documents_folder,
    put_a_file_into_the_vault_folder,
    preview_a_text_file,
    open_externally_and_edit,
    quit_with_the_copy_open,
    start_again_and_find_the_edit,
    health_check_describes_the_vault,
    import_a_file_by_the_button,
    tag_the_file_and_find_it,
    delete_with_the_owners_credentials,
    open_externally_then_relock,
    preview_shows_the_edit,
    panic_lock_leaves_no_plain_copy,
    share_a_file_and_open_it_in_the_viewer,
    keep_a_note_a_password_and_a_tag,
    export_a_sealed_backup,
    restore_the_backup_and_find_the_file,
    restore_on_a_new_machine,
    send_a_test_alert_through_a_loopback_relay,
    attach_a_container_disk,
    lock_after_five_minutes_of_inactivity,
]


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


def main():
    j = Journey()
    # A comma-separated list of step names runs only those, in order (to work on one step).
    only = [name for name in os.environ.get("TARNWICK_JOURNEY_ONLY", "").split(",") if name]
    steps = [globals()[name] for name in only] if only else STEPS
    for step in steps:
        print(f"journey: {step.__name__}", flush=True)
        try:
            step(j)
        except Exception as error:
            try:
                screenshot(f"failed_{step.__name__}.png")
            except Exception:
                pass
            print(f"journey: FAILED in {step.__name__}: {error}", file=sys.stderr, flush=True)
            try:
                print("\n".join(["journey: on screen:"] + describe_screen()), file=sys.stderr, flush=True)
            except Exception as describe_error:
                print(f"journey: could not read the screen: {describe_error}", file=sys.stderr, flush=True)
            return 1
    print("journey: all steps passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
