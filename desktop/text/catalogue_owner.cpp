// Texts of the owner's own flows: how sign-in codes arrive, the vault folder, open copies at quit
// and after a crash, and the start-up requests that wait for a sign-in.

#include "desktop/text/catalogue.h"

namespace desktop {

namespace {

// This table is a plain array rather than a std::array, so its length comes from the initializer
// list itself and no count needs updating when entries are added or removed. It currently holds 56
// entries, each a key followed by the Turkish, English, French, Spanish and Latin-letter Russian
// texts. The keys in this list are all distinct, but nothing in this file checks that.
// costly_kdf_question puts \n\n in every language so the closing question forms its own paragraph.
// Translations repeat their English placeholders, for example {count} in watch_password_reason and
// {names} in each leftover_copies text.
constexpr CatalogueEntry OWNER_TEXTS[] = {
    {"cancel", "İptal", "Cancel", "Annuler", "Cancelar", "Otmena"},
    {"sign_in_codes",
     "Giriş Kodları",
     "Sign-in Codes",
     "Codes de connexion",
     "Codigos de inicio de sesion",
     "Kody vkhoda"},
    {"codes_by_authenticator",
     "Doğrulayıcı uygulama (QR kodu)",
     "Authenticator app (QR code)",
     "Application d'authentification (code QR)",
     "App de autenticacion (codigo QR)",
     "Prilozhenie-autentifikator (QR-kod)"},
    {"codes_by_mail",
     "Sahip adresine e-posta",
     "E-mail to the owner address",
     "E-mail a l'adresse du proprietaire",
     "Correo a la direccion del propietario",
     "Pismo na adres vladeltsa"},
    {"codes_by_mail_to",
     "{email} adresine e-posta",
     "E-mail to {email}",
     "E-mail a {email}",
     "Correo a {email}",
     "Pismo na {email}"},
    {"codes_by_mail_needs_test",
     "E-posta kodları, sahip adresine bir test e-postası gönderildikten sonra seçilebilir.",
     "E-mail codes can be chosen once a test mail to the owner address went out.",
     "Les codes par e-mail peuvent etre choisis une fois qu'un e-mail de test est parti vers l'adresse du "
     "proprietaire.",
     "Los codigos por correo se pueden elegir cuando un correo de prueba haya salido hacia la direccion del "
     "propietario.",
     "Kody po pochte mozhno vybrat posle togo, kak testovoe pismo ushlo na adres vladeltsa."},
    {"codes_mail_test_sent",
     "Test e-postası gönderildi. Giriş kodları artık e-postayla gelebilir.",
     "The test mail went out. Sign-in codes can now come by e-mail.",
     "L'e-mail de test est parti. Les codes de connexion peuvent maintenant arriver par e-mail.",
     "El correo de prueba salio. Los codigos de inicio de sesion ya pueden llegar por correo.",
     "Testovoe pismo otpravleno. Kody vkhoda teper mogut prikhodit po pochte."},
    {"sign_in_codes_current",
     "Giriş kodları şuradan gelir: {method}",
     "Sign-in codes come from: {method}",
     "Les codes de connexion viennent de : {method}",
     "Los codigos de inicio de sesion llegan por: {method}",
     "Kody vkhoda prikhodyat cherez: {method}"},
    {"use_authenticator",
     "Doğrulayıcı Uygulamayı Kullan",
     "Use Authenticator App",
     "Utiliser l'application",
     "Usar la app de autenticacion",
     "Ispolzovat prilozhenie"},
    {"use_mail_codes",
     "E-postayı Kullan",
     "Use E-mail",
     "Utiliser l'e-mail",
     "Usar el correo",
     "Ispolzovat pochtu"},
    {"codes_mail_chosen",
     "Test e-postası gönderildi; giriş kodları artık e-postayla gelir.",
     "The test mail went out; sign-in codes now come by e-mail.",
     "L'e-mail de test est parti ; les codes de connexion arrivent desormais par e-mail.",
     "El correo de prueba salio; los codigos de inicio de sesion llegan ahora por correo.",
     "Testovoe pismo otpravleno; kody vkhoda teper prikhodyat po pochte."},
    {"codes_mail_air_gapped",
     "Test e-postası gönderildi, ancak hava boşluklu mod açık olduğu sürece kodlar doğrulayıcı uygulamadan "
     "gelir (Üretim Modu).",
     "The test mail went out, but while air-gapped mode is on (Production Mode) codes still come from the "
     "authenticator app.",
     "L'e-mail de test est parti, mais tant que le mode isole est actif (mode production), les codes "
     "viennent de l'application.",
     "El correo de prueba salio, pero mientras el modo aislado este activo (modo produccion) los codigos "
     "llegan de la app.",
     "Testovoe pismo otpravleno, no poka vklyuchen izolirovannyy rezhim (rabochiy rezhim), kody prikhodyat "
     "iz prilozheniya."},
    {"codes_use_recovery",
     "Bu kasa için doğrulayıcı uygulama kurulmamış. Kurtarma koduyla bir tane kurmak için giriş kartındaki "
     "Kurtarma düğmesini kullanın.",
     "No authenticator app is set up for this vault. Use Recovery on the sign-in card with your recovery "
     "code to set one up.",
     "Aucune application d'authentification n'est configuree pour ce coffre. Utilisez Recuperation sur la "
     "carte de connexion avec votre code de recuperation pour en configurer une.",
     "No hay ninguna app de autenticacion configurada para esta boveda. Use Recuperacion en la tarjeta de "
     "inicio de sesion con su codigo de recuperacion para configurar una.",
     "Dlya etogo khranilishcha ne nastroeno prilozhenie-autentifikator. Ispolzuyte Vosstanovlenie na "
     "kartochke vkhoda s kodom vosstanovleniya, chtoby nastroit ego."},
    {"mail_failed_use_authenticator",
     "Kod e-postayla gönderilemedi. Doğrulayıcı uygulamanızdaki kodu girin.",
     "The code could not be mailed. Enter the code from your authenticator app instead.",
     "Le code n'a pas pu etre envoye par e-mail. Saisissez plutot le code de votre application "
     "d'authentification.",
     "No se pudo enviar el codigo por correo. Introduzca el codigo de su app de autenticacion.",
     "Kod ne udalos otpravit po pochte. Vvedite kod iz prilozheniya-autentifikatora."},
    {"recovery_offer_authenticator",
     "Şimdi yeni bir doğrulayıcı uygulama kurulsun mu? Giriş kodları size ulaşmıyorsa veya eski uygulama "
     "kaybolduysa bunu yapın.",
     "Set up a new authenticator app now? Do this when sign-in codes do not reach you or the old app is "
     "lost.",
     "Configurer maintenant une nouvelle application d'authentification ? Faites-le si les codes de "
     "connexion ne vous parviennent pas ou si l'ancienne application est perdue.",
     "Configurar ahora una nueva app de autenticacion? Hagalo si los codigos no le llegan o perdio la app "
     "anterior.",
     "Nastroit seychas novoe prilozhenie-autentifikator? Sdelayte eto, esli kody vkhoda ne dokhodyat ili "
     "staroe prilozhenie utracheno."},
    {"authenticator_enrol_copy",
     "QR kodunu doğrulayıcı uygulamanızla tarayın ya da gizli anahtarı uygulamaya yazın. Ardından "
     "uygulamanın gösterdiği 6 haneli kodu girin: kurulum ancak bir kod geri geldiğinde tamamlanır.",
     "Scan the QR code with your authenticator app, or type the secret key into it. Then enter the 6-digit "
     "code the app shows: setup finishes only once a code came back.",
     "Scannez le code QR avec votre application d'authentification, ou saisissez-y la cle secrete. Puis "
     "saisissez le code a 6 chiffres affiche : la configuration ne se termine qu'une fois un code revenu.",
     "Escanee el codigo QR con su app de autenticacion o escriba en ella la clave secreta. Luego introduzca "
     "el codigo de 6 digitos que muestra: la configuracion termina solo cuando un codigo vuelve.",
     "Otskaniruyte QR-kod prilozheniem-autentifikatorom ili vvedite v nego sekretnyy klyuch. Zatem vvedite "
     "6-znachnyy kod iz prilozheniya: nastroyka zavershitsya tolko posle vvoda koda."},
    {"authenticator_qr_name",
     "Doğrulayıcı QR kodu",
     "Authenticator QR code",
     "Code QR d'authentification",
     "Codigo QR de autenticacion",
     "QR-kod autentifikatora"},
    {"authenticator_secret_line",
     "Gizli anahtar: {secret}",
     "Secret key: {secret}",
     "Cle secrete : {secret}",
     "Clave secreta: {secret}",
     "Sekretnyy klyuch: {secret}"},
    {"authenticator_code_label",
     "Uygulamadaki kod",
     "Code from the app",
     "Code de l'application",
     "Codigo de la app",
     "Kod iz prilozheniya"},
    {"authenticator_confirm", "Onayla", "Confirm", "Confirmer", "Confirmar", "Podtverdit"},
    {"authenticator_code_wrong",
     "Bu kod gösterilen anahtarla eşleşmiyor. Uygulamadaki güncel kodu girin.",
     "This code does not match the key shown. Enter the current code from the app.",
     "Ce code ne correspond pas a la cle affichee. Saisissez le code actuel de l'application.",
     "Este codigo no coincide con la clave mostrada. Introduzca el codigo actual de la app.",
     "Etot kod ne sootvetstvuet pokazannomu klyuchu. Vvedite tekushchiy kod iz prilozheniya."},
    {"authenticator_enrolled",
     "Doğrulayıcı uygulama kuruldu. Giriş kodları artık ondan gelir.",
     "The authenticator app is set up. Sign-in codes now come from it.",
     "L'application d'authentification est configuree. Les codes de connexion en viennent desormais.",
     "La app de autenticacion esta configurada. Los codigos de inicio de sesion llegan ahora de ella.",
     "Prilozhenie-autentifikator nastroeno. Kody vkhoda teper prikhodyat iz nego."},
    {"open_vault_folder",
     "Kasa Klasörünü Aç",
     "Open Vault Folder",
     "Ouvrir le dossier du coffre",
     "Abrir la carpeta de la boveda",
     "Otkryt papku khranilishcha"},
    {"tip_open_vault_folder",
     "Kasa klasörünü dosya yöneticisinde açar. Buraya konan dosyalar, pencerede girilen kasa şifresiyle "
     "şifrelenir.",
     "Opens the vault folder in the file manager. Files put there are encrypted with the vault password "
     "typed in the window.",
     "Ouvre le dossier du coffre dans le gestionnaire de fichiers. Les fichiers qu'on y place sont chiffres "
     "avec le mot de passe du coffre saisi dans la fenetre.",
     "Abre la carpeta de la boveda en el gestor de archivos. Los archivos que se ponen alli se cifran con la "
     "contrasena de la boveda escrita en la ventana.",
     "Otkryvaet papku khranilishcha v faylovom menedzhere. Polozhennye tuda fayly shifruyutsya parolem "
     "khranilishcha, vvedennym v okne."},
    {"vault_folder_opened",
     "Kasa klasörü açıldı: {path}",
     "Vault folder opened: {path}",
     "Dossier du coffre ouvert : {path}",
     "Carpeta de la boveda abierta: {path}",
     "Papka khranilishcha otkryta: {path}"},
    {"vault_folder_needs_disk",
     "Kasa, yapılandırılmış kapsayıcı diskinde duruyor; önce diski bağlayın.",
     "The vault lives on the configured container disk; attach the disk first.",
     "Le coffre se trouve sur le disque conteneur configure ; attachez d'abord le disque.",
     "La boveda esta en el disco contenedor configurado; conecte primero el disco.",
     "Khranilishche nakhoditsya na nastroennom diske-konteynere; snachala podklyuchite disk."},
    {"quit", "Çık", "Quit", "Quitter le programme", "Salir del programa", "Zavershit"},
    {"tip_quit",
     "Programı kapatır: açık kopyalar yeniden kilitlenir ve tüm düz kopyalar güvenle silinir.",
     "Ends the program: open copies are relocked and every plain copy is securely deleted.",
     "Quitte le programme : les copies ouvertes sont reverrouillees et chaque copie en clair est effacee de "
     "facon sure.",
     "Cierra el programa: las copias abiertas se vuelven a bloquear y cada copia en claro se borra de forma "
     "segura.",
     "Zavershaet programmu: otkrytye kopii snova blokiruyutsya, vse otkrytye kopii nadezhno udalyayutsya."},
    {"vault_password_prompt",
     "Kasa şifresi:",
     "Vault password:",
     "Mot de passe du coffre :",
     "Contrasena de la boveda:",
     "Parol khranilishcha:"},
    {"watch_password_reason",
     "Kasa klasörüne {count} dosya kondu. Onları şifrelemek için kasa şifresini girin.",
     "{count} file(s) were put into the vault folder. Enter the vault password to encrypt them.",
     "{count} fichier(s) ont ete places dans le dossier du coffre. Saisissez le mot de passe du coffre pour "
     "les chiffrer.",
     "Se pusieron {count} archivo(s) en la carpeta de la boveda. Introduzca la contrasena de la boveda para "
     "cifrarlos.",
     "V papku khranilishcha polozheno faylov: {count}. Vvedite parol khranilishcha, chtoby zashifrovat ikh."},
    {"watch_waiting_for_password",
     "Kasa klasöründeki {count} dosya kasa şifresini bekliyor; şifre alana yazıldığında şifrelenecekler.",
     "{count} file(s) in the vault folder wait for the vault password; they are encrypted once it is typed "
     "into its field.",
     "{count} fichier(s) du dossier du coffre attendent le mot de passe du coffre ; ils seront chiffres des "
     "qu'il sera saisi.",
     "{count} archivo(s) de la carpeta de la boveda esperan la contrasena; se cifraran en cuanto se escriba "
     "en su campo.",
     "Faylov v papke khranilishcha, ozhidayushchikh parolya: {count}; oni budut zashifrovany posle ego "
     "vvoda."},
    {"leftover_copies_kept",
     "Önceki bir çalışmadan kalan düzenlenmiş kopyalar saklandı: {names}. Bir sonraki girişte yeni sürüm "
     "olarak yeniden kilitlenecekler.",
     "Edited copies left by an earlier run were kept: {names}. They are relocked as new versions at the next "
     "sign-in.",
     "Des copies modifiees laissees par une execution precedente ont ete gardees : {names}. Elles seront "
     "reverrouillees comme nouvelles versions a la prochaine connexion.",
     "Se guardaron copias editadas que dejo una ejecucion anterior: {names}. Se volveran a bloquear como "
     "versiones nuevas en el proximo inicio de sesion.",
     "Sokhraneny izmenennye kopii ot predydushchego zapuska: {names}. Oni budut zablokirovany kak novye "
     "versii pri sleduyushchem vkhode."},
    {"leftover_password_reason",
     "Önceki bir çalışmadan kalan düzenlemeler kasa şifresiyle yeniden kilitlenecek: {names}.",
     "Edits kept from an earlier run are relocked with the vault password: {names}.",
     "Les modifications gardees d'une execution precedente sont reverrouillees avec le mot de passe du "
     "coffre : {names}.",
     "Los cambios guardados de una ejecucion anterior se vuelven a bloquear con la contrasena de la boveda: "
     "{names}.",
     "Izmeneniya, sokhranennye ot predydushchego zapuska, blokiruyutsya parolem khranilishcha: {names}."},
    {"leftover_copies_waiting",
     "Önceki bir çalışmadan kalan düzenlemeler kasa şifresini bekliyor: {names}.",
     "Edits kept from an earlier run wait for the vault password: {names}.",
     "Des modifications gardees d'une execution precedente attendent le mot de passe du coffre : {names}.",
     "Cambios guardados de una ejecucion anterior esperan la contrasena de la boveda: {names}.",
     "Izmeneniya ot predydushchego zapuska ozhidayut parolya khranilishcha: {names}."},
    {"leftover_copies_saved",
     "Önceki bir çalışmadan kalan düzenlemeler yeni sürüm olarak kaydedildi: {names}.",
     "Edits kept from an earlier run were saved as new versions: {names}.",
     "Les modifications gardees d'une execution precedente ont ete enregistrees comme nouvelles versions : "
     "{names}.",
     "Los cambios guardados de una ejecucion anterior se guardaron como versiones nuevas: {names}.",
     "Izmeneniya ot predydushchego zapuska sokhraneny kak novye versii: {names}."},
    {"leftover_copies_gone",
     "Önceki bir çalışmadan kalan düzenlemeler silindi, çünkü kasa dosyaları artık yok: {names}.",
     "Edits kept from an earlier run were deleted because their vault files no longer exist: {names}.",
     "Des modifications gardees d'une execution precedente ont ete effacees, car leurs fichiers du coffre "
     "n'existent plus : {names}.",
     "Se borraron cambios guardados de una ejecucion anterior porque sus archivos de la boveda ya no "
     "existen: {names}.",
     "Izmeneniya ot predydushchego zapuska udaleny, potomu chto ikh fayly khranilishcha bolshe ne "
     "sushchestvuyut: {names}."},
    {"leftover_copies_not_relocked",
     "Bu kasa şifresi önceki çalışmadan kalan düzenlemeleri açmıyor; kopyalar doğru şifre girilene kadar "
     "saklanır: {names}.",
     "The vault password does not open these files; their edited copies stay until the right one is typed: "
     "{names}.",
     "Le mot de passe du coffre n'ouvre pas ces fichiers ; leurs copies modifiees restent jusqu'a ce que le "
     "bon soit saisi : {names}.",
     "La contrasena de la boveda no abre estos archivos; sus copias editadas se quedan hasta que se escriba "
     "la correcta: {names}.",
     "Parol khranilishcha ne otkryvaet eti fayly; izmenennye kopii ostayutsya do vvoda vernogo parolya: "
     "{names}."},
    {"delete_open_copy_edited",
     "{name} açık ve kopyasında kaydedilmemiş düzenlemeler var. Silmeden önce yeniden kilitleyin; silmek bu "
     "düzenlemeleri kaybederdi.",
     "{name} is open and its copy holds edits. Relock it before deleting; deleting would lose those edits.",
     "{name} est ouvert et sa copie contient des modifications. Reverrouillez-le avant de supprimer ; "
     "supprimer perdrait ces modifications.",
     "{name} esta abierto y su copia tiene cambios. Vuelva a bloquearlo antes de eliminar; eliminar perderia "
     "esos cambios.",
     "{name} otkryt, i ego kopiya soderzhit izmeneniya. Zablokiruyte ego pered udaleniem; udalenie poteryalo "
     "by eti izmeneniya."},
    {"quit_relock_question",
     "{name} başka bir programda açık ve düzenlendi. Tarnwick kapanmadan önce düzenlemeler yeni sürüm olarak "
     "yeniden kilitlenir ve kopya silinir.",
     "{name} is open in another program and was edited. Before Tarnwick quits, the edits are relocked as a "
     "new version and the copy is deleted.",
     "{name} est ouvert dans un autre programme et a ete modifie. Avant que Tarnwick ne quitte, les "
     "modifications sont reverrouillees comme nouvelle version et la copie est effacee.",
     "{name} esta abierto en otro programa y fue editado. Antes de que Tarnwick se cierre, los cambios se "
     "vuelven a bloquear como version nueva y la copia se borra.",
     "{name} otkryt v drugoy programme i izmenen. Pered zaversheniem Tarnwick izmeneniya blokiruyutsya kak "
     "novaya versiya, a kopiya udalyaetsya."},
    {"relock_and_quit",
     "Kilitle ve Çık",
     "Relock and quit",
     "Reverrouiller et quitter",
     "Bloquear y salir",
     "Zablokirovat i vyyti"},
    {"relock_target_gone",
     "{name} kasa dosyası artık yok; açık kopya geri yazılmadı.",
     "The vault file {name} no longer exists; its open copy was not written back.",
     "Le fichier du coffre {name} n'existe plus ; sa copie ouverte n'a pas ete reecrite.",
     "El archivo de la boveda {name} ya no existe; su copia abierta no se volvio a escribir.",
     "Fayl khranilishcha {name} bolshe ne sushchestvuet; ego otkrytaya kopiya ne zapisana obratno."},
    {"wizard_wait_for_task",
     "Çalışan görev bitene kadar bekleyin; sihirbaz dosyaları bu pencerede şifreler.",
     "Wait until the running task has finished; the wizard encrypts files in this window.",
     "Attendez la fin de la tache en cours ; l'assistant chiffre les fichiers dans cette fenetre.",
     "Espere a que termine la tarea en curso; el asistente cifra los archivos en esta ventana.",
     "Dozhdites okonchaniya tekushchey zadachi; master shifruet fayly v etom okne."},
    {"startup_encrypt_password",
     "{name} şifrelenmek üzere verildi. Kasa şifresini girin.",
     "{name} was handed over to be encrypted. Enter the vault password.",
     "{name} a ete transmis pour etre chiffre. Saisissez le mot de passe du coffre.",
     "{name} se entrego para cifrarlo. Introduzca la contrasena de la boveda.",
     "{name} peredan dlya shifrovaniya. Vvedite parol khranilishcha."},
    {"startup_encrypt_not_done",
     "{name} şifrelenmedi ve düz kaldı.",
     "{name} was not encrypted and stays plain.",
     "{name} n'a pas ete chiffre et reste en clair.",
     "{name} no se cifro y sigue sin cifrar.",
     "{name} ne zashifrovan i ostaetsya otkrytym."},
    {"startup_open_after_sign_in",
     "{name} giriş yaptıktan sonra açılacak.",
     "{name} opens once you have signed in.",
     "{name} s'ouvrira une fois connecte.",
     "{name} se abrira cuando inicie sesion.",
     "{name} otkroetsya posle vkhoda."},
    {"startup_open_password",
     "{name} açılmak üzere verildi. Kasa şifresini girin.",
     "{name} was handed over to be opened. Enter the vault password.",
     "{name} a ete transmis pour etre ouvert. Saisissez le mot de passe du coffre.",
     "{name} se entrego para abrirlo. Introduzca la contrasena de la boveda.",
     "{name} peredan dlya otkrytiya. Vvedite parol khranilishcha."},
    {"startup_open_not_done",
     "{name} açılmadı.",
     "{name} was not opened.",
     "{name} n'a pas ete ouvert.",
     "{name} no se abrio.",
     "{name} ne otkryt."},
    {"watched_file_encrypted",
     "Kasa klasörüne konan {name} şifrelendi",
     "Encrypted {name}, put into the vault folder",
     "{name}, place dans le dossier du coffre, a ete chiffre",
     "Se cifro {name}, puesto en la carpeta de la boveda",
     "Zashifrovan {name}, polozhennyy v papku khranilishcha"},
    {"search_failed",
     "Güvenli arama başarısız: {message}",
     "Secure search failed: {message}",
     "Recherche securisee echouee : {message}",
     "La busqueda segura fallo: {message}",
     "Bezopasnyy poisk ne udalsya: {message}"},
    {"costly_kdf_question",
     "{name} bu kurulumun kullandığından çok daha pahalı bir anahtar türetme istiyor ({cost}). Açmak "
     "{duration} "
     "ve {memory} bellek alır. Yalnızca nereden geldiğine güveniyorsanız açın.\n\nYine de açılsın mı?",
     "{name} asks for key derivation far costlier than this installation uses ({cost}). Opening it would "
     "take "
     "{duration} and {memory} of memory. Open it only if you trust where it came from.\n\nOpen it anyway?",
     "{name} demande une derivation de cle bien plus couteuse que celle de cette installation ({cost}). "
     "L'ouvrir prendrait {duration} et {memory} de memoire. Ne l'ouvrez que si vous faites confiance a sa "
     "provenance.\n\nL'ouvrir quand meme ?",
     "{name} pide una derivacion de clave mucho mas costosa que la de esta instalacion ({cost}). Abrirlo "
     "tardaria {duration} y {memory} de memoria. Abralo solo si confia en su origen.\n\nAbrirlo de todos "
     "modos?",
     "{name} trebuet vyvoda klyucha gorazdo dorozhe, chem v etoy ustanovke ({cost}). Otkrytie zaymet "
     "{duration} "
     "i {memory} pamyati. Otkryvayte, tolko esli doveryaete istochniku.\n\nVse ravno otkryt?"},
    {"needs_sign_in_tip",
     "Bunu kullanmak için önce giriş yapın.",
     "Sign in first to use this.",
     "Connectez-vous d'abord pour utiliser ceci.",
     "Inicie sesion primero para usar esto.",
     "Snachala voydite, chtoby ispolzovat eto."},
    {"risk_missing",
     "Eksik: artık diskte değil",
     "Missing: no longer on disk",
     "Manquant: n'est plus sur le disque",
     "Falta: ya no esta en el disco",
     "Otsutstvuet: bolshe net na diske"},
    {"file_missing_note", "eksik", "missing", "manquant", "falta", "otsutstvuet"},
    {"remove_from_list",
     "Listeden Kaldır",
     "Remove from List",
     "Retirer de la liste",
     "Quitar de la lista",
     "Ubrat iz spiska"},
    {"removed_from_list",
     "{count} eksik dosya listeden kaldırıldı.",
     "Removed {count} missing file(s) from the list.",
     "{count} fichier(s) manquant(s) retire(s) de la liste.",
     "Se quitaron {count} archivo(s) que faltan de la lista.",
     "Iz spiska ubrano otsutstvuyushchikh faylov: {count}."},
    {"instance_not_answering",
     "Tarnwick bu veri klasörü için zaten çalışıyor ama yanıt vermedi. Açık pencereyi kapatın ya da biraz "
     "bekleyip yeniden deneyin.",
     "Tarnwick is already running for this data folder but did not answer. Close the open window, or wait a "
     "moment and try again.",
     "Tarnwick est deja lance pour ce dossier de donnees mais n'a pas repondu. Fermez la fenetre ouverte, ou "
     "attendez un instant et reessayez.",
     "Tarnwick ya se esta ejecutando para esta carpeta de datos pero no respondio. Cierre la ventana "
     "abierta, "
     "o espere un momento e intentelo de nuevo.",
     "Tarnwick uzhe zapushchen dlya etoy papki dannykh, no ne otvetil. Zakroyte otkrytoe okno ili podozhdite "
     "i poprobuyte snova."},
};

} // namespace

// Returns the owner texts as one view over the whole array. Because the length is deduced, size()
// is 56 now and follows any entry that is appended or removed without further edits. No copy is
// made and no key is looked up here.
std::span<const CatalogueEntry> owner_texts()
{
    // Converting the array directly to a span keeps its length, which returning a bare pointer
    // would lose. The view stays valid for the whole run because the array has static storage
    // duration and, being constexpr, cannot be modified.
    return OWNER_TEXTS;
}

} // namespace desktop
