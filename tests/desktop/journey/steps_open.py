"""Open copies: the in-window preview, opening outside the vault with an edit and a relock,
quitting with a copy open, and the panic lock. No plain copy may outlive any of them."""
import os

from driver import (JourneyError, app_pid, choose_menu_entry, element, poll, press, reveal, running,
                    screenshot, select_row, shown_text, start_program, type_into, window, window_with_button)
from owner import (NOTE_EDIT, NOTE_NAME, NOTE_TEXT, VAULT_PASSWORD, data_folder, enter_code,
                   expect_no_plain_copies, handed_over, opener_log, plain_copies, sign_in_again, temp_root)


def open_preview(j, main):
    """Opens the note in the window's own preview and returns the preview's text field."""
    select_row(main, NOTE_NAME)
    press(main, "Open Preview")
    enter_code(j)
    return element(main, "text", name="Secure Preview")


def open_externally(j, main, warning_shot=None):
    """Opens the note in the default program, past the warning, and returns the plain copy's path."""
    select_row(main, NOTE_NAME)
    press(main, "Open External")
    warning = window("External Open Warning")
    shown_text(warning, "outside Tarnwick's control")
    if warning_shot:
        screenshot(warning_shot, warning)
    press(warning, "Yes")
    enter_code(j)  # one code for decrypting the file and handing it over
    handed = handed_over("the default program to be started")
    if not handed.startswith(temp_root() + os.sep):
        raise JourneyError(f"the copy handed over is not in the temporary root: {handed}")
    return handed


def preview_a_text_file(j):
    main = window("Tarnwick")
    type_into(main, "Vault Password", VAULT_PASSWORD)
    preview = open_preview(j, main)
    poll("the note's text in the preview", lambda: NOTE_TEXT.strip() in preview.queryText().getText(0, -1))
    element(main, "label", name=f"Preview opened for {NOTE_NAME}")
    expect_no_plain_copies("a text preview left plain copies")
    reveal(main, preview)
    screenshot("09_preview_text.png", main)


def open_externally_and_edit(j):
    main = window("Tarnwick")
    open_externally(j, main, warning_shot="10_external_open_warning.png")
    os.remove(opener_log())
    reveal(main, element(main, "label", contains="will relock automatically"))
    screenshot("11_external_open_edited.png", main)


def quit_with_the_copy_open(j):
    main = window("Tarnwick")
    pid = app_pid()
    choose_menu_entry(main, "File", "Quit")
    question = window_with_button("Tarnwick", "Relock and quit", "the question before quitting with an edited copy")
    shown_text(question, NOTE_NAME)
    element(question, "push button", name="Cancel")
    screenshot("12_quit_relock_question.png", question)
    press(question, "Relock and quit")
    poll("tarnwick to end", lambda: not running(pid))
    expect_no_plain_copies("plain copies outlived the program")
    versions = os.path.join(data_folder(), "versions")
    if not os.path.isdir(versions) or not os.listdir(versions):
        raise JourneyError("the edit was not kept as a new version")


def start_again_and_find_the_edit(j):
    start_program()
    main = window("Tarnwick")
    sign_in_again(j)
    type_into(main, "Vault Password", VAULT_PASSWORD)
    preview = open_preview(j, main)
    poll("the edit made before quitting in the preview",
         lambda: (NOTE_TEXT + NOTE_EDIT).strip() in preview.queryText().getText(0, -1))
    expect_no_plain_copies("a plain copy is left")
    reveal(main, preview)
    screenshot("13_started_again_with_the_edit.png", main)


def open_externally_then_relock(j):
    main = window("Tarnwick")
    open_externally(j, main)
    reveal(main, element(main, "label", contains="will relock automatically"))
    screenshot("19_external_open_relock.png", main)
    press(main, "Relock Open File")
    element(main, "label", name="Open file encrypted again and relocked")
    expect_no_plain_copies("the relock left plain copies")


def preview_shows_the_edit(j):
    main = window("Tarnwick")
    preview = open_preview(j, main)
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
