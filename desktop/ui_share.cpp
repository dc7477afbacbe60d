/*
 * Returns the fixed English share texts: the share dialog's introduction, and the read-me's
 * opening instructions, which ask for the recipient e-mail only for recipient-bound packages and
 * end in a blank line.
 */
#include "desktop/ui_share.h"

namespace desktop {

std::string_view share_intro_copy()
{
    return "Create a password-protected recipient package with an expiry hint and delivery note.";
}

std::string_view share_opening_instructions(bool recipient_bound)
{
    if (recipient_bound) {
        return "Open this package with Tarnwick and use both the recipient email and the share password "
               "provided by the sender.\n\n";
    }
    return "Open this package with Tarnwick and use the share password provided by the sender.\n\n";
}

} // namespace desktop
