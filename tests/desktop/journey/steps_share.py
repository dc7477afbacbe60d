"""Sharing: a recipient package made from the note, and the same package opened in the share viewer."""
import os

from driver import (JourneyError, answer_text, choose_path, element, poll, press, reveal, screenshot, select_row,
                    type_into, window)
from owner import NOTE_NAME, VAULT_PASSWORD, data_folder, opener_log, sign_in_if_locked, temp_root

SHARE_PASSWORD = "Journey!Share#26"
RECIPIENT_EMAIL = "robin@example.org"


def share_a_file_and_open_it_in_the_viewer(j):
    main = window("Tarnwick")
    sign_in_if_locked(j, main)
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
    data = data_folder()
    package = os.path.join(data, "shares", os.path.splitext(NOTE_NAME)[0] + ".svshare")
    for made in (package, package + ".json", os.path.join(data, "shares", "journey-note-README.txt")):
        if not os.path.isfile(made):
            raise JourneyError(f"the share package lacks {made}")

    press(main, "Share Viewer")
    choose_path("Share Viewer", package, "Open")
    answer_text("Share Viewer", RECIPIENT_EMAIL, role="text")
    answer_text("Share Viewer", SHARE_PASSWORD, role="password text")
    log = opener_log()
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
