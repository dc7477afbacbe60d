"""Secure notes, the password vault and a tag the owner keeps: made here, and read back after each
restore (the helpers that read them back serve the backup steps too)."""
from driver import (JourneyError, answer_prompt, answer_text, choose_menu_entry, confirm_prompt, element, file_list,
                    file_row, find, poll, press, reveal, screenshot, select_row, type_into, wait_closed, window)
from owner import NOTE_NAME, VAULT_PASSWORD, sign_in_if_locked

SECRET_NOTE_TITLE = "Journey plans"
SECRET_NOTE_TEXT = "Meet Robin at the harbour at nine"
SECRET_ITEM_LABEL = "harbour-wifi"
SECRET_ITEM_VALUE = "Tide-and-Anchor-42"
KEPT_TAG = "harbour"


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
    files = file_list(main)
    poll("the tagged file among the hits", lambda: file_row(files, contains=NOTE_NAME))
    if shot:
        screenshot(shot, main)
    press(main, "Clear Search")


def keep_a_note_a_password_and_a_tag(j):
    main = window("Tarnwick")
    sign_in_if_locked(j, main)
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
