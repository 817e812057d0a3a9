// The kvnet commands. Each takes the arguments after its name and returns the exit status:
// 0 done, 1 a network or start failure (one line on stderr), 2 bad arguments (thrown as
// UsageError and printed by main).
#pragma once

#include <string>
#include <vector>

int ServeCommand(const std::vector<std::string>& args);
int SendCommand(const std::vector<std::string>& args);
int LookupdCommand(const std::vector<std::string>& args);

extern const char* const SERVE_HELP;
extern const char* const SEND_HELP;
extern const char* const LOOKUPD_HELP;

// "127.0.0.1:7000", or "[::1]:7000" for an IPv6 address (text already in brackets stays so).
std::string EndpointText(const std::string& ip, unsigned port);

// Prints "kvnet <command>: <message>" on stderr.
void PrintError(const char* command, const std::string& message);
