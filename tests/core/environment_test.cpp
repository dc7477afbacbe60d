#include "core/environment.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// A build tree keeps assets/ beside the programs; an installed tree keeps them under
// share/tarnwick, reached from bin/ by a relative path, so the tree can be moved whole.
TEST(ResourceDir, PrefersTheProgramFolderThenTheInstalledShareFolder)
{
    tests::TempDir root;
    const fs::path build_bin = root.path() / "build" / "bin";
    const fs::path installed_bin = root.path() / "usr" / "bin";
    const fs::path bare_bin = root.path() / "bare" / "bin";
    fs::create_directories(build_bin / "assets");
    fs::create_directories(root.path() / "build" / "share" / "tarnwick");
    fs::create_directories(installed_bin);
    fs::create_directories(root.path() / "usr" / "share" / "tarnwick" / "assets");
    fs::create_directories(bare_bin);

    EXPECT_EQ(core::resource_dir_for(build_bin), build_bin);
    EXPECT_EQ(core::resource_dir_for(installed_bin), root.path() / "usr" / "share" / "tarnwick");
    EXPECT_EQ(core::resource_dir_for(bare_bin), bare_bin);
}

} // namespace
