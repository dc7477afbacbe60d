/*
 * Resolves display texts and holds the process-wide interface language. A key is first found by
 * binary search in a pointer index, sorted once over the fixed catalogue, and then by a linear
 * scan of the supplementary texts. The row's text for the current language is used, or its English
 * text when that one is empty. The language is a mutex-guarded string that is always stored in
 * normalised form. fill_placeholders replaces "{name}" markers in a single left-to-right pass, and
 * tr_format and tr_tooltip build on these lookups.
 */
#include "desktop/text/catalogue.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <vector>

namespace desktop {

namespace {

struct LanguageState
{
    // The mutex guards code on every read and write; current_language returns a copy made under
    // the lock.
    std::mutex mutex;
    std::string code{DEFAULT_LANGUAGE};
};

// A function-local static, so that a lookup from another file's static initialiser still finds
// the state constructed.
LanguageState& language_state()
{
    // A function-local static is constructed once, on first call, and the language guarantees that
    // this initialisation is thread-safe.
    static LanguageState state;
    return state;
}

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_placeholder_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Sorted once on first use; the table itself keeps catalogue order, which code that lists the
// keys relies on.
const std::vector<const CatalogueEntry*>& sorted_index()
{
    // The lambda runs once, on the first lookup, and later calls reuse the sorted pointers.
    static const std::vector<const CatalogueEntry*> index = [] {
        std::vector<const CatalogueEntry*> rows;
        rows.reserve(CATALOGUE_SIZE);
        for (const auto& entry : catalogue_entries()) {
            rows.push_back(&entry);
        }
        // The sort must use the same key ordering as the lower_bound in find_catalogue_entry, or
        // the search misses rows. If keys were duplicated, std::sort would leave their order
        // unspecified.
        std::sort(rows.begin(), rows.end(), [](const CatalogueEntry* a, const CatalogueEntry* b) {
            return a->key < b->key;
        });
        return rows;
    }();
    return index;
}

const NamedValue* find_value(std::initializer_list<NamedValue> values, std::string_view name)
{
    for (const auto& value : values) {
        if (value.name == name) {
            return &value;
        }
    }
    return nullptr;
}

} // namespace

const CatalogueEntry* find_catalogue_entry(std::string_view key)
{
    const auto& index = sorted_index();
    const auto it = std::lower_bound(
        index.begin(), index.end(), key, [](const CatalogueEntry* entry, std::string_view k) {
            return entry->key < k;
        });
    // A miss in the fixed catalogue falls back to a linear scan of the supplementary texts, where
    // the first match wins. A key present in both places always resolves to the fixed row.
    if (it == index.end() || (*it)->key != key) {
        for (const CatalogueEntry& entry : supplementary_catalogue_entries()) {
            if (entry.key == key) {
                return &entry;
            }
        }
        return nullptr;
    }
    return *it;
}

std::string_view entry_text(const CatalogueEntry& entry, std::string_view code)
{
    // Codes are compared exactly, so "FR" yields nothing here; tr_text passes current_language(),
    // which is already normalised.
    if (code == "tr") {
        return entry.tr;
    }
    if (code == "en") {
        return entry.en;
    }
    if (code == "fr") {
        return entry.fr;
    }
    if (code == "es") {
        return entry.es;
    }
    if (code == "ru") {
        return entry.ru;
    }
    return {};
}

std::string normalize_language_code(std::string_view code)
{
    // Example: "  FR\n" trims to "FR" and becomes "fr"; "   " trims to empty and becomes "en".
    while (!code.empty() && is_ascii_space(code.front())) {
        code.remove_prefix(1);
    }
    while (!code.empty() && is_ascii_space(code.back())) {
        code.remove_suffix(1);
    }
    if (code.empty()) {
        return std::string{DEFAULT_LANGUAGE};
    }
    std::string result{code};
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

void set_current_language(std::string_view code)
{
    // Normalising happens before the lock is taken, so the critical section is only the
    // assignment.
    std::string normalized = normalize_language_code(code);
    LanguageState& state = language_state();
    const std::lock_guard lock{state.mutex};
    state.code = std::move(normalized);
}

std::string current_language()
{
    LanguageState& state = language_state();
    const std::lock_guard lock{state.mutex};
    return state.code;
}

std::string tr_text(std::string_view key, std::string_view default_text)
{
    const CatalogueEntry* entry = find_catalogue_entry(key);
    if (entry == nullptr) {
        // Example: tr_text("no_such_key") returns "no_such_key", and tr_text("no_such_key",
        // "Save") returns "Save".
        return std::string{default_text.empty() ? key : default_text};
    }
    const std::string_view text = entry_text(*entry, current_language());
    // An empty column, or an unknown language such as "de" for which entry_text returns an empty
    // view, falls back to the row's English text.
    return std::string{text.empty() ? entry->en : text};
}

FormatValue::FormatValue(const std::filesystem::path& path)
{
    // u8string keeps non-ASCII names intact on every platform; string() would use the narrow
    // code page on Windows.
    const std::u8string utf8 = path.u8string();
    // Each char8_t byte is copied unchanged into a char, so the UTF-8 bytes are kept as they are.
    m_text.assign(utf8.begin(), utf8.end());
}

std::string fill_placeholders(std::string_view text, std::initializer_list<NamedValue> values)
{
    std::string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) {
            break;
        }
        std::size_t end = open + 1;
        while (end < text.size() && is_placeholder_char(text[end])) {
            ++end;
        }
        result.append(text.substr(pos, open - pos));
        // Example: in "a {x y}" the scan stops at the space, which is not '}', so the '{' is
        // copied and the scan resumes at 'x'. "{}" is kept too, because the name is empty. A '{'
        // with no closing brace before the end of the text is also kept.
        if (end == open + 1 || end >= text.size() || text[end] != '}') {
            // Not a placeholder: keep the brace and scan on after it.
            result.push_back('{');
            pos = open + 1;
            continue;
        }
        const std::string_view name = text.substr(open + 1, end - open - 1);
        // find_value returns the first match, so when a name is given twice the earlier value is
        // used.
        if (const NamedValue* value = find_value(values, name)) {
            result.append(value->value.text());
        } else {
            assert(false && "placeholder without a value");
            // In release builds the unmatched "{name}" is copied as it stands, closing brace
            // included.
            result.append(text.substr(open, end + 1 - open));
        }
        // Scanning resumes after the closing brace, so substituted values are never scanned again.
        pos = end + 1;
    }
    // Text after the last '{' (or the whole text when it has no brace) is appended here.
    if (pos < text.size()) {
        result.append(text.substr(pos));
    }
    return result;
}

std::string tr_format(std::string_view key, std::initializer_list<NamedValue> values)
{
    return fill_placeholders(tr_text(key), values);
}

std::string tr_tooltip(std::string_view key, std::string_view fallback)
{
    // Example: tr_tooltip("save") first looks up "tip_save"; if that key is absent, it returns the
    // fallback, or else tr_text("save").
    std::string tip_key = "tip_";
    tip_key.append(key);
    if (find_catalogue_entry(tip_key) != nullptr) {
        return tr_text(tip_key);
    }
    if (!fallback.empty()) {
        return std::string{fallback};
    }
    return tr_text(key);
}

} // namespace desktop
