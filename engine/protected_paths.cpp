/*
 * Decides which paths belong to the program and must not be encrypted, and walks a folder to list
 * the files that may be. Comparisons are made on canonical paths from resolved_or_empty, so a link
 * or relative spelling of a program folder is still recognised. program_folders gathers the data
 * folder, secure temporary root, resource folder and secret-store folders. Both refusal checks and
 * the folder walk test paths against that list.
 */
#include "engine/protected_paths.h"

#include "core/environment.h"
#include "core/errors.h"
#include "engine/decryption.h"
#include "engine/file_protection.h"
#include "engine/jobs.h"
#include "engine/working_files.h"
#include "store/db.h"

#include <algorithm>
#include <array>

namespace engine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view VAULT_CONTAINERS_DIR = "containers";

// The walk uses these suffixes only to decide whether to ask recorded_working_file about a file.
constexpr std::array<std::string_view, 4> WORKING_FILE_SUFFIXES = {
    PARTIAL_SUFFIX, RELOCK_TMP_SUFFIX, REPACK_PLAIN_SUFFIX, PLAIN_TMP_SUFFIX};

bool is_working_file(const fs::path& path)
{
    const std::string name = path.filename().string();
    return std::any_of(
        WORKING_FILE_SUFFIXES.begin(), WORKING_FILE_SUFFIXES.end(), [&](std::string_view suffix) {
            // The name must be strictly longer than the suffix, so a file named exactly like a
            // suffix is not a working file.
            return name.size() > suffix.size() &&
                   name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
}

fs::path resolved_or_empty(const fs::path& path)
{
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    // Any error, including a path that does not exist, yields an empty path, which callers treat
    // as nothing to check.
    return ec ? fs::path() : out;
}

// Whether `inner` is `outer` or lies below it; both resolved.
bool is_within(const fs::path& inner, const fs::path& outer)
{
    auto o = outer.begin();
    auto i = inner.begin();
    // Compared component by component rather than as string prefixes, so /a/bc is not within /a/b;
    // this holds only when both paths are canonical.
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

// Where the operating system's secret store keeps its files for this user,
// and the folder of the command-line stand-in used where there is none.
std::vector<fs::path> secret_store_folders()
{
    std::vector<fs::path> out;
    const fs::path home = core::home_dir();
    const auto data_home = core::env_text("XDG_DATA_HOME");
    // XDG_DATA_HOME is used when set, otherwise ~/.local/share, following the freedesktop
    // base-directory rule.
    out.push_back((data_home ? fs::path(*data_home) : home / ".local" / "share") / "keyrings");
    const auto fake = core::env_text("TARNWICK_FAKE_SECRET_DIR");
    out.push_back(fake ? fs::path(*fake) : home / ".fake-secret-tool");
    return out;
}

} // namespace

std::vector<fs::path> program_folders()
{
    std::vector<fs::path> candidates = {store::get_app_dir(), get_secure_temp_root(), core::resource_dir()};
    for (fs::path& folder : secret_store_folders()) {
        candidates.push_back(std::move(folder));
    }
    std::vector<fs::path> out;
    for (const fs::path& candidate : candidates) {
        // Candidates that do not resolve are dropped, and two that resolve to the same folder
        // appear only once.
        fs::path folder = resolved_or_empty(candidate);
        if (!folder.empty() && std::find(out.begin(), out.end(), folder) == out.end()) {
            out.push_back(std::move(folder));
        }
    }
    return out;
}

void refuse_program_path(const fs::path& path)
{
    const fs::path target = resolved_or_empty(path);
    // A path that cannot be resolved, such as one that does not exist yet, is not refused here.
    if (target.empty()) {
        return;
    }
    // The owner's vault itself lives in the data folder's "containers": its files are the ones
    // to protect, while everything around it is the program's own.
    const fs::path vaults = resolved_or_empty(store::get_app_dir() / VAULT_CONTAINERS_DIR);
    const bool in_vault = !vaults.empty() && is_within(target, vaults);
    for (const fs::path& folder : program_folders()) {
        // The vault exemption applies only to lying inside a program folder; a target that
        // contains a program folder is always refused, e.g. any parent of the data folder.
        if ((is_within(target, folder) && !in_vault) || is_within(folder, target)) {
            throw core::Error(path.string() + " holds the program's own files (" + folder.string() +
                              "); they are never encrypted");
        }
    }
}

void refuse_program_path_except_scratch(const fs::path& path)
{
    const fs::path target = resolved_or_empty(path);
    const fs::path scratch = resolved_or_empty(get_secure_temp_root());
    std::error_code ec;
    // Only a regular file strictly below the scratch root passes; the root itself, folders inside
    // it and everything else go through the full check.
    if (!target.empty() && !scratch.empty() && target != scratch && is_within(target, scratch) &&
        fs::is_regular_file(target, ec)) {
        return;
    }
    refuse_program_path(path);
}

FolderListing list_files_to_encrypt(const fs::path& root)
{
    const fs::path start = resolved_or_empty(root);
    if (start.empty()) {
        throw core::Error("Cannot read " + root.string());
    }
    const fs::path home = resolved_or_empty(core::home_dir());
    // Checked before refuse_program_path so that the home folder gets its own message.
    if (!home.empty() && start == home) {
        throw core::Error("The home folder as a whole is never encrypted; name the folders in it to encrypt");
    }
    refuse_program_path(start);
    // Entries are built by appending names to the canonical start without following links, so they
    // can be compared directly with these canonical folders.
    const std::vector<fs::path> own = program_folders();

    FolderListing listing;
    // Depth-first with an explicit stack; the sort at the end makes the result independent of the
    // traversal order.
    std::vector<fs::path> pending = {start};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            // Only an unreadable root is an error; an unreadable subfolder is reported and the
            // walk goes on.
            if (folder == start) {
                throw core::Error("Cannot list " + root.string() + ": " + ec.message());
            }
            listing.skipped.push_back(folder.string() + ": " + ec.message());
            continue;
        }
        // An error while advancing ends this folder's loop and is reported after it, keeping the
        // entries already listed.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            std::error_code type_ec;
            const fs::file_status status = it->symlink_status(type_ec);
            if (fs::is_symlink(status)) {
                listing.skipped.push_back(entry.string() + ": a symbolic link, not followed");
            } else if (fs::is_directory(status)) {
                // A program folder met during the walk is skipped as a whole and is not descended
                // into.
                if (std::find(own.begin(), own.end(), entry) != own.end()) {
                    listing.skipped.push_back(entry.string() + ": the program's own files");
                } else {
                    pending.push_back(entry);
                }
            } else if (!fs::is_regular_file(status)) {
                listing.skipped.push_back(entry.string() + ": not a regular file (a device, pipe or socket)");
            } else if (const auto in_use =
                           is_working_file(entry) ? recorded_working_file(entry) : std::nullopt) {
                // Only a file recorded as the program's own is passed over: a
                // name alone never keeps the owner's file in the clear.
                listing.skipped.push_back(entry.string() + ": " + *in_use);
            } else {
                listing.files.push_back(entry);
            }
        }
        if (ec) {
            listing.skipped.push_back(folder.string() + ": " + ec.message());
        }
    }
    std::sort(listing.files.begin(), listing.files.end());
    return listing;
}

} // namespace engine
