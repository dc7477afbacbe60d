#pragma once

// Folder locks that are remembered instead of applied. On permission-bit systems a locked folder is
// as private as an unlocked one, so "is it locked now" cannot be seen on disk; where locks mean
// something (Windows) it can. Tests of code that must lock again on every way out (unlock scopes,
// the permanent decryption of a folder) install this layer to see the lock state.

#include "engine/file_protection.h"

#include <memory>
#include <mutex>
#include <set>

namespace tests {

class RecordedLocksLayer final : public engine::detail::ProtectionLayer
{
public:
    RecordedLocksLayer()
        : m_real(engine::detail::make_permission_bits_layer())
    {}
    std::vector<std::filesystem::path> memory_temp_roots() const override
    {
        return m_real->memory_temp_roots();
    }
    bool is_private_folder(const std::filesystem::path& p) const override
    {
        return m_real->is_private_folder(p);
    }
    void make_private_folder(const std::filesystem::path& p) const override
    {
        m_real->make_private_folder(p);
    }
    void make_private_file(const std::filesystem::path& p, bool ro) const override
    {
        m_real->make_private_file(p, ro);
    }
    void set_delete_guard(const std::filesystem::path& p, bool on) const override
    {
        m_real->set_delete_guard(p, on);
    }
    bool has_delete_guard() const override { return m_real->has_delete_guard(); }
    void hide(const std::filesystem::path& p) const override { m_real->hide(p); }
    bool is_locked(const std::filesystem::path& p) const override
    {
        const std::lock_guard guard(m_mutex);
        return m_locked.count(p.lexically_normal()) > 0;
    }
    void lock(const std::filesystem::path& p) const override
    {
        m_real->lock(p);
        const std::lock_guard guard(m_mutex);
        m_locked.insert(p.lexically_normal());
    }
    void unlock(const std::filesystem::path& p) const override
    {
        m_real->unlock(p);
        const std::lock_guard guard(m_mutex);
        m_locked.erase(p.lexically_normal());
    }
    void open_with_default_app(const std::filesystem::path& p) const override
    {
        m_real->open_with_default_app(p);
    }

private:
    std::unique_ptr<engine::detail::ProtectionLayer> m_real;
    mutable std::mutex m_mutex;
    mutable std::set<std::filesystem::path> m_locked;
};

/// Installs RecordedLocksLayer for its lifetime.
class ScopedRecordedLocks
{
public:
    ScopedRecordedLocks()
    {
        engine::detail::set_protection_layer_for_testing(std::make_unique<RecordedLocksLayer>());
    }
    ~ScopedRecordedLocks() { engine::detail::set_protection_layer_for_testing(nullptr); }
    ScopedRecordedLocks(const ScopedRecordedLocks&) = delete;
    ScopedRecordedLocks& operator=(const ScopedRecordedLocks&) = delete;
};

} // namespace tests
