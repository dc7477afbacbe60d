"""What the owner knows and what the steps share: the credentials, the note that travels through
the journey, where the program keeps things on disk, and signing in with a code from the app."""
import os
import time

from driver import JourneyError, element, find, poll, press, totp, type_into, wait_closed, window

OWNER_EMAIL = "owner@example.com"
LOGIN_PASSWORD = "Journey!Pass1"
VAULT_PASSWORD = "Journey!Vault#26"
NOTE_NAME = "journey-note.txt"
NOTE_TEXT = "Journey note: first draft\n"
# What the fake default program (journey.test.sh puts it on PATH) appends as it "saves".
NOTE_EDIT = os.environ.get("TARNWICK_FAKE_XDG_OPEN_APPEND", "")


class Journey:
    """What the steps learn on the way (the recovery code, the authenticator secret)."""

    def __init__(self):
        self.recovery_code = None
        self.secret = None
        self.code_step = None


# --- Where things are on disk ----------------------------------------------------------------------

def data_folder():
    return os.path.dirname(os.environ["SECURE_DB_PATH"])


def vault_folder():
    return os.path.join(data_folder(), "containers", "default.securecontainer", "payload")


def temp_root():
    return os.path.join(os.environ["SECURE_RAMDISK_DIR"], "open_sessions")


def plain_copies():
    found = []
    for folder, _, files in os.walk(temp_root()):
        # The record of what was handed out (a path and a digest) stays while a relocked copy's
        # folder is watched for late saves; it holds nothing of the file.
        found += [os.path.join(folder, name) for name in files if name != ".open-copy.json"]
    return found


def expect_no_plain_copies(what):
    """Fails, saying `what` and naming the copies, when a plain copy is left in the temporary root."""
    if plain_copies():
        raise JourneyError(f"{what}: {plain_copies()}")


def file_head(path):
    with open(path, "rb") as data:
        return data.read(4)


def opener_log():
    """Where the fake default program (and file manager) logs what it was given."""
    return os.environ["TARNWICK_FAKE_XDG_OPEN_LOG"]


def handed_over(what):
    """Waits for the fake default program to be started and returns what it was given."""
    def logged():
        if not os.path.exists(opener_log()):
            return None
        with open(opener_log()) as log:
            return log.read().strip()
    return poll(what, logged)


# --- Signing in ------------------------------------------------------------------------------------

def fresh_code_step(j):
    """Waits, when needed, for a 30-second step that no earlier code used and that has at least
    5 seconds left (each code is accepted once, and typing takes a moment)."""
    while True:
        step = int(time.time() // 30)
        if step != j.code_step and 30 - time.time() % 30 >= 5:
            j.code_step = step
            return
        time.sleep(0.5)


def enter_code(j):
    """Answers the next code prompt with a code of a step no earlier code used (each is accepted once)."""
    prompt = window("Authenticator code")
    fresh_code_step(j)
    field = element(prompt, ("text", "password text"))
    field.queryEditableText().setTextContents(totp(j.secret))
    press(prompt, "OK")
    wait_closed(prompt, "the code prompt to close")


def sign_in_again(j):
    main = window("Tarnwick")
    type_into(main, "Password", LOGIN_PASSWORD)
    press(main, "Sign In")
    enter_code(j)
    # The sign-in card, not the status line: the watcher may report and replace the status.
    element(main, "label", contains="Signed in as admin")
    element(main, "push button", name="Sign Out")


def sign_in_if_locked(j, main):
    """Signs in again when an earlier step left the program signed out."""
    if find(main, "push button", name="Sign In") is not None:
        sign_in_again(j)
