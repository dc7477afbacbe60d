/*
 * Packs a folder tree into a deflated ZIP, and unpacks a ZIP only after checking every entry. For
 * writing, FolderWalker gathers regular files in sorted depth-first order, write_folder_archive
 * appends the caller's extra files, and write_zip or write_empty_archive fills a ".part" file.
 * sync_file then flushes that file before it is renamed into place. For reading,
 * extract_validated_archive opens the archive with libzip, scans the raw central directory for NUL
 * bytes and checks all names and types in check_entries. Only then does it create the staging
 * folder and stream each file out with extract_file. ZipPtr, ZipFilePtr and FdCloser release
 * handles on every exit path.
 */
#include "platform/folder_archive.h"

#include "core/errors.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {
namespace fs = std::filesystem;

struct ZipCloser
{
    // zip_discard abandons the archive without writing anything, so one dropped by an exception
    // leaves no output; write_zip calls zip_close itself on success.
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser
{
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct FdCloser
{
    // A negative value means open failed, and then nothing is closed.
    int fd;
    ~FdCloser()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// zip_open fails before there is an archive to ask, so its error code is turned into text here.
std::string open_error(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return message;
}

struct PendingFile
{
    fs::path source;
    std::string name;
};

// m_options is held by reference, so the walker must not outlive the options it was given. walk
// moves its result out and is meant to be called once.
class FolderWalker
{
public:
    FolderWalker(const fs::path& root, const FolderArchiveOptions& options, std::set<fs::path> own_files)
        : m_root(root)
        , m_options(options)
        , m_own_files(std::move(own_files))
    {}

    std::vector<PendingFile> walk()
    {
        visit(m_root, "");
        return std::move(m_files);
    }

private:
    // The whole listing is read and sorted first, so entries come out in the same name-sorted
    // order on every run. prefix is the entry path so far: empty at the top, ending in "/" below
    // it.
    void visit(const fs::path& dir, const std::string& prefix)
    {
        std::vector<fs::directory_entry> entries;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            entries.push_back(*it);
        }
        if (ec) {
            throw core::Error("Cannot read folder " + dir.string() + ": " + ec.message());
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            // symlink_status does not follow links, so a link is neither a directory nor a regular
            // file here and is dropped unfollowed.
            const fs::file_status status = entry.symlink_status(ec);
            if (ec) {
                throw core::Error("Cannot read " + entry.path().string() + ": " + ec.message());
            }
            if (name.find('\\') != std::string::npos) {
                // The reader refuses such names, so a backup holding one could never be restored.
                throw core::Error("Cannot archive a name containing a backslash: " + entry.path().string());
            }
            if (fs::is_directory(status)) {
                // The skip applies only at the top: a folder "cache" directly below the root is
                // skipped, but "a/cache" is still walked.
                if (!(prefix.empty() && m_options.skip_top_level.contains(name))) {
                    visit(entry.path(), prefix + name + "/");
                }
            } else if (fs::is_regular_file(status) && !skipped_file(entry.path(), name) &&
                       !(prefix.empty() && m_options.skip_top_level.contains(name))) {
                // Opening the file now reports an unreadable one before any archive is started.
                std::ifstream probe(entry.path(), std::ios::binary);
                if (!probe) {
                    throw core::Error("Cannot read file " + entry.path().string());
                }
                m_files.push_back({entry.path(), prefix + name});
            }
        }
    }

    // Own files are compared as absolute, lexically normalised paths, so the archive, its part
    // file and skip_files are left out even inside the folder.
    bool skipped_file(const fs::path& path, const std::string& name) const
    {
        const bool working = std::any_of(m_options.skip_suffixes.begin(),
                                         m_options.skip_suffixes.end(),
                                         [&](const std::string& suffix) { return name.ends_with(suffix); });
        return working || m_own_files.contains(fs::absolute(path).lexically_normal());
    }

    fs::path m_root;
    const FolderArchiveOptions& m_options;
    std::set<fs::path> m_own_files;
    std::vector<PendingFile> m_files;
};

void write_empty_archive(const fs::path& path)
{
    // libzip writes no file at all for an archive without entries.
    constexpr std::array<char, 22> END_OF_CENTRAL_DIRECTORY = {'P', 'K', 5, 6};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(END_OF_CENTRAL_DIRECTORY.data(), END_OF_CENTRAL_DIRECTORY.size());
    if (!out.flush()) {
        throw core::Error("Cannot write archive " + path.string());
    }
}

// The part file is flushed to disk before the rename publishes it; any failure throws with errno's
// text.
void sync_file(const fs::path& path)
{
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0 || ::fsync(file.fd) != 0) {
        throw core::Error("Cannot write archive " + path.string() + ": " + std::strerror(errno));
    }
}

void write_zip(const fs::path& part, const std::vector<PendingFile>& files)
{
    int code = 0;
    // ZIP_TRUNCATE discards a ".part" left by an earlier attempt instead of adding to it.
    ZipPtr zip(zip_open(part.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!zip) {
        throw core::Error("Cannot create archive " + part.string() + ": " + open_error(code));
    }
    for (const auto& file : files) {
        // Start 0 with length 0 takes the whole file.
        zip_source_t* source = zip_source_file(zip.get(), file.source.c_str(), 0, 0);
        if (source == nullptr) {
            throw core::Error("Cannot read file " + file.source.string() + ": " + zip_strerror(zip.get()));
        }
        const zip_int64_t index = zip_file_add(zip.get(), file.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // On failure zip_file_add leaves the source with the caller, so it is freed here; once
        // added, the archive owns it.
        if (index < 0) {
            zip_source_free(source);
            throw core::Error("Cannot add " + file.name + ": " + zip_strerror(zip.get()));
        }
        if (zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
            throw core::Error("Cannot compress " + file.name + ": " + zip_strerror(zip.get()));
        }
    }
    // zip_close frees the handle only on success; on failure the handle stays owned and ZipCloser
    // discards it.
    if (zip_close(zip.get()) != 0) {
        throw core::Error("Cannot write archive " + part.string() + ": " + zip_strerror(zip.get()));
    }
    (void)zip.release(); // zip_close freed it
}

// ---- reading -------------------------------------------------------------------

struct CheckedEntry
{
    zip_uint64_t index;
    std::string name; // without a directory entry's trailing "/"
    bool directory;
};

// NUL bytes are shown as "?" so the message is not cut short at the first NUL.
[[noreturn]] void refuse(std::string_view why, std::string_view name)
{
    std::string shown(name);
    std::replace(shown.begin(), shown.end(), '\0', '?');
    throw core::Error("Archive refused: " + std::string(why) + ": " + shown);
}

// The name is split on "/". For "a/b" the loop yields "a" (start 0, end 1), then "b" (start 2, end
// 3), and stops at start 4. A trailing slash leaves an empty last part, so a file named "a/" is
// refused.
void check_components(std::string_view name)
{
    if (name.empty() || name.front() == '/') {
        refuse("absolute or empty entry name", name);
    }
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        refuse("backslash or NUL in entry name", name);
    }
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        refuse("drive letter in entry name", name);
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            refuse("empty, \".\" or \"..\" component in entry name", name);
        }
        start = end + 1;
    }
}

// Bytes are read least significant first: 0x34 0x12 with width 2 give 0x1234. bytes.at throws when
// the range runs past the end.
std::uint64_t little_endian(const std::string& bytes, std::size_t at, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    }
    return value;
}

std::string read_range(std::ifstream& in, std::uint64_t offset, std::size_t size)
{
    std::string bytes(size, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
        throw core::Error("Archive refused: unreadable central directory");
    }
    return bytes;
}

/// libzip turns a NUL byte inside an entry name into a space, so the names are
/// also read straight from the central directory, where a NUL is still a NUL.
void refuse_nul_in_raw_names(const fs::path& archive)
{
    std::ifstream in(archive, std::ios::binary);
    const std::uint64_t size = fs::file_size(archive);
    // The end record is 22 bytes plus a comment of at most 0xFFFF bytes, so it lies within this
    // tail; rfind takes the last signature found there.
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 0xFFFF));
    const std::string tail = read_range(in, size - tail_size, tail_size);
    const auto end = tail.rfind(std::string_view("PK\x05\x06", 4));
    if (end == std::string::npos || end + 22 > tail.size()) {
        throw core::Error("Archive refused: no central directory");
    }
    // These are the end record's fields: entry count at 10, directory size at 12, directory offset
    // at 16.
    std::uint64_t count = little_endian(tail, end + 10, 2);
    std::uint64_t offset = little_endian(tail, end + 16, 4);
    std::uint64_t length = little_endian(tail, end + 12, 4);
    // A saturated field means the real values sit in the ZIP64 end record. Its locator lies 20
    // bytes before the end record and holds the record's offset at 8; the record itself holds
    // count at 32, size at 40 and offset at 48.
    if (count == 0xFFFF || offset == 0xFFFFFFFF || length == 0xFFFFFFFF) {
        if (end < 20 || tail.compare(end - 20, 4, "PK\x06\x07") != 0) {
            throw core::Error("Archive refused: no ZIP64 central directory");
        }
        const std::string record = read_range(in, little_endian(tail, end - 20 + 8, 8), 56);
        count = little_endian(record, 32, 8);
        length = little_endian(record, 40, 8);
        offset = little_endian(record, 48, 8);
    }
    // The check is written as length > size - offset so that it cannot overflow.
    if (offset > size || length > size - offset) {
        throw core::Error("Archive refused: central directory out of range");
    }
    const std::string directory = read_range(in, offset, static_cast<std::size_t>(length));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each central header is 46 fixed bytes, then the name, extra field and comment, whose
        // lengths sit at 28, 30 and 32. With lengths 5, 9 and 0 the next header begins 60 bytes
        // on.
        if (at + 46 > directory.size() || directory.compare(at, 4, "PK\x01\x02") != 0) {
            throw core::Error("Archive refused: damaged central directory");
        }
        const auto name_length = static_cast<std::size_t>(little_endian(directory, at + 28, 2));
        const auto skip =
            name_length + little_endian(directory, at + 30, 2) + little_endian(directory, at + 32, 2);
        if (at + 46 + name_length > directory.size()) {
            throw core::Error("Archive refused: damaged central directory");
        }
        const std::string_view name(directory.data() + at + 46, name_length);
        if (name.find('\0') != std::string_view::npos) {
            refuse("backslash or NUL in entry name", name);
        }
        at += 46 + static_cast<std::size_t>(skip);
    }
}

std::string raw_name(zip_t* zip, zip_uint64_t index)
{
    // ZIP_FL_ENC_RAW gives the stored bytes without conversion, so names are checked as written in
    // the archive.
    const char* name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (name == nullptr) {
        refuse("unreadable entry name", std::to_string(index));
    }
    return name;
}

std::vector<CheckedEntry> check_entries(zip_t* zip)
{
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    std::vector<CheckedEntry> entries;
    std::set<std::string> names;
    std::set<std::string> folders;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        std::string name = raw_name(zip, i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip, i, ZIP_FL_ENC_RAW, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
            refuse("unreadable entry", name);
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip, i, 0, &opsys, &attributes) != 0) {
            refuse("unreadable entry attributes", name);
        }
        // A trailing "/" marks a directory entry. It is removed so that "a/" and "a" count as one
        // name in the duplicate check.
        const bool directory = name.ends_with('/');
        if (directory) {
            name.pop_back();
        }
        check_components(name);
        // Unix entries keep st_mode in the upper 16 bits. A type of 0 passes; any type other than
        // directory for a directory entry, or regular file for a file entry, is refused.
        // Attributes from other systems are not checked.
        if (opsys == ZIP_OPSYS_UNIX) {
            const auto type = (attributes >> 16) & S_IFMT;
            if (type != 0 && type != (directory ? S_IFDIR : S_IFREG)) {
                refuse("symbolic link or special entry", name);
            }
        }
        if (!names.insert(name).second) {
            refuse("duplicate entry", name);
        }
        // Every parent of each name is recorded, and files are tested after all entries are seen.
        // So files "a" and "a/b" are refused whichever comes first.
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            folders.insert(name.substr(0, slash));
        }
        if (directory) {
            folders.insert(name);
        }
        entries.push_back({i, std::move(name), directory});
    }
    for (const auto& entry : entries) {
        if (!entry.directory && folders.contains(entry.name)) {
            refuse("file used as a folder", entry.name);
        }
    }
    return entries;
}

void extract_file(zip_t* zip, const CheckedEntry& entry, const fs::path& target)
{
    ZipFilePtr in(zip_fopen_index(zip, entry.index, 0));
    if (!in) {
        throw core::Error("Cannot read " + entry.name + ": " + zip_strerror(zip));
    }
    // O_EXCL and O_NOFOLLOW refuse anything already at the target, including a link. New files get
    // mode 0600.
    FdCloser out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) {
        throw core::Error("Cannot write " + target.string() + ": " + std::strerror(errno));
    }
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            throw core::Error("Cannot read " + entry.name + ": " + zip_file_strerror(in.get()));
        }
        if (n == 0) {
            break;
        }
        // write may store fewer bytes than asked, so the loop resumes at done until the whole
        // chunk is out.
        for (zip_int64_t done = 0; done < n;) {
            const ssize_t written = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (written < 0) {
                throw core::Error("Cannot write " + target.string() + ": " + std::strerror(errno));
            }
            done += written;
        }
    }
}

} // namespace

std::vector<std::string>
write_folder_archive(const fs::path& folder, const fs::path& archive, const FolderArchiveOptions& options)
{
    // The archive and its part file join the own-file set, so an archive written inside the folder
    // never holds itself.
    const fs::path part = archive.string() + ".part";
    std::set<fs::path> own = {fs::absolute(archive).lexically_normal(),
                              fs::absolute(part).lexically_normal()};
    for (const fs::path& skipped : options.skip_files) {
        own.insert(fs::absolute(skipped).lexically_normal());
    }
    std::vector<PendingFile> files = FolderWalker(folder, options, own).walk();
    // Each extra removes any walked file, or earlier extra, with the same name and goes to the
    // end. Walked files keep their sorted order, and a later extra with a repeated name wins.
    for (const auto& extra : options.extra_files) {
        const std::string& name = extra.first;
        check_components(name);
        std::erase_if(files, [&](const PendingFile& file) { return file.name == name; });
        files.push_back({extra.second, name});
    }

    std::error_code ec;
    try {
        if (files.empty()) {
            write_empty_archive(part);
        } else {
            write_zip(part, files);
        }
        sync_file(part);
    } catch (...) {
        fs::remove(part, ec);
        throw;
    }
    // std::filesystem::rename replaces an existing archive.
    fs::rename(part, archive, ec);
    if (ec) {
        fs::remove(part, ec);
        throw core::Error("Cannot write archive " + archive.string() + ": " + ec.message());
    }
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& file : files) {
        names.push_back(file.name);
    }
    return names;
}

std::vector<std::string> extract_validated_archive(const fs::path& archive, const fs::path& staging)
{
    int code = 0;
    ZipPtr zip(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!zip && code == ZIP_ER_EXISTS) {
        // libzip itself refuses an archive naming one entry twice.
        refuse("duplicate entry", archive.string());
    }
    if (!zip) {
        throw core::Error("Cannot open archive " + archive.string() + ": " + open_error(code));
    }
    // All checks run before staging is created, so a refused archive leaves nothing on disk.
    refuse_nul_in_raw_names(archive);
    const std::vector<CheckedEntry> entries = check_entries(zip.get());

    std::error_code ec;
    // Errors here are ignored; mkdir reports them. Because mkdir fails when staging exists,
    // extraction never mixes into an old folder.
    fs::create_directories(staging.parent_path(), ec);
    if (::mkdir(staging.c_str(), 0700) != 0) {
        throw core::Error("Cannot create staging folder " + staging.string() + ": " + std::strerror(errno));
    }
    std::vector<std::string> files;
    try {
        for (const auto& entry : entries) {
            const fs::path target = staging / entry.name;
            // Folders come from directory entries and from parents of file entries, so archives
            // without directory entries still extract.
            fs::create_directories(entry.directory ? target : target.parent_path());
            if (!entry.directory) {
                extract_file(zip.get(), entry, target);
                files.push_back(entry.name);
            }
        }
    } catch (const fs::filesystem_error& e) {
        fs::remove_all(staging, ec);
        throw core::Error("Cannot extract archive " + archive.string() + ": " + e.what());
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
    return files;
}

} // namespace platform
