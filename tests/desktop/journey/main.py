#!/usr/bin/python3
"""The owner's journey through the real program, driven through the accessibility tree.

Runs inside the session that journey.test.sh prepares (Xvfb, a private D-Bus session with the
accessibility bus, an unlocked gnome-keyring). Each step acts as a person would: it finds widgets
by the names a screen reader announces, types, presses buttons and reads what is shown. The steps
live in the steps_* modules by area and run in the order of STEPS; later features append theirs.
Any failure ends the journey with a message and status 1.
"""
import os
import sys

from driver import describe_screen, screenshot
from owner import Journey
from steps_admin import (attach_a_container_disk, lock_after_five_minutes_of_inactivity,
                         send_a_test_alert_through_a_loopback_relay)
from steps_backup import export_a_sealed_backup, restore_on_a_new_machine, restore_the_backup_and_find_the_file
from steps_files import (delete_with_the_owners_credentials, health_check_describes_the_vault,
                         import_a_documents_folder, import_a_file_by_the_button, put_a_file_into_the_vault_folder,
                         tag_the_file_and_find_it)
from steps_notes import keep_a_note_a_password_and_a_tag
from steps_open import (open_externally_and_edit, open_externally_then_relock, panic_lock_leaves_no_plain_copy,
                        preview_a_text_file, preview_shows_the_edit, quit_with_the_copy_open,
                        start_again_and_find_the_edit)
from steps_setup import first_start_shows_setup, set_up_with_the_authenticator, sign_in_with_authenticator
from steps_share import share_a_file_and_open_it_in_the_viewer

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


def chosen_steps():
    """STEPS, or only those TARNWICK_JOURNEY_ONLY names (comma-separated, run in the order given)
    to work on one step."""
    only = [name for name in os.environ.get("TARNWICK_JOURNEY_ONLY", "").split(",") if name]
    if not only:
        return STEPS
    by_name = {step.__name__: step for step in STEPS}
    unknown = [name for name in only if name not in by_name]
    if unknown:
        raise SystemExit(f"journey: no step named {', '.join(unknown)}; the steps are: {', '.join(by_name)}")
    return [by_name[name] for name in only]


def main():
    j = Journey()
    for step in chosen_steps():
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
