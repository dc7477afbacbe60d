#include "desktop/vault/unlock_scope.h"

#include "engine/file_protection.h"

#include <map>
#include <mutex>
#include <utility>

namespace desktop {

namespace fs = std::filesystem;

namespace {

struct Registry
{
    std::mutex mutex;
    std::map<fs::path, int> counts;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

fs::path key_of(const fs::path& folder)
{
    // The same folder written two ways must share one count, or one scope would lock the
    // folder under the other.
    return folder.lexically_normal();
}

} // namespace

UnlockScope::UnlockScope(std::vector<fs::path> folders)
{
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    for (fs::path& folder : folders) {
        if (folder.empty()) {
            continue;
        }
        fs::path key = key_of(folder);
        // The count changes under the same lock as the permission bits, so a concurrent last
        // user cannot lock the folder between our check and our unlock.
        if (reg.counts[key]++ == 0) {
            engine::unlock_directory_entry(key);
        }
        m_folders.push_back(std::move(key));
    }
}

UnlockScope::UnlockScope(UnlockScope&& other) noexcept
    : m_folders(std::exchange(other.m_folders, {}))
{}

UnlockScope::~UnlockScope()
{
    if (m_folders.empty()) {
        return;
    }
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) {
        const auto count = reg.counts.find(*it);
        if (count == reg.counts.end()) {
            continue;
        }
        if (--count->second <= 0) {
            reg.counts.erase(count);
            engine::lock_directory_entry(*it);
        }
    }
}

int UnlockScope::holders(const fs::path& folder)
{
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    const auto it = reg.counts.find(key_of(folder));
    return it == reg.counts.end() ? 0 : it->second;
}

} // namespace desktop
