/*
 * Derives 32-byte file keys from a password. The ARGON2ID profile uses Argon2id alone; any other
 * plain profile joins Argon2id, scrypt and PBKDF2 outputs under SHA-256. Batch profiles derive one
 * master key from a batch salt and then one HKDF key per file. Costs come from environment
 * variables, read once into a cached KdfSettings, or from a file's KdfParams. Before deriving,
 * kdf_params_beyond_limits checks a file's KdfParams against fixed limits, and kdf_cost_above_own
 * compares it with this installation's costs. estimate_kdf_cost turns parameters into seconds and
 * bytes using rates timed once per process. A process-wide counter records every Argon2id file-key
 * derivation.
 */
#include "core/kdf.h"

#include "core/environment.h"
#include "core/errors.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace core {
namespace {

constexpr std::size_t FILE_KEY_LEN = 32;
constexpr std::uint64_t MIB = 1048576;

// Allows one leading "+" and then digits only, so "+64" gives 64. "-1", "12MB", a lone "+" or a
// value that overflows 64 bits throws, naming the variable. env_text has already trimmed the text.
std::uint64_t whole_number_from_env(const char* name, std::uint64_t fallback)
{
    const std::optional<std::string> text = env_text(name);
    if (!text) {
        return fallback;
    }
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        throw Error(std::string(name) + " must be a whole number, not \"" + *text + "\"");
    }
    return value;
}

// Example: 4294967296 throws, while 4294967295 passes.
std::uint32_t to_u32(std::uint64_t value, const char* what)
{
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        throw Error(std::string(what) + " is out of range");
    }
    return static_cast<std::uint32_t>(value);
}

// The length check ensures that Key32, which is built from a bare pointer, only ever gets a
// FILE_KEY_LEN-byte buffer.
Key32 to_key(const SecureBytes& bytes)
{
    if (bytes.size() != FILE_KEY_LEN) {
        throw Error("Key derivation produced the wrong length");
    }
    return Key32(bytes.data());
}

} // namespace

KdfSettings read_kdf_settings()
{
    // Each variable that is set replaces the default in KdfSettings; a malformed one throws, and
    // nothing is range-checked here.
    KdfSettings s;
    s.memory_mb = whole_number_from_env("SECURE_ARGON2_MEMORY_MB", s.memory_mb);
    s.iterations = whole_number_from_env("SECURE_ARGON2_ITERATIONS", s.iterations);
    s.lanes = whole_number_from_env("SECURE_ARGON2_LANES", s.lanes);
    s.scrypt_n = whole_number_from_env("SECURE_SCRYPT_N", s.scrypt_n);
    s.scrypt_r = whole_number_from_env("SECURE_SCRYPT_R", s.scrypt_r);
    s.scrypt_p = whole_number_from_env("SECURE_SCRYPT_P", s.scrypt_p);
    s.pbkdf2_iterations = whole_number_from_env("SECURE_PBKDF2_ITERATIONS", s.pbkdf2_iterations);
    s.default_profile =
        normalise_kdf_profile(env_text("SECURE_KDF_PROFILE").value_or(""), KDF_PROFILE_MULTI_V1);
    return s;
}

const KdfSettings& kdf_settings()
{
    // A failed read is not cached, so the program keeps refusing with the same
    // message instead of deriving under defaults it was not started with.
    static std::mutex mutex;
    // The cached settings live in static storage, so the returned reference stays valid for the
    // rest of the process. The mutex is taken on every call.
    static std::optional<KdfSettings> settings;
    const std::lock_guard lock(mutex);
    if (!settings) {
        settings = read_kdf_settings();
    }
    return *settings;
}

std::string normalise_kdf_profile(std::string_view profile, std::string_view fallback)
{
    // A blank profile takes the fallback. The result is trimmed and upper-cased, so " argon2id "
    // gives "ARGON2ID".
    const std::string_view chosen = trim(profile).empty() ? fallback : profile;
    return to_upper_ascii(trim(chosen));
}

namespace {
// Counts calls to derive_file_key_argon2id, which every derive_file_key path makes.
std::atomic<std::uint64_t> g_file_key_derivations{0};
} // namespace

std::uint64_t file_key_derivations()
{
    return g_file_key_derivations.load();
}

Key32 derive_file_key_argon2id(std::string_view password,
                               ByteView salt,
                               const KdfSettings& settings,
                               std::uint64_t min_memory_mb)
{
    // The counter rises before any check, so calls that are refused are counted too.
    g_file_key_derivations.fetch_add(1);
    const std::uint64_t memory_mb = std::max(settings.memory_mb, min_memory_mb);
    // Memory is passed to argon2id in KiB as 32 bits, so the most it accepts is 4294967295 / 1024
    // = 4194303 MiB.
    if (memory_mb > std::numeric_limits<std::uint32_t>::max() / 1024) {
        throw Error("Argon2id memory is out of range");
    }
    return to_key(argon2id(as_bytes(password),
                           salt,
                           to_u32(settings.iterations, "Argon2id iterations"),
                           static_cast<std::uint32_t>(memory_mb * 1024),
                           to_u32(settings.lanes, "Argon2id lanes"),
                           FILE_KEY_LEN));
}

Key32 derive_file_key_scrypt(std::string_view password, ByteView salt, const KdfSettings& settings)
{
    return to_key(scrypt(
        as_bytes(password), salt, settings.scrypt_n, settings.scrypt_r, settings.scrypt_p, FILE_KEY_LEN));
}

Key32 derive_file_key_pbkdf2(std::string_view password, ByteView salt, const KdfSettings& settings)
{
    return to_key(pbkdf2_sha256(
        as_bytes(password), salt, to_u32(settings.pbkdf2_iterations, "PBKDF2 iterations"), FILE_KEY_LEN));
}

Key32 derive_file_key(std::string_view password,
                      ByteView salt,
                      std::string_view profile,
                      const KdfSettings& settings,
                      std::uint64_t min_memory_mb)
{
    // A blank profile falls back to settings.default_profile. Any name other than ARGON2ID,
    // unknown names included, selects the combined derivation.
    const std::string name = normalise_kdf_profile(profile, settings.default_profile);
    // Argon2id runs first for every profile.
    Key32 argon = derive_file_key_argon2id(password, salt, settings, min_memory_mb);
    if (name == KDF_PROFILE_ARGON2ID) {
        return argon;
    }
    const Key32 scrypt_key = derive_file_key_scrypt(password, salt, settings);
    const Key32 pbkdf2_key = derive_file_key_pbkdf2(password, salt, settings);
    // Argon2id, scrypt and PBKDF2 outputs are joined in a fixed order before hashing. Reordering
    // them, or changing any part, changes every key this profile derives.
    SecureBytes joined;
    joined.reserve(3 * FILE_KEY_LEN);
    joined.insert(joined.end(), argon.data(), argon.data() + FILE_KEY_LEN);
    joined.insert(joined.end(), scrypt_key.data(), scrypt_key.data() + FILE_KEY_LEN);
    joined.insert(joined.end(), pbkdf2_key.data(), pbkdf2_key.data() + FILE_KEY_LEN);
    Bytes digest = sha256(view(joined));
    Key32 out(digest.data());
    // The digest is a plain Bytes buffer, so it is wiped once its bytes have been copied into the
    // key.
    detail::cleanse(digest.data(), digest.size());
    return out;
}

KdfParams kdf_params_for(std::string_view profile, const KdfSettings& settings, std::uint64_t min_memory_mb)
{
    KdfParams p;
    // The minimum applies here exactly as in derive_file_key_argon2id, so the recorded costs match
    // the derivation.
    p.argon2_memory_mb = std::max(settings.memory_mb, min_memory_mb);
    p.argon2_iterations = settings.iterations;
    p.argon2_lanes = settings.lanes;
    // The base profile is taken so that a batch form of ARGON2ID also leaves the scrypt and PBKDF2
    // fields empty.
    if (batch_base_profile(normalise_kdf_profile(profile, settings.default_profile)) !=
        KDF_PROFILE_ARGON2ID) {
        p.scrypt_n = settings.scrypt_n;
        p.scrypt_r = settings.scrypt_r;
        p.scrypt_p = settings.scrypt_p;
        p.pbkdf2_iterations = settings.pbkdf2_iterations;
    }
    return p;
}

std::optional<std::string> kdf_params_beyond_limits(const KdfParams& params)
{
    struct Bound
    {
        const char* what;
        std::optional<std::uint64_t> value;
        std::uint64_t limit;
        const char* unit;
    };
    // Checked in this order, and only the first value above its limit is reported; a missing value
    // is skipped.
    const Bound bounds[] = {
        {"Argon2id memory", params.argon2_memory_mb, MAX_ARGON2_MEMORY_MB, " MiB"},
        {"Argon2id iterations", params.argon2_iterations, MAX_ARGON2_ITERATIONS, ""},
        {"Argon2id lanes", params.argon2_lanes, MAX_ARGON2_LANES, ""},
        {"scrypt N", params.scrypt_n, MAX_SCRYPT_N, ""},
        {"scrypt r", params.scrypt_r, MAX_SCRYPT_R, ""},
        {"scrypt p", params.scrypt_p, MAX_SCRYPT_P, ""},
        {"PBKDF2 iterations", params.pbkdf2_iterations, MAX_PBKDF2_ITERATIONS, ""},
    };
    for (const Bound& b : bounds) {
        if (b.value && *b.value > b.limit) {
            return std::string(b.what) + " of " + std::to_string(*b.value) + b.unit +
                   " is above the limit of " + std::to_string(b.limit) + b.unit;
        }
    }
    // The scrypt checks need all three values. The table size rounds down to whole MiB: N =
    // 1048576 and r = 8 give 1073741824 bytes, which is 1024 MiB.
    if (params.scrypt_n && params.scrypt_r && params.scrypt_p) {
        if (auto problem = scrypt_parameter_problem(*params.scrypt_n, *params.scrypt_r, *params.scrypt_p)) {
            return problem;
        }
        const std::uint64_t table_mb = *params.scrypt_n * *params.scrypt_r * 128 / MIB;
        if (table_mb > MAX_SCRYPT_MEMORY_MB) {
            return "scrypt memory (128 x r x N) of " + std::to_string(table_mb) +
                   " MiB is above the limit of " + std::to_string(MAX_SCRYPT_MEMORY_MB) + " MiB";
        }
    }
    return std::nullopt;
}

namespace {

// Rounds down to whole MiB: 1.5 MiB gives "1 MiB".
std::string mib_text(long double bytes)
{
    return std::to_string(static_cast<std::uint64_t>(bytes / MIB)) + " MiB";
}

} // namespace

std::optional<std::string> kdf_cost_above_own(const KdfParams& file, const KdfParams& own)
{
    // Products are taken in long double: the factors come from a file and
    // must not wrap around to something small.
    const auto scrypt_memory = [](const KdfParams& p) -> std::optional<long double> {
        if (!p.scrypt_n || !p.scrypt_r) {
            return std::nullopt;
        }
        return 128.0L * static_cast<long double>(*p.scrypt_n) * static_cast<long double>(*p.scrypt_r);
    };
    const auto scrypt_work = [](const KdfParams& p) -> std::optional<long double> {
        if (!p.scrypt_n || !p.scrypt_r || !p.scrypt_p) {
            return std::nullopt;
        }
        return static_cast<long double>(*p.scrypt_n) * static_cast<long double>(*p.scrypt_r) *
               static_cast<long double>(*p.scrypt_p);
    };
    const auto as_long = [](std::optional<std::uint64_t> v) -> std::optional<long double> {
        return v ? std::optional<long double>(static_cast<long double>(*v)) : std::nullopt;
    };
    // The file's Argon2id memory and passes are always judged. This installation's are floored at
    // 1, so an own value of zero still gives a finite bound.
    const long double argon_memory = static_cast<long double>(file.argon2_memory_mb);
    const long double own_argon_memory =
        static_cast<long double>(std::max<std::uint64_t>(own.argon2_memory_mb, 1));
    const long double own_passes =
        static_cast<long double>(std::max<std::uint64_t>(own.argon2_iterations, 1));
    struct Judged
    {
        std::string what;
        std::optional<long double> file;
        long double own;
        std::string file_text;
        std::string own_text;
    };
    const std::vector<Judged> judged = {
        {"Argon2id memory",
         argon_memory,
         own_argon_memory,
         std::to_string(file.argon2_memory_mb) + " MiB",
         std::to_string(own.argon2_memory_mb) + " MiB"},
        {"Argon2id work",
         argon_memory * static_cast<long double>(file.argon2_iterations),
         own_argon_memory * own_passes,
         std::to_string(file.argon2_memory_mb) + " MiB x " + std::to_string(file.argon2_iterations) +
             " passes",
         std::to_string(own.argon2_memory_mb) + " MiB x " + std::to_string(own.argon2_iterations) +
             " passes"},
        {"scrypt memory",
         scrypt_memory(file),
         scrypt_memory(own).value_or(0),
         scrypt_memory(file) ? mib_text(*scrypt_memory(file)) : "",
         scrypt_memory(own) ? mib_text(*scrypt_memory(own)) : "none"},
        {"scrypt work",
         scrypt_work(file),
         scrypt_work(own).value_or(0),
         file.scrypt_n
             ? "N " + std::to_string(*file.scrypt_n) + ", r " + std::to_string(file.scrypt_r.value_or(0)) +
                   ", p " + std::to_string(file.scrypt_p.value_or(0))
             : "",
         own.scrypt_n
             ? "N " + std::to_string(*own.scrypt_n) + ", r " + std::to_string(own.scrypt_r.value_or(0)) +
                   ", p " + std::to_string(own.scrypt_p.value_or(0))
             : "none"},
        {"PBKDF2 iterations",
         as_long(file.pbkdf2_iterations),
         as_long(own.pbkdf2_iterations).value_or(0),
         std::to_string(file.pbkdf2_iterations.value_or(0)),
         std::to_string(own.pbkdf2_iterations.value_or(0))},
    };
    // Only the first measure above KDF_COST_FACTOR times its own counterpart is reported, in the
    // order listed. "Argon2id work" is memory times passes.
    for (const Judged& j : judged) {
        if (j.file && *j.file > static_cast<long double>(KDF_COST_FACTOR) * j.own) {
            return j.what + " of " + j.file_text + " is more than " + std::to_string(KDF_COST_FACTOR) +
                   " times the " + j.own_text + " this installation uses";
        }
    }
    return std::nullopt;
}

namespace {

/// Seconds per unit of each algorithm's work on this machine.
struct KdfRates
{
    // Seconds for one MiB through one Argon2id pass on one lane.
    double argon2_per_mib_pass = 0;
    // Seconds per unit of N times r, with p = 1.
    double scrypt_per_n_r = 0;
    double pbkdf2_per_iteration = 0;
};

// steady_clock is monotonic, so clock adjustments cannot make the measurement negative.
double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

KdfRates measure_rates()
{
    // Small enough to be paid without notice (a few milliseconds, once, when
    // a refusal has to name the time), large enough to be measurable.
    constexpr std::uint32_t ARGON2_MIB = 2;
    constexpr std::uint64_t SCRYPT_N = 2048;
    constexpr std::uint64_t SCRYPT_R = 8;
    constexpr std::uint32_t PBKDF2_ITERATIONS = 4000;
    // The inputs are fixed, since only the elapsed time is used and the outputs are discarded.
    const std::uint8_t password[] = {'c', 'o', 's', 't'};
    const std::uint8_t salt[SALT_LEN] = {};
    KdfRates rates;
    // Each time is divided by its units of work: Argon2id by 2 MiB at one pass, scrypt by 2048 × 8
    // = 16384, PBKDF2 by 4000 iterations.
    rates.argon2_per_mib_pass =
        seconds_of([&] { (void)argon2id(password, salt, 1, ARGON2_MIB * 1024, 1, FILE_KEY_LEN); }) /
        ARGON2_MIB;
    rates.scrypt_per_n_r =
        seconds_of([&] { (void)scrypt(password, salt, SCRYPT_N, SCRYPT_R, 1, FILE_KEY_LEN); }) /
        static_cast<double>(SCRYPT_N * SCRYPT_R);
    rates.pbkdf2_per_iteration =
        seconds_of([&] { (void)pbkdf2_sha256(password, salt, PBKDF2_ITERATIONS, FILE_KEY_LEN); }) /
        PBKDF2_ITERATIONS;
    return rates;
}

} // namespace

KdfCost estimate_kdf_cost(const KdfParams& params)
{
    static std::once_flag once;
    static KdfRates rates;
    // call_once times the rates once per process, even with concurrent callers.
    std::call_once(once, [] { rates = measure_rates(); });
    KdfCost cost;
    // hardware_concurrency may report 0, so the core count is floored at 1.
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    // Lanes are assumed to run in parallel only up to the core count. Example: at 0.001 s per
    // MiB-pass, 64 MiB, 3 passes and 4 lanes on 8 cores, the estimate is 0.048 s.
    const double lanes = std::clamp(static_cast<double>(params.argon2_lanes), 1.0, cores);
    const double argon_memory = static_cast<double>(params.argon2_memory_mb) * MIB;
    cost.memory_bytes = static_cast<std::uint64_t>(argon_memory);
    cost.seconds = rates.argon2_per_mib_pass * static_cast<double>(params.argon2_memory_mb) *
                   static_cast<double>(params.argon2_iterations) / lanes;
    if (params.scrypt_n && params.scrypt_r && params.scrypt_p) {
        // The algorithms run one after another, so the memory estimate is the larger of the two
        // needs, not their sum. Their seconds, by contrast, add up.
        cost.memory_bytes = std::max(
            cost.memory_bytes, scrypt_memory_bytes(*params.scrypt_n, *params.scrypt_r, *params.scrypt_p));
        cost.seconds += rates.scrypt_per_n_r * static_cast<double>(*params.scrypt_n) *
                        static_cast<double>(*params.scrypt_r) * static_cast<double>(*params.scrypt_p);
    }
    if (params.pbkdf2_iterations) {
        cost.seconds += rates.pbkdf2_per_iteration * static_cast<double>(*params.pbkdf2_iterations);
    }
    return cost;
}

bool is_batch_profile(std::string_view profile)
{
    // A blank profile is judged as KDF_PROFILE_MULTI_V1 would be.
    return normalise_kdf_profile(profile, KDF_PROFILE_MULTI_V1).starts_with(KDF_BATCH_PREFIX);
}

std::string batch_profile_for(std::string_view profile)
{
    std::string name = normalise_kdf_profile(profile, KDF_PROFILE_MULTI_V1);
    // The prefix is added only once, so applying this twice gives the same name.
    return name.starts_with(KDF_BATCH_PREFIX) ? name : std::string(KDF_BATCH_PREFIX) + name;
}

std::string batch_base_profile(std::string_view batch_profile)
{
    const std::string name = normalise_kdf_profile(batch_profile, KDF_PROFILE_MULTI_V1);
    if (!name.starts_with(KDF_BATCH_PREFIX)) {
        return name;
    }
    // "BATCH_" alone names no derivation; like every unknown name it selects the combined one.
    const std::string base = name.substr(KDF_BATCH_PREFIX.size());
    // Any other remainder is returned as it stands, even one that is itself prefixed.
    return base.empty() ? std::string(KDF_PROFILE_MULTI_V1) : base;
}

Key32 derive_batch_master(std::string_view password, std::string_view batch_profile, const KdfParams& params)
{
    // A batch profile needs a batch salt of exactly SALT_LEN bytes; anything else throws before
    // any derivation runs.
    if (!params.batch_salt || params.batch_salt->size() != SALT_LEN) {
        throw Error("The file's key-derivation costs lack the batch salt its profile needs");
    }
    KdfParams costs = params;
    // The salt is cleared so that the inner derive_file_key does not refuse it as unused. A doubly
    // prefixed profile reaches this function again without a salt and throws.
    costs.batch_salt.reset();
    return derive_file_key(password, ByteView(*params.batch_salt), batch_base_profile(batch_profile), costs);
}

Key32 batch_file_key(const Key32& master, ByteView file_salt, std::string_view batch_profile)
{
    const std::string info =
        std::string(KDF_BATCH_LABEL) + normalise_kdf_profile(batch_profile, KDF_PROFILE_MULTI_V1);
    // HKDF keys on the master, salts with the file's own salt and binds the normalised profile
    // name through info. A caller that keeps the master can therefore derive each file's key
    // without repeating the costly step.
    SecureBytes key = hkdf_sha256(view(master), file_salt, as_bytes(info), FILE_KEY_LEN);
    return Key32(key.data());
}

Key32 derive_file_key(std::string_view password,
                      ByteView salt,
                      std::string_view profile,
                      const KdfParams& params)
{
    // The limits are checked before anything is derived, so a file cannot make this call spend
    // more than those limits allow.
    if (const auto beyond = kdf_params_beyond_limits(params)) {
        throw Error("The file asks for key-derivation costs beyond this program's limits: " + *beyond);
    }
    KdfSettings s;
    // The default profile matters only when `profile` is blank.
    s.default_profile = std::string(KDF_PROFILE_MULTI_V1);
    const std::string name = normalise_kdf_profile(profile, s.default_profile);
    if (name.starts_with(KDF_BATCH_PREFIX)) {
        return batch_file_key(derive_batch_master(password, name, params), salt, name);
    }
    if (params.batch_salt) {
        throw Error("The file's key-derivation costs hold a batch salt its profile does not use");
    }
    s.memory_mb = params.argon2_memory_mb;
    s.iterations = params.argon2_iterations;
    s.lanes = params.argon2_lanes;
    // ARGON2ID needs only the Argon2id fields; every other profile needs all four scrypt and
    // PBKDF2 values, or the call throws.
    if (name != KDF_PROFILE_ARGON2ID) {
        if (!params.scrypt_n || !params.scrypt_r || !params.scrypt_p || !params.pbkdf2_iterations) {
            throw Error("The file's key-derivation costs lack the scrypt or PBKDF2 values its profile needs");
        }
        s.scrypt_n = *params.scrypt_n;
        s.scrypt_r = *params.scrypt_r;
        s.scrypt_p = *params.scrypt_p;
        s.pbkdf2_iterations = *params.pbkdf2_iterations;
    }
    // A minimum of 0 derives under exactly the memory the file records.
    return derive_file_key(password, salt, name, s, /*min_memory_mb=*/0);
}

} // namespace core
