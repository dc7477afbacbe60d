#include "platform/container_disk.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string IMAGE = "/srv/vault/vault.img";

std::string mount_line(int id, std::string_view mount_point, std::string_view type, std::string_view source)
{
    return std::to_string(id) + " 1 7:0 / " + std::string(mount_point) +
           " rw,nosuid,nodev shared:" + std::to_string(id) + " - " + std::string(type) + " " +
           std::string(source) + " rw\n";
}

struct ProbeCase
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> loops; // device, backing_file content
    std::string mountinfo;
    std::string image;
    bool attached;
    std::string device;
    std::optional<fs::path> mount_point;
};

TEST(ContainerDiskProbeTest, ReadsLoopDevicesAndMountsFromTheFixtureTree)
{
    const std::string root_mount = mount_line(20, "/", "ext4", "/dev/sda1");
    const std::vector<ProbeCase> cases = {
        {"whole disk",
         {{"loop0", IMAGE + "\n"}, {"loop10", "/srv/other.img\n"}},
         root_mount + mount_line(30, "/media/owner/other", "ext4", "/dev/loop10") +
             mount_line(31, "/media/owner/vault", "ext4", "/dev/loop0"),
         "/srv/vault/../vault/vault.img",
         true,
         "loop0",
         fs::path("/media/owner/vault")},
        {"partition",
         {{"loop10", "/srv/other.img\n"}, {"loop1", IMAGE + "\n"}},
         root_mount + mount_line(30, "/media/owner/other", "ext4", "/dev/loop10p1") +
             mount_line(31, "/media/owner/part", "ext4", "/dev/loop1p1"),
         IMAGE,
         true,
         "loop1",
         fs::path("/media/owner/part")},
        {"attached, not mounted", {{"loop2", IMAGE + "\n"}}, root_mount, IMAGE, true, "loop2", std::nullopt},
        {"deleted backing file",
         {{"loop0", IMAGE + " (deleted)\n"}},
         root_mount + mount_line(31, "/media/owner/vault", "ext4", "/dev/loop0"),
         IMAGE,
         false,
         "",
         std::nullopt},
        {"mount point with spaces and a tab",
         {{"loop3", "/srv/my vault/vault.img\n"}},
         root_mount + mount_line(31, "/media/owner/My\\040Vault\\011x\\134y", "ext4", "/dev/loop3"),
         "/srv/my vault/vault.img",
         true,
         "loop3",
         fs::path("/media/owner/My Vault\tx\\y")},
        {"fuse2fs source",
         {},
         root_mount +
             mount_line(31, "/home/owner/vault\\040disk", "fuse.fuse2fs", "/srv/my\\040vault/vault.img"),
         "/srv/my vault/vault.img",
         true,
         "",
         fs::path("/home/owner/vault disk")},
        {"other image's FUSE mount",
         {},
         root_mount + mount_line(31, "/home/owner/x", "fuse.fuse2fs", "/srv/vault/vault.img.bak"),
         IMAGE,
         false,
         "",
         std::nullopt},
        {"not attached",
         {{"loop0", IMAGE + ".bak\n"}, {"loop1", ""}},
         root_mount + mount_line(31, "/media/owner/bak", "ext4", "/dev/loop0"),
         IMAGE,
         false,
         "",
         std::nullopt},
        {"no loop devices at all", {}, "", IMAGE, false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tests::TempDir root("probe");
        fs::create_directories(root / "sys/block");
        for (const auto& [device, backing] : c.loops) {
            tests::write_file(root.path() / "sys/block" / device / "loop" / "backing_file", backing);
        }
        tests::write_file(root.path() / "proc/self/mountinfo", c.mountinfo);

        const platform::LinuxContainerDisk disk(root.path());
        const auto state = disk.probe(c.image);
        EXPECT_EQ(state.attached, c.attached);
        EXPECT_EQ(state.device, c.device);
        EXPECT_EQ(state.mount_point, c.mount_point);
    }
}

TEST(ContainerDiskProbeTest, MountinfoEscapesAreUndone)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/plain", "/plain"},
        {"/a\\040b", "/a b"},
        {"\\134\\011\\012", "\\\t\n"},
        {"/end\\04", "/end\\04"}, // too short to be an escape
        {"/x\\999", "/x\\999"},   // not octal
        {"/x\\0401", "/x 1"},
    };
    for (const auto& [field, expected] : cases) {
        SCOPED_TRACE(field);
        EXPECT_EQ(platform::unescape_mountinfo_field(field), expected);
    }
}

TEST(RunToolTest, PassesArgumentsVerbatimAndReportsTheExit)
{
    const auto echoed = platform::run_tool({"printf", "%s|", "$(id); rm -rf x", "a b"}, 10s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->exit_code, 0);
    EXPECT_EQ(echoed->output, "$(id); rm -rf x|a b|");

    const auto failed = platform::run_tool({"false"}, 10s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->exit_code, 1);

    EXPECT_FALSE(platform::run_tool({"tarnwick-no-such-tool"}, 10s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::run_tool({"sleep", "10"}, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(LinuxContainerDiskTest, PrepareMakesAnExt4ImageAndNeverOverwrites)
{
    if (!platform::run_tool({"mkfs.ext4", "-V"}, 10s)) {
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    }
    tests::TempDir dir("prepare");
    const fs::path image = dir / "disk/vault.img";
    platform::LinuxContainerDisk disk;
    ASSERT_TRUE(disk.prepare(image, 1));
    EXPECT_EQ(fs::file_size(image), std::uintmax_t{1} << 30);
    std::ifstream in(image, std::ios::binary);
    in.seekg(1024 + 56); // the ext2/3/4 superblock magic
    unsigned char magic[2] = {};
    in.read(reinterpret_cast<char*>(magic), 2);
    EXPECT_EQ(magic[0], 0x53);
    EXPECT_EQ(magic[1], 0xEF);

    const auto before = fs::last_write_time(image);
    EXPECT_FALSE(disk.prepare(image, 1));
    EXPECT_EQ(fs::last_write_time(image), before);
    EXPECT_FALSE(disk.prepare(dir / "zero.img", 0));
    EXPECT_FALSE(fs::exists(dir / "zero.img"));
}

} // namespace
