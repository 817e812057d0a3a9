/*
 * Translates between typed values written as text and the bytes of a frame's payload, in both
 * directions. EncodeValues splits its source into kind and text pairs, checks each against the
 * range of its kind and writes them one after another into a stream laid over the payload buffer.
 * ParseKinds checks a list of kinds, and DecodeValues later reads a payload by that list, in
 * order. Bad arguments leave as a UsageError through Fail, while a payload that does not match its
 * kinds is no error and is shown as far as it goes. The writing and the reading of a kind must
 * stay mirror images of each other.
 */
#include "values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kvnetlib/bytestream.h>

#include "options.h"

namespace {

// What a string reader of the library takes, terminator included.
constexpr int STRING_READ_LIMIT = CByteStream::MAX_STRING_LENGTH + 1;

// A new kind needs more than an entry here: the message in CheckKind lists the names again, and
// WriteValue and ReadValue each need a branch. Without one the kind passes the check and is
// treated as `old`, the last case of both.
const char* const KINDS[] = {"byte", "char",  "bool",   "short", "ushort", "int", "uint", "i64",
                             "u64",  "float", "double", "str",   "bytes",  "hex", "old"};

bool IsKind(const std::string& kind) {
    for (const char* known : KINDS) {
        if (kind == known) {
            return true;
        }
    }
    return false;
}

// Marked as not returning so that functions with a result, such as Unquote and Boolean, may end in
// a call to it.
[[noreturn]] void Fail(const std::string& option, const std::string& message) {
    throw UsageError{option + ": " + message};
}

void CheckKind(const std::string& option, const std::string& kind) {
    if (!IsKind(kind)) {
        Fail(option, "unknown kind '" + kind +
                         "' (byte char bool short ushort int uint i64 u64 float double str "
                         "bytes hex old)");
    }
}

// One KIND:VALUE pair after splitting. The text has lost its quotes and its escapes are already
// replaced, so it can hold spaces, line breaks and zero bytes.
struct Value {
    std::string kind;
    std::string text;
};

// The value of one hex digit in either case ('c' and 'C' give 12), or -1 for other characters,
// which Unquote relies on to detect a bad \x.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The text of a quoted value from `at` (on the opening quote) to the closing quote, which `at`
// is left after.
std::string Unquote(const std::string& source, size_t& at) {
    std::string text;
    // Starts one past the opening quote. Running off the end, here or right after a backslash,
    // leads to the error at the bottom.
    for (++at; at < source.size(); ++at) {
        char c = source[at];
        if (c == '"') {
            ++at;
            return text;
        }
        if (c != '\\') {
            text += c;
            continue;
        }
        if (++at == source.size()) {
            break;
        }
        switch (source[at]) {
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'x': {
                // Both positions are checked against the end before they are read, so a source
                // that stops after \x or after one digit is reported as an error.
                int high = at + 1 < source.size() ? HexDigit(source[at + 1]) : -1;
                int low = at + 2 < source.size() ? HexDigit(source[at + 2]) : -1;
                if (high < 0 || low < 0) {
                    Fail("--values", "\\x needs two hex digits");
                }
                text += static_cast<char>(high * 16 + low);
                // Leaves `at` on the second digit, and the loop's own step moves past it. For \x41
                // the digits 4 and 1 give 65, the letter A.
                at += 2;
                break;
            }
            default:
                text += source[at];
                break;  // \" and \\ stand for themselves
        }
    }
    Fail("--values", "a quoted value has no closing quote");
}

// Walks the source once, with `at` on the next unread character. A source of blanks alone gives an
// empty list, which EncodeValues refuses.
std::vector<Value> SplitValues(const std::string& source) {
    std::vector<Value> values;
    size_t at = 0;
    for (;;) {
        // The cast is needed because isspace is undefined for negative values, which a plain char
        // above 0x7f can be.
        while (at < source.size() && std::isspace(static_cast<unsigned char>(source[at]))) {
            ++at;
        }
        if (at == source.size()) {
            return values;
        }
        size_t end = at;
        // Stops at the first colon, so later ones belong to the value: str:a:b is the kind str
        // with the text a:b.
        while (end < source.size() && source[end] != ':' &&
               !std::isspace(static_cast<unsigned char>(source[end]))) {
            ++end;
        }
        Value value{source.substr(at, end - at), ""};
        // The kind is checked before the colon, so a misspelt word is reported as an unknown kind
        // and only a known one as lacking its value.
        CheckKind("--values", value.kind);
        if (end == source.size() || source[end] != ':') {
            Fail("--values", "'" + value.kind + "' needs a value (kind:value)");
        }
        at = end + 1;
        // A quote counts only directly after the colon. Elsewhere it is an ordinary character, and
        // so is a backslash in an unquoted value.
        if (at < source.size() && source[at] == '"') {
            value.text = Unquote(source, at);
        } else {
            while (at < source.size() && !std::isspace(static_cast<unsigned char>(source[at]))) {
                value.text += source[at++];
            }
        }
        values.push_back(value);
    }
}

std::string Shown(const Value& value) {
    return value.kind + ":" + value.text;
}

// Parses a decimal integer and checks it against the bounds of its kind, so the narrowing casts in
// WriteValue cannot change it. For char:200 the number 200 is above 127 and the message gives the
// range -128 to 127.
long long Signed(const Value& value, long long low, long long high) {
    const char* text = value.text.c_str();
    char* end = nullptr;
    // Cleared first because strtoll sets errno on overflow but does not reset it on success.
    errno = 0;
    long long number = std::strtoll(text, &end, 10);
    // The empty text needs its own test: nothing is converted, yet `end` points at the terminator
    // as it does after a complete number.
    if (value.text.empty() || *end != '\0') {
        Fail("--values", Shown(value) + " is not a number");
    }
    // ERANGE is what catches overflow for i64, where the bounds are those of the type itself:
    // strtoll returns the nearest limit, and that would pass the comparison.
    if (errno == ERANGE || number < low || number > high) {
        Fail("--values", Shown(value) + " out of range (" + std::to_string(low) + " to " +
                             std::to_string(high) + ")");
    }
    return number;
}

unsigned long long Unsigned(const Value& value, unsigned long long high) {
    const char* text = value.text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(text, &end, 10);
    // A leading plus is refused here, although Signed accepts one. A leading minus gets past this
    // test so that it is reported as out of range, which says more than "not a number".
    if (value.text.empty() || *end != '\0' || value.text[0] == '+') {
        Fail("--values", Shown(value) + " is not a number");
    }
    // strtoull takes "-1" as its maximum; a negative is out of range for these kinds.
    if (errno == ERANGE || number > high || value.text[0] == '-') {
        Fail("--values", Shown(value) + " out of range (0 to " + std::to_string(high) + ")");
    }
    return number;
}

double Real(const Value& value, bool single) {
    const char* text = value.text.c_str();
    char* end = nullptr;
    errno = 0;
    // A float is parsed by strtof and not narrowed from a double, so it is rounded once and its
    // range is checked as a float: 1e39 is refused for float and accepted for double.
    double number = single ? std::strtof(text, &end) : std::strtod(text, &end);
    if (value.text.empty() || *end != '\0') {
        Fail("--values", Shown(value) + " is not a number");
    }
    // ERANGE may also be set for a number too close to zero, which is accepted in its rounded
    // form. An infinity typed as "inf" does not set it and passes.
    if (errno == ERANGE && std::isinf(number)) {
        Fail("--values", Shown(value) + " out of range");
    }
    return number;
}

bool Boolean(const Value& value) {
    if (value.text == "true" || value.text == "1") {
        return true;
    }
    if (value.text == "false" || value.text == "0") {
        return false;
    }
    Fail("--values", Shown(value) + " is not true, false, 1 or 0");
}

std::vector<unsigned char> HexValue(const Value& value) {
    // The error from ParseHex is replaced by one that names the option and the value, as for the
    // other kinds.
    try {
        return ParseHex(value.text);
    } catch (const UsageError&) {
        Fail("--values", Shown(value) + " is not an even number of hex digits");
    }
}

// The C++ type of the argument selects the overload of Write and with it the encoding, so the
// casts here decide the format. Nothing is returned when the stream is full; EncodeValues notices
// that by the write offset.
void WriteValue(CByteStream& stream, const Value& value) {
    const std::string& kind = value.kind;
    if (kind == "byte") {
        stream.Write(static_cast<unsigned char>(Unsigned(value, UINT8_MAX)));
    } else if (kind == "char") {
        stream.Write(static_cast<char>(Signed(value, INT8_MIN, INT8_MAX)));
    } else if (kind == "bool") {
        stream.Write(Boolean(value));
    } else if (kind == "short") {
        stream.Write(static_cast<short>(Signed(value, INT16_MIN, INT16_MAX)));
    } else if (kind == "ushort") {
        stream.Write(static_cast<unsigned short>(Unsigned(value, UINT16_MAX)));
    } else if (kind == "int") {
        stream.Write(static_cast<int>(Signed(value, INT32_MIN, INT32_MAX)));
    } else if (kind == "uint") {
        stream.Write(static_cast<unsigned int>(Unsigned(value, UINT32_MAX)));
    } else if (kind == "i64") {
        stream.WriteInt64(Signed(value, INT64_MIN, INT64_MAX));
    } else if (kind == "u64") {
        stream.WriteUInt64(Unsigned(value, UINT64_MAX));
    } else if (kind == "float") {
        stream.Write(static_cast<float>(Real(value, true)));
    } else if (kind == "double") {
        stream.Write(Real(value, false));
    } else if (kind == "str") {
        if (value.text.find('\0') != std::string::npos) {
            Fail("--values", "a str cannot hold a zero byte: the reader stops there");
        }
        // The limit includes the terminator, so a text must stay below it: with a limit of 1024,
        // 1023 bytes pass and 1024 are refused.
        if (value.text.size() >= static_cast<size_t>(STRING_READ_LIMIT)) {
            Fail("--values", "str of " + std::to_string(value.text.size()) +
                                 " bytes; a reader takes at most " +
                                 std::to_string(STRING_READ_LIMIT - 1));
        }
        stream.Write(value.text);
    } else if (kind == "bytes") {
        std::vector<unsigned char> bytes = HexValue(value);
        // This overload writes the count ahead of the bytes, which lets a reader find the end of
        // the run; the hex kind below writes the bare bytes.
        stream.Write(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    } else if (kind == "hex") {
        std::vector<unsigned char> bytes = HexValue(value);
        stream.WriteData(bytes.data(), static_cast<int>(bytes.size()));
    } else {  // old
        stream.WriteOld(static_cast<int>(Signed(value, INT32_MIN, INT32_MAX)));
    }
}

// Undoes Unquote: the result is in the quoted form that --values takes. The byte 0x1b becomes
// \x1b, and quotes and backslashes get a backslash in front.
std::string Quoted(const std::string& text) {
    std::string shown = "\"";
    // Read as unsigned char, since bytes above 0x7f could otherwise be negative and would be
    // escaped as control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);  // UTF-8 passes as it came
        }
    }
    return shown + "\"";
}

// Takes the blanks out of the hex text, because an unquoted value ends at the first blank. Passing
// the length as the limit too asks for the whole run.
std::string HexRun(const unsigned char* data, int length) {
    std::string text = ::Hex(data, length, length);
    std::string joined;
    for (char c : text) {
        if (c != ' ') {
            joined += c;
        }
    }
    return joined;
}

// ReadValue asks for 9 digits for a float and 17 for a double, enough to get exactly the same
// number back when the text is parsed again. The price is that a float of 0.1 shows as
// 0.100000001.
std::string Real(double number, int digits) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*g", digits, number);
    return text;
}

// T picks the overload of Read, so the type named at the call must match the one WriteValue casts
// to. to_string has no form for characters, so an unsigned char is shown as a number.
template <typename T>
bool ReadNumber(CByteStream& stream, std::string& shown) {
    T number{};
    if (stream.Read(number) != 1) {
        return false;
    }
    shown = std::to_string(number);
    return true;
}

// One value of `kind` read from `stream` as EncodeValues takes it; false when it is not there.
bool ReadValue(CByteStream& stream, const std::string& kind, std::string& shown) {
    if (kind == "byte") {
        return ReadNumber<unsigned char>(stream, shown);
    }
    if (kind == "char") {
        char c = 0;
        // Whether a plain char is signed depends on the platform; the cast makes the byte 0xff
        // show as -1 everywhere, in keeping with the range WriteValue accepts.
        return stream.Read(c) == 1 ? (shown = std::to_string(static_cast<signed char>(c)), true)
                                   : false;
    }
    if (kind == "bool") {
        bool b = false;
        return stream.Read(b) == 1 ? (shown = b ? "true" : "false", true) : false;
    }
    if (kind == "short") {
        return ReadNumber<short>(stream, shown);
    }
    if (kind == "ushort") {
        return ReadNumber<unsigned short>(stream, shown);
    }
    if (kind == "int") {
        return ReadNumber<int>(stream, shown);
    }
    if (kind == "uint") {
        return ReadNumber<unsigned int>(stream, shown);
    }
    if (kind == "i64") {
        int64_t number = 0;
        return stream.ReadInt64(number) == 1 ? (shown = std::to_string(number), true) : false;
    }
    if (kind == "u64") {
        uint64_t number = 0;
        return stream.ReadUInt64(number) == 1 ? (shown = std::to_string(number), true) : false;
    }
    if (kind == "float") {
        float number = 0;
        return stream.Read(number) == 1 ? (shown = Real(number, 9), true) : false;
    }
    if (kind == "double") {
        double number = 0;
        return stream.Read(number) == 1 ? (shown = Real(number, 17), true) : false;
    }
    if (kind == "str") {
        std::string text;
        return stream.Read(text) == 1 ? (shown = Quoted(text), true) : false;
    }
    if (kind == "bytes") {
        // A run cannot be longer than what is unread, so this is room enough; the extra byte keeps
        // the buffer from being empty. `count` goes in as the room available and is used
        // afterwards as the length of the run.
        std::vector<char> room(static_cast<size_t>(stream.GetUnreadLength()) + 1);
        int count = static_cast<int>(room.size());
        if (stream.Read(room.data(), count) != 1) {
            return false;
        }
        shown = HexRun(reinterpret_cast<unsigned char*>(room.data()), count);
        return true;
    }
    if (kind == "hex") {  // the rest, raw
        // Takes everything that is left, as raw bytes carry no count, so a kind listed after hex
        // has nothing to read. With nothing left it still succeeds and shows an empty value.
        const int left = stream.GetUnreadLength();
        std::vector<unsigned char> rest(static_cast<size_t>(left));
        if (left > 0 && stream.ReadData(rest.data(), left) != 1) {
            return false;
        }
        shown = HexRun(rest.data(), left);
        return true;
    }
    int number = 0;  // old
    return stream.ReadOld(number) == 1 ? (shown = std::to_string(number), true) : false;
}

}  // namespace

// Also enforces the size limit: the stream is given exactly `limit` bytes, and a value that would
// go beyond them is reported by name.
std::vector<unsigned char> EncodeValues(const std::string& source, int limit) {
    std::vector<Value> values = SplitValues(source);
    if (values.empty()) {
        Fail("--values", "no values given");
    }
    // Given its full size first because the stream writes straight into this memory; the vector
    // must not be resized until the last value is written.
    std::vector<unsigned char> payload(static_cast<size_t>(limit));
    CByteStream stream(reinterpret_cast<const char*>(payload.data()),
                       static_cast<unsigned int>(limit));
    for (const Value& value : values) {
        const int before = stream.GetWriteOffset();
        WriteValue(stream, value);
        // An unmoved offset means that the value was not written. An empty hex is the one case
        // where that is correct, since it has no bytes; an empty str or bytes still writes its
        // count.
        if (stream.GetWriteOffset() == before && !(value.kind == "hex" && value.text.empty())) {
            Fail("--values", "the values do not fit in a payload of " + std::to_string(limit) +
                                 " bytes (" + Shown(value).substr(0, 40) + " is where they stop)");
        }
    }
    // Cuts off the unused rest of the buffer: "i64:1 u64:2" leaves 16 bytes.
    payload.resize(static_cast<size_t>(stream.GetWriteOffset()));
    return payload;
}

// Splits at blanks only, so a word such as int:5 is looked up whole and refused as an unknown
// kind. The list it returns is not empty, because a source without words is an error.
std::vector<std::string> ParseKinds(const std::string& source) {
    std::vector<std::string> kinds;
    size_t at = 0;
    for (;;) {
        while (at < source.size() && std::isspace(static_cast<unsigned char>(source[at]))) {
            ++at;
        }
        if (at == source.size()) {
            break;
        }
        size_t end = at;
        while (end < source.size() && !std::isspace(static_cast<unsigned char>(source[end]))) {
            ++end;
        }
        kinds.push_back(source.substr(at, end - at));
        CheckKind("--reply", kinds.back());
        at = end;
    }
    if (kinds.empty()) {
        Fail("--reply", "no kinds given");
    }
    return kinds;
}

// Shows as many values as the payload holds. For the kinds "i64 u64", a payload with just the i64
// 5 gives "i64:5 u64:?", and with three more bytes it gives "i64:5 u64:? +3 bytes:" and their hex.
std::string DecodeValues(const unsigned char* payload, int length,
                         const std::vector<std::string>& kinds) {
    CByteStream stream(reinterpret_cast<const char*>(payload), static_cast<unsigned int>(length));
    std::string text;
    for (const std::string& kind : kinds) {
        // Remembered because a read that fails part way may already have moved the offset.
        const int before = stream.GetReadOffset();
        std::string shown;
        if (!text.empty()) {
            text += ' ';
        }
        if (!ReadValue(stream, kind, shown)) {
            stream.SetReadOffset(before);  // what follows is shown as the bytes it is
            text += kind + ":?";
            // Stops at the first value that is missing: where the next one would begin is unknown,
            // so the remaining kinds are not tried or mentioned.
            break;
        }
        text += kind + ":" + shown;
    }
    // Covers both the bytes after the last kind and those of a value that could not be read.
    const int left = stream.GetUnreadLength();
    if (left > 0) {
        text += " +" + std::to_string(left) +
                " bytes: " + Hex(payload + stream.GetReadOffset(), left, 64);
    }
    return text;
}
