/*
 * Builds the texts and checks of first-run setup, mailed codes and device trust as free functions
 * that share no state. Fixed English strings serve the setup screen. Normalizers shape vault
 * passwords and authenticator secrets. Validators return the first error sentence or nullopt, and
 * builders assemble mail bodies and device-trust lines. Turkish mail messages come from literal
 * fragment replacement through a local helper, so the result depends on the exact English wording
 * of the incoming message and on the order of the replacement rows.
 */
#include "desktop/rules/ui_auth.h"

#include "core/environment.h"

#include <utility>
#include <vector>

namespace desktop {

namespace {

// Replaces every non-overlapping occurrence of `from`, scanning left to right. The search resumes
// after the inserted text, so a `to` that contains `from` is not replaced again. Example: text
// "aXa", from "a", to "aa" makes two replacements and gives "aaXaa".
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // An empty `from` would be found at every position; returning here leaves the text unchanged.
    if (from.empty()) {
        return;
    }
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

} // namespace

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

std::string normalize_vault_password(std::string_view password)
{
    // Only what core::trim removes at the two ends is dropped; characters inside the password are
    // kept as typed.
    return std::string(core::trim(password));
}

// Counts only kept characters, so a blank goes before the fifth, ninth and later kept characters
// and never at either end. "ABCDEFGHIJ" and "AB CDEFGHIJ" both give "ABCD EFGH IJ". Only space and
// tab are dropped, not newlines.
std::string group_secret_for_reading(std::string_view secret)
{
    std::string grouped;
    std::size_t taken = 0;
    for (const char c : secret) {
        if (c == ' ' || c == '\t') {
            continue;
        }
        if (taken > 0 && taken % 4 == 0) {
            grouped.push_back(' ');
        }
        grouped.push_back(c);
        ++taken;
    }
    return grouped;
}

std::optional<std::string> setup_form_error(std::string_view email,
                                            std::string_view username,
                                            std::string_view password,
                                            std::string_view repeated)
{
    // Checks run in order and the first failure is returned. The address only has to be non-empty
    // after trimming and contain an '@'; no further syntax is checked.
    const std::string_view address = core::trim(email);
    if (address.empty() || address.find('@') == std::string_view::npos) {
        return "Enter a valid owner email address";
    }
    if (core::trim(username).empty()) {
        return "Username is required";
    }
    // Passwords are compared untrimmed and exactly. An empty pair passes, and no length rule
    // applies here.
    if (password != repeated) {
        return "Passwords do not match";
    }
    return std::nullopt;
}

std::string invalid_code_message(std::string_view purpose)
{
    return "The " + std::string(purpose) + " code is invalid.";
}

std::optional<std::string> mail_code_error(
    std::string_view entered, std::string_view expected, double expiry, double now, std::string_view purpose)
{
    // Expiry is checked before the entry, so an empty expected code or a passed expiry reports
    // "missing or expired" even when the entry would match. `now` equal to `expiry` still counts
    // as valid: with expiry 1000.0, now 1000.0 goes on to the comparison, but now 1000.5 does not.
    if (expected.empty() || now > expiry) {
        return "The " + std::string(purpose) + " code is missing or expired. Request a new code.";
    }
    // Only the entered code is trimmed; the expected code is compared exactly, case included.
    if (core::trim(entered) != expected) {
        return invalid_code_message(purpose);
    }
    return std::nullopt;
}

std::string verification_mail_body(std::string_view purpose, std::string_view code)
{
    // The stated ten minutes agrees with MAIL_CODE_LIFETIME_SECONDS (600) but is not derived from
    // it, so changing one leaves the other as it was.
    return "Tarnwick verification code for " + std::string(purpose) + ": " + std::string(code) +
           "\n\nThis code expires in 10 minutes.";
}

bool is_mail_settings_message(std::string_view message)
{
    // Case-sensitive substring search; any one of the three markers is enough.
    for (const std::string_view marker : {"Resend", "Mail Settings", "Security email"}) {
        if (message.find(marker) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::string
device_fingerprint_text(std::string_view host, std::string_view os_name, std::string_view architecture)
{
    // Example: host "pc1", os "Windows", architecture "x86_64" gives "pc1|Windows|x86_64".
    return std::string(host) + "|" + std::string(os_name) + "|" + std::string(architecture);
}

std::string device_trust_line(std::string_view label,
                              bool trusted,
                              std::string_view fingerprint,
                              std::string_view updated_at)
{
    // Example: label "Laptop", trusted true, fingerprint "pc1|Windows|x86_64", time "t" gives
    // "Laptop | trusted=1 | pc1|Windows|x86_64 | t"; the fingerprint itself carries bars.
    return std::string(label) + " | trusted=" + (trusted ? "1" : "0") + " | " + std::string(fingerprint) +
           " | " + std::string(updated_at);
}

std::string fingerprint_from_device_choice(std::string_view choice)
{
    // Cuts at the first bar only, so a fingerprint that contains bars stays whole: "Laptop |
    // pc1|Windows|x86_64" gives "pc1|Windows|x86_64". Text without any bar is taken as a bare
    // fingerprint.
    const auto bar = choice.find('|');
    if (bar == std::string_view::npos) {
        return std::string(core::trim(choice));
    }
    return std::string(core::trim(choice.substr(bar + 1)));
}

std::string
localize_mail_message(std::string_view message, std::string_view language, std::string_view test_sender)
{
    std::string text(message);
    // Any language code other than exactly "tr" returns the message unchanged.
    if (language != "tr") {
        return text;
    }
    const std::string sender(test_sender);
    // Order matters: the sentences that start "Current sender is" + the test sender go before
    // the bare "Current sender is " row, which would otherwise take their first words.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Resend API is active. SMTP is not used. Temporary test mode sends mail with " + sender + " to ",
         "Resend API aktif. SMTP kullanılmıyor. Geçici test modunda mailler " + sender +
             " üzerinden şu adrese gider: "},
        {"Resend API is active. SMTP is not used. Sender: ",
         "Resend API aktif. SMTP kullanılmıyor. Gönderici: "},
        {"Resend API key is missing. Add it in Mail Settings or provide it through a .env file.",
         "Resend API anahtarı bulunamadı. Mail Settings ekranına ekleyin veya .env dosyası ile sağlayın."},
        {"Resend API key is configured, but no verified sender address is set. Open Mail Settings and add "
         "your "
         "Resend sender identity.",
         "Resend API anahtarı tanımlı ama doğrulanmış bir gönderici adresi yok. Mail Settings ekranına alan "
         "adına "
         "bağlı gönderen adresini ekleyin."},
        {"The onboarding Resend sender is selected, but no test recipient is configured. Add a verified "
         "sender "
         "address instead of using " +
             sender + ".",
         sender + " seçili ancak test alıcısı tanımlı değil. onboarding göndericisi yerine doğrulanmış bir "
                  "gönderici adresi ekleyin."},
        {"Current sender is " + sender + " and can only deliver to the configured test recipient (",
         "Güncel gönderici " + sender + " ve sadece yapılandırılmış test alıcısına teslim edebilir ("},
        {"Add a verified sender address to send login codes to the owner mailbox.",
         "Sahip posta kutusuna giriş kodu göndermek için doğrulanmış bir gönderici adresi ekleyin."},
        {"No verified sender address is configured. Open Mail Settings and add the Resend sender identity "
         "for "
         "this domain.",
         "Doğrulanmış bir gönderici adresi yapılandırılmamış. Mail Settings ekranında bu alan adına ait "
         "Resend "
         "göndericisini ekleyin."},
        {"Current sender is " + sender +
             " and cannot deliver to the owner mailbox yet. Add a verified sender address in Mail Settings.",
         "Güncel gönderici " + sender +
             " ve henüz sahip posta kutusuna teslim edemez. Mail Settings ekranında doğrulanmış bir "
             "gönderici "
             "adresi ekleyin."},
        {"Security email sent successfully through Resend.",
         "Güvenlik e-postası Resend ile başarıyla gönderildi."},
        {"Resend API rejected the request: HTTP ", "Resend istegi reddetti: HTTP "},
        {"Current sender is ", "Güncel gönderici: "},
        {" and the effective recipient is ", " ve etkin alıcı: "},
        {"Resend API connection failed: ", "Resend bağlantısı başarısız: "},
        {"Resend delivery failed: ", "Resend gönderimi başarısız: "},
        {"Open Admin > Mail Settings and verify the sender address for Resend delivery.",
         "Admin > Mail Settings ekranını açıp gönderici adresini ve API ayarlarını doğrula."},
    };
    // Each row is tried on the whole text and replaces every occurrence, working on what earlier
    // rows left. A message with several known fragments is therefore translated piece by piece,
    // and any unknown wording stays English.
    for (const auto& [english, turkish] : rows) {
        replace_all(text, english, turkish);
    }
    return text;
}

} // namespace desktop
