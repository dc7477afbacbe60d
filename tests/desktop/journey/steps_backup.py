"""Backup and restore: a sealed backup exported, restored over the running vault, and restored on
a new machine whose data folder and keyring are gone."""
import os
import shutil
import signal
import subprocess

from driver import (JourneyError, answer_prompt, app_pid, choose_menu_entry, choose_path, element, file_list,
                    file_row, find, poll, press, running, screenshot, shown_text, start_program, wait_off_the_bus,
                    window, window_with_button)
from owner import (LOGIN_PASSWORD, NOTE_NAME, OWNER_EMAIL, data_folder, expect_no_plain_copies, file_head,
                   sign_in_again, sign_in_if_locked)
from steps_notes import find_the_kept_tag, read_note_and_password

BACKUP_PASSWORD = "Journey!Backup#26"
# The name under which the program keeps its secrets in the keyring.
SECRET_SERVICE = "Tarnwyck"


def backup_archive():
    return os.path.join(os.environ["HOME"], "journey-backup.zip")


def export_a_sealed_backup(j):
    main = window("Tarnwick")
    sign_in_if_locked(j, main)
    press(main, "Backup")
    contents = window_with_button("Backup Wizard", "Continue", "the backup's contents")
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
    question = window_with_button("Restore Backup", "Restore Now", "the question before the restore")
    screenshot("25d_restore_question.png", question)
    press(question, "Restore Now")
    poll("the sign-in form after the restore", lambda: find(main, "push button", name="Sign In"))
    screenshot("26_restored.png", main)
    sign_in_again(j)
    files = file_list(main)
    poll("the restored file in the list",
         lambda: file_row(files, contains=NOTE_NAME))


def restart_on_a_wiped_machine():
    """Ends the program, removes its data folder and its keyring entries, and starts it again."""
    pid = app_pid()
    account_key = ["secret-tool", "lookup", "service", SECRET_SERVICE, "account", "admin"]
    if subprocess.run(account_key, capture_output=True).returncode != 0:
        raise JourneyError("signed in, the keyring should hold the account key")
    os.kill(pid, signal.SIGTERM)
    poll("tarnwick to end", lambda: not running(pid))
    expect_no_plain_copies("plain copies outlived the program")
    # Only the orderly way out takes the account key out of the keyring; a killed program leaves it.
    if subprocess.run(account_key, capture_output=True).returncode == 0:
        raise JourneyError("SIGTERM ended the program without its orderly shutdown")
    data = data_folder()
    with open(os.path.join(data, "logs", "tarnwick.jsonl")) as log:
        if '"quit_on_signal"' not in log.read():
            raise JourneyError("the log does not tell of the signal")
    wait_off_the_bus()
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
    files = file_list(main)
    poll("the restored file in the list", lambda: file_row(files, name=NOTE_NAME))
    read_note_and_password(main)
    find_the_kept_tag(main)
