/*
 * Keeps, for this process, the masters of key-derivation batches in one mutex-guarded store, with
 * a cap on how many are kept. Each entry is matched by two things: a text identity built from the
 * batch profile and its recorded costs, and an HMAC tag of the password under a key drawn when the
 * store is first used. kept_batch_master only looks entries up. keep_batch_master adds an entry
 * unless one already matches, and drops the oldest entry when the store is full. new_kdf_batch
 * starts a batch whose master later callers keep here.
 */
#include "engine/batch_keys.h"

#include "core/container_format.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json_text.h"
#include "core/random.h"
#include "engine/cipher_policy.h"

#include <deque>
#include <mutex>

namespace engine {

namespace {

struct KeptMaster
{
    // HMAC of the password under a key of this process alone: a match proves
    // the same password without the password itself being kept.
    core::SecureBytes password_tag;
    // The batch profile and its costs with the batch salt, as headers write them.
    std::string batch;
    core::Key32 master;
};

struct MasterStore
{
    std::mutex mutex;
    // The tag key is drawn once, when the store is built, so a password tag only ever matches tags
    // computed in this same process.
    core::SecureBytes tag_key = core::random_secret(32);
    std::deque<KeptMaster> kept;
};

MasterStore& masters()
{
    // The function-local static is built on the first call, and the language makes that
    // initialization thread-safe, so the tag key exists before any caller takes the mutex.
    static MasterStore store;
    return store;
}

core::SecureBytes password_tag(const MasterStore& store, std::string_view password)
{
    // The digest is copied into SecureBytes and the plain buffer is cleansed, so no unwiped copy
    // of the tag is left behind.
    core::Bytes tag = core::hmac_sha256(core::view(store.tag_key), core::as_bytes(password));
    core::SecureBytes out(tag.begin(), tag.end());
    core::detail::cleanse(tag.data(), tag.size());
    return out;
}

std::string batch_identity(std::string_view profile, const core::KdfParams& params)
{
    // Two batches match only when the batch form of the profile and the serialized costs and salt
    // are equal text.
    return core::batch_profile_for(profile) + " " + core::dump_json(core::kdf_params_json(params));
}

} // namespace

KdfBatch new_kdf_batch()
{
    KdfBatch batch;
    batch.profile = core::batch_profile_for(default_kdf_profile());
    batch.params = new_file_kdf_params(core::batch_base_profile(batch.profile));
    // A fresh random salt gives each batch its own identity, so files of different batches never
    // share a master.
    batch.params.batch_salt = core::random_bytes(core::SALT_LEN);
    return batch;
}

std::optional<core::Key32>
kept_batch_master(std::string_view password, std::string_view profile, const core::KdfParams& params)
{
    MasterStore& store = masters();
    // The identity string is built before the lock is taken, keeping that work out of the critical
    // section.
    const std::string batch = batch_identity(profile, params);
    const std::lock_guard lock(store.mutex);
    const core::SecureBytes tag = password_tag(store, password);
    for (const KeptMaster& entry : store.kept) {
        if (entry.batch == batch &&
            core::constant_time_equal(core::view(entry.password_tag), core::view(tag))) {
            // The caller gets a clone rather than a reference into the deque, which
            // forget_batch_masters may clear.
            return entry.master.clone();
        }
    }
    return std::nullopt;
}

void keep_batch_master(std::string_view password,
                       std::string_view profile,
                       const core::KdfParams& params,
                       const core::Key32& master)
{
    MasterStore& store = masters();
    std::string batch = batch_identity(profile, params);
    const std::lock_guard lock(store.mutex);
    core::SecureBytes tag = password_tag(store, password);
    for (const KeptMaster& entry : store.kept) {
        if (entry.batch == batch &&
            core::constant_time_equal(core::view(entry.password_tag), core::view(tag))) {
            // A matching entry is left as it is, so the same password and batch never take two
            // places.
            return;
        }
    }
    // Lookups do not reorder entries, so eviction goes by insertion. For example, the 33rd
    // distinct batch drops the first one kept.
    if (store.kept.size() == MAX_KEPT_BATCH_MASTERS) {
        store.kept.pop_front();
    }
    store.kept.push_back(KeptMaster{std::move(tag), std::move(batch), master.clone()});
}

void forget_batch_masters() noexcept
{
    MasterStore& store = masters();
    const std::lock_guard lock(store.mutex);
    // Each entry's master and tag wipe themselves as they go.
    store.kept.clear();
}

std::size_t kept_batch_master_count() noexcept
{
    MasterStore& store = masters();
    const std::lock_guard lock(store.mutex);
    return store.kept.size();
}

} // namespace engine
