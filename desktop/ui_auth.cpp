/*
 * Returns fixed English texts for the first-run setup: the side card's points separated by
 * newlines, four requirement badges, and the hint above the account form.
 */
#include "desktop/ui_auth.h"

namespace desktop {

std::string_view auth_sidecard_text()
{
    return "Single owner\n\nMail verified access\nLocal encrypted vault\nAudit-ready workspace";
}

std::array<std::string_view, 4> setup_requirement_badges()
{
    return {"1 owner email", "Admin account", "Recovery code", "Local-first setup"};
}

std::string_view create_account_hint()
{
    return "Create the first owner account for this device. Mail settings can be updated right after setup.";
}

} // namespace desktop
