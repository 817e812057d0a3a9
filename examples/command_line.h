// The example programs' command lines: one-letter options that each take a value, and --help.
// Shared by every example; take it along with the one you copy.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

// The whole of `text` as a decimal number in [low, high].
inline bool ParseNumber(const char* text, long low, long high, int& value) {
    char* end = nullptr;
    long number = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || number < low || number > high) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

// Reads the options in `letters` (getopt's form, each followed by ':') and hands each with its
// value to `take`, which returns false for a value it cannot use. Returns -1 when the program
// should go on, or its exit status: 0 after printing the usage for --help, 2 after a bad
// argument (the complaint and the usage on the standard error).
inline int ParseCommandLine(int argc, char** argv, const char* program, const char* usage,
                            const char* letters,
                            const std::function<bool(int letter, const char* value)>& take) {
    constexpr int HELP = 256;
    const option longOptions[] = {{"help", no_argument, nullptr, HELP}, {}};
    const std::string optionString = std::string(":") + letters;  // ':' reports a missing value
    const auto complain = [&](const std::string& problem) {
        std::fprintf(stderr, "%s: %s\n%s", program, problem.c_str(), usage);
        return 2;
    };
    // The option getopt could not take, as typed.
    const auto offending = [&] {
        return optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
    };
    opterr = 0;  // the complaints name the program and show the usage
    for (int letter;
         (letter = getopt_long(argc, argv, optionString.c_str(), longOptions, nullptr)) != -1;) {
        if (letter == HELP) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (letter == ':') {
            return complain(offending() + " needs a value");
        }
        if (letter == '?') {
            return complain("unknown option " + offending());
        }
        if (!take(letter, optarg)) {
            return complain(std::string("bad value for -") + static_cast<char>(letter) + ": " +
                            optarg);
        }
    }
    if (optind < argc) {
        return complain(std::string("unexpected argument ") + argv[optind]);
    }
    return -1;
}
