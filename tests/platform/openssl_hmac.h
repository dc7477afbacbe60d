#pragma once

// An expected signature computed by the openssl command, never by the code
// under test, for the signed exports.

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace tests {

/// HMAC-SHA256 of the file's bytes under `key`, in lower-case hex, as
/// `openssl dgst -sha256 -hmac` prints it; empty when the command fails.
inline std::string openssl_hmac_hex(const std::string& key, const std::filesystem::path& file)
{
    const std::string command = "openssl dgst -sha256 -hmac '" + key + "' '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    if (!pipe) {
        return {};
    }
    std::string output;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) {
        output += buffer.data();
    }
    const auto mark = output.rfind("= ");
    if (mark == std::string::npos) {
        return {};
    }
    std::string hex = output.substr(mark + 2);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) {
        hex.pop_back();
    }
    return hex;
}

} // namespace tests
