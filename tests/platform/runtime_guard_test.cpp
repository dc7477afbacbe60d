/*
 * Exercises the runtime guard: reading the TracerPid line from status text, reporting a tracer or
 * the LD_PRELOAD and LD_AUDIT variables as debugger findings, hashing files with SHA-256,
 * comparing installed files against a release manifest, and a combined snapshot that is cached for
 * a short time. The fixture unsets both injection variables and forgets any cached snapshot before
 * each test. After each test it also restores the real clock and resource directory. Manifests are
 * written under a temporary resource directory, and one test forks a child that this process
 * really traces, to check detection end to end.
 */
#include "core/clock.h"
#include "core/environment.h"
#include "platform/runtime_guard.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::detail::debugger_findings;
using platform::detail::manifest_findings;
using platform::detail::tracer_pid_from_status;

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr std::string_view ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Matches substrings, so an assertion pins only the part of a message that matters, such as a pid
// or a variable name; an empty list gives false.
bool contains_text(const std::vector<std::string>& findings, std::string_view needle)
{
    for (const auto& finding : findings) {
        if (finding.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Each test starts with no injection variables and no cached snapshot, whatever ran before.
class RuntimeGuardTest : public ::testing::Test
{
protected:
    // Without this, a snapshot cached by an earlier test could answer a non-forced call here.
    void SetUp() override { platform::detail::forget_cached_runtime_snapshot(); }
    void TearDown() override
    {
        // Empty values undo the overrides the snapshot test installs, so later tests see the real
        // clock and resource directory again.
        core::set_clock_for_testing({});
        core::set_resource_dir_for_testing({});
        platform::detail::forget_cached_runtime_snapshot();
    }

    // Constructed before every test body and destroyed after it; with std::nullopt the variable is
    // expected to be absent for the whole test, so a value already set in the environment cannot
    // add findings.
    tests::ScopedEnv m_preload{"LD_PRELOAD", std::nullopt};
    tests::ScopedEnv m_audit{"LD_AUDIT", std::nullopt};
    tests::TempDir m_resources{"runtime-guard"};

    // Always release/runtime-manifest.json under the temporary resources, the same path the
    // snapshot test later removes.
    void write_manifest(std::string_view json)
    {
        tests::write_file(m_resources / "release" / "runtime-manifest.json", json);
    }
};

TEST_F(RuntimeGuardTest, ReadsTracerPidFromStatusText)
{
    struct Case
    {
        std::string text;
        std::optional<long> expected;
    };
    // Only a TracerPid line whose value is all digits yields a pid, and spaces after the colon are
    // allowed; a missing line, letters, a trailing non-digit as in 12x, or empty text all give
    // nullopt.
    const std::vector<Case> cases{
        {"Name:\ttarnwick\nState:\tS (sleeping)\nTracerPid:\t0\nUid:\t1000\n", 0},
        {"Name:\tgdb-target\nTracerPid:\t4711\n", 4711},
        {"TracerPid:    17", 17},
        {"Name:\tno tracer line\n", std::nullopt},
        {"TracerPid:\tabc\n", std::nullopt},
        {"TracerPid:\t12x\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tracer_pid_from_status(c.text), c.expected);
    }
}

TEST_F(RuntimeGuardTest, ReportsTracerAndInjectionVariables)
{
    // A tracer pid of 0 means untraced and gives no finding; a nonzero pid must appear in the
    // finding's text.
    EXPECT_TRUE(debugger_findings("TracerPid:\t0\n").empty());
    EXPECT_TRUE(contains_text(debugger_findings("TracerPid:\t99\n"), "99"));

    {
        // The inner scope puts the fixture's unset state back before the real values below are
        // set.
        tests::ScopedEnv blank("LD_PRELOAD", "   ");
        EXPECT_TRUE(debugger_findings("TracerPid:\t0\n").empty()) << "a blank value counts as unset";
    }
    tests::ScopedEnv preload("LD_PRELOAD", "/tmp/hook.so");
    tests::ScopedEnv audit("LD_AUDIT", "/tmp/audit.so");
    const auto findings = debugger_findings("TracerPid:\t0\n");
    EXPECT_TRUE(contains_text(findings, "LD_PRELOAD"));
    EXPECT_TRUE(contains_text(findings, "LD_AUDIT"));
}

// A real tracer: the child asks to be traced by this process and then evaluates the guard itself.
TEST_F(RuntimeGuardTest, DetectsARealTracerOfTheProcess)
{
    // The child asks to be traced and stops itself with SIGSTOP. The parent's first waitpid sees
    // that stop, and PTRACE_CONT resumes the child, whose exit code reports whether a forced
    // snapshot named a debugger. Exit code 3 is kept for a refused ptrace, which skips the test
    // instead of failing it.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(3);
        }
        ::raise(SIGSTOP);
        // Forcing a refresh keeps a snapshot inherited from the parent's memory through fork from
        // answering.
        const auto snapshot = platform::runtime_guard_snapshot(/*force_refresh=*/true);
        const bool found = snapshot.has_runtime_risk && contains_text(snapshot.debugger_findings, "Debugger");
        ::_exit(found ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "ptrace is not permitted here";
    }
    // Any status other than a stop means the child never reached the traced, stopped state.
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(::ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the traced child did not report its tracer";
}

TEST_F(RuntimeGuardTest, HashesFilesInPieces)
{
    // A published digest checks the hex output against a known answer; a missing file gives
    // nullopt rather than a digest of nothing.
    tests::write_file(m_resources / "abc.bin", "abc");
    EXPECT_EQ(platform::detail::sha256_file_hex(m_resources / "abc.bin"), std::string(ABC_SHA256));
    EXPECT_EQ(platform::detail::sha256_file_hex(m_resources / "missing.bin"), std::nullopt);

    // Larger than one read buffer, so the digest must carry across pieces.
    const std::string big(200 * 1024 + 7, 'x');
    tests::write_file(m_resources / "big.bin", big);
    tests::write_file(m_resources / "big-copy.bin", big);
    const auto first = platform::detail::sha256_file_hex(m_resources / "big.bin");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first, platform::detail::sha256_file_hex(m_resources / "big-copy.bin"));
    // Changing only the very last byte shows that the file's tail, not just its leading pieces,
    // reaches the digest.
    tests::write_file(m_resources / "big-copy.bin", big.substr(0, big.size() - 1) + "y");
    EXPECT_NE(first, platform::detail::sha256_file_hex(m_resources / "big-copy.bin"));
}

TEST_F(RuntimeGuardTest, ChecksInstalledFilesAgainstTheManifest)
{
    const fs::path& dir = m_resources.path();
    EXPECT_TRUE(manifest_findings(dir).empty()) << "no manifest, no integrity findings";

    // Manifest keys are paths relative to the resource directory, mapped to lower-case hex
    // digests; both files match, so there are no findings.
    tests::write_file(dir / "assets" / "engine.bin", "abc");
    tests::write_file(dir / "tarnwick", "abc");
    write_manifest(R"({"files": {"assets/engine.bin": ")" + std::string(ABC_SHA256) + R"(", "tarnwick": ")" +
                   std::string(ABC_SHA256) + R"("}})");
    EXPECT_TRUE(manifest_findings(dir).empty());

    // One changed file and one deleted file give exactly two findings, prefixed modified: and
    // missing: with the relative path.
    tests::write_file(dir / "assets" / "engine.bin", "abd");
    fs::remove(dir / "tarnwick");
    auto findings = manifest_findings(dir);
    EXPECT_EQ(findings.size(), 2u);
    EXPECT_TRUE(contains_text(findings, "modified: assets/engine.bin"));
    EXPECT_TRUE(contains_text(findings, "missing: tarnwick"));
}

TEST_F(RuntimeGuardTest, RejectsManifestsThatAreBrokenOrPointOutside)
{
    const fs::path& dir = m_resources.path();
    // A file just outside the resource directory with a matching digest means a rejection can come
    // only from the path check.
    tests::write_file(dir.parent_path() / "outside.bin", "abc");
    const std::string digest(ABC_SHA256);
    struct Case
    {
        std::string manifest;
        std::string finding;
    };
    // Malformed JSON, a files value that is not an object, or a top-level array each give one
    // unreadable finding. A path climbing out with .., an absolute path, or a digest given as ABC
    // or as a number each give one rejected: finding for that entry.
    const std::vector<Case> cases{
        {"{not json", "unreadable"},
        {R"({"files": ["tarnwick"]})", "unreadable"},
        {R"([1, 2])", "unreadable"},
        {R"({"files": {"../outside.bin": ")" + digest + R"("}})", "rejected: ../outside.bin"},
        {R"({"files": {")" + (dir.parent_path() / "outside.bin").string() + R"(": ")" + digest + R"("}})",
         "rejected"},
        {R"({"files": {"tarnwick": "ABC"}})", "rejected: tarnwick"},
        {R"({"files": {"tarnwick": 12}})", "rejected: tarnwick"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        write_manifest(c.manifest);
        const auto findings = manifest_findings(dir);
        // ASSERT ends the test at the first wrong count, before front() could be read from an
        // empty list.
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_TRUE(contains_text(findings, c.finding)) << findings.front();
    }
}

TEST_F(RuntimeGuardTest, SnapshotCombinesFindingsAndIsCachedBriefly)
{
    core::set_resource_dir_for_testing(m_resources.path());
    auto when = core::Clock::time_point{} + std::chrono::hours(24 * 365 * 50);
    // The lambda reads when by reference, so later changes to when move the guard's clock forward
    // or back.
    core::set_clock_for_testing([&when] { return when; });

    const auto clean = platform::runtime_guard_snapshot(/*force_refresh=*/true);
    EXPECT_FALSE(clean.has_runtime_risk);
    EXPECT_TRUE(clean.debugger_findings.empty());
    EXPECT_TRUE(clean.integrity_findings.empty());
    EXPECT_EQ(clean.evaluated_at, when);

    tests::ScopedEnv preload("LD_PRELOAD", "/tmp/hook.so");
    write_manifest("{broken");
    // After 2.9 s, with a preload and a broken manifest now present, a non-forced call must still
    // return the clean snapshot, so the cache lifetime exceeds 2.9 s.
    when += std::chrono::milliseconds(2900);
    EXPECT_FALSE(platform::runtime_guard_snapshot().has_runtime_risk) << "a young snapshot is reused";

    // A forced refresh ignores the cache and reports both new risks.
    const auto forced = platform::runtime_guard_snapshot(/*force_refresh=*/true);
    EXPECT_TRUE(forced.has_runtime_risk);
    EXPECT_TRUE(contains_text(forced.debugger_findings, "LD_PRELOAD"));
    EXPECT_TRUE(contains_text(forced.integrity_findings, "unreadable"));

    fs::remove(m_resources / "release" / "runtime-manifest.json");
    // Exactly RUNTIME_GUARD_CACHE_TTL later counts as expired. The manifest is gone, so integrity
    // findings are empty, but LD_PRELOAD is still set, so risk remains.
    when += platform::RUNTIME_GUARD_CACHE_TTL;
    const auto expired = platform::runtime_guard_snapshot();
    EXPECT_TRUE(expired.integrity_findings.empty()) << "an old snapshot is evaluated again";
    EXPECT_TRUE(expired.has_runtime_risk);

    // Rewinding an hour makes the cached snapshot appear to lie in the future; the guard must
    // evaluate again, which shows because LD_PRELOAD is now unset and the result turns clean.
    when -= std::chrono::hours(1);
    tests::ScopedEnv no_preload("LD_PRELOAD", std::nullopt);
    EXPECT_FALSE(platform::runtime_guard_snapshot().has_runtime_risk)
        << "a clock set back does not pin the cached snapshot";
}

} // namespace
