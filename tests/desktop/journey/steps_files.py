"""Files into the vault and the vault's views: a folder imported in place, a file put into the vault
folder, the health check, an import by the button, tags, search and deletion."""
import os
import shutil

from driver import (JourneyError, answer_prompt, answer_text, choose_menu_entry, choose_path, element, file_list,
                    file_row, find, poll, press, reveal, screenshot, select_row, shown_text, type_into, wait_closed,
                    walk, window)
from owner import (LOGIN_PASSWORD, NOTE_NAME, NOTE_TEXT, OWNER_EMAIL, VAULT_PASSWORD, file_head, handed_over,
                   opener_log, vault_folder)

LETTERS = {"to-the-bank.txt": "Dear bank,\n", "to-the-school.txt": "Dear school,\n"}
# A file of the note's name, brought from Documents by the Import button and deleted again.
JOURNEY_FILE = "journey-note.txt"
JOURNEY_ROW = f"{JOURNEY_FILE}  [Documents]"


def journey_file():
    return os.path.join(os.environ["HOME"], "Documents", JOURNEY_FILE)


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
    files = file_list(main)
    for name in LETTERS:
        poll(f"{name} in the list", lambda name=name: file_row(files, name=f"{name}  [Letters]"))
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
    if os.path.exists(opener_log()):
        os.remove(opener_log())
    choose_menu_entry(main, "File", "Open Vault Folder")
    opened = handed_over("the file manager to be started")
    if os.path.realpath(opened) != os.path.realpath(vault_folder()):
        raise JourneyError(f"the file manager was given {opened}, not the vault folder")
    os.remove(opener_log())
    # As the owner would: a plain copy put into the folder the file manager shows.
    plain = os.path.join(os.environ["HOME"], NOTE_NAME)
    with open(plain, "w") as out:
        out.write(NOTE_TEXT)
    shutil.copy(plain, os.path.join(opened, NOTE_NAME))
    put = os.path.join(vault_folder(), NOTE_NAME)
    poll("the file put into the vault folder to be encrypted", lambda: file_head(put) == b"SCV1")
    files = file_list(main)
    poll("the vault file in the list", lambda: file_row(files, name=NOTE_NAME))
    element(main, "label", name=f"Encrypted {NOTE_NAME}, put into the vault folder")
    if os.stat(put).st_mode & 0o077:
        raise JourneyError("the vault file can be read by others")
    reveal(main, files)
    screenshot("08_vault_folder_encrypted.png", main)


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
    files = file_list(main)
    poll("the imported file in the list",
         lambda: file_row(files, name=JOURNEY_ROW))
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
    files = file_list(main)
    reveal(main, element(main, "label", contains='file(s) for "notes"'))
    poll("the list narrowed to the hit",
         lambda: file_row(files, name=JOURNEY_ROW) is not None
         and file_row(files, contains="to-the-bank.txt") is None)
    screenshot("17_search_result.png", main)
    press(main, "Clear Search")
    poll("every file listed again", lambda: file_row(files, contains="to-the-bank.txt"))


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
    files = file_list(main)
    reveal(main, files)
    poll("the row gone from the list",
         lambda: file_row(files, name=JOURNEY_ROW) is None)
    screenshot("18_deleted.png", main)
