/*
 * Keeps the registry that CommandRegistration objects fill during static initialisation, plus
 * ArgList helpers that pull flags and options out of an argument list. flag and option remove what
 * they match and stop at "--". That lets positional, called last, see only leftovers and reject
 * any dash-led word still before "--".
 */
#include "cli/command.h"

namespace cli {

namespace {

std::vector<Command>& registry()
{
    // A function-local static is built on first use, so registrations from other files' static
    // initialisers find it ready whatever their order.
    static std::vector<Command> commands;
    return commands;
}

} // namespace

CommandRegistration::CommandRegistration(const Command& command)
{
    // Duplicates are not checked, and the order is the order of static initialisation.
    registry().push_back(command);
}

const std::vector<Command>& registered_commands()
{
    return registry();
}

bool ArgList::flag(std::string_view name)
{
    for (auto it = m_args.begin(); it != m_args.end(); ++it) {
        if (*it == "--") {
            break;
        }
        // Only the first match is removed, so a repeated flag stays for positional to reject.
        if (*it == name) {
            m_args.erase(it);
            return true;
        }
    }
    return false;
}

std::optional<std::string> ArgList::option(std::string_view name)
{
    for (auto it = m_args.begin(); it != m_args.end(); ++it) {
        if (*it == "--") {
            break;
        }
        if (*it == name) {
            // An option given as the last word, with nothing after it, is a usage error.
            if (it + 1 == m_args.end()) {
                throw UsageError(std::string(name) + " needs a value");
            }
            std::string value = *(it + 1);
            m_args.erase(it, it + 2);
            return value;
        }
        // For name "--out", the word "--out=x" yields "x", while "--outdir=x" fails the check
        // because the character after the name is not '='.
        if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 && (*it)[name.size()] == '=') {
            std::string value = it->substr(name.size() + 1);
            m_args.erase(it);
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> ArgList::positional()
{
    std::vector<std::string> out;
    bool options_done = false;
    for (const auto& arg : m_args) {
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        // A lone "-" is longer than zero but not than one, so it passes as a positional value.
        if (!options_done && arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        }
        out.push_back(arg);
    }
    // Every remaining word is consumed, so a later call sees an empty list.
    m_args.clear();
    return out;
}

} // namespace cli
