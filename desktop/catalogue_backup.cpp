// Texts of the backup and restore, in the catalogue's five languages.

#include "desktop/catalogue.h"

#include <array>

namespace desktop {

namespace {

// Each entry holds a key and then its text in Turkish, English, French, Spanish and Russian, in
// that order, the same in every entry. The size 7 must match the number of entries: one entry more
// than the size fails to compile, and fewer entries would leave the last slots default-built.
// Several texts tell the owner that nothing was written or restored, so they fit only failures
// that stop before anything changes.
constexpr std::array<CatalogueEntry, 7> BACKUP_TEXTS{{
    {"backup_busy",
     "Çalışan görev bitene kadar bekleyin; şimdi alınan bir yedek onun işini kaçırabilir.",
     "Wait until the running task ends; a backup taken now could miss its work.",
     "Attendez la fin de la tache en cours; une sauvegarde faite maintenant pourrait manquer son travail.",
     "Espere a que termine la tarea en curso; una copia hecha ahora podria perder su trabajo.",
     "Dozhdites okonchaniya tekushchey zadachi; kopiya, sdelannaya seychas, mozhet propustit ee rabotu."},
    {"backup_restored_sign_in",
     "Yedek geri yüklendi. Geri yüklenen kasayı kullanmak için yeniden giriş yapın.",
     "Backup restored. Sign in again to use the restored vault.",
     "Sauvegarde restauree. Reconnectez-vous pour utiliser le coffre restaure.",
     "Copia restaurada. Inicie sesion de nuevo para usar la boveda restaurada.",
     "Rezervnaya kopiya vosstanovlena. Voydite snova, chtoby ispolzovat vosstanovlennoe khranilishche."},
    {"backup_password",
     "Yedek parolası (hiçbir yerde saklanmaz; geri yüklemek için gerekir):",
     "Backup password (kept nowhere; needed to restore the backup):",
     "Mot de passe de la sauvegarde (conserve nulle part; necessaire pour la restaurer):",
     "Contrasena de la copia (no se guarda en ningun sitio; necesaria para restaurarla):",
     "Parol rezervnoy kopii (nigde ne khranitsya; nuzhen dlya vosstanovleniya):"},
    {"backup_password_repeat",
     "Yedek parolasını yineleyin:",
     "Repeat the backup password:",
     "Repetez le mot de passe de la sauvegarde:",
     "Repita la contrasena de la copia:",
     "Povtorite parol rezervnoy kopii:"},
    {"backup_passwords_differ",
     "İki yedek parolası farklı; hiçbir şey yazılmadı.",
     "The two backup passwords differ; nothing was written.",
     "Les deux mots de passe de la sauvegarde different; rien n'a ete ecrit.",
     "Las dos contrasenas de la copia no coinciden; no se ha escrito nada.",
     "Dva parolya rezervnoy kopii ne sovpadayut; nichego ne zapisano."},
    {"backup_password_open",
     "Bu yedeğin parolası:",
     "Password of this backup:",
     "Mot de passe de cette sauvegarde:",
     "Contrasena de esta copia:",
     "Parol etoy rezervnoy kopii:"},
    {"backup_password_wrong",
     "Yedek parolası yanlış; hiçbir şey geri yüklenmedi.",
     "The backup password is wrong; nothing was restored.",
     "Le mot de passe de la sauvegarde est faux; rien n'a ete restaure.",
     "La contrasena de la copia es incorrecta; no se ha restaurado nada.",
     "Nevernyy parol rezervnoy kopii; nichego ne vosstanovleno."},
}};

} // namespace

// Returns a view over the whole table, not a copy. The array has static storage, so the span stays
// valid for the rest of the program and callers may keep it.
std::span<const CatalogueEntry> backup_texts()
{
    // The array converts implicitly to a span of const entries covering all seven, in the order
    // written above.
    return BACKUP_TEXTS;
}

} // namespace desktop
