/*
 * Exercises the catalogue part of the store against the empty data folder that DataDirTest gives
 * each test: jobs, watermarks, tracked files, file versions, tags and collections. Each test
 * writes through the `store::` functions and reads back through them. Where a column has no
 * getter, the test reads it with raw SQL through `run_read` or `run_write`. Checks inside a test
 * depend on the writes made before them, so the order of steps matters.
 */
#include "core/errors.h"
#include "store/catalogue.h"
#include "store/db.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tests {
namespace {

using CatalogueTest = DataDirTest;

TEST_F(CatalogueTest, JobLifecycleAndIncompleteListing)
{
    // The arguments are owner, job type, source, temp and final paths, metadata JSON and total
    // bytes. The call returns the new row's id.
    const auto first =
        store::create_job("owner", "encrypt", "/v/a.txt", "/v/a.txt.partial", "/v/a.txt", "{}", 300);
    const auto second =
        store::create_job("owner", "encrypt", "/v/b.txt", "/v/b.txt.partial", "/v/b.txt", "{}", 10);
    const auto other =
        store::create_job("someone", "encrypt", "/v/c.txt", "/v/c.txt.partial", "/v/c.txt", "{}", 1);
    const auto done =
        store::create_job("owner", "encrypt", "/v/d.txt", "/v/d.txt.partial", "/v/d.txt", "{}", 1);
    // Ids grow with creation order. The newest-first listing below depends on this.
    EXPECT_LT(first, second);

    const auto fresh = store::get_job(first);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->status, "running");
    EXPECT_EQ(fresh->processed_bytes, 0);
    EXPECT_EQ(fresh->total_bytes, 300);
    EXPECT_EQ(fresh->temp_path, "/v/a.txt.partial");
    // A new job's two timestamps start equal. The update below must move `updated_at` past this
    // value.
    EXPECT_EQ(fresh->created_at, fresh->updated_at);

    // With a status argument, `update_job` records progress and changes the status in one call.
    // Without one, as with `other` below, the status stays "running".
    store::update_job(first, 100, "paused");
    store::set_job_status(second, "cancelled");
    store::update_job(other, 1);
    store::complete_job(done);
    const auto paused = store::get_job(first);
    EXPECT_EQ(paused->status, "paused");
    EXPECT_EQ(paused->processed_bytes, 100);
    EXPECT_GT(paused->updated_at, fresh->updated_at);
    EXPECT_EQ(store::get_job(second)->processed_bytes, 0) << "a status change must leave progress alone";
    EXPECT_EQ(store::get_job(other)->status, "running");

    std::vector<std::int64_t> ids;
    // Listing for "owner" includes the paused and cancelled jobs. It leaves out `done`, which was
    // completed, and `other`, which belongs to a different owner.
    for (const auto& job : store::list_incomplete_jobs("owner")) {
        ids.push_back(job.id);
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{second, first})) << "paused and cancelled listed, newest first";
    // With no owner given, all owners are listed: first, second and other make three. The
    // completed job is still excluded.
    EXPECT_EQ(store::list_incomplete_jobs().size(), 3U);

    store::delete_job(first);
    EXPECT_FALSE(store::get_job(first).has_value());
    // Writes to a job that is gone are not errors.
    EXPECT_NO_THROW(store::update_job(first, 5));
    EXPECT_NO_THROW(store::complete_job(first));
    EXPECT_NO_THROW(store::delete_job(first));
    EXPECT_FALSE(store::get_job(first).has_value());

    // Numbers are never reused, even after the newest row was deleted.
    store::delete_job(done);
    EXPECT_GT(store::create_job("owner", "encrypt", "/v/e", "/v/e.partial", "/v/e", "{}", 0), done);
}

// A second upsert for the same path replaces the text and the updater, but keeps the row's
// original creation time.
TEST_F(CatalogueTest, WatermarkUpsertKeepsCreationTime)
{
    // A path with no watermark reads as an empty string, not as an error.
    EXPECT_EQ(store::get_watermark("/v/a.txt"), "");
    store::upsert_watermark("/v/a.txt", "first", "owner");
    store::upsert_watermark("/v/a.txt", "second", "other");
    EXPECT_EQ(store::get_watermark("/v/a.txt"), "second");
    // Raw SQL is used because `get_watermark` returns only the text, not the updater or the
    // timestamps.
    const auto row = store::run_read([](store::Connection& conn) {
        return conn.query_one(
            "SELECT updated_by, created_at, updated_at FROM watermarks WHERE target_path = ?", {"/v/a.txt"});
    });
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->text("updated_by"), "other");
    // The first upsert set `created_at` and the second moved only `updated_at`. Comparing them as
    // text relies on the timestamps sorting correctly as strings.
    EXPECT_LT(row->text("created_at"), row->text("updated_at"));
    // Paths are taken literally: another spelling is another file.
    EXPECT_EQ(store::get_watermark("/v/./a.txt"), "");
}

TEST_F(CatalogueTest, TrackedFilesNewestFirstAndRemovalLeavesOtherRecords)
{
    store::upsert_tracked_file("/v/a.txt");
    store::upsert_tracked_file("/v/b.txt", "Bee");
    // Upserting a.txt again sets its label and moves its `updated_at`. That is why a.txt lists
    // first even though b.txt was created after it.
    store::upsert_tracked_file("/v/a.txt", "Ay");
    auto rows = store::list_tracked_files();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].target_path, "/v/a.txt");
    EXPECT_EQ(rows[0].display_label, "Ay");
    EXPECT_LT(rows[0].created_at, rows[0].updated_at);

    store::set_file_tags("/v/a.txt", {"work"});
    store::upsert_watermark("/v/a.txt", "mark", "owner");
    // Removing a tracked file deletes only its `tracked_files` row. Its tags and watermark,
    // checked below, stay in place.
    store::remove_tracked_file("/v/a.txt");
    rows = store::list_tracked_files();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].target_path, "/v/b.txt");
    EXPECT_EQ(store::list_file_tags("/v/a.txt"), std::vector<std::string>{"work"});
    EXPECT_EQ(store::get_watermark("/v/a.txt"), "mark");
}

TEST_F(CatalogueTest, VersionsListAndTrimNewestFirst)
{
    // Twelve versions with sizes 10 through 21, so a.11 is the newest and has size 21.
    for (int i = 0; i < 12; ++i) {
        store::add_file_version("owner", "/v/a.txt", "/versions/a." + std::to_string(i), 10 + i);
    }
    store::add_file_version("owner", "/v/b.txt", "/versions/b.0", 1);

    const auto listed = store::list_file_versions("/v/a.txt");
    ASSERT_EQ(listed.size(), 12U);
    EXPECT_EQ(listed.front().version_path, "/versions/a.11");
    EXPECT_EQ(listed.front().size_bytes, 21);
    // The optional second argument limits how many rows are returned.
    EXPECT_EQ(store::list_file_versions("/v/a.txt", 3).size(), 3U);

    // Keeping 10 of 12 removes the two oldest. The removed rows come back newest first: a.1, then
    // a.0.
    const auto removed = store::trim_file_versions("/v/a.txt", 10);
    ASSERT_EQ(removed.size(), 2U);
    EXPECT_EQ(removed[0].version_path, "/versions/a.1");
    EXPECT_EQ(removed[1].version_path, "/versions/a.0");
    EXPECT_EQ(store::list_file_versions("/v/a.txt").size(), 10U);

    // Bounds at or beyond the count, and the nonsensical negative one, keep everything.
    for (std::int64_t keep : {10, 50, -1, -100}) {
        SCOPED_TRACE(keep);
        EXPECT_TRUE(store::trim_file_versions("/v/a.txt", keep).empty());
        EXPECT_EQ(store::list_file_versions("/v/a.txt").size(), 10U);
    }
    // A keep of 0 removes all ten remaining versions and returns them.
    EXPECT_EQ(store::trim_file_versions("/v/a.txt", 0).size(), 10U);
    EXPECT_TRUE(store::list_file_versions("/v/a.txt").empty());
    EXPECT_EQ(store::list_file_versions("/v/b.txt").size(), 1U) << "another file's versions are untouched";

    // `delete_file_versions` removes every version of the path without any keep bound.
    store::delete_file_versions("/v/b.txt");
    EXPECT_TRUE(store::list_file_versions("/v/b.txt").empty());
}

TEST_F(CatalogueTest, TagsAreNormalisedAndReplacedAsASet)
{
    store::set_file_tags("/v/a.txt", {" Work ", "work", "", "   ", "Zeta", "alpha"});
    // " Work " and "work" collapse to one tag "work". The blank entries are dropped, and "Zeta"
    // becomes "zeta". The result is listed alphabetically.
    EXPECT_EQ(store::list_file_tags("/v/a.txt"), (std::vector<std::string>{"alpha", "work", "zeta"}));

    // Each call replaces the whole set, so alpha and zeta from the previous call disappear.
    store::set_file_tags("/v/a.txt", {" Work ", "work", ""});
    EXPECT_EQ(store::list_file_tags("/v/a.txt"), std::vector<std::string>{"work"});

    // An empty list clears every tag of the path.
    store::set_file_tags("/v/a.txt", {});
    EXPECT_TRUE(store::list_file_tags("/v/a.txt").empty());
}

TEST_F(CatalogueTest, TagSearchMatchesSubstringsWithLikeSemantics)
{
    store::set_file_tags("/v/b.txt", {"work", "home"});
    store::set_file_tags("/v/a.txt", {"network", "w_x"});
    store::set_file_tags("/v/c.txt", {"wax"});

    // The query is trimmed and lowercased to "wo". It matches "network" and "work" but not "home",
    // "w_x" or "wax". Hits are ordered by path, so a.txt comes before b.txt.
    const auto hits = store::search_tags(" Wo ");
    ASSERT_EQ(hits.size(), 2U);
    EXPECT_EQ(hits[0].target_path, "/v/a.txt");
    EXPECT_EQ(hits[0].tag_name, "network");
    EXPECT_EQ(hits[1].tag_name, "work");

    // An empty query matches all five tags stored above; the optional limit then caps the count.
    EXPECT_EQ(store::search_tags("").size(), 5U);
    EXPECT_EQ(store::search_tags("", 2).size(), 2U);
    // "_" is a wildcard, as the search has always treated it.
    EXPECT_EQ(store::search_tags("w_x").size(), 2U);
}

TEST_F(CatalogueTest, CollectionsAreCaseSensitiveAndCountMembers)
{
    // The name is trimmed, so " Work " and "Work" give the same id. Names differing only in case
    // are distinct collections.
    const auto work = store::create_collection(" Work ");
    EXPECT_EQ(store::create_collection("Work"), work);
    const auto lower = store::create_collection("work");
    EXPECT_NE(lower, work);

    for (const char* blank : {"", "   "}) {
        SCOPED_TRACE(blank);
        // Both an empty and an all-space name must throw `core::Error` with this exact message.
        // Assigning a file to such a name must throw as well.
        try {
            store::create_collection(blank);
            ADD_FAILURE() << "a blank name was accepted";
        } catch (const core::Error& e) {
            EXPECT_STREQ(e.what(), "Collection name is required");
        }
        EXPECT_THROW(store::assign_file_to_collection(blank, "/v/a.txt"), core::Error);
    }

    // Assigning the same file twice counts once, so Work ends with two items: a.txt and b.txt.
    // Assigning to "Archive" creates that collection on the fly.
    store::assign_file_to_collection("Work", "/v/a.txt");
    store::assign_file_to_collection("Work", "/v/a.txt");
    store::assign_file_to_collection("Archive", "/v/a.txt");
    store::assign_file_to_collection("Work", "/v/b.txt");

    const auto collections = store::list_collections();
    ASSERT_EQ(collections.size(), 3U);
    // Names sort in binary order, where uppercase sorts before lowercase: "Archive", then "Work",
    // then "work".
    EXPECT_EQ(collections[0].collection_name, "Archive");
    EXPECT_EQ(collections[1].collection_name, "Work");
    EXPECT_EQ(collections[1].item_count, 2);
    EXPECT_EQ(collections[2].collection_name, "work");
    EXPECT_EQ(collections[2].item_count, 0);
    EXPECT_EQ(store::get_file_collections("/v/a.txt"), (std::vector<std::string>{"Archive", "Work"}));

    // Memberships go with their collection.
    store::run_write(
        [&](store::Connection& conn) { conn.execute("DELETE FROM collections WHERE id = ?", {work}); });
    // After the raw delete, a.txt keeps only its Archive membership.
    EXPECT_EQ(store::get_file_collections("/v/a.txt"), std::vector<std::string>{"Archive"});
}

} // namespace
} // namespace tests
