#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace desktop {

/// One row of the built-in text catalogue. An empty view means "no text in that language";
/// every row has an English text, and the lookup falls back to it.
struct CatalogueEntry
{
    std::string_view key;
    std::string_view tr;
    std::string_view en;
    std::string_view fr;
    std::string_view es;
    std::string_view ru;
};

/// Number of keys in the catalogue.
inline constexpr std::size_t CATALOGUE_SIZE = 297;

/// The whole catalogue, in its fixed order. Constant for the life of the process; texts are UTF-8
/// and may hold named placeholders such as "{count}" and line breaks.
const std::array<CatalogueEntry, CATALOGUE_SIZE>& catalogue_entries();

/// Texts the program adds beyond the fixed catalogue (notices of its own, such as why an action is
/// not available yet). Looked up like catalogue rows; never part of `catalogue_entries`.
std::span<const CatalogueEntry> supplementary_catalogue_entries();
/// The texts of the container disk and its dialog.
std::span<const CatalogueEntry> container_texts();
/// Texts of the policy, production-mode and mail settings dialogs.
std::span<const CatalogueEntry> settings_texts();
/// Texts of the backup and restore.
std::span<const CatalogueEntry> backup_texts();
/// Texts of the owner's flows: sign-in codes, the vault folder, open copies at quit and after a crash.
std::span<const CatalogueEntry> owner_texts();
/// Texts of code prompts and of copies handed to another program.
std::span<const CatalogueEntry> open_and_code_texts();

/// Finds the row of a key (fixed catalogue first, then the supplementary texts), or nullptr.
const CatalogueEntry* find_catalogue_entry(std::string_view key);

/// The text of one language of a row: "tr", "en", "fr", "es" or "ru". Any other code yields an
/// empty view.
std::string_view entry_text(const CatalogueEntry& entry, std::string_view code);

/// An interface language: its code and the label shown in every language choice.
struct LanguageOption
{
    std::string_view code;
    std::string_view label;
};

/// The interface languages, in the order every language choice shows them. Labels are UTF-8.
inline constexpr std::array<LanguageOption, 5> LANGUAGE_OPTIONS{{
    {"tr", "Türkçe"},
    {"en", "English"},
    {"fr", "Français"},
    {"es", "Español"},
    {"ru", "Russkiy"},
}};

/// The default and fallback language.
inline constexpr std::string_view DEFAULT_LANGUAGE = "en";

/// Trims ASCII white space, lower-cases ASCII letters and yields "en" for an empty result. No
/// other check is made: an unknown code such as "de" is kept, and lookups then yield English.
std::string normalize_language_code(std::string_view code);

/// Sets the process-wide interface language (normalised as above). Thread-safe; takes effect for
/// every later lookup at once.
void set_current_language(std::string_view code);

/// The process-wide interface language; "en" until set. Thread-safe.
std::string current_language();

/// The text of a key in the current language. Falls back to English when the key has no text in
/// that language; for a key outside the catalogue yields `default_text` when it is not empty, else
/// the key itself.
std::string tr_text(std::string_view key, std::string_view default_text = {});

/// A value for a named placeholder: whole numbers in decimal, text as is, paths as UTF-8 path
/// text.
class FormatValue
{
public:
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t>)
        FormatValue(T number) // NOLINT(google-explicit-constructor): used in braced lists
        : m_text(std::to_string(number))
    {}
    FormatValue(std::string_view text)
        : m_text(text)
    {}
    FormatValue(const std::string& text)
        : m_text(text)
    {}
    FormatValue(const char* text)
        : m_text(text)
    {}
    FormatValue(const std::filesystem::path& path);

    /// The plain text that replaces the placeholder.
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

/// A placeholder name and its value, as in {"count", 3}.
struct NamedValue
{
    std::string_view name;
    FormatValue value;
};

/// Replaces every "{name}" of `text` by the value of that name, in one pass: substituted values are
/// never scanned again, so a value that itself looks like "{name}" stays literal. Values whose names
/// the text does not use are ignored; when a name is given twice the first value counts. Braces
/// that do not enclose a placeholder name are kept.
///
/// WARNING: a placeholder without a value is a programming error. Debug builds assert; release
/// builds leave the placeholder as it stands so that the gap is visible rather than silent.
std::string fill_placeholders(std::string_view text, std::initializer_list<NamedValue> values);

/// `tr_text` of the key with its placeholders filled from `values` (see `fill_placeholders`).
std::string tr_format(std::string_view key, std::initializer_list<NamedValue> values);

/// The tooltip of an action or field key: the text of "tip_" + key when that key is in the
/// catalogue; otherwise `fallback` when it is not empty, else the caption (`tr_text` of the key).
std::string tr_tooltip(std::string_view key, std::string_view fallback = {});

} // namespace desktop
