// Operations built from reading and writing containers: relock, repackage,
// permanent decryption and the resumption of interrupted encryptions.

#include "core/clock.h"
#include "core/environment.h"
#include "core/errors.h"
#include "engine/cipher_policy.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "engine/jobs.h"
#include "engine/messages.h"
#include "engine/operator_prompts.h"
#include "engine/stream_file.h"
#include "engine/working_files.h"
#include "store/catalogue.h"
#include "store/db.h"
#include "store/settings.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>

namespace engine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view RESUME_TITLE = "Resume";

fs::path sibling(const fs::path& target, std::string_view suffix)
{
    return target.parent_path() / (target.filename().string() + std::string(suffix));
}

fs::path resolved(const fs::path& path)
{
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? fs::absolute(path) : out;
}

// Copies `from` into the open, new file `out` (links at the source end
// followed: the caller named it); the copy keeps the modification time, so a
// version or working copy carries the date of what it copies.
void copy_into(const fs::path& from, detail::StreamFile& out, const fs::path& out_path)
{
    detail::StreamFile in(from, detail::StreamFile::Mode::Read);
    detail::copy_rest_and_close(in, out);
    std::error_code ec;
    fs::last_write_time(out_path, fs::last_write_time(from), ec);
}

// The job of an encryption of a working file that did not finish: its row
// and its temporary file (ciphertext) go with the working file.
void drop_jobs_of(const fs::path& working, std::string_view username) noexcept
{
    try {
        for (const store::Job& job : store::list_incomplete_jobs(username)) {
            if (job.source_path != working.string()) {
                continue;
            }
            try {
                remove_own_temp(load_encrypt_job(job));
            } catch (const std::exception&) {
            }
            store::delete_job(job.id);
        }
    } catch (...) {
    }
}

// What is left at a working file's name after a failed encryption of it: the
// plaintext copy (securely deleted by its owner) or, when the encryption had
// finished, a container that never took the target's place.
void remove_leftover_container(const fs::path& working) noexcept
{
    if (detail::regular_file_stamp(working) && core::is_encrypted_file(working)) {
        std::error_code ec;
        fs::remove(working, ec);
    }
}

void replace_container(const fs::path& replacement, const fs::path& target)
{
    unprotect_encrypted_path(target);
    fs::rename(replacement, target);
    detail::sync_directory(target.parent_path());
    protect_encrypted_path(target);
}

// Two relocks within one second get two files: the later copy never
// replaces the earlier one that a version row still names.
detail::StreamFile create_version_file(const fs::path& versions, const fs::path& target, fs::path& version)
{
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(core::now().time_since_epoch()).count();
    const std::string stem = target.filename().string() + "." + std::to_string(seconds);
    for (int n = 0;; ++n) {
        version = versions / (stem + (n == 0 ? "" : "-" + std::to_string(n)) + std::string(VERSION_SUFFIX));
        try {
            return detail::StreamFile(version, detail::StreamFile::Mode::Create);
        } catch (const core::Error&) {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(version, ec)) || n >= 1000) {
                throw;
            }
        }
    }
}

void save_version(const fs::path& target, const store::UserSession& session)
{
    const fs::path versions = store::get_app_dir() / VERSIONS_DIR_NAME;
    fs::create_directories(versions);
    fs::path version;
    detail::StreamFile copy = create_version_file(versions, target, version);
    try {
        copy_into(target, copy, version);
    } catch (...) {
        std::error_code ec;
        fs::remove(version, ec);
        throw;
    }
    store::add_file_version(session.username,
                            target.string(),
                            version.string(),
                            static_cast<std::int64_t>(fs::file_size(version)));
    for (const store::FileVersion& stale :
         store::trim_file_versions(target.string(), store::get_policy_versions_to_keep())) {
        std::error_code ec;
        fs::remove(stale.version_path, ec);
    }
}

void decrypt_in_place(const fs::path& container,
                      std::string_view password,
                      std::string_view username,
                      core::ByteView account_key,
                      const PermanentDecryptOptions& options)
{
    const detail::FileStamp before = detail::stamp_of(container);
    PlainWorkingFile working(sibling(container, PLAIN_TMP_SUFFIX));
    DecryptOptions decrypt;
    decrypt.account_key = account_key;
    decrypt.kdf_cost_limit = options.kdf_cost_limit;
    decrypt.restore_file_attributes = true;
    const core::EncryptionMetadata record = detail::decrypt_into(container, password, working, decrypt);
    if (!record.file_mode && options.container_attributes_as_fallback) {
        (void)::chmod(working.path().c_str(), static_cast<mode_t>(before.mode & 0777));
    }
    if (!record.modified_ns && options.container_attributes_as_fallback) {
        const std::int64_t ns = std::max<std::int64_t>(before.mtime_ns, 0);
        const timespec times[2] = {
            {0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
        (void)::utimensat(AT_FDCWD, working.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    unprotect_encrypted_path(container);
    // Flushed before the rename: after a power cut the path holds either the
    // container or all of the plaintext.
    working.commit_to(container);
    store::log_audit(username, "decrypt", container.string(), "success", "watermark=" + record.watermark);
}

// Containers below `folder`, links never followed; a subfolder that cannot be
// listed is reported instead of ending the walk.
void collect_containers(const fs::path& root,
                        std::vector<fs::path>& containers,
                        std::vector<std::string>& failures)
{
    std::vector<fs::path> pending = {root};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            const fs::file_status status = it->symlink_status(type_ec);
            if (fs::is_directory(status)) {
                pending.push_back(it->path());
            } else if (fs::is_regular_file(status) && core::is_encrypted_file(it->path())) {
                containers.push_back(it->path());
            }
        }
        if (ec) {
            failures.push_back(folder.string() + ": " + ec.message());
        }
    }
    std::sort(containers.begin(), containers.end());
}

/// Locks a folder again on leaving when this scope unlocked it.
class TemporaryUnlock
{
public:
    explicit TemporaryUnlock(const fs::path& folder)
        : m_folder(folder)
        , m_was_locked(is_directory_locked(folder))
    {
        if (m_was_locked) {
            unlock_directory_entry(m_folder);
        }
    }
    TemporaryUnlock(const TemporaryUnlock&) = delete;
    TemporaryUnlock& operator=(const TemporaryUnlock&) = delete;
    ~TemporaryUnlock()
    {
        if (m_was_locked) {
            lock_directory_entry(m_folder);
        }
    }

private:
    fs::path m_folder;
    bool m_was_locked;
};

// A run killed between its final rename and the removal of its job leaves a
// row for a source that is already the finished container. Such a row is
// closed as the run would have closed it, without asking for a password; a
// row whose container cannot be shown to be its own is left to the owner.
bool close_finished_job(const store::Job& job, const fs::path& source, const store::UserSession& session)
{
    EncryptJobState state;
    try {
        state = load_encrypt_job(job);
    } catch (const std::exception&) {
        return false;
    }
    if (!holds_finished_container(state, source)) {
        return false;
    }
    protect_encrypted_path(source);
    store::complete_job(job.id);
    store::delete_job(job.id);
    store::log_audit(session.username,
                     "encrypt",
                     source.string(),
                     "success",
                     "algorithm=" + state.metadata.algorithm + "; finished before an interruption");
    return true;
}

} // namespace

void reencrypt_open_file(const fs::path& temp_plain,
                         const fs::path& target_path,
                         std::string_view password,
                         const store::UserSession& session,
                         std::string_view watermark,
                         std::string_view algorithm)
{
    std::error_code ec;
    if (!fs::exists(temp_plain, ec)) {
        throw core::Error(std::string(TEMPORARY_FILE_MISSING_MESSAGE));
    }
    const fs::path target = resolved(target_path);
    if (fs::exists(target, ec)) {
        save_version(target, session);
    }
    const fs::path relock = sibling(target, RELOCK_TMP_SUFFIX);
    PlainWorkingFile working(relock);
    try {
        copy_into(temp_plain, working.file(), relock);
        harden_temp_file(relock);
        EncryptOptions options;
        options.watermark = std::string(watermark);
        options.algorithm = std::string(algorithm);
        options.name_override = temp_plain.filename().string();
        options.source_path_override = "";
        options.policy_path = target;
        if (!encrypt_file(relock, password, session, options)) {
            throw core::Error(std::string(UNSUPPORTED_OR_ENCRYPTED_MESSAGE));
        }
        working.release();
        replace_container(relock, target);
    } catch (...) {
        // The copy may still be plaintext when the encryption stopped early.
        working.discard();
        remove_leftover_container(relock);
        drop_jobs_of(relock, session.username);
        throw;
    }
    best_effort_secure_delete(temp_plain);
    // Only an emptied session folder goes; anything else in it is not ours.
    fs::remove(temp_plain.parent_path(), ec);
    store::log_audit(
        session.username, "relock", target.string(), "success", "watermark=" + std::string(watermark));
}

core::EncryptionMetadata repackage_encrypted_file(const fs::path& target_path,
                                                  std::string_view password,
                                                  const store::UserSession& session,
                                                  std::string_view watermark,
                                                  std::optional<std::string> algorithm,
                                                  const fs::path& plain_copy,
                                                  const core::EncryptionMetadata& record)
{
    const fs::path target = resolved(target_path);
    const fs::path working = sibling(target, REPACK_PLAIN_SUFFIX);
    std::optional<PlainWorkingFile> copy;
    try {
        copy.emplace(working);
        copy_into(plain_copy, copy->file(), working);
        harden_temp_file(working);
        EncryptOptions options;
        const std::string_view trimmed = core::trim(watermark);
        options.watermark = trimmed.empty() ? record.watermark : std::string(trimmed);
        options.algorithm = choose_algorithm(algorithm ? *algorithm : record.algorithm);
        options.name_override =
            record.original_name.empty() ? plain_copy.filename().string() : record.original_name;
        options.source_path_override = "";
        options.policy_path = target;
        if (!encrypt_file(working, password, session, options)) {
            throw core::Error(std::string(UNSUPPORTED_OR_ENCRYPTED_MESSAGE));
        }
        copy->release();
        replace_container(working, target);
        store::log_audit(
            session.username, "repack", target.string(), "success", "algorithm=" + options.algorithm);
    } catch (const std::exception& e) {
        try {
            store::log_audit(session.username, "repack", target.string(), "failed", e.what());
        } catch (...) {
        }
        if (copy) {
            copy->discard();
            remove_leftover_container(working);
            drop_jobs_of(working, session.username);
        }
        throw;
    }
    return record;
}

void decrypt_item_permanent(const fs::path& path,
                            std::string_view password,
                            const store::UserSession& session,
                            const PermanentDecryptOptions& options)
{
    decrypt_item_permanent(path, password, session.username, core::view(session.account_key), options);
}

void decrypt_item_permanent(const fs::path& path,
                            std::string_view password,
                            std::string_view username,
                            core::ByteView account_key,
                            const PermanentDecryptOptions& options)
{
    if (store::get_enterprise_controls().strict_zero_knowledge_mode) {
        throw core::Error(std::string(PERMANENT_DECRYPT_DISABLED_MESSAGE));
    }
    const fs::path item = resolved(path);
    try {
        std::error_code ec;
        if (fs::is_regular_file(item, ec)) {
            decrypt_in_place(item, password, username, account_key, options);
            return;
        }
        std::optional<TemporaryUnlock> unlocked;
        std::vector<fs::path> containers;
        std::vector<std::string> failures;
        if (fs::is_directory(item, ec)) {
            unlocked.emplace(item);
            collect_containers(item, containers, failures);
        }
        if (containers.empty() && failures.empty()) {
            throw core::Error(std::string(NO_ENCRYPTED_FILES_MESSAGE));
        }
        // Every container is tried; one that fails does not keep the others
        // encrypted. A wrong password is the exception: it would fail (and
        // alert the owner) once per file, so it ends the run at once. So does
        // a costly file, so that the caller can ask the owner and run again
        // (the files done so far are plain and are not met again).
        for (const fs::path& container : containers) {
            try {
                decrypt_in_place(container, password, username, account_key, options);
            } catch (const core::AuthenticationError&) {
                throw;
            } catch (const CostlyKeyDerivationError&) {
                throw;
            } catch (const std::exception& e) {
                failures.push_back(container.string() + ": " + e.what());
            }
        }
        if (!failures.empty()) {
            std::string message = "Could not decrypt " + std::to_string(failures.size()) + " item(s):";
            for (const std::string& failure : failures) {
                message += "\n  " + failure;
            }
            throw core::Error(message);
        }
    } catch (const std::exception& e) {
        try {
            store::log_audit(username, "decrypt", item.string(), "failed", e.what());
        } catch (...) {
        }
        throw;
    }
}

std::size_t resume_incomplete_jobs(const store::UserSession& session)
{
    return resume_incomplete_jobs(session, ResumeOptions{});
}

std::size_t resume_incomplete_jobs(const store::UserSession& session, const ResumeOptions& options)
{
    std::size_t count = 0;
    for (const store::Job& job : store::list_incomplete_jobs(session.username)) {
        std::error_code ec;
        const fs::path source = job.source_path;
        if (job.job_type != store::JOB_TYPE_ENCRYPT || !fs::exists(source, ec)) {
            continue;
        }
        const std::string name = source.filename().string();
        std::optional<std::string> restore_status;
        try {
            if (close_finished_job(job, source, session)) {
                continue;
            }
            const EncryptJobState state = load_encrypt_job(job);
            if (!options.account_key_usable && !state.metadata.wrapped_account_key.empty()) {
                show_error(RESUME_TITLE,
                           name + " is bound to the owner's account; resume it with the login password");
                continue;
            }
            show_info(RESUME_TITLE, "Found interrupted job for " + name);
            const core::SecureBytes password = prompt_secret(RESUME_TITLE, "File password for " + name + ":");
            if (password.empty()) {
                continue;
            }
            // A job still marked paused or cancelled would stop again after
            // one chunk; the owner asked to finish it.
            const std::string status = core::to_lower_ascii(job.status);
            if (status == store::JOB_PAUSED || status == store::JOB_CANCELLED) {
                restore_status = job.status;
                store::set_job_status(job.id, store::JOB_RUNNING);
            }
            EncryptOptions encrypt_options;
            encrypt_options.watermark = state.metadata.watermark;
            encrypt_options.algorithm = state.metadata.algorithm;
            encrypt_options.bind_to_account = options.account_key_usable;
            (void)encrypt_file(source, core::as_text(password), session, encrypt_options);
            ++count;
        } catch (const core::AuthenticationError& e) {
            // Nothing was written: the job goes back to how the owner left it.
            if (restore_status) {
                try {
                    store::set_job_status(job.id, *restore_status);
                } catch (...) {
                }
            }
            show_error(RESUME_TITLE, e.what());
        } catch (const std::exception& e) {
            show_error(RESUME_TITLE, e.what());
        }
    }
    return count;
}

} // namespace engine
