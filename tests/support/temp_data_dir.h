#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tests {

/// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv
{
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

/// A fresh folder under the build tree's scratch area, removed at the end.
class TempDir
{
public:
    explicit TempDir(const std::string& label = "tmp");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const noexcept { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

/// The folder of the fake secret-tool (items are files under $HOME).
std::filesystem::path fake_secret_tool_dir();

/// The checkout, or the copy of the parts tests read that TARNWICK_TEST_SOURCE_DIR names (a run as
/// another user may not reach the checkout).
std::filesystem::path source_dir();

/// Base fixture: every test gets its own HOME and its own data folder through
/// SECURE_DB_PATH, so no test can reach a real home folder or another test's
/// store. The fake secret-tool comes first on PATH, so secrets stay under that
/// HOME too, and no signing secret or sealing key cached by an earlier test
/// survives into the next. A test that needs the secret store to fail or be
/// missing sets PATH (or TARNWICK_FAKE_SECRET_TOOL_FAIL) itself with a ScopedEnv.
class DataDirTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& root() const { return m_root->path(); }
    /// The data folder (parent of the database file).
    std::filesystem::path data_dir() const { return root() / "data"; }
    std::filesystem::path db_path() const { return data_dir() / "secure_terminal.db"; }
    std::filesystem::path home_dir() const { return root() / "home"; }

    /// Lowers the stored Argon2id memory floor so key derivations stay cheap.
    void use_small_kdf_policy();

    /// Writes a config row straight into the database file, as an outside edit
    /// of the file would: no sealing and no new signature.
    void write_config_row_directly(std::string_view key, std::string_view value);
    /// The config row exactly as the database file holds it, or nullopt.
    std::optional<std::string> raw_config_row(std::string_view key);

private:
    std::unique_ptr<TempDir> m_root;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

/// Reads a whole file as bytes/text.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

} // namespace tests
