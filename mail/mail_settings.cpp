#include "mail/mail_settings.h"

#include "core/encoding.h"
#include "core/environment.h"
#include "core/errors.h"
#include "store/config.h"
#include "store/db.h"
#include "store/settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#ifndef TARNWICK_DEFAULT_RELAY_URL
#error "TARNWICK_DEFAULT_RELAY_URL must be defined by the build"
#endif

namespace mail {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

/// The ".env" values of one lookup; the values may hold the API key, so they
/// are wiped before the map goes away.
class DotenvSnapshot
{
public:
    DotenvSnapshot()
        : m_values(read_dotenv())
    {}
    DotenvSnapshot(const DotenvSnapshot&) = delete;
    DotenvSnapshot& operator=(const DotenvSnapshot&) = delete;
    ~DotenvSnapshot()
    {
        for (auto& entry : m_values) {
            core::wipe(entry.second);
        }
    }

    /// The value when the key is present with a non-empty value.
    std::optional<std::string_view> get(std::string_view key) const
    {
        const auto found = m_values.find(key);
        if (found == m_values.end() || found->second.empty()) {
            return std::nullopt;
        }
        return std::string_view(found->second);
    }

private:
    DotenvValues m_values;
};

/// The raw environment value when it is set and not empty. A value made of
/// blanks still counts as given: it wins its lookup and yields empty text.
std::optional<std::string_view> raw_env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string_view(value);
}

/// Environment, then ".env": the first non-empty raw value, trimmed.
std::optional<core::SecureBytes> from_env_or_dotenv(const char* name)
{
    if (const auto value = raw_env(name)) {
        return core::secure_from(core::trim(*value));
    }
    const DotenvSnapshot dotenv;
    if (const auto value = dotenv.get(name)) {
        return core::secure_from(core::trim(*value));
    }
    return std::nullopt;
}

/// Resolves a value that is kept in step with the environment: environment,
/// ".env", then the stored setting; a non-empty result that differs from the
/// stored one is written back so the owner's settings show what is in force.
core::SecureBytes resolve_synced(const char* env_name, std::string_view config_key)
{
    // A stored value that can no longer be opened reads as unset, so the
    // environment wins over it like over any other stored value.
    std::string stored = store::get_config(config_key);
    core::SecureBytes result;
    if (auto given = from_env_or_dotenv(env_name)) {
        result = std::move(*given);
    } else {
        result = core::secure_from(core::trim(stored));
    }
    if (!result.empty() && core::as_text(result) != stored) {
        try {
            store::set_config(config_key, core::as_text(result));
        } catch (const store::Error& e) {
            // The copy only shows the owner what is in force; when no secret
            // store can seal it, mail still goes out with the value given.
            // Database failures (which carry SQLite's code) still stop the call.
            if (e.code() != 0) {
                core::wipe(stored);
                throw;
            }
            store::warn_settings_once(std::string(config_key) + ":write-back",
                                      std::string(config_key) +
                                          " was not copied into the settings: " + e.what());
        }
    }
    core::wipe(stored);
    return result;
}

fs::path executable_dir()
{
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        return exe.parent_path();
    }
    return {};
}

std::string read_whole_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        throw core::Error("Cannot read " + path.string());
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        throw core::Error("Cannot read " + path.string());
    }
    return buffer.str();
}

} // namespace

namespace detail {

bool is_valid_utf8(std::string_view text) noexcept
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = core::utf8_sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = core::utf8_sequence_length(bytes, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool is_relay_service_command_line(const std::vector<std::string>& arguments)
{
    std::string joined;
    for (const auto& argument : arguments) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += core::to_lower_ascii(argument);
    }
    const auto has = [&](std::string_view part) { return joined.find(part) != std::string::npos; };
    return has("api.main:app") || (has("uvicorn") && (has("api/main") || has("api\\main")));
}

} // namespace detail

void parse_dotenv(std::string_view text, DotenvValues& into)
{
    if (!detail::is_valid_utf8(text)) {
        throw core::Error("The .env file is not valid UTF-8 text");
    }
    // Editors on some systems start UTF-8 files with a byte-order mark; it must
    // not become part of the first key.
    if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
        text.remove_prefix(UTF8_BOM.size());
    }
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = core::trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string& slot = into[std::string(core::trim(line.substr(0, equals)))];
        core::wipe(slot);
        slot = core::trim(line.substr(equals + 1));
    }
}

std::vector<fs::path> dotenv_files()
{
    std::vector<fs::path> folders;
    folders.push_back(executable_dir());
    std::error_code ec;
    folders.push_back(fs::current_path(ec));
    folders.push_back(store::get_app_dir());
    folders.push_back(core::resource_dir());

    std::vector<fs::path> files;
    std::vector<fs::path> seen;
    for (const auto& folder : folders) {
        if (folder.empty()) {
            continue;
        }
        const fs::path candidate = folder / ".env";
        if (!fs::is_regular_file(candidate, ec)) {
            continue;
        }
        const fs::path resolved = fs::weakly_canonical(candidate, ec);
        const fs::path& key = ec ? candidate : resolved;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            continue;
        }
        seen.push_back(key);
        files.push_back(candidate);
    }
    return files;
}

DotenvValues read_dotenv()
{
    DotenvValues values;
    for (const auto& path : dotenv_files()) {
        std::string text = read_whole_file(path);
        try {
            parse_dotenv(text, values);
        } catch (const core::Error&) {
            core::wipe(text);
            throw core::Error("The file " + path.string() + " is not valid UTF-8 text");
        }
        core::wipe(text);
    }
    return values;
}

core::SecureBytes resolve_resend_api_key()
{
    return resolve_synced("RESEND_API_KEY", "resend_api_key");
}

std::string resolve_test_recipient()
{
    const core::SecureBytes value = resolve_synced("RESEND_TEST_RECIPIENT", "resend_test_recipient");
    return std::string(core::as_text(value));
}

std::string resolve_sender()
{
    if (const auto value = from_env_or_dotenv("MAIL_FROM")) {
        return std::string(core::as_text(*value));
    }
    if (const auto value = core::env_text("SECURE_SMTP_FROM")) {
        return *value;
    }
    {
        const DotenvSnapshot dotenv;
        if (const auto value = dotenv.get("SECURE_SMTP_FROM"); value && !core::trim(*value).empty()) {
            return std::string(core::trim(*value));
        }
    }
    return std::string(core::trim(store::load_mail_settings().sender));
}

std::string_view default_relay_base_url() noexcept
{
    return TARNWICK_DEFAULT_RELAY_URL;
}

std::string resolve_relay_base_url()
{
    std::string url;
    if (const auto value = from_env_or_dotenv("API_BASE_URL")) {
        url = core::as_text(*value);
    } else if (const std::string stored = store::get_config("api_base_url"); !stored.empty()) {
        url = core::trim(stored);
    } else {
        url = core::trim(default_relay_base_url());
    }
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

bool local_fallback_enabled()
{
    return core::trim(store::get_config("mail_dev_fallback")) == "1";
}

bool sync_resend_configuration()
{
    bool wrote = false;
    for (const auto& [env_name, config_key] : {std::pair{"RESEND_API_KEY", "resend_api_key"},
                                               std::pair{"RESEND_TEST_RECIPIENT", "resend_test_recipient"}}) {
        const auto given = from_env_or_dotenv(env_name);
        if (!given || given->empty()) {
            continue;
        }
        std::string stored = store::get_config(config_key);
        if (core::as_text(*given) != stored) {
            store::set_config(config_key, core::as_text(*given));
            wrote = true;
        }
        core::wipe(stored);
    }
    return wrote;
}

bool is_relay_service_process()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(in, argument, '\0')) {
        arguments.push_back(argument);
    }
    return detail::is_relay_service_command_line(arguments);
}

} // namespace mail
