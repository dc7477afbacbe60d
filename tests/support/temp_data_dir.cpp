#include "tests/support/temp_data_dir.h"

#include "store/config.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/sqlite.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tests {
namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : m_name(std::move(name))
{
    if (const char* old = std::getenv(m_name.c_str())) {
        m_previous = old;
    }
    if (value) {
        ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv()
{
    if (m_previous) {
        ::setenv(m_name.c_str(), m_previous->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

TempDir::TempDir(const std::string& label)
{
    static std::atomic<int> counter{0};
    // A run as another user (the unprivileged leg of scripts/test) cannot write the build
    // tree and names a scratch folder of its own.
    const char* scratch = std::getenv("TARNWICK_TEST_SCRATCH_DIR");
    const fs::path base =
        scratch != nullptr && *scratch != '\0' ? fs::path(scratch) : fs::path(TARNWICK_TEST_SCRATCH_DIR);
    fs::create_directories(base);
    std::string pattern = (base / (label + "-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter.fetch_add(1)) + "-XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create temporary folder " + pattern);
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Locked folders may have lost their write bit; restore it so removal works.
    for (auto it = fs::recursive_directory_iterator(m_path, ec);
         !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(m_path, ec);
}

fs::path fake_secret_tool_dir()
{
    // A test run as another user may not reach the checkout; it brings its own copy.
    if (const char* copy = std::getenv("TARNWICK_FAKE_SECRET_TOOL_DIR"); copy != nullptr && *copy != '\0') {
        return copy;
    }
    return fs::path(TARNWICK_SOURCE_DIR) / "tests" / "support" / "bin";
}

fs::path source_dir()
{
    if (const char* copy = std::getenv("TARNWICK_TEST_SOURCE_DIR"); copy != nullptr && *copy != '\0') {
        return copy;
    }
    return TARNWICK_SOURCE_DIR;
}

void DataDirTest::SetUp()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_root = std::make_unique<TempDir>(info != nullptr ? info->name() : "test");
    fs::create_directories(home_dir());
    m_env.push_back(std::make_unique<ScopedEnv>("HOME", home_dir().string()));
    m_env.push_back(std::make_unique<ScopedEnv>("SECURE_DB_PATH", db_path().string()));
    m_env.push_back(std::make_unique<ScopedEnv>("LOCALAPPDATA", std::nullopt));
    m_env.push_back(std::make_unique<ScopedEnv>("APPDATA", std::nullopt));
    // Plain copies go to a root of this test's own: tests run side by side, and the program wipes
    // its whole temporary root at start, at quit and at the panic lock.
    m_env.push_back(std::make_unique<ScopedEnv>("SECURE_RAMDISK_DIR", (root() / "ram").string()));
    // Whatever PATH the binary was started with, secrets go to the fake tool;
    // the rest of PATH stays, for the programs the fake tool itself runs.
    const char* path = std::getenv("PATH");
    const std::string rest = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    const std::string search = fake_secret_tool_dir().string() + ":" + rest;
    m_env.push_back(std::make_unique<ScopedEnv>("PATH", search));
    store::detail::forget_cached_secrets();
}

void DataDirTest::TearDown()
{
    store::detail::forget_cached_secrets();
    while (!m_env.empty()) {
        m_env.pop_back();
    }
    m_root.reset();
}

void DataDirTest::use_small_kdf_policy()
{
    store::set_config("policy_min_argon2_memory_mb", "1");
}

void DataDirTest::write_config_row_directly(std::string_view key, std::string_view value)
{
    store::init_database();
    store::Connection conn = store::Connection::open(db_path());
    store::detail::write_config_row(conn, key, value);
}

std::optional<std::string> DataDirTest::raw_config_row(std::string_view key)
{
    store::init_database();
    store::Connection conn = store::Connection::open(db_path());
    return store::detail::read_config_row(conn, key);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const fs::path& path, std::string_view content)
{
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

} // namespace tests
