/*
 * Tests the engine's file-protection helpers on a POSIX system. They check secure deletion, which
 * overwrites a file in place before unlinking it and leaves links, folders and missing paths
 * alone, and folder locking and hardening, which set owner-only permission bits. They also check
 * the choice of the memory-backed temporary root and child processes started from argument
 * vectors. SecureTempRootTest installs a ProtectionLayer whose candidate roots point into the test
 * folder, and passes nullptr in TearDown so later tests get the default layer back. The Windows
 * tools layer is driven with a recording runner, so each step's exact attrib and icacls argument
 * lists can be compared without running either tool.
 */
#include "core/errors.h"
#include "engine/file_protection.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tests {
namespace {
namespace fs = std::filesystem;

// Uses lstat, so a symbolic link's own mode is read rather than its target's. The mask with 0777
// drops the file-type, setuid, setgid and sticky bits, so a directory whose st_mode is 040700
// yields 0700. A failed lstat is recorded as a non-fatal failure, and the zero-initialised struct
// then gives 0.
unsigned mode_of(const fs::path& path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The shebang line lets the script run under sh when it is found on PATH. fs::permissions replaces
// the mode by default, so the result is exactly 0700.
void make_executable_script(const fs::path& path, const std::string& body)
{
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

using FileProtectionTest = DataDirTest;

// The hard link keeps the inode reachable after the unlink, so reading second_link shows what the
// overwrite left on disk. The 300000 bytes of 'P' must come back at the same length with no run of
// 64 'P' left anywhere.
TEST_F(FileProtectionTest, SecureDeleteOverwritesTheBytesBeforeUnlinking)
{
    const std::string original(300000, 'P');
    const fs::path file = root() / "container.bin";
    const fs::path second_link = root() / "second-link";
    write_file(file, original);
    fs::create_hard_link(file, second_link);
    // A read-only, guarded container must be overwritten all the same.
    fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);
    engine::protect_encrypted_path(file);

    engine::best_effort_secure_delete(file, 2);

    EXPECT_FALSE(fs::exists(file));
    const std::string left = read_file(second_link);
    // This is an ASSERT rather than an EXPECT, so the plaintext search below only runs on a file
    // of the expected length.
    ASSERT_EQ(left.size(), original.size()) << "the overwrite must cover the whole file and no more";
    EXPECT_EQ(left.find(std::string(64, 'P')), std::string::npos) << "plaintext survived the overwrite";
}

// No case may throw or touch anything but the named entry. A missing path is a no-op, and a
// zero-length file is still unlinked.
TEST_F(FileProtectionTest, SecureDeleteLeavesMissingPathsAndLinksAlone)
{
    EXPECT_NO_THROW(engine::best_effort_secure_delete(root() / "missing"));

    const fs::path empty = root() / "empty";
    write_file(empty, "");
    engine::best_effort_secure_delete(empty);
    EXPECT_FALSE(fs::exists(empty));

    // Following a link would destroy a file this program never copied.
    const fs::path target = root() / "target";
    const fs::path link = root() / "link";
    write_file(target, "keep me");
    fs::create_symlink(target, link);
    engine::best_effort_secure_delete(link);
    EXPECT_EQ(read_file(target), "keep me");

    // A directory is not a file to overwrite, so it must survive the call intact.
    const fs::path folder = root() / "folder";
    fs::create_directories(folder);
    engine::best_effort_secure_delete(folder);
    EXPECT_TRUE(fs::is_directory(folder));
}

// On this layer, locking only tightens the folder's mode. Because nothing denies the owner access,
// is_directory_locked stays false. Starting from 0777 (fs::perms::all) shows that every group and
// other bit is stripped.
TEST_F(FileProtectionTest, FolderLocksMakeFoldersPrivateNeverShut)
{
    const fs::path folder = root() / "vault";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
    engine::lock_directory_entry(folder);
    EXPECT_EQ(mode_of(folder), 0700U) << "private to the owner";
    EXPECT_FALSE(engine::is_directory_locked(folder)) << "the owner's programs still work inside it";
    write_file(folder / "dropped-by-the-owner.txt", "x");
    EXPECT_EQ(read_file(folder / "dropped-by-the-owner.txt"), "x");
    engine::unlock_directory_entry(folder);
    EXPECT_EQ(mode_of(folder), 0700U);
    EXPECT_FALSE(engine::is_directory_locked(folder));

    // A folder shut by an earlier release opens again at its next lock or unlock.
    fs::permissions(folder, fs::perms::none, fs::perm_options::replace);
    // A folder at mode 0 is opened back up to 0700 rather than being left unreadable by its owner.
    engine::lock_directory_entry(folder);
    EXPECT_EQ(mode_of(folder), 0700U);

    const fs::path file = root() / "plain.txt";
    write_file(file, "x");
    // The plain file is set to mode 0, so any chmod by lock or unlock would show up as a non-zero
    // mode at the check below.
    fs::permissions(file, fs::perms::none, fs::perm_options::replace);
    EXPECT_FALSE(engine::is_directory_locked(file)) << "only folders can be locked";
    engine::lock_directory_entry(file);
    engine::unlock_directory_entry(file);
    EXPECT_EQ(mode_of(file), 0U) << "lock and unlock must leave files alone";
    EXPECT_FALSE(engine::is_directory_locked(root() / "missing"));

    // Mode 0740 leaves a group bit set, so a change to any bit by protect_encrypted_path would be
    // caught.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
    engine::protect_encrypted_path(folder);
    EXPECT_EQ(mode_of(folder), 0740U) << "protecting a folder changes nothing";
}

TEST_F(FileProtectionTest, HardeningSetsPrivateModes)
{
    const fs::path file = root() / "copy.txt";
    write_file(file, "x");
    fs::permissions(file, fs::perms::all, fs::perm_options::replace);
    // harden_temp_file replaces the mode outright. From 0777, read_only gives 0400, and the
    // default then gives 0600.
    engine::harden_temp_file(file, /*read_only=*/true);
    EXPECT_EQ(mode_of(file), 0400U);
    engine::harden_temp_file(file);
    EXPECT_EQ(mode_of(file), 0600U);

    // A link planted where a private folder is expected is not followed.
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    // The link's target starts at 0704, so a chmod to 0700 made through the planted link would be
    // detected at the check below.
    fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::others_read, fs::perm_options::replace);
    fs::create_directory_symlink(elsewhere, root() / "planted");
    engine::harden_temp_directory(root() / "planted");
    EXPECT_EQ(mode_of(elsewhere), 0704U);

    // Only a final path component exactly equal to .secure_locked counts as a marker. The name in
    // a middle component, or as the suffix of a longer name, does not.
    EXPECT_TRUE(engine::is_lock_marker("/any/where/.secure_locked"));
    EXPECT_TRUE(engine::is_lock_marker(".secure_locked"));
    EXPECT_FALSE(engine::is_lock_marker("/any/.secure_locked/file"));
    EXPECT_FALSE(engine::is_lock_marker("/any/x.secure_locked"));
    // The marker lives directly inside the folder it marks.
    EXPECT_EQ(engine::get_lock_marker("/v"), fs::path("/v/.secure_locked"));
}

TEST_F(FileProtectionTest, RamdiskVariableWithTildeIsCreatedPrivate)
{
    // The value has surrounding spaces and a leading ~. The spaces must be trimmed and the ~
    // expanded to the home folder, and the folder must be created with mode 0700.
    ScopedEnv ramdisk("SECURE_RAMDISK_DIR", " ~/ram/area ");
    const fs::path root_dir = engine::get_secure_temp_root();
    EXPECT_EQ(root_dir, home_dir() / "ram/area");
    EXPECT_TRUE(fs::is_directory(root_dir));
    EXPECT_EQ(mode_of(root_dir), 0700U);
}

// Candidates for the memory-backed root are taken from a layer that behaves
// like the real one but points at folders of this test.
class ScratchRootsLayer final : public engine::detail::ProtectionLayer
{
public:
    // Every call except memory_temp_roots is forwarded to the permission-bits layer, so only the
    // candidate list differs from the normal POSIX behaviour. The roots are returned in the order
    // given.
    ScratchRootsLayer(std::vector<fs::path> roots)
        : m_real(engine::detail::make_permission_bits_layer())
        , m_roots(std::move(roots))
    {}
    std::vector<fs::path> memory_temp_roots() const override { return m_roots; }
    bool is_private_folder(const fs::path& p) const override { return m_real->is_private_folder(p); }
    void make_private_folder(const fs::path& p) const override { m_real->make_private_folder(p); }
    void make_private_file(const fs::path& p, bool ro) const override { m_real->make_private_file(p, ro); }
    void set_delete_guard(const fs::path& p, bool on) const override { m_real->set_delete_guard(p, on); }
    void hide(const fs::path& p) const override { m_real->hide(p); }
    bool is_locked(const fs::path& p) const override { return m_real->is_locked(p); }
    void lock(const fs::path& p) const override { m_real->lock(p); }
    void unlock(const fs::path& p) const override { m_real->unlock(p); }
    void open_with_default_app(const fs::path& p) const override { m_real->open_with_default_app(p); }

private:
    // This layer is owned by the wrapper, and every forwarded call goes through it.
    std::unique_ptr<engine::detail::ProtectionLayer> m_real;
    std::vector<fs::path> m_roots;
};

// A fixture for get_secure_temp_root that lets each test choose the candidate roots.
class SecureTempRootTest : public DataDirTest
{
protected:
    void SetUp() override
    {
        DataDirTest::SetUp();
        // SECURE_RAMDISK_DIR is held with no value for the fixture's lifetime, so the variable
        // tested above cannot decide the root here.
        m_ramdisk = std::make_unique<ScopedEnv>("SECURE_RAMDISK_DIR", std::nullopt);
    }
    void TearDown() override
    {
        // The default layer is restored first by passing nullptr, so a scratch layer never
        // outlives its test. The environment and the data folder are then put back in the reverse
        // order of SetUp.
        engine::detail::set_protection_layer_for_testing(nullptr);
        m_ramdisk.reset();
        DataDirTest::TearDown();
    }
    // Each call replaces the installed layer, so a test can switch candidate lists partway
    // through.
    void use_roots(std::vector<fs::path> roots)
    {
        engine::detail::set_protection_layer_for_testing(
            std::make_unique<ScratchRootsLayer>(std::move(roots)));
    }

private:
    std::unique_ptr<ScopedEnv> m_ramdisk;
};

// The first candidate is a directory link to another folder, so it is passed over. The second,
// absent per-user name is then created with mode 0700.
TEST_F(SecureTempRootTest, UnsafeSharedFoldersAreSkipped)
{
    const fs::path shared = root() / "shm" / "secure_vault";
    const fs::path per_user = root() / "shm" / "secure_vault-me";
    const fs::path attacker_dir = root() / "attacker";
    fs::create_directories(attacker_dir);
    fs::create_directories(shared.parent_path());
    fs::create_directory_symlink(attacker_dir, shared);
    use_roots({shared, per_user});

    EXPECT_EQ(engine::get_secure_temp_root(), per_user) << "a planted link must not receive plaintext";
    EXPECT_EQ(mode_of(per_user), 0700U);

    // Someone else's folder under the per-user name too: the data folder's temp.
    fs::remove(per_user);
    fs::create_directories(per_user);
    // Only root can hand a folder to another uid and gid, so without root the rest of this test
    // cannot be set up.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another account needs root";
    }
    ASSERT_EQ(::chown(per_user.c_str(), 65534, 65534), 0);
    // With no usable candidate left, the root falls back to the data folder's temp, which is also
    // made 0700.
    EXPECT_EQ(engine::get_secure_temp_root(), data_dir() / "temp");
    EXPECT_EQ(mode_of(data_dir() / "temp"), 0700U);
}

TEST_F(SecureTempRootTest, WithoutMemoryFileSystemTheDataFolderIsUsed)
{
    // An empty candidate list falls straight back to data_dir()/temp, which is created on demand.
    use_roots({});
    EXPECT_EQ(engine::get_secure_temp_root(), data_dir() / "temp");
    EXPECT_TRUE(fs::is_directory(data_dir() / "temp"));

    // Our own existing folder with loose bits is tightened and used.
    const fs::path loose = root() / "loose";
    fs::create_directories(loose);
    fs::permissions(loose, fs::perms::all, fs::perm_options::replace);
    // A candidate that exists and belongs to the test's own user is not rejected for its loose
    // 0777 mode; it is chmodded to 0700 and returned.
    use_roots({loose});
    EXPECT_EQ(engine::get_secure_temp_root(), loose);
    EXPECT_EQ(mode_of(loose), 0700U);
}

TEST_F(FileProtectionTest, ChildProcessesGetArgumentsWithoutAShell)
{
    const fs::path folder = root() / "run";
    fs::create_directories(folder);
    // The arguments are passed as an argv vector. The semicolon, the spaces and $(id) in the name
    // therefore reach touch as one literal file name, and no shell ever sees the trailing touch.
    const std::string tricky = (folder / "name; touch injected $(id)").string();
    const engine::CommandResult touched = engine::run_hidden_command({"touch", tricky});
    EXPECT_TRUE(touched.started);
    EXPECT_EQ(touched.exit_status, 0);
    EXPECT_TRUE(fs::exists(tricky));
    EXPECT_FALSE(fs::exists(folder / "injected"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));

    // A program that cannot be found is reported with started false rather than by an exception.
    const engine::CommandResult missing = engine::run_hidden_command({"no-such-tool-here"});
    EXPECT_FALSE(missing.started);

    // The child would sleep for 5 s, but its limit is 100 ms. It is killed at the limit and
    // reported as started with exit_status -1.
    const engine::CommandResult slow =
        engine::run_hidden_command({"sleep", "5"}, {std::chrono::milliseconds(100)});
    EXPECT_TRUE(slow.started);
    EXPECT_EQ(slow.exit_status, -1) << "a child past its limit is killed";
}

TEST_F(FileProtectionTest, DefaultAppOpenerGetsThePathAsOneArgument)
{
    const fs::path bin = root() / "bin";
    fs::create_directories(bin);
    const fs::path seen = root() / "seen.txt";
    // The stub opener writes its argument count and first argument, separated by '|', then exits
    // with status 3. PATH holds only this stub's folder, so no real opener can run.
    make_executable_script(bin / "xdg-open",
                           "printf '%s|%s' \"$#\" \"$1\" > '" + seen.string() + "'\nexit 3\n");
    const fs::path document = root() / "my report; rm -rf x.pdf";
    write_file(document, "%PDF");
    {
        ScopedEnv path("PATH", bin.string());
        EXPECT_NO_THROW(engine::open_with_default_app(document)) << "the opener's exit status is ignored";
    }
    // A recorded "1|<path>" proves that the path, spaces and semicolon included, arrived as a
    // single argument.
    EXPECT_EQ(read_file(seen), "1|" + document.string());

    // PATH names a folder that does not exist, so no opener is found and core::Error is thrown.
    ScopedEnv empty_path("PATH", (root() / "nothing").string());
    EXPECT_THROW(engine::open_with_default_app(document), core::Error);
}

TEST(WindowsToolsLayerTest, StepsRunTheToolsWithTheirArguments)
{
    TempDir dir("wintools");
    const fs::path folder = dir.path() / "vault";
    fs::create_directories(folder);
    const std::string f = folder.string();
    const std::string marker = (folder / ".secure_locked").string();

    std::vector<std::vector<std::string>> calls;
    // The runner records each argument vector and returns a default CommandResult, so no tool runs
    // and only the commands issued, in order, are checked. The marker file is still created and
    // removed on real disk, which is why its existence is checked directly.
    auto layer = engine::detail::make_windows_tools_layer(
        [&calls](const std::vector<std::string>& args, const engine::RunOptions&) {
            calls.push_back(args);
            return engine::CommandResult{};
        },
        "alice");
    using Calls = std::vector<std::vector<std::string>>;

    layer->make_private_folder(folder);
    // Making the folder private hides it, strips inherited entries, then grants the given account
    // full control over the folder and everything beneath it.
    EXPECT_EQ(calls,
              (Calls{{"attrib", "+h", f},
                     {"icacls", f, "/inheritance:r"},
                     {"icacls", f, "/grant:r", "alice:(OI)(CI)F"}}));
    calls.clear();
    layer->set_delete_guard(folder, true);
    layer->set_delete_guard(folder, false);
    // Turning the guard on first removes existing deny entries before adding the delete deny.
    // Turning it off removes them again, so on followed by off leaves no deny entry.
    EXPECT_EQ(calls,
              (Calls{{"icacls", f, "/remove:d", "alice"},
                     {"icacls", f, "/deny", "alice:(D)"},
                     {"icacls", f, "/remove:d", "alice"}}));
    calls.clear();
    layer->lock(folder);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(layer->is_locked(folder));
    // Locking hides the marker first, then marks the folder hidden and system, and finally denies
    // the account read and execute on the folder and its contents.
    EXPECT_EQ(calls,
              (Calls{{"attrib", "+h", marker},
                     {"attrib", "+h", "+s", f},
                     {"icacls", f, "/deny", "alice:(OI)(CI)RX"}}));
    calls.clear();
    layer->unlock(folder);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(layer->is_locked(folder));
    // Unlocking removes the deny entries and applies the hidden and system attributes again rather
    // than clearing them.
    EXPECT_EQ(calls, (Calls{{"icacls", f, "/remove:d", "alice"}, {"attrib", "+h", "+s", f}}));
    calls.clear();
    layer->make_private_file(folder / "copy.txt", true);
    // Only the last command is checked: a read-only private file ends with the read-only attribute
    // set.
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"attrib", "+r", (folder / "copy.txt").string()}));
}

} // namespace
} // namespace tests
