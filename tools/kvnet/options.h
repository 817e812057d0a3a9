// Command-line parsing for kvnet: "--name value" or "--name=value" pairs, checked values, and
// one-line errors.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

// Thrown inside the tool only; main prints "kvnet <command>: <message>" and exits with 2.
struct UsageError {
    std::string message;
};

class Options {
public:
    // `known` lists the option names without "--"; `flags` those that take no value.
    Options(const std::vector<std::string>& args, const std::set<std::string>& known,
            const std::set<std::string>& flags);

    bool Has(const std::string& name) const { return m_Values.count(name) != 0; }
    std::string Text(const std::string& name, const std::string& fallback) const;
    // An integer within [low, high]; `what` names it in the error.
    long Number(const std::string& name, long fallback, long low, long high,
                const char* what) const;

private:
    std::map<std::string, std::string> m_Values;
};

int ParseTransport(const std::string& text);  // tcp/1 -> 1, rudp/udp/0 -> 0
const char* TransportName(int transport);
int ParsePort(const Options& options, int fallback);  // 0..65535; 0 picks a free port
// "01 02 ff", "0102ff" or "01:02:ff" to bytes.
std::vector<unsigned char> ParseHex(const std::string& text);
std::string Hex(const unsigned char* data, int length, int limit);
