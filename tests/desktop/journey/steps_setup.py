"""The first start: setting up the owner's account with the authenticator app, and signing in."""
import re

import pyatspi

from driver import (JourneyError, element, find, poll, press, screenshot, scroll_to_the_end, shown_text, totp,
                    type_into, window)
from owner import LOGIN_PASSWORD, OWNER_EMAIL, enter_code, fresh_code_step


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
