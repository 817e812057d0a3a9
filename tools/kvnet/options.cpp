/*
 * Turns the words after a command name into checked values. The Options constructor sorts them
 * into a map once, refusing unknown names and missing values; later lookups read that map and fall
 * back to a default. Numbers are converted and range-checked only when asked for, so a bad one is
 * reported at that point. Refused input ends in a UsageError with a one-line message. The hex
 * helpers work on their own, without the map.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

Options::Options(const std::vector<std::string>& args, const std::set<std::string>& known,
                 const std::set<std::string>& flags) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.compare(0, 2, "--") != 0) {
            throw UsageError{"unexpected argument '" + arg + "' (see --help)"};
        }
        std::string name = arg.substr(2);
        std::string value;
        bool hasValue = false;
        // Splits at the first '=', so "--name=a=b" gives the value "a=b".
        size_t equals = name.find('=');
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }
        // Flags pass this check too, so a flag has to be listed in `known` as well as in `flags`.
        if (known.count(name) == 0) {
            throw UsageError{"unknown option --" + name + " (see --help)"};
        }
        if (flags.count(name) != 0) {
            if (hasValue) {
                throw UsageError{"--" + name + " takes no value"};
            }
        } else if (!hasValue) {
            if (i + 1 >= args.size()) {
                throw UsageError{"--" + name + " needs a value"};
            }
            // The next word is taken whatever it looks like, so a value may begin with "--".
            value = args[++i];
        }
        // A repeated option keeps the last value. A flag is stored with an empty one, which Has
        // still finds.
        m_Values[name] = value;
    }
}

std::string Options::Text(const std::string& name, const std::string& fallback) const {
    auto found = m_Values.find(name);
    return found == m_Values.end() ? fallback : found->second;
}

long Options::Number(const std::string& name, long fallback, long low, long high,
                     const char* what) const {
    auto found = m_Values.find(name);
    if (found == m_Values.end()) {
        return fallback;
    }
    const std::string& text = found->second;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "80x" leaves `end` at 'x'. Empty text
    // would otherwise pass as 0, and a number too large for long sets ERANGE.
    if (text.empty() || *end != '\0' || errno == ERANGE) {
        throw UsageError{std::string(what) + " '" + text + "' is not a number"};
    }
    if (value < low || value > high) {
        throw UsageError{std::string(what) + " " + text + " out of range (" + std::to_string(low) +
                         " to " + std::to_string(high) + ")"};
    }
    return value;
}

int ParseTransport(const std::string& text) {
    if (text == "tcp" || text == "1") {
        return 1;
    }
    if (text == "rudp" || text == "udp" || text == "0") {
        return 0;
    }
    throw UsageError{"unknown transport '" + text + "' (use tcp or rudp)"};
}

const char* TransportName(int transport) {
    return transport == 1 ? "tcp" : "rudp";
}

int ParsePort(const Options& options, int fallback) {
    return static_cast<int>(options.Number("port", fallback, 0, 65535, "port"));
}

std::vector<unsigned char> ParseHex(const std::string& text) {
    std::vector<unsigned char> bytes;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (c != ' ' && c != ':' && c != ',') {
            throw UsageError{"--hex: '" + std::string(1, c) + "' is not a hex digit"};
        }
    }
    // Separators are already gone, so digits pair up across them: "0:1" gives the byte 01, and
    // "0:1 2" is refused.
    if (digits.size() % 2 != 0) {
        throw UsageError{"--hex: odd number of hex digits"};
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string Hex(const unsigned char* data, int length, int limit) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < length && i < limit; ++i) {
        if (i != 0) {
            text += ' ';
        }
        // The high four bits come first: 0x2a splits into 2 and 10 and prints as "2a".
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    if (length > limit) {
        text += " ...";
    }
    return text;
}
