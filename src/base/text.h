// Text helpers with the semantics the panel's formats rely on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len to
// the bytes used. Invalid input gives U+FFFD with len 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Every byte that is not part of a valid sequence becomes U+FFFD.
std::string ToValidUTF8(std::string_view s);
// s itself when it has at most max bytes; else its first max bytes or
// fewer, without splitting a character, followed by "…".
std::string CutText(std::string_view s, size_t max);

bool IsUnicodeSpace(char32_t r);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

std::string ToLower(std::string_view s);  // ASCII letters only
std::string ToUpper(std::string_view s);  // ASCII letters only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case folding

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);  // split at runs of white space
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Double-quoted with Go-style escapes, as the %q verb writes it.
std::string Quote(std::string_view s);

// Lexical cleaning of a slash-separated path: "a//b/../c/." gives "a/c".
std::string CleanPath(std::string_view path);

// Durations in the compact form "45s", "1m58s", "2m0s", "1h0m0s", "1.5s", "300ms".
std::string FormatDuration(std::chrono::nanoseconds d);

std::string HexEncode(std::string_view bytes);
// %XX escapes decoded (and "+" as a blank when asked); nothing for a broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false);
std::string Base64Encode(std::string_view bytes, bool padding = true);
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace base
