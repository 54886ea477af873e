// What a user agent tells about a visitor: its browser, its device class,
// and whether it is a bot and which one.
#pragma once

#include <string>
#include <string_view>

namespace hostagent {

// "Edge", "Opera", "Samsung Internet", "Firefox", "Chrome", "Safari" or
// "Andere"; the first rule that matches wins.
std::string_view browserOf(std::string_view ua);
// "Tablet", "Smartphone" or "Desktop".
std::string_view deviceOf(std::string_view ua);

// Whether the line of this user agent is a bot's (an empty one or "-" is).
bool isBot(std::string_view ua);
// The bot's name: the leftmost bot-like word, else "unbekannt" for an empty
// user agent, else the agent up to its first blank; at most 40 bytes.
std::string botName(std::string_view ua);

}  // namespace hostagent
