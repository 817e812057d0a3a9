// Typed payloads for kvnet send: "int:5 str:alice i64:5000000000" written with the library's
// stream encodings, and a received payload read back as a list of kinds ("int str i64").
#pragma once

#include <string>
#include <vector>

// The kinds, with what each writes:
//   byte char bool short ushort int uint    1, 1, 1, 2, 2, 4, 4 bytes, little-endian
//   i64 u64                                 8 bytes, little-endian
//   float double                            4, 8 bytes (IEEE 754)
//   str                                     count n+1, n bytes, a zero byte (n at most 1023)
//   bytes                                   count n, then n bytes given as hex
//   hex                                     raw bytes given as hex, no count
//   old                                     the two-word int: 4, then the value
// A value may be quoted ("two words") with \" \\ \n \t \xNN inside.

// The payload of `spec` ("kind:value ..."), at most `limit` bytes; UsageError when a value does
// not fit its kind or the payload does not fit the limit.
std::vector<unsigned char> EncodeValues(const std::string& spec, int limit);

// The kinds of `spec` ("kind kind ..."); UsageError for an unknown one.
std::vector<std::string> ParseKinds(const std::string& spec);

// `payload` read as `kinds`, in the form EncodeValues takes ("int:5 str:\"alice\""). A value
// that cannot be read ends the list with "kind:?"; bytes left after the last kind follow as
// "+N bytes: <hex>".
std::string DecodeValues(const unsigned char* payload, int length,
                         const std::vector<std::string>& kinds);
