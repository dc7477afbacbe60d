// Texts of the container disk and its preparation dialog.

#include "desktop/text/catalogue.h"

namespace desktop {

namespace {

// Ten entries share the key-then-five-languages layout of the other catalogue tables. As with any
// std::array, the size 10 has to track the list: extra initializers do not compile, and missing
// ones leave value-initialized entries at the end. Only container_attached uses a braced
// placeholder, {path}, and all five of its texts contain it. The long container_prep_info_linux
// paragraph is made of adjacent literals joined without separators, so every piece except the last
// ends with its own space. Only the Turkish texts use non-ASCII letters; the French and Spanish
// texts are written without accents.
constexpr std::array<CatalogueEntry, 10> CONTAINER_TEXTS{{
    {"container_status",
     "Kapsayıcı durumu",
     "Container status",
     "Etat du conteneur",
     "Estado del contenedor",
     "Sostoyanie konteynera"},
    {"container_mounted_status",
     "Bağlı. Harici açma etkinleştirilebilir.",
     "Mounted. Open External can be enabled.",
     "Monte. L'ouverture externe peut etre activee.",
     "Montado. La apertura externa se puede activar.",
     "Podklyuchen. Vneshnee otkrytie mozhno vklyuchit."},
    {"container_unmounted_status",
     "Bağlı değil. Harici açma engelli kalır.",
     "Not mounted. Open External stays blocked.",
     "Non monte. L'ouverture externe reste bloquee.",
     "No montado. La apertura externa sigue bloqueada.",
     "Ne podklyuchen. Vneshnee otkrytie ostaetsya zablokirovannym."},
    {"container_prep_info_linux",
     "Kasayı ext4 dosya sistemi içeren bir disk görüntüsünde (.img, .vhd veya .vhdx) tutun. Görüntü "
     "bağlıyken kasa oraya taşınır ve harici açma kullanılabilir; yalnızca kapsayıcı modunda yeni içe "
     "aktarmalar oraya gider ve yapılandırılmış görüntü bağlı değilken kasa işlemleri engellenir. Disk "
     "görüntüsünün kendisi şifreli değildir: içindeki her dosya kendi şifrelemesiyle korunur.",
     "Keep the vault on a disk image (.img, .vhd or .vhdx) that holds an ext4 file system. While it is "
     "mounted the vault moves onto it and Open External can be used; in container-only mode new imports "
     "go there, and vault actions stay blocked while a configured image is not mounted. The disk image "
     "itself is not encrypted: every file on it stays protected by its own encryption.",
     "Gardez le coffre sur une image disque (.img, .vhd ou .vhdx) contenant un systeme de fichiers ext4. "
     "Tant qu'elle est montee, le coffre y est deplace et l'ouverture externe est possible ; en mode "
     "conteneur seul, les nouveaux imports y vont, et les actions du coffre restent bloquees tant qu'une "
     "image configuree n'est pas montee. L'image disque elle-meme n'est pas chiffree : chaque fichier "
     "reste protege par son propre chiffrement.",
     "Guarde la boveda en una imagen de disco (.img, .vhd o .vhdx) con un sistema de archivos ext4. "
     "Mientras este montada, la boveda se traslada a ella y se puede usar la apertura externa; en modo "
     "solo contenedor las nuevas importaciones van alli, y las acciones de la boveda quedan bloqueadas "
     "mientras una imagen configurada no este montada. La imagen de disco en si no esta cifrada: cada "
     "archivo sigue protegido por su propio cifrado.",
     "Khranite khranilishche na obraze diska (.img, .vhd ili .vhdx) s faylovoy sistemoy ext4. Poka on "
     "podklyuchen, khranilishche perenositsya na nego i vneshnee otkrytie dostupno; v rezhime tolko "
     "konteynera novye importy idut tuda, a deystviya khranilishcha blokiruyutsya, poka nastroennyy obraz "
     "ne podklyuchen. Sam obraz diska ne zashifrovan: kazhdyy fayl na nem zashchishchen sobstvennym "
     "shifrovaniem."},
    {"container_created",
     "Disk görüntüsü oluşturuldu.",
     "The disk image was created.",
     "L'image disque a ete creee.",
     "Se creo la imagen de disco.",
     "Obraz diska sozdan."},
    {"container_create_failed",
     "Disk görüntüsü oluşturulamadı. Bu yolda zaten bir dosya olabilir ya da mkfs.ext4 kurulu değil.",
     "The disk image could not be created. A file may already exist at this path, or mkfs.ext4 is not "
     "installed.",
     "L'image disque n'a pas pu etre creee. Un fichier existe peut-etre deja a ce chemin, ou mkfs.ext4 "
     "n'est pas installe.",
     "No se pudo crear la imagen de disco. Puede que ya exista un archivo en esta ruta o que mkfs.ext4 no "
     "este instalado.",
     "Ne udalos sozdat obraz diska. Vozmozhno, po etomu puti uzhe est fayl ili mkfs.ext4 ne ustanovlen."},
    {"container_attached",
     "Disk görüntüsü {path} konumuna bağlandı.",
     "The disk image is mounted at {path}.",
     "L'image disque est montee sur {path}.",
     "La imagen de disco esta montada en {path}.",
     "Obraz diska podklyuchen v {path}."},
    {"container_attach_failed",
     "Disk görüntüsü bağlanamadı. Görüntünün var olduğunu ve udisks2 ya da fuse2fs kurulu olduğunu "
     "denetleyin.",
     "The disk image could not be mounted. Check that the image exists and that udisks2 or fuse2fs is "
     "installed.",
     "L'image disque n'a pas pu etre montee. Verifiez que l'image existe et que udisks2 ou fuse2fs est "
     "installe.",
     "No se pudo montar la imagen de disco. Compruebe que la imagen existe y que udisks2 o fuse2fs esta "
     "instalado.",
     "Ne udalos podklyuchit obraz diska. Proverte, chto obraz sushchestvuet i ustanovlen udisks2 ili "
     "fuse2fs."},
    {"container_detached",
     "Disk görüntüsü ayrıldı.",
     "The disk image was unmounted.",
     "L'image disque a ete demontee.",
     "Se desmonto la imagen de disco.",
     "Obraz diska otklyuchen."},
    {"container_detach_failed",
     "Disk görüntüsü ayrılamadı. Üzerindeki dosyaları kullanan programları kapatıp yeniden deneyin.",
     "The disk image could not be unmounted. Close the programs that use files on it and try again.",
     "L'image disque n'a pas pu etre demontee. Fermez les programmes qui utilisent ses fichiers et "
     "reessayez.",
     "No se pudo desmontar la imagen de disco. Cierre los programas que usan sus archivos e intentelo de "
     "nuevo.",
     "Ne udalos otklyuchit obraz diska. Zakroyte programmy, ispolzuyushchie fayly na nem, i povtorite."},
}};

} // namespace

// Exposes the container table as a read-only view whose size() is 10. Because the array has
// internal linkage, other files reach these entries only through this function. Nothing is copied
// or looked up here.
std::span<const CatalogueEntry> container_texts()
{
    // The std::array becomes a span over its static storage. The span keeps the array's length,
    // and it stays valid for the program's lifetime, so callers may hold on to it.
    return CONTAINER_TEXTS;
}

} // namespace desktop
