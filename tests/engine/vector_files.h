#pragma once

// Readers for the published known-answer files shipped by Debian's
// python3-cryptography-vectors package (NIST CAVS .rsp files, OpenSSL's and
// the RFCs' "Key = value" files). Shared by the engine and native suites so
// that the same vectors run through the software and the native path.

#include "core/encoding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tests {

inline std::filesystem::path vectors_dir()
{
    return "/usr/lib/python3/dist-packages/cryptography_vectors";
}

/// One test case: its "Key = value" members (keys upper-cased), the bracketed
/// section parameters in force ("[IVlen = 96]"), and whether it is marked FAIL.
struct VectorCase
{
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> section;
    bool fail = false;

    std::string text(const std::string& key) const
    {
        const auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
    bool has(const std::string& key) const { return fields.count(key) != 0; }
    /// A value in double quotes is literal text; anything else is hexadecimal.
    core::Bytes hex(const std::string& key) const
    {
        const std::string value = text(key);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            return core::Bytes(value.begin() + 1, value.end() - 1);
        }
        const auto bytes = core::from_hex(text(key));
        EXPECT_TRUE(bytes.has_value()) << key << " is not hex: " << text(key);
        return bytes.value_or(core::Bytes{});
    }
};

namespace detail {
inline std::string trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}
inline std::string upper(std::string s)
{
    for (auto& c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}
} // namespace detail

/// Reads every case of a file; a blank line ends a case. Fails the calling
/// test when the file is missing, so an absent package never passes silently.
inline std::vector<VectorCase> read_vector_file(const std::filesystem::path& path)
{
    std::vector<VectorCase> cases;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "missing vector file " << path << " (install python3-cryptography-vectors)";
    std::map<std::string, std::string> section;
    VectorCase current;
    const auto flush = [&] {
        if (!current.fields.empty()) {
            current.section = section;
            cases.push_back(current);
        }
        current = VectorCase{};
    };
    std::string line;
    while (std::getline(in, line)) {
        line = detail::trimmed(line);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            flush();
            const std::string inner = line.substr(1, line.size() - 2);
            const auto eq = inner.find('=');
            if (eq != std::string::npos) {
                section[detail::upper(detail::trimmed(inner.substr(0, eq)))] =
                    detail::trimmed(inner.substr(eq + 1));
            }
            continue;
        }
        if (line == "FAIL") {
            current.fail = true;
            continue;
        }
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            current.fields[detail::upper(detail::trimmed(line.substr(0, eq)))] =
                detail::trimmed(line.substr(eq + 1));
        }
    }
    flush();
    return cases;
}

/// The cases of an AES-GCM file of NIST CAVS (in ciphers/AES/GCM) that the
/// formats can express: 96-bit nonce, 128-bit tag, no associated data.
inline std::vector<VectorCase> read_gcm_cases(const std::string& file)
{
    std::vector<VectorCase> usable;
    for (VectorCase& c : read_vector_file(vectors_dir() / "ciphers/AES/GCM" / file)) {
        if (c.section.at("IVLEN") == "96" && c.section.at("TAGLEN") == "128" &&
            c.section.at("AADLEN") == "0") {
            usable.push_back(std::move(c));
        }
    }
    return usable;
}

/// The case's ciphertext followed by its tag, the form a sealed chunk takes.
inline core::Bytes sealed_with_tag(const VectorCase& c)
{
    core::Bytes sealed = c.hex("CT");
    const core::Bytes tag = c.hex("TAG");
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    return sealed;
}

} // namespace tests
