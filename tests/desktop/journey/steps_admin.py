"""The Admin menu: mail settings tested through a relay on this computer, the vault moved onto an
attached disk image, and the lock after five minutes without a touch."""
import os

import pyatspi

from driver import (JourneyError, acknowledge, choose_menu_entry, element, file_list, find, poll, press, reveal,
                    screenshot, select_row, showing, shown_text, start_relay, stored_setting, type_into,
                    wait_button_gone, walk, window)
from owner import NOTE_NAME, OWNER_EMAIL, VAULT_PASSWORD, sign_in_if_locked


# --- Mail settings: a test alert through a relay on this computer -----------------------------------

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
        wait_button_gone("Send Test Alert", "the mail settings to close")
        stored = stored_setting("api_base_url")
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
    wait_button_gone("Mount Container", "the container dialog to close")

    select_row(main, NOTE_NAME)
    poll("Open External enabled with the disk attached", lambda: external_open_allowed(main))
    reveal(main, file_list(main))
    screenshot("31_open_external_with_the_disk.png", main)

    choose_menu_entry(main, "Admin", "Container Prep")
    dialog = window("Container Prep")
    press(dialog, "Unmount Container")
    acknowledge("Container Prep", "Container settings saved.")
    acknowledge("Container Prep", "The disk image was unmounted.")
    container_status(dialog, "Not mounted. Open External stays blocked.")
    press(dialog, "Close")
    poll("Open External blocked again", lambda: not external_open_allowed(main))


# --- Auto-lock: the session ends after five minutes without a touch -------------------------------

def lock_after_five_minutes_of_inactivity(j):
    main = window("Tarnwick")
    sign_in_if_locked(j, main)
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
    wait_button_gone("Save Changes", "the auto-lock dialog to close")
    stored = stored_setting("session_timeout_minutes")
    if not stored.endswith("5"):
        raise JourneyError(f"the auto-lock choice was not stored: {stored!r}")
    # Nothing is touched from here on: the lock fires between five and five and a half minutes.
    box = window("Session Timeout", what="the inactivity lock", timeout=6 * 60)
    shown_text(box, "locked due to inactivity")
    screenshot("32_inactivity_lock.png", box)
    press(box, "OK")
    element(main, "push button", name="Sign In")
