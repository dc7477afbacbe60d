#pragma once

// Where the mail settings come from: the environment, up to four ".env" files
// and the stored settings, looked up afresh at every use.

#include "core/secure_memory.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

/// Keys and values of ".env" files; a later file's value replaces an earlier one.
using DotenvValues = std::map<std::string, std::string, std::less<>>;

/// Parses the text of one ".env" file into `into`: each line trimmed; empty
/// lines, lines starting with "#" and lines without "=" skipped; otherwise the
/// trimmed text before the first "=" is the key and the trimmed rest the value.
/// Quotes are kept and nothing is expanded. A leading byte-order mark is ignored.
/// Throws core::Error when the text is not valid UTF-8.
void parse_dotenv(std::string_view text, DotenvValues& into);

/// The ".env" files that exist, in reading order: beside the running program,
/// in the working folder, in the data folder and in the resource folder. A file
/// reached through two of these folders is listed once.
std::vector<std::filesystem::path> dotenv_files();

/// Reads every file of dotenv_files() afresh. Throws core::Error when a file
/// cannot be read or is not valid UTF-8.
DotenvValues read_dotenv();

/// The Resend API key (environment, ".env", setting `resend_api_key`). A result
/// that is not empty and differs from the stored setting is written into it.
/// Throws for an unreadable ".env" file or a failed store write.
core::SecureBytes resolve_resend_api_key();
/// The address the shared test sender may reach (environment, ".env", setting
/// `resend_test_recipient`), written back like the API key.
std::string resolve_test_recipient();
/// The sender address: MAIL_FROM (environment, ".env"), SECURE_SMTP_FROM
/// (environment, else ".env"; blank counts as absent), then the stored sender.
std::string resolve_sender();
/// The relay base URL (environment, ".env", setting `api_base_url`, then the
/// built-in default), trimmed and without trailing "/". Empty means direct mode.
std::string resolve_relay_base_url();
/// The built-in relay base URL chosen when the program was built.
std::string_view default_relay_base_url() noexcept;
/// Setting `mail_dev_fallback` is "1" after trimming.
bool local_fallback_enabled();

/// Copies the API key and test recipient given through the environment or a
/// ".env" file (never from the settings) into the settings when they are not
/// empty and differ from what is stored. True when anything was written.
bool sync_resend_configuration();

/// True when this process is the relay service itself, judged by its command
/// line; such a process must deliver directly instead of posting to itself.
bool is_relay_service_process();

namespace detail {

/// The relay-service test over a given command line (arguments in order).
bool is_relay_service_command_line(const std::vector<std::string>& arguments);
/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
/// code points beyond U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;
/// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

} // namespace detail

} // namespace mail
