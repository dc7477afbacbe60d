// Encryption on a real ext4 file system in a loop-mounted image: what it
// leaves on the device, and the room it needs. Mounting takes root and loop
// devices; where either is missing the tests skip and say why.

#include "core/container_format.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "tests/engine/stream_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tests {
namespace {
namespace fs = std::filesystem;

constexpr const char* PASSWORD = "pw";
// A run of text that no container, file system structure or noise holds by chance.
constexpr std::string_view MARKER = "<plaintext-marker:7f3a9c>";
constexpr const char* NO_DISK = "cannot make and loop-mount an ext4 image here (mkfs.ext4, loop devices)";

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

bool run_quietly(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// An ext4 image of `mib` MiB (no blocks reserved for root) mounted at a folder of the test.
class DiskImageTest : public StreamTest
{
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting an ext4 image needs root; not checked here";
        }
        m_image = root() / "disk.img";
        m_mount = root() / "mnt";
        fs::create_directories(m_mount);
    }

    void TearDown() override
    {
        if (m_mounted) {
            (void)run_quietly("umount " + quoted(m_mount));
        }
        StreamTest::TearDown();
    }

    /// Makes and mounts a fresh image; false (and the test is skipped) when this machine cannot.
    bool make_disk(int mib)
    {
        if (m_mounted) {
            unmount();
        }
        if (!run_quietly("truncate -s " + std::to_string(mib) + "M " + quoted(m_image) +
                         " && mkfs.ext4 -q -F -m 0 " + quoted(m_image))) {
            return false;
        }
        return mount();
    }
    bool mount()
    {
        m_mounted = run_quietly("mount -o loop " + quoted(m_image) + " " + quoted(m_mount));
        return m_mounted;
    }
    void unmount()
    {
        ASSERT_TRUE(run_quietly("umount " + quoted(m_mount)));
        m_mounted = false;
    }

    /// Whether the raw image holds the marker anywhere; the file system must be unmounted.
    bool image_holds_marker() const { return read_file(m_image).find(MARKER) != std::string::npos; }

    static void write_durably(const fs::path& file, const std::string& data)
    {
        write_file(file, data);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
    }

    fs::path m_image;
    fs::path m_mount;
    bool m_mounted = false;
};

TEST_F(DiskImageTest, NoPlaintextIsLeftOnTheDeviceInEitherMode)
{
    std::string plain;
    while (plain.size() < 3 * 1048576 + 1000) {
        plain += MARKER;
        plain += std::to_string(plain.size());
    }
    for (const engine::WriteMode mode : {engine::WriteMode::Overwrite, engine::WriteMode::Copy}) {
        SCOPED_TRACE(mode == engine::WriteMode::Overwrite ? "overwrite" : "copy");
        if (!make_disk(24)) {
            GTEST_SKIP() << NO_DISK;
        }
        const fs::path file = m_mount / "secret.txt";
        write_durably(file, plain);
        unmount();
        ASSERT_TRUE(image_holds_marker()) << "the plaintext should be on the device before encryption";
        ASSERT_TRUE(mount());

        engine::EncryptOptions options;
        options.write_mode = mode;
        ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session, options));
        EXPECT_TRUE(core::is_encrypted_file(file));
        unmount();
        EXPECT_FALSE(image_holds_marker()) << "plaintext is still readable on the device";
        ASSERT_TRUE(mount());
        engine::decrypt_item_permanent(file, PASSWORD, m_session);
        EXPECT_EQ(read_file(file), plain);
    }
}

// A file nearly as large as the free space: overwriting needs a few
// kilobytes more, a copy needs the whole size again and is refused before it
// writes anything.
TEST_F(DiskImageTest, ALargeFileOnAFullDiskIsEncryptedInPlaceAndRefusedByCopy)
{
    if (!make_disk(83)) {
        GTEST_SKIP() << NO_DISK;
    }
    const std::string plain = content(64 * 1048576, 3);
    const fs::path file = m_mount / "large.bin";
    write_durably(file, plain);

    engine::EncryptOptions copy;
    copy.write_mode = engine::WriteMode::Copy;
    EXPECT_NE(message_of([&] {
                  (void)engine::encrypt_file(file, PASSWORD, m_session, copy);
              }).find("Not enough free space"),
              std::string::npos);
    EXPECT_TRUE(read_file(file) == plain) << "a refused copy changed the file";
    EXPECT_FALSE(fs::exists(m_mount / "large.bin.partial"));
    EXPECT_TRUE(jobs().empty());

    engine::EncryptOptions overwrite;
    overwrite.write_mode = engine::WriteMode::Overwrite;
    ASSERT_TRUE(engine::encrypt_file(file, PASSWORD, m_session, overwrite));
    EXPECT_TRUE(core::is_encrypted_file(file));
    engine::decrypt_item_permanent(file, PASSWORD, m_session);
    EXPECT_TRUE(read_file(file) == plain);
    EXPECT_TRUE(jobs().empty());
}

} // namespace
} // namespace tests
