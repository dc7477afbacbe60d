// Texts of code prompts and of copies handed to another program.

#include "desktop/text/catalogue.h"

namespace desktop {

namespace {

// Each of the eighteen initializers is a key followed by five texts, always in the order Turkish,
// English, French, Spanish, then Russian written in Latin letters. The declared size must match
// the list. One initializer too many fails to compile. A size larger than the list leaves
// value-initialized entries at the end, and the accessor below would still hand those out. Long
// texts are split into adjacent literals that the compiler joins with nothing between them, so
// each piece carries its own separating space, as in "ce " "programme". Braced names such as
// {action}, {email} or {seconds} appear identically in all five texts of an entry.
constexpr std::array<CatalogueEntry, 18> OPEN_AND_CODE_TEXTS{{
    {"code_title_authenticator",
     "{action} için doğrulayıcı kodu",
     "Authenticator code to {action}",
     "Code de l'authentificateur pour {action}",
     "Codigo del autenticador para {action}",
     "Kod autentifikatora: {action}"},
    {"code_title_mail",
     "{action} için e-posta kodu",
     "E-mail code to {action}",
     "Code recu par e-mail pour {action}",
     "Codigo recibido por correo para {action}",
     "Kod iz pisma: {action}"},
    {"code_prompt_authenticator",
     "Doğrulayıcı uygulamanızın Tarnwick için gösterdiği 6 haneli kodu girin:",
     "Enter the 6-digit code your authenticator app shows for Tarnwick:",
     "Saisissez le code a 6 chiffres que votre application d'authentification affiche pour Tarnwick :",
     "Introduzca el codigo de 6 digitos que su aplicacion de autenticacion muestra para Tarnwick:",
     "Vvedite 6-znachnyy kod, kotoryy prilozhenie-autentifikator pokazyvaet dlya Tarnwick:"},
    {"code_prompt_mail",
     "{email} adresine gönderilen 6 haneli kodu girin:",
     "Enter the 6-digit code sent to {email}:",
     "Saisissez le code a 6 chiffres envoye a {email} :",
     "Introduzca el codigo de 6 digitos enviado a {email}:",
     "Vvedite 6-znachnyy kod, otpravlennyy na {email}:"},
    {"code_action_sign_in", "oturum açmak", "sign in", "se connecter", "iniciar sesion", "vkhod"},
    {"code_action_preview",
     "{name} önizlemek",
     "preview {name}",
     "afficher l'apercu de {name}",
     "previsualizar {name}",
     "prosmotr {name}"},
    {"code_action_open_external",
     "{name} dosyasını başka bir programda açmak",
     "open {name} in another program",
     "ouvrir {name} dans un autre programme",
     "abrir {name} en otro programa",
     "otkrytie {name} v drugoy programme"},
    {"code_action_decrypt",
     "{name} şifresini kalıcı olarak çözmek",
     "decrypt {name} for good",
     "dechiffrer {name} definitivement",
     "descifrar {name} de forma permanente",
     "postoyannaya rasshifrovka {name}"},
    {"code_action_open", "{name} açmak", "open {name}", "ouvrir {name}", "abrir {name}", "otkrytie {name}"},
    {"external_relock_warning",
     "{name} {seconds} saniye içinde yeniden kilitlenecek. Değişikliklerinizi şimdi kaydedin; program "
     "dosyayı hâlâ açık tutuyorsa kilitleme program onu kapatana kadar bekler.",
     "{name} will be relocked in {seconds} seconds. Save your changes now; while the other program still "
     "holds the file open, the relock waits for it to close it.",
     "{name} sera reverrouille dans {seconds} secondes. Enregistrez vos modifications maintenant ; tant que "
     "l'autre programme garde le fichier ouvert, le reverrouillage attend qu'il le ferme.",
     "{name} se volvera a bloquear en {seconds} segundos. Guarde sus cambios ahora; mientras el otro "
     "programa mantenga el archivo abierto, el bloqueo espera a que lo cierre.",
     "{name} budet snova zablokirovan cherez {seconds} sekund. Sokhranite izmeneniya seychas; poka drugaya "
     "programma derzhit fayl otkrytym, blokirovka zhdet ego zakrytiya."},
    {"external_relock_waiting",
     "{name} başka bir programda hâlâ açık: program onu kapattıktan {seconds} saniye sonra yeniden "
     "kilitlenecek.",
     "{name} is still open in another program: it is relocked {seconds} seconds after that program closes "
     "it.",
     "{name} est encore ouvert dans un autre programme : il sera reverrouille {seconds} secondes apres que "
     "ce "
     "programme l'aura ferme.",
     "{name} sigue abierto en otro programa: se volvera a bloquear {seconds} segundos despues de que ese "
     "programa lo cierre.",
     "{name} vse eshche otkryt v drugoy programme: on budet zablokirovan cherez {seconds} sekund posle "
     "zakrytiya v etoy programme."},
    {"external_opener_status",
     "{program} {status} durumuyla sona erdi",
     "{program} ended with status {status}",
     "{program} s'est termine avec le code {status}",
     "{program} termino con el estado {status}",
     "{program} zavershilsya s kodom {status}"},
    {"external_opener_missing",
     "{program} başlatılamadı",
     "{program} could not be started",
     "{program} n'a pas pu etre lance",
     "{program} no se pudo iniciar",
     "{program} ne udalos zapustit"},
    {"external_open_failed",
     "{name} için varsayılan program açılamadı ({detail}); bu dosya türü için kayıtlı bir program "
     "olmayabilir. "
     "Şifresi çözülmüş kopya silindi.",
     "The default program for {name} could not be started ({detail}); no program may be registered for this "
     "type of file. The decrypted copy was removed.",
     "Le programme par defaut pour {name} n'a pas pu etre lance ({detail}) ; aucun programme n'est peut-etre "
     "associe a ce type de fichier. La copie dechiffree a ete supprimee.",
     "No se pudo iniciar el programa predeterminado para {name} ({detail}); puede que ningun programa este "
     "registrado para este tipo de archivo. La copia descifrada se elimino.",
     "Programmu po umolchaniyu dlya {name} ne udalos zapustit ({detail}); vozmozhno, dlya etogo tipa faylov "
     "net programmy. Rasshifrovannaya kopiya udalena."},
    {"external_open_failed_edited",
     "{name} için varsayılan program bir hatayla sona erdi ({detail}); kopyada değişiklikler olduğu için "
     "yeniden kilitlendi.",
     "The default program for {name} ended with an error ({detail}); the copy holds changes, so it is "
     "relocked.",
     "Le programme par defaut pour {name} s'est termine sur une erreur ({detail}) ; la copie contient des "
     "modifications, elle est donc reverrouillee.",
     "El programa predeterminado para {name} termino con un error ({detail}); la copia tiene cambios, asi "
     "que se vuelve a bloquear.",
     "Programma po umolchaniyu dlya {name} zavershilas s oshibkoy ({detail}); v kopii est izmeneniya, "
     "poetomu ona snova zablokirovana."},
    {"external_late_save_relocked",
     "{name} için yeniden kilitlemeden sonra gelen bir kayıt yeni bir sürüm olarak kilitlendi.",
     "A save of {name} that arrived after its relock was locked as a new version.",
     "Un enregistrement de {name} arrive apres son reverrouillage a ete verrouille comme nouvelle version.",
     "Un guardado de {name} que llego despues de su bloqueo se bloqueo como una nueva version.",
     "Sokhranenie {name}, poluchennoe posle blokirovki, zablokirovano kak novaya versiya."},
    {"external_late_save_failed",
     "{name} için sonradan gelen kayıt kilitlenemedi: {error}. Kopya, kilitlenebilene kadar saklanıyor.",
     "A later save of {name} could not be locked: {error}. The copy is kept until it can be.",
     "Un enregistrement ulterieur de {name} n'a pas pu etre verrouille : {error}. La copie est conservee "
     "jusqu'a ce qu'il le soit.",
     "Un guardado posterior de {name} no se pudo bloquear: {error}. La copia se conserva hasta que se pueda.",
     "Pozdnee sokhranenie {name} ne udalos zablokirovat: {error}. Kopiya sokhranyaetsya, poka eto ne "
     "udastsya."},
    {"preview_refused_for",
     "{name} önizlenmedi: {reason}",
     "{name} was not previewed: {reason}",
     "Aucun apercu de {name} : {reason}",
     "{name} no se previsualizo: {reason}",
     "{name} ne pokazan: {reason}"},
}};

} // namespace

// Read-only access to the table above. The array sits in an unnamed namespace with internal
// linkage, so this function is the only route to it from other files. The returned view spans
// every entry, so its size() is 18. Nothing is filtered, sorted, looked up or copied here.
std::span<const CatalogueEntry> open_and_code_texts()
{
    // A std::array converts implicitly to a span of const entries that points into the array's
    // static storage. The view therefore stays valid for the whole run and needs no allocation.
    // Because the table is constexpr and the elements are const, nothing can change a text through
    // the span.
    return OPEN_AND_CODE_TEXTS;
}

} // namespace desktop
