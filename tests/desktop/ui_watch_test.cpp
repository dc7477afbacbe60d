/*
 * Tests the rules the vault's file watcher applies. It covers which paths are the engine's own
 * working files, and a list that drops events caused by the program's own writes while a write
 * runs and for a hold time after it. It also covers a tracker that reports a written file only
 * once it has been closed and then left unchanged for a quiet period, and the rate limit on the
 * busy notice. Finally it covers the auto-lock choices and the inactivity check interval derived
 * from a timeout. Times are plain seconds handed in by the test. The tracker reads file state
 * through a callback backed here by a map, so no real clock or file system is involved.
 */
#include "desktop/rules/ui_watch.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using desktop::FileStamp;

TEST(UiWatchTest, OnlyTheEnginesWorkingFilesAreIgnoredAndCaseCounts)
{
    struct Case
    {
        const char* path;
        bool working;
    };
    // Only an exact lower-case final suffix counts. A name that is only ".tmp" has no suffix, and
    // a suffix on a folder does not count. A relative path is judged the same way.
    for (const Case& c : {Case{"/v/a.tmp", true},
                          Case{"/v/a.partial", true},
                          Case{"/v/a.version", true},
                          Case{"/v/a.TMP", false},
                          Case{"/v/a.tmp.txt", false},
                          Case{"/v/report.partial.pdf", false},
                          Case{"/v/.tmp", false},
                          Case{"/v.tmp/a.txt", false},
                          Case{"a.version", true}}) {
        EXPECT_EQ(desktop::is_engine_working_file(c.path), c.working) << c.path;
    }
}

TEST(UiWatchTest, AnOwnWriteIsIgnoredWhileItRunsAndForItsHoldTimeAfterItEnds)
{
    desktop::WatchIgnoreList list;
    list.begin_write("/v/a.txt");
    // While a write has begun and not ended, every time is dropped, even far later.
    EXPECT_TRUE(list.should_drop("/v/a.txt", 1000.0)) << "a running write has no expiry";
    EXPECT_TRUE(list.should_drop("/v/a.txt", 5000.0));
    EXPECT_FALSE(list.should_drop("/v/b.txt", 1000.0));

    // Ending at 5000 with a hold of 8 keeps the path dropped until 5008, and 5008 itself is no
    // longer dropped.
    list.end_write("/v/a.txt", 5000.0, 8.0);
    EXPECT_TRUE(list.should_drop("/v/a.txt", 5007.9)) << "the hold counts from the end of the write";
    EXPECT_FALSE(list.should_drop("/v/a.txt", 5008.0));
    // The call that met the expired entry also removed it, leaving the list empty.
    EXPECT_EQ(list.size(), 0u) << "an expired entry goes when the watcher meets it";

    // Two overlapping writes of one path: the first to end does not release the other.
    list.begin_write("/v/c.txt");
    list.begin_write("/v/c.txt");
    // One of two writes is still running, so the path stays dropped at any time.
    list.end_write("/v/c.txt", 10.0, 8.0);
    EXPECT_TRUE(list.should_drop("/v/c.txt", 100.0));
    // The last write ends at 100, so the hold runs to 108: 107 is dropped and 109 is not.
    list.end_write("/v/c.txt", 100.0, 8.0);
    EXPECT_TRUE(list.should_drop("/v/c.txt", 107.0));
    EXPECT_FALSE(list.should_drop("/v/c.txt", 109.0));
}

TEST(UiWatchTest, AFileSettlesOnlyAfterItsCloseAndAQuietPeriod)
{
    std::map<std::string, std::optional<FileStamp>> disk;
    // operator[] inserts an empty entry for a path the map lacks, so an unknown path reads as
    // absent from disk.
    const auto stat = [&disk](const std::string& path) { return disk[path]; };
    // Quiet period of 2 seconds.
    desktop::SettleTracker tracker(2.0);

    // Written and still open: never reported, however long it waits.
    disk["/v/open.bin"] = FileStamp{10, 1};
    // A write without a close keeps the file waiting, so nothing is reported.
    tracker.note_written("/v/open.bin");
    EXPECT_TRUE(tracker.take_settled(100.0, stat).empty());

    // Closed at t=100; reported once 2 s passed without a change.
    tracker.note_closed("/v/open.bin", 100.0, FileStamp{10, 1});
    // Only 1.9 s have passed since the close at 100.
    EXPECT_TRUE(tracker.take_settled(101.9, stat).empty());
    // At exactly 2 s the file settles, so the boundary is inclusive. The reported file then leaves
    // the tracker.
    EXPECT_EQ(tracker.take_settled(102.0, stat), std::vector<std::string>{"/v/open.bin"});
    EXPECT_TRUE(tracker.empty());

    // Changed after its close (reopened and written): the quiet period starts again.
    disk["/v/grow.bin"] = FileStamp{5, 1};
    tracker.note_closed("/v/grow.bin", 200.0, FileStamp{5, 1});
    // The stamp changes after the close, so the stamp recorded at the close no longer matches.
    disk["/v/grow.bin"] = FileStamp{9, 2};
    // The change is seen at 201 and the quiet period restarts there. At 202.5 only 1.5 s have
    // passed, and 203.0 completes the 2 s.
    EXPECT_TRUE(tracker.take_settled(201.0, stat).empty());
    EXPECT_TRUE(tracker.take_settled(202.5, stat).empty());
    EXPECT_EQ(tracker.take_settled(203.0, stat), std::vector<std::string>{"/v/grow.bin"});

    // Written again after a close: waits for the next close.
    disk["/v/again.bin"] = FileStamp{1, 1};
    tracker.note_closed("/v/again.bin", 300.0, FileStamp{1, 1});
    // A write after the close sends the file back to waiting for a close.
    tracker.note_written("/v/again.bin");
    EXPECT_TRUE(tracker.take_settled(310.0, stat).empty());

    // Gone before it settled: dropped without a report.
    disk["/v/gone.bin"] = FileStamp{1, 1};
    tracker.note_closed("/v/gone.bin", 400.0, FileStamp{1, 1});
    // The callback now returns no stamp, as for a deleted file, so the entry is dropped
    // unreported.
    disk["/v/gone.bin"] = std::nullopt;
    EXPECT_TRUE(tracker.take_settled(410.0, stat).empty());

    // Several ready at once come out in the order they were closed.
    desktop::SettleTracker order(2.0);
    disk["/v/z"] = FileStamp{1, 1};
    disk["/v/a"] = FileStamp{1, 1};
    order.note_closed("/v/z", 0.0, FileStamp{1, 1});
    order.note_closed("/v/a", 0.5, FileStamp{1, 1});
    // z was closed at 0 and a at 0.5, so they come out in close order, not name order.
    EXPECT_EQ(order.take_settled(5.0, stat), (std::vector<std::string>{"/v/z", "/v/a"}));
}

TEST(UiWatchTest, RefusalNoticeAtMostOncePerInterval)
{
    struct Case
    {
        double now;
        double last;
        bool due;
    };
    // A gap of 1.15 s is too soon and 1.21 s is enough. A last time later than now is treated as
    // due.
    for (const Case& c : {Case{100.0, 0.0, true},
                          Case{100.0, 99.0, false},
                          Case{100.0, 98.85, false},
                          Case{100.0, 98.79, true},
                          Case{50.0, 100.0, true}}) {
        EXPECT_EQ(desktop::busy_notice_due(c.now, c.last), c.due) << c.now << " after " << c.last;
    }
}

TEST(UiWatchTest, AutoLockChoicesAndCheckInterval)
{
    // The choices are in minutes.
    EXPECT_EQ(desktop::auto_lock_choices(), (std::vector<int>{5, 15, 30, 60}));
    struct Preselect
    {
        double seconds;
        std::size_t index;
    };
    for (const Preselect& c :
         {Preselect{300, 0}, Preselect{900, 1}, Preselect{3600, 3}, Preselect{1200, 0}, Preselect{6, 0}}) {
        EXPECT_EQ(desktop::auto_lock_preselected_index(c.seconds), c.index) << c.seconds;
    }
    struct Interval
    {
        double seconds;
        int ms;
    };
    // The expected values fit a quarter of the timeout, capped at 30000 ms and raised to at least
    // 500 ms. So 60 s gives 15000, 6 s gives 1500, 1 s gives 250 raised to 500, and 900 s gives
    // 225000 capped to 30000.
    for (const Interval& c : {Interval{900, 30000},
                              Interval{300, 30000},
                              Interval{120, 30000},
                              Interval{60, 15000},
                              Interval{6, 1500},
                              Interval{1, 500}}) {
        EXPECT_EQ(desktop::inactivity_check_interval_ms(c.seconds), c.ms) << c.seconds;
    }
}

} // namespace
