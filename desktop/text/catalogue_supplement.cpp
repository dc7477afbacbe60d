// Texts added beside the fixed catalogue, one table per area of the window, in the same five
// languages and the same layout as the catalogue itself.

#include "desktop/text/catalogue.h"

#include <vector>

namespace desktop {

// Texts of background work, the tray and the action states.
namespace {

// Each entry is a key followed by one text per language in the catalogue's language order, with
// English as the third field. Placeholders such as {username}, {email}, {time}, {count} and {name}
// keep the same names in every language, so one set of named values fills whichever language is
// active. The tip_sign_out key pairs with the sign_out action through the tip_ prefix that
// tooltips use.
constexpr std::array<CatalogueEntry, 14> BACKGROUND_TEXTS{{
    {"notice_level_error", "Hata", "Error", "Erreur", "Error", "Oshibka"},
    {"notice_level_info", "Bilgi", "Info", "Info", "Info", "Info"},
    {"dismiss_notice", "Gizle", "Dismiss", "Masquer", "Descartar", "Skryt"},
    {"recent_notices",
     "Son bildirimler",
     "Recent notices",
     "Notifications recentes",
     "Avisos recientes",
     "Nedavnie uvedomleniya"},
    {"background_mode_needs_tray",
     "Arka Plan Modu bir sistem tepsisi gerektirir ve bu masaüstünde yok: tepsi olmadan gizlenen pencere "
     "geri getirilemezdi. Tarnwick açık kalıyor.",
     "Background Mode needs a system tray, and this desktop has none: without one the hidden window could "
     "not be brought back. Tarnwick stays open.",
     "Le mode arriere-plan a besoin d'une zone de notification, et ce bureau n'en a pas: sans elle, la "
     "fenetre cachee ne pourrait plus revenir. Tarnwick reste ouvert.",
     "El modo en segundo plano necesita una bandeja del sistema, y este escritorio no tiene: sin ella la "
     "ventana oculta no podria volver. Tarnwick sigue abierto.",
     "Fonovomu rezhimu nuzhen sistemnyy trey, a na etom rabochem stole ego net: bez nego skrytoe okno nelzya "
     "bylo by vernut. Tarnwick ostaetsya otkrytym."},
    {"sign_out", "Çıkış Yap", "Sign Out", "Se deconnecter", "Cerrar sesion", "Vyyti"},
    {"tip_sign_out",
     "Oturumu şimdi kapatır: açık dosyalar yeniden kilitlenir ve hesap anahtarı gizli depodan silinir.",
     "Signs out now: open files are locked again and the account key leaves the secret store.",
     "Deconnecte maintenant: les fichiers ouverts sont reverrouilles et la cle du compte quitte le "
     "coffre de secrets.",
     "Cierra la sesion ahora: los archivos abiertos se vuelven a bloquear y la clave de la cuenta sale "
     "del almacen de secretos.",
     "Vykhod seychas: otkrytye fayly snova blokiruyutsya, klyuch uchetnoy zapisi udalyaetsya iz "
     "khranilishcha sekretov."},
    {"signed_in_as",
     "{username} olarak giriş yapıldı ({email}), saat {time} itibarıyla",
     "Signed in as {username} ({email}) since {time}",
     "Connecte en tant que {username} ({email}) depuis {time}",
     "Sesion iniciada como {username} ({email}) desde las {time}",
     "Vkhod vypolnen kak {username} ({email}) s {time}"},
    {"auth_title_signed_in",
     "Kasa Açık",
     "Vault Open",
     "Coffre ouvert",
     "Boveda abierta",
     "Khranilishche otkryto"},
    {"auth_note_signed_in",
     "Bu oturumda kasa açık: dosyalar kendi dosya şifreleriyle açılır. Oturum, hareketsizlikte, Çıkış "
     "Yap veya Acil Kilit ile kapanır; açık kopyalar yeniden kilitlenir.",
     "The vault is open for this session: files still open only with their file password. The session "
     "ends after inactivity, at Sign Out or at the panic lock, and open copies are locked again.",
     "Le coffre est ouvert pour cette session : les fichiers ne s'ouvrent qu'avec leur mot de passe. La "
     "session se termine apres inactivite, a la deconnexion ou au verrouillage d'urgence, et les copies "
     "ouvertes sont reverrouillees.",
     "La boveda esta abierta en esta sesion: los archivos solo se abren con su contrasena. La sesion "
     "termina por inactividad, al cerrar sesion o con el bloqueo de emergencia, y las copias abiertas se "
     "vuelven a bloquear.",
     "Khranilishche otkryto v etom seanse: fayly otkryvayutsya tolko svoim parolem. Seans zavershaetsya "
     "pri bezdeystvii, pri vykhode ili ekstrennoy blokirovke, otkrytye kopii snova blokiruyutsya."},
    {"signed_out",
     "Oturum kapatıldı. Kasayı kullanmak için yeniden giriş yapın.",
     "Signed out. Sign in again to use the vault.",
     "Deconnecte. Reconnectez-vous pour utiliser le coffre.",
     "Sesion cerrada. Inicie sesion de nuevo para usar la boveda.",
     "Vy vyshli. Voydite snova, chtoby ispolzovat khranilishche."},
    {"files_selected",
     "{count} dosya seçildi",
     "{count} files selected",
     "{count} fichiers selectionnes",
     "{count} archivos seleccionados",
     "Vybrano faylov: {count}"},
    {"file_unavailable",
     "şu anda erişilemiyor",
     "unavailable right now",
     "indisponible pour le moment",
     "no disponible ahora",
     "seychas nedostupen"},
}};

// Texts of open sessions, relock, versions and the panic lock.
constexpr std::array<CatalogueEntry, 4> OPEN_SESSION_TEXTS{{
    {"relock_copy_kept",
     "Şifresi çözülmüş kopya açık kaldı. Yeniden kilitlemeyi tekrar deneyin veya panik kilidini kullanın.",
     "The decrypted copy stays open. Try the relock again or use the panic lock.",
     "La copie dechiffree reste ouverte. Reessayez de reverrouiller ou utilisez le verrouillage d'urgence.",
     "La copia descifrada sigue abierta. Intente volver a bloquear o use el bloqueo de panico.",
     "Rasshifrovannaya kopiya ostaetsya otkrytoy. Povtorite blokirovku ili ispolzuyte ekstrennuyu "
     "blokirovku."},
    {"restore_blocked_open_session",
     "Bu dosyanın açık kopyasını sürüm geri yüklemeden önce yeniden kilitleyin; aksi halde yeniden kilitleme "
     "geri yüklenen dosyanın üzerine yazar.",
     "Relock the open copy of this file before restoring a version; its relock would overwrite the restored "
     "file.",
     "Reverrouillez la copie ouverte de ce fichier avant de restaurer une version ; son reverrouillage "
     "ecraserait le fichier restaure.",
     "Vuelva a bloquear la copia abierta de este archivo antes de restaurar una version; su bloqueo "
     "sobrescribiria el archivo restaurado.",
     "Zablokiruyte otkrytuyu kopiyu etogo fayla pered vosstanovleniem versii; ee blokirovka perezapisala by "
     "vosstanovlennyy fayl."},
    {"panic_decrypt_still_running",
     "Süren kalıcı şifre çözme durdurulamadı.",
     "A permanent decryption still running could not be stopped.",
     "Un dechiffrement permanent en cours n'a pas pu etre arrete.",
     "Un descifrado permanente en curso no se pudo detener.",
     "Vypolnyayushchuyusya postoyannuyu rasshifrovku ne udalos ostanovit."},
    {"panic_relock_lost",
     "{name} dosyasının düzenlenen kopyası yeniden şifrelenemedi ve silindi; değişiklikler kayboldu.",
     "The edited copy of {name} could not be encrypted again and was wiped; its changes are lost.",
     "La copie modifiee de {name} n'a pas pu etre chiffree a nouveau et a ete effacee ; ses modifications "
     "sont perdues.",
     "La copia editada de {name} no se pudo cifrar de nuevo y se borro; sus cambios se perdieron.",
     "Izmenennuyu kopiyu {name} ne udalos zashifrovat snova, i ona udalena; izmeneniya poteryany."},
}};

} // namespace

// Builds the merged list once, on the first call, in a function-local static. C++ runs that
// initialisation only once even when several threads call at the same moment, so the area table
// functions listed below are called during that first call alone. Later calls return a view of the
// same vector.
std::span<const CatalogueEntry> supplementary_catalogue_entries()
{
    // Each area of the window keeps its texts in a table of its own (here or in a
    // catalogue_<area>.cpp beside this file); the catalogue reads them as one list.
    static const std::vector<CatalogueEntry> all = [] {
        // The order of this list is the order of the merged entries: the two tables of this file
        // first, then the areas kept in other files. Nothing here drops a key that appears in two
        // tables, so both entries reach the merged list.
        const std::span<const CatalogueEntry> areas[] = {
            BACKGROUND_TEXTS,
            OPEN_SESSION_TEXTS,
            container_texts(),
            settings_texts(),
            backup_texts(),
            owner_texts(),
            open_and_code_texts(),
        };
        // Starts empty and grows by one table at a time; for example, a table of 4 entries
        // appended after one of 10 occupies positions 10 to 13.
        std::vector<CatalogueEntry> entries;
        for (const auto area : areas) {
            // Appends at the end, so entries keep their table's order inside the merged list.
            entries.insert(entries.end(), area.begin(), area.end());
        }
        return entries;
    }();
    // The span refers to the static vector, which nothing changes after it is built, so a caller
    // may keep the span for the rest of the run.
    return all;
}

} // namespace desktop
