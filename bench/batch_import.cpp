// Times what the window runs on its worker when the owner imports a folder of small files, and
// a secure content search over them in a later session, under the key-derivation costs in force
// (the production defaults unless SECURE_ARGON2_* and friends say otherwise). Prints the password
// derivations each step ran. Targets at the default costs: 100 files imported in at most 10 s and
// searched in at most 10 s.
//
//   tarnwick_batch_import [files]   (default 100; runs in a temporary data folder)
//
// Run it where a secret store answers (the test suite's fake secret-tool first on PATH will do).

#include "core/kdf.h"
#include "desktop/vault/vault_import.h"
#include "desktop/vault/vault_search.h"
#include "desktop/window/main_window.h"
#include "engine/batch_keys.h"
#include "engine/cipher_policy.h"
#include "store/accounts.h"
#include "store/catalogue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
    char pattern[] = "/tmp/tarnwick-batch-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root(pattern);
    ::setenv("SECURE_DB_PATH", (root / "data" / "secure_terminal.db").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    fs::create_directories(root / "data");
    const fs::path folder = root / "Documents" / "notes";
    fs::create_directories(folder);
    for (long i = 0; i < count; ++i) {
        std::ofstream(folder / ("note-" + std::to_string(i) + ".txt"))
            << "note " << i << (i == count / 2 ? " holds the needle\n" : "\n");
    }
    engine::initialize_engine();
    store::create_user("bench", "Bench-Password-1");
    const store::UserSession session = store::authenticate_user("bench", "Bench-Password-1");
    const std::string password = "Bench-Vault-1";

    desktop::ImportSnapshot snapshot;
    snapshot.session.user_id = session.user_id;
    snapshot.session.username = session.username;
    snapshot.session.account_key = session.account_key.clone();
    snapshot.password = core::secure_from(password);
    snapshot.algorithm = "HYBRID";
    snapshot.vault_root = root / "vault";
    snapshot.home = root;
    snapshot.protected_roots = {root / "data"};
    snapshot.ignore_watch_paths = std::make_shared<desktop::WatchIgnoreList>();
    fs::create_directories(snapshot.vault_root);

    const std::uint64_t derived_before_import = core::file_key_derivations();
    const auto import_start = std::chrono::steady_clock::now();
    desktop::VaultImporter importer(snapshot);
    const std::vector<std::string> imported = importer.import_paths({folder});
    const double import_seconds = seconds_since(import_start);
    const std::uint64_t import_derivations = core::file_key_derivations() - derived_before_import;

    // A later session: nothing kept from the import.
    engine::forget_batch_masters();
    desktop::SearchRequest request;
    request.query = "needle";
    request.password = core::secure_from(password);
    request.temp_dir = root / "search";
    request.content_limit_bytes = 10u << 20;
    request.account_key = session.account_key.to_bytes();
    request.cancelled = std::make_shared<std::atomic<bool>>(false);
    for (const store::TrackedFile& file : store::list_tracked_files()) {
        request.entries.push_back({file.display_label, file.target_path});
    }
    const std::uint64_t derived_before_search = core::file_key_derivations();
    const auto search_start = std::chrono::steady_clock::now();
    const desktop::SearchOutcome outcome = desktop::MainWindow::run_secure_search_sync(request);
    const double search_seconds = seconds_since(search_start);
    const std::uint64_t search_derivations = core::file_key_derivations() - derived_before_search;

    std::printf("files %ld  imported %zu  import %.2f s (%llu derivations)  search %.2f s over %zu files "
                "(%llu derivations, %zu hits)\n",
                count,
                imported.size(),
                import_seconds,
                static_cast<unsigned long long>(import_derivations),
                search_seconds,
                request.entries.size(),
                static_cast<unsigned long long>(search_derivations),
                outcome.results.size());
    std::error_code ec;
    fs::remove_all(root, ec);
    return imported.size() == static_cast<std::size_t>(count) && outcome.results.size() == 1 ? 0 : 1;
}
