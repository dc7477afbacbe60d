// Texts of the backup and restore, the secret lists and the share dialog, in the catalogue's
// five languages.

#include "desktop/text/catalogue.h"

#include <array>

namespace desktop {

namespace {

// Each row gives its key and then the Turkish, English, French, Spanish and Russian texts, in
// CatalogueEntry's field order. The size 26 must equal the number of rows: more initialisers fail
// to compile, and fewer leave trailing value-initialised rows. The English column is what tr_text
// falls back to when the current language's column is empty or the language code is unknown, so it
// is filled on every row. A "\n" inside a text is a line break. share_save_in and choose_folder
// are the keys the share dialog asks for.
constexpr std::array<CatalogueEntry, 26> BACKUP_TEXTS{{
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
    {"reveal_secret", "Göster", "Reveal", "Afficher", "Mostrar", "Pokazat"},
    {"hide_secret", "Gizle", "Hide", "Masquer", "Ocultar", "Skryt"},
    {"copy_secret", "Kopyala", "Copy", "Copier", "Copiar", "Kopirovat"},
    {"secret_copied",
     "Kopyalandı; pano 30 saniye sonra temizlenir.",
     "Copied; the clipboard is cleared in 30 seconds.",
     "Copie; le presse-papiers sera vide dans 30 secondes.",
     "Copiado; el portapapeles se vaciara en 30 segundos.",
     "Skopirovano; bufer obmena ochistitsya cherez 30 sekund."},
    {"delete_item", "Öğeyi Sil", "Delete Item", "Supprimer l'element", "Eliminar elemento", "Udalit element"},
    {"delete_note", "Notu Sil", "Delete Note", "Supprimer la note", "Eliminar nota", "Udalit zametku"},
    {"delete_recipient",
     "Alıcıyı Sil",
     "Delete Recipient",
     "Supprimer le destinataire",
     "Eliminar destinatario",
     "Udalit poluchatelya"},
    {"recipient_email_invalid",
     "\"{email}\" bir e-posta adresi değil. Geçerli bir adres girin (ad@ornek.org) veya alanı boş bırakın.",
     "\"{email}\" is not an e-mail address. Enter a valid address (name@example.org) or leave the field "
     "empty.",
     "\"{email}\" n'est pas une adresse e-mail. Saisissez une adresse valide (nom@exemple.org) ou laissez le "
     "champ vide.",
     "\"{email}\" no es una direccion de correo. Escriba una direccion valida (nombre@ejemplo.org) o deje el "
     "campo vacio.",
     "\"{email}\" ne yavlyaetsya adresom e-mail. Vvedite deystvitelnyy adres (imya@primer.org) ili ostavte "
     "pole pustym."},
    {"share_folder_required",
     "Paketin kaydedileceği klasörü seçin.",
     "Choose the folder to save the package in.",
     "Choisissez le dossier ou enregistrer le paquet.",
     "Elija la carpeta donde guardar el paquete.",
     "Vyberite papku dlya sokhraneniya paketa."},
    {"share_save_in", "Kaydetme yeri", "Save in", "Enregistrer dans", "Guardar en", "Sokhranit v"},
    {"choose_folder", "Seç...", "Choose...", "Choisir...", "Elegir...", "Vybrat..."},
    {"backup_holds",
     "Bu yedek veri klasöründeki her şeyi tutar: ayarlar, sahip hesabı, notlar ve saklanan parolalar "
     "(şifreli), kayıtlar ve denetim günlüğü, günlükler, önceki sürümler, paylaşım paketleri ve raporlar. "
     "Ardından seçeceğiniz bir yedek parolasıyla mühürlenir.",
     "This backup holds everything in the data folder: the settings, the owner account, notes and stored "
     "passwords (encrypted), the records and the audit log, the logs, earlier versions, share packages and "
     "reports. It is sealed with a backup password that you choose next.",
     "Cette sauvegarde contient tout le dossier de donnees: les reglages, le compte du proprietaire, les "
     "notes et les mots de passe enregistres (chiffres), les enregistrements et le journal d'audit, les "
     "journaux, les versions anterieures, les paquets de partage et les rapports. Elle est scellee par un "
     "mot de passe de sauvegarde que vous choisissez ensuite.",
     "Esta copia contiene toda la carpeta de datos: los ajustes, la cuenta del propietario, las notas y "
     "contrasenas guardadas (cifradas), los registros y el registro de auditoria, los registros de la "
     "aplicacion, las versiones anteriores, los paquetes compartidos y los informes. Se sella con una "
     "contrasena de copia que elegira a continuacion.",
     "Eta kopiya soderzhit vsyu papku dannykh: nastroyki, uchetnuyu zapis vladeltsa, zametki i sokhranennye "
     "paroli (zashifrovannye), zapisi i zhurnal audita, zhurnaly, prezhnie versii, pakety obmena i otchety. "
     "Ona zapechatyvaetsya parolem rezervnoy kopii, kotoryy vy vyberete dalee."},
    {"backup_include_files",
     "Kasanın izlediği {count} şifreli dosyayı ekle ({size})",
     "Include the {count} encrypted files the vault tracks ({size})",
     "Inclure les {count} fichiers chiffres suivis par le coffre ({size})",
     "Incluir los {count} archivos cifrados que sigue la boveda ({size})",
     "Vklyuchit {count} zashifrovannykh faylov, otslezhivaemykh khranilishchem ({size})"},
    {"backup_files_missing",
     "Kasa listesindeki {count} dosya bulunamadı ve eklenemez.",
     "{count} files of the vault list are missing and cannot be included.",
     "{count} fichiers de la liste du coffre sont introuvables et ne peuvent pas etre inclus.",
     "{count} archivos de la lista de la boveda no se encuentran y no se pueden incluir.",
     "{count} faylov iz spiska khranilishcha otsutstvuyut i ne mogut byt vklyucheny."},
    {"backup_leaves_out",
     "Açık oturumların çözülmüş kopyaları ve bağlı bir kapsayıcı diskin içeriği yedeğe girmez.",
     "Decrypted copies of open sessions and the content of an attached container disk are never included.",
     "Les copies dechiffrees des sessions ouvertes et le contenu d'un disque conteneur attache ne sont "
     "jamais inclus.",
     "Las copias descifradas de sesiones abiertas y el contenido de un disco contenedor conectado nunca se "
     "incluyen.",
     "Rasshifrovannye kopii otkrytykh seansov i soderzhimoe podklyuchennogo diska-konteynera nikogda ne "
     "vklyuchayutsya."},
    {"backup_continue", "Devam", "Continue", "Continuer", "Continuar", "Prodolzhit"},
    {"restore_replaces",
     "Bu yedeği geri yüklemek şunların yerini alır:\n- veritabanı: ayarlar, sahip hesabı, notlar, parolalar "
     "ve kayıtlar\n- veri klasöründe {files} dosya ({existing} tanesi şimdi var ve üzerine yazılır)\n- "
     "yerlerinde {vault_files} kasa dosyası ({vault_existing} tanesi şimdi var ve üzerine yazılır)\nYedekte "
     "olmayan dosyalar kalır. Ardından yeniden giriş yaparsınız.",
     "Restoring this backup replaces:\n- the database: settings, the owner account, notes, passwords and "
     "records\n- {files} files in the data folder ({existing} of them exist now and are overwritten)\n- "
     "{vault_files} vault files at their places ({vault_existing} of them exist now and are "
     "overwritten)\nFiles that are not in the backup stay. You sign in again afterwards.",
     "Restaurer cette sauvegarde remplace:\n- la base de donnees: reglages, compte du proprietaire, notes, "
     "mots de passe et enregistrements\n- {files} fichiers du dossier de donnees (dont {existing} existent "
     "et seront ecrases)\n- {vault_files} fichiers du coffre a leur place (dont {vault_existing} existent et "
     "seront ecrases)\nLes fichiers absents de la sauvegarde restent. Vous vous reconnectez ensuite.",
     "Restaurar esta copia reemplaza:\n- la base de datos: ajustes, cuenta del propietario, notas, "
     "contrasenas y registros\n- {files} archivos de la carpeta de datos ({existing} existen ahora y se "
     "sobrescriben)\n- {vault_files} archivos de la boveda en su sitio ({vault_existing} existen ahora y se "
     "sobrescriben)\nLos archivos que no estan en la copia se quedan. Despues vuelve a iniciar sesion.",
     "Vosstanovlenie etoy kopii zamenyaet:\n- bazu dannykh: nastroyki, uchetnuyu zapis vladeltsa, zametki, "
     "paroli i zapisi\n- {files} faylov v papke dannykh ({existing} iz nikh sushchestvuyut i budut "
     "perezapisany)\n- {vault_files} faylov khranilishcha na ikh mestakh ({vault_existing} iz nikh "
     "sushchestvuyut i budut perezapisany)\nFayly, kotorykh net v kopii, ostayutsya. Zatem vy snova "
     "vkhodite."},
    {"restore_overwrites_list",
     "Üzerine yazılacak kasa dosyaları:",
     "Vault files that will be overwritten:",
     "Fichiers du coffre qui seront ecrases:",
     "Archivos de la boveda que se sobrescribiran:",
     "Fayly khranilishcha, kotorye budut perezapisany:"},
    {"restore_now",
     "Şimdi Geri Yükle",
     "Restore Now",
     "Restaurer maintenant",
     "Restaurar ahora",
     "Vosstanovit seychas"},
}};

} // namespace

// Rows that hold placeholders ({email}, {count}, {size}, {files}, {existing}, {vault_files},
// {vault_existing}) go through fill_placeholders when formatted, which asserts on a name with no
// supplied value. Every language column of a row may therefore use only the names its callers
// pass. The span views a static array, so it stays valid for the life of the process.
// find_catalogue_entry itself scans only the fixed catalogue and supplementary_catalogue_entries.
std::span<const CatalogueEntry> backup_texts()
{
    // The std::array converts implicitly to a span of its 26 rows, in table order, without copying
    // them.
    return BACKUP_TEXTS;
}

} // namespace desktop
