// Texts of the policy, production-mode and mail settings dialogs.

#include "desktop/catalogue.h"

namespace desktop {

namespace {

// The layout matches the backup table: a key, then Turkish, English, French, Spanish and Russian.
// The first entry's Russian text is split into two adjacent literals that the compiler joins, so
// that entry still has exactly six strings. The size 3 must grow with each added entry.
constexpr std::array<CatalogueEntry, 3> SETTINGS_TEXTS{{
    {"tpm_not_available_hint",
     "Bu cihazın gizli deposu TPM sunmuyor; bu seçenek her girişi engellerdi.",
     "This device's secret store offers no TPM; this option would block every sign-in.",
     "Le coffre de secrets de cet appareil n'offre pas de TPM; cette option bloquerait chaque connexion.",
     "El almacen de secretos de este equipo no ofrece TPM; esta opcion bloquearia cada inicio de sesion.",
     "Khranilishche sekretov etogo ustroystva ne predostavlyaet TPM; etot parametr zablokiroval by "
     "kazhdyy vkhod."},
    {"local_fallback_signed_in_only",
     "Yerel kod yedeği yalnızca giriş yapmış sahip tarafından değiştirilebilir.",
     "Only the signed-in owner can change the local code fallback.",
     "Seul le proprietaire connecte peut modifier le code local de secours.",
     "Solo el propietario con sesion iniciada puede cambiar el codigo local de respaldo.",
     "Tolko voshedshiy vladelets mozhet izmenit lokalnyy rezervnyy kod."},
    {"whole_number_required",
     "Sayısal alanlar tam sayı olmalıdır; hiçbir şey kaydedilmedi.",
     "Numeric fields must hold whole numbers; nothing was saved.",
     "Les champs numeriques doivent contenir des nombres entiers; rien n'a ete enregistre.",
     "Los campos numericos deben contener numeros enteros; no se guardo nada.",
     "Chislovye polya dolzhny soderzhat tselye chisla; nichego ne sokhraneno."},
}};

} // namespace

// Returns a view over the static table rather than a copy, so the span stays valid for the
// program's whole run.
std::span<const CatalogueEntry> settings_texts()
{
    // The implicit conversion covers all three entries in their written order.
    return SETTINGS_TEXTS;
}

} // namespace desktop
