// Texts of the backup and restore, in the catalogue's five languages.

#include "desktop/catalogue.h"

#include <array>

namespace desktop {

namespace {

constexpr std::array<CatalogueEntry, 2> BACKUP_TEXTS{{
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
}};

} // namespace

std::span<const CatalogueEntry> backup_texts()
{
    return BACKUP_TEXTS;
}

} // namespace desktop
