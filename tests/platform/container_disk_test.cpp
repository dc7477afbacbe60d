#include "platform/container_disk.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The image every probe case looks for, unless the case names another one.
const std::string IMAGE = "/srv/vault/vault.img";

// Builds one mountinfo line: id, parent 1, device 7:0, root /, mount point, options, a shared tag,
// the "-" separator, type, source, and super options. For example, (31, "/media/owner/vault",
// "ext4", "/dev/loop0") gives "31 1 7:0 / /media/owner/vault rw,nosuid,nodev shared:31 - ext4
// /dev/loop0 rw".
std::string mount_line(int id, std::string_view mount_point, std::string_view type, std::string_view source)
{
    return std::to_string(id) + " 1 7:0 / " + std::string(mount_point) +
           " rw,nosuid,nodev shared:" + std::to_string(id) + " - " + std::string(type) + " " +
           std::string(source) + " rw\n";
}

struct ProbeCase
{
    std::string name;
    // Each pair is a device name under sys/block and the exact content of its backing_file.
    std::vector<std::pair<std::string, std::string>> loops; // device, backing_file content
    std::string mountinfo;
    // The path handed to probe, which may contain ".." segments.
    std::string image;
    bool attached;
    std::string device;
    std::optional<fs::path> mount_point;
};

TEST(ContainerDiskProbeTest, ReadsLoopDevicesAndMountsFromTheFixtureTree)
{
    const std::string root_mount = mount_line(20, "/", "ext4", "/dev/sda1");
    // The cases check that a path with ".." still matches, and that loop1p1 belongs to loop1 while
    // loop10 is not mistaken for loop1. They also check that a " (deleted)" backing file does not
    // count, and that an escaped mount point is decoded. A fuse2fs mount is found from its source
    // with no device, and a source that merely starts with the image path does not match. An empty
    // backing_file or empty mountinfo means not attached.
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
        // sys/block is created even with no loop devices, so that case sees an empty folder rather
        // than a missing one.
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
    // An escape is a backslash followed by exactly three octal digits: \040 space, \011 tab, \012
    // newline, \134 backslash. Shorter or non-octal sequences are left as written, and in "\0401"
    // only the first three digits are decoded, leaving a literal 1.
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
    // The arguments reach printf without a shell, so $(id) and ";" arrive as literal text; printf
    // repeats "%s|" once for each argument.
    const auto echoed = platform::run_tool({"printf", "%s|", "$(id); rm -rf x", "a b"}, 10s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->exit_code, 0);
    EXPECT_EQ(echoed->output, "$(id); rm -rf x|a b|");

    // A nonzero exit is reported in exit_code and is not treated as a failure to run the tool.
    const auto failed = platform::run_tool({"false"}, 10s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->exit_code, 1);

    // A tool that cannot be started yields an empty result.
    EXPECT_FALSE(platform::run_tool({"tarnwick-no-such-tool"}, 10s));
    const auto start = std::chrono::steady_clock::now();
    // On timeout run_tool returns empty well before the sleep would end; the 5-second bound leaves
    // room for a slow machine.
    EXPECT_FALSE(platform::run_tool({"sleep", "10"}, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(LinuxContainerDiskTest, PrepareMakesAnExt4ImageAndNeverOverwrites)
{
    // run_tool returns empty when mkfs.ext4 cannot be run, so this check doubles as the installed
    // test.
    if (!platform::run_tool({"mkfs.ext4", "-V"}, 10s)) {
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    }
    tests::TempDir dir("prepare");
    const fs::path image = dir / "disk/vault.img";
    platform::LinuxContainerDisk disk;
    ASSERT_TRUE(disk.prepare(image, 1));
    // A size of 1 GB means 1 << 30 = 1073741824 bytes.
    EXPECT_EQ(fs::file_size(image), std::uintmax_t{1} << 30);
    std::ifstream in(image, std::ios::binary);
    // Offset 1024 + 56 = 1080; the magic is stored little-endian, so the bytes read 0x53, 0xEF.
    in.seekg(1024 + 56); // the ext2/3/4 superblock magic
    unsigned char magic[2] = {};
    in.read(reinterpret_cast<char*>(magic), 2);
    EXPECT_EQ(magic[0], 0x53);
    EXPECT_EQ(magic[1], 0xEF);

    const auto before = fs::last_write_time(image);
    // A second prepare on an existing image fails and leaves the file untouched, as shown by its
    // unchanged write time.
    EXPECT_FALSE(disk.prepare(image, 1));
    EXPECT_EQ(fs::last_write_time(image), before);
    // A size of 0 is refused before any file is created.
    EXPECT_FALSE(disk.prepare(dir / "zero.img", 0));
    EXPECT_FALSE(fs::exists(dir / "zero.img"));
}

} // namespace

namespace {

struct AttachMethodCase
{
    std::string name;
    platform::LinuxAttachMethod method;
    /// Empty when the machine can attach this way, else why it cannot.
    std::string unavailable;
};

// Returns an empty string only when the process runs as root and losetup --find succeeds;
// otherwise it returns the reason.
std::string root_loop_unavailable()
{
    if (::geteuid() != 0) {
        return "losetup and mount need root";
    }
    const auto free_device = platform::run_tool({"losetup", "--find"}, 10s);
    if (!free_device || free_device->exit_code != 0) {
        return "no free loop device (losetup --find failed)";
    }
    return {};
}

// Returns an empty string only when fuse2fs runs and /dev/fuse is readable and writable; a
// non-root process also needs fusermount.
std::string fuse_unavailable()
{
    if (!platform::run_tool({"fuse2fs", "-V"}, 10s)) {
        return "fuse2fs is not installed";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return "/dev/fuse is not usable here";
    }
    if (::geteuid() != 0 && !platform::run_tool({"fusermount", "-V"}, 10s)) {
        return "fusermount is not installed (needed to mount FUSE without root)";
    }
    return {};
}

/// Detaches whatever the test left attached, so a failed check leaves no mount behind.
struct DetachAtEnd
{
    // A reference: the cleanup object must not outlive the disk, so it is declared after the disk
    // and destroyed before it.
    platform::LinuxContainerDisk& disk;
    fs::path image;
    // The result is ignored because this also runs after a successful detach, when there is
    // nothing left to detach.
    ~DetachAtEnd() { (void)disk.detach(image); }
};

} // namespace

TEST(LinuxContainerDiskTest, RoundTripCreateAttachMoveInDetach)
{
    if (!platform::run_tool({"mkfs.ext4", "-V"}, 10s)) {
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    }
    const std::vector<AttachMethodCase> cases = {
        {"root loop", platform::LinuxAttachMethod::root_loop, root_loop_unavailable()},
        {"fuse2fs", platform::LinuxAttachMethod::fuse2fs, fuse_unavailable()},
    };
    // ran counts the methods actually exercised, and reasons collects why the others were skipped
    // for the final skip message.
    int ran = 0;
    std::string reasons;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.unavailable.empty()) {
            reasons += c.name + ": " + c.unavailable + "; ";
            continue;
        }
        ++ran;
        tests::TempDir dir("round trip");
        // Spaces in both the image path and the mount folder check that paths reach the tools as
        // single arguments.
        const fs::path image = dir / "my disk/vault.img";
        const fs::path mount_dir = dir / "mount point";
        // "/" as the root makes probe read the machine's real sys and proc.
        platform::LinuxContainerDisk disk("/", mount_dir, c.method);
        ASSERT_TRUE(disk.prepare(image, 1));
        // Created only after prepare succeeds, so a failed prepare has nothing to detach.
        const DetachAtEnd cleanup{disk, image};

        const auto mounted = disk.attach(image);
        ASSERT_TRUE(mounted);
        // Both sides go through weakly_canonical so that relative parts or symlinks in the
        // temporary path do not cause a false mismatch.
        EXPECT_EQ(fs::weakly_canonical(*mounted), fs::weakly_canonical(mount_dir));
        const auto state = disk.probe(image);
        EXPECT_TRUE(state.attached);
        EXPECT_EQ(state.mount_point, mounted);
        // Attaching again finds the mount instead of stacking a second one.
        EXPECT_EQ(disk.attach(image), mounted);

        // The image lies on another file system: the move is a copy and a removal.
        const fs::path outside = dir / "note.txt";
        tests::write_file(outside, "kept on the disk");
        fs::copy_file(outside, *mounted / "note.txt");
        fs::remove(outside);

        ASSERT_TRUE(disk.detach(image));
        EXPECT_FALSE(disk.probe(image).attached);
        // After detach the file exists only inside the image, not in the now-empty mount folder.
        EXPECT_FALSE(fs::exists(mount_dir / "note.txt"));

        const auto again = disk.attach(image);
        ASSERT_TRUE(again);
        std::string text;
        // Reading the note back after a fresh attach shows that the data was stored in the image
        // itself.
        std::getline(std::ifstream(*again / "note.txt"), text);
        EXPECT_EQ(text, "kept on the disk");
        EXPECT_TRUE(disk.detach(image));
    }
    if (ran == 0) {
        GTEST_SKIP() << "no way to attach a disk image here: " << reasons;
    }
}

TEST(LinuxContainerDiskTest, AttachRefusesAMissingImageWithoutRunningATool)
{
    tests::TempDir dir("missing");
    platform::LinuxContainerDisk disk("/", dir / "mnt", platform::LinuxAttachMethod::root_loop);
    // The refusal happens before any side effect: the mount folder is not even created.
    EXPECT_FALSE(disk.attach(dir / "absent.img"));
    EXPECT_FALSE(fs::exists(dir / "mnt"));
    // A .txt name is not a disk image suffix, so prepare refuses it without creating the file.
    EXPECT_FALSE(disk.prepare(dir / "wrong.txt", 1));
    EXPECT_FALSE(fs::exists(dir / "wrong.txt"));
}

TEST(ContainerImagePathTest, AcceptsDiskImageSuffixesInAnyCase)
{
    // The suffix is matched in any case but must end the name, and ".img" with nothing before it
    // is rejected, as is an empty path.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/v/TarnwickVault.vhdx", true},
        {"/v/disk.VHD", true},
        {"/v/disk.Img", true},
        {"/v/disk.vhdx.bak", false},
        {"/v/disk", false},
        {"/v/.img", false},
        {"", false},
    };
    for (const auto& [path, accepted] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(platform::is_container_image_path(path), accepted);
    }
}

TEST(WindowsContainerDiskTest, PathsTravelOutsideTheCommandText)
{
    // The path contains a quote, $(...) and ";" so the test can tell whether any of it ends up
    // inside the command text.
    const fs::path image = "C:/Users/o'wner/$(evil)/vault ; x.vhdx";
    const auto query = platform::windows_disk_query_command(image);
    ASSERT_GE(query.argv.size(), 2U);
    EXPECT_EQ(query.argv.front(), "powershell.exe");
    for (const auto& arg : query.argv) {
        EXPECT_EQ(arg.find("o'wner"), std::string::npos) << arg;
    }
    // The image path travels only in TARNWICK_VHD_PATH and never in argv.
    EXPECT_EQ(query.environment, std::vector<std::string>{"TARNWICK_VHD_PATH=" + image.string()});

    // The script path also travels through the environment, and a requested size of 1000 comes out
    // as TARNWICK_VHD_SIZE_GB=512.
    const auto start =
        platform::windows_script_command("C:/Tarnwick/installer/mount-tarnwick-vhd.ps1", image, 1000);
    for (const auto& arg : start.argv) {
        EXPECT_EQ(arg.find("o'wner"), std::string::npos) << arg;
        EXPECT_EQ(arg.find("mount-tarnwick"), std::string::npos) << arg;
    }
    EXPECT_EQ(start.environment,
              (std::vector<std::string>{"TARNWICK_SCRIPT=C:/Tarnwick/installer/mount-tarnwick-vhd.ps1",
                                        "TARNWICK_VHD_PATH=" + image.string(),
                                        "TARNWICK_VHD_SIZE_GB=512"}));
    // The automatic detach runs the script without parameters.
    const auto bare = platform::windows_script_command("C:/i/unmount-tarnwick-vhd.ps1", {}, 8);
    // With an empty image path only TARNWICK_SCRIPT is set; neither the path nor the size 8
    // appears.
    EXPECT_EQ(bare.environment, std::vector<std::string>{"TARNWICK_SCRIPT=C:/i/unmount-tarnwick-vhd.ps1"});
}

TEST(WindowsContainerDiskTest, QueryOutputIsReadStrictly)
{
    struct Case
    {
        int exit_code;
        std::string output;
        bool attached;
        std::optional<fs::path> mount_point;
    };
    // Exit 0 with "1 E:" means attached at E:/, and a bare "1" means attached with no mount point.
    // A nonzero exit discards the output, "10" and empty output mean not attached, and "1 EE:" is
    // attached but its drive text is rejected.
    const std::vector<Case> cases = {
        {0, "1 E:\r\n", true, fs::path("E:/")},
        {0, "1\r\n", true, std::nullopt},
        {0, "0\r\n", false, std::nullopt},
        {1, "1 E:", false, std::nullopt},
        {0, "", false, std::nullopt},
        {0, "10", false, std::nullopt},
        {0, "1 EE:", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto state = platform::parse_windows_disk_query(c.exit_code, c.output);
        EXPECT_EQ(state.attached, c.attached);
        EXPECT_EQ(state.mount_point, c.mount_point);
    }
}

TEST(RunToolTest, AddsEnvironmentEntriesOverridingInheritedOnes)
{
    // The parent holds "old"; the extra entry replaces that value for the child only.
    const tests::ScopedEnv inherited("TARNWICK_RUN_TOOL_PROBE", "old");
    const auto result = platform::run_tool(
        {"printenv", "TARNWICK_RUN_TOOL_PROBE"}, 10s, {"TARNWICK_RUN_TOOL_PROBE=new value; $(x)"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "new value; $(x)\n");
}
