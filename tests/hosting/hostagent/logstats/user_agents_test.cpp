// Browser, device and bot of a user agent.
#include "hosting/hostagent/logstats/user_agents.h"

#include <gtest/gtest.h>

namespace {

// Feeds fixed user agent strings to browserOf(), deviceOf(), isBot() and botName() and compares
// the exact text they return. One agent often carries several browser words, so the tables pin
// down which rule wins and which German fallback, Andere or unbekannt, stands for no match. A
// bot's name is the bot-like word in the agent or, without one, the text up to the first blank,
// cut to 40 bytes.
TEST(UserAgents, BrowserAndDeviceByTheFirstRuleThatMatches) {
  // The Edge row also holds Chrome and Safari, so the more specific word has to win. The iPad row
  // says Mobile and is still a tablet, while Android without the word Tablet counts as a
  // smartphone even when Mobile is absent.
  struct Case {
    const char* agent;
    const char* browser;
    const char* device;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/126.0 Safari/537.36 Edg/126.0", "Edge", "Desktop"},
      {"Mozilla/5.0 (Windows NT 10.0) Chrome/126.0 Safari/537.36 OPR/111.0", "Opera", "Desktop"},
      {"Opera/9.80 (J2ME/MIDP; Opera Mini/9.80) Presto/2.12", "Opera", "Desktop"},
      {"Mozilla/5.0 (Linux; Android 14; SM-S918B) SamsungBrowser/25.0 Chrome/121.0 Mobile Safari/537.36",
       "Samsung Internet", "Smartphone"},
      {"Mozilla/5.0 (Android 14; Mobile; rv:128.0) Gecko/128.0 Firefox/128.0", "Firefox", "Smartphone"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_5) AppleWebKit/605.1.15 CriOS/126.0 Mobile/15E148 Safari/604.1", "Chrome",
       "Smartphone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_5) AppleWebKit/605.1.15 Version/17.5 Mobile/15E148 Safari/604.1", "Safari",
       "Tablet"},
      {"Mozilla/5.0 (Linux; Android 13; Tablet) Chrome/126.0 Safari/537.36", "Chrome", "Tablet"},
      {"Mozilla/5.0 (Linux; Android 13; Pixel 7) Chrome/126.0 Safari/537.36", "Chrome", "Smartphone"},
      {"firefox/128.0 in small letters", "Andere", "Desktop"},
      {"", "Andere", "Desktop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostagent::browserOf(c.agent), c.browser) << c.agent;
    EXPECT_EQ(hostagent::deviceOf(c.agent), c.device) << c.agent;
  }
}

TEST(UserAgents, BotsAndTheirNames) {
  // UptimeRobot/2.0 gives UptimeRobot, as the word ends before the slash, while curl/8.5.0 has no
  // such word and keeps its version. An empty agent and a lone dash count as bots too.
  struct Case {
    const char* agent;
    bool bot;
    const char* name;
  } cases[] = {
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true, "Googlebot"},
      {"Mozilla/5.0 (compatible; bingbot/2.0)", true, "bingbot"},
      {"Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)", true, "AhrefsBot"},
      {"Mozilla/5.0 (compatible; YandexSpider/3.0)", true, "YandexSpider"},
      {"Sogou web spider/4.0", true, "spider"},
      {"curl/8.5.0", true, "curl/8.5.0"},
      {"Wget/1.21.3", true, "Wget/1.21.3"},
      {"python-requests/2.31.0", true, "python-requests/2.31.0"},
      {"Go-http-client/1.1", true, "Go-http-client/1.1"},
      {"Mozilla/5.0 HeadlessChrome/126.0", true, "Mozilla/5.0"},
      {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", true,
       "facebookexternalhit/1.1"},
      {"UptimeRobot/2.0", true, "UptimeRobot"},
      {"", true, "unbekannt"},
      {"-", true, "unbekannt"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostagent::isBot(c.agent), c.bot) << c.agent;
    // For an ordinary browser the name column is only a filler and is not compared.
    if (c.bot) {
      EXPECT_EQ(hostagent::botName(c.agent), c.name) << c.agent;
    }
  }
}

TEST(UserAgents, BotNamesAreCutTo40BytesOnACharacterBoundary) {
  // The word found is 53 bytes long, so the cut drops even the ending that made it a bot.
  EXPECT_EQ(hostagent::botName(std::string(50, 'a') + "bot"), std::string(40, 'a'));
  // A bot test match without a bot-like word: the agent up to its first blank.
  const std::string agent = "monitor-" + std::string(31, 'x') + "\xC3\xA4" + "yz rest";
  ASSERT_TRUE(hostagent::isBot(agent));
  // "monitor-" and 31 x make 39 bytes, and the two-byte ä takes bytes 40 and 41. A cut after 40
  // would split it, so the name ends at 39.
  EXPECT_EQ(hostagent::botName(agent), "monitor-" + std::string(31, 'x'));
}

}  // namespace
