// The rules a job must pass before either process stores or writes it: the
// schedule read as the system's cron reads it, the command, the type.
#include "hosting/hostagent/cron/cron_job.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

using hostagent::CronJob;

// Feeds tables of inputs through ValidSchedule, ValidCron and NormalizeCronCommand and compares
// the exact German texts or the rewritten command. ValidCron runs the schedule rule first and then
// the rules for command and type, while NormalizeCronCommand turns a PHP command into a path
// relative to the site's folder. The last two depend on the web root in PANEL_WWW, so the fixture
// sets it before each test and removes it afterwards, even when a test has changed it. An error
// object converts to true on failure, and a valid input gives an empty text.
class CronRules : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PANEL_WWW", "/var/www", 1); }
  void TearDown() override { ::unsetenv("PANEL_WWW"); }

  // The ID and the default schedule both pass their rules, so an error from ValidCron on such a
  // job comes from the command or the type. The arguments run type, command, schedule, while
  // CronJob itself takes schedule, type, command; all are strings, so a swapped pair would still
  // compile.
  static CronJob job(std::string type, std::string command, std::string schedule = "*/5 * * * *") {
    return CronJob{"abc123", std::move(schedule), std::move(type), std::move(command), true, ""};
  }
};

// Every schedule here was put to Debian's cron (3.0pl1): those it takes
// pass, those it refuses are refused, and the forms it reads oddly are
// refused as well.
TEST_F(CronRules, SchedulesCronTakesPass) {
  // Among the accepted edges are blanks around the whole schedule, leading zeros ("0000000059" is
  // 59), names in either case, and a range that mixes a name with a number: "1-mon" is 1-1 and
  // thus no longer than "5-5". Each field is judged alone, so "0 0 30 2 *" passes although
  // February has no 30th.
  for (const char* s : {"* * * * *", " @daily ", "@reboot", "@hourly", "@weekly", "@monthly", "@yearly",
                        "59 23 31 12 7", "0 0 * * 0", "*/5   *  * * *", "0-59/59 0-23/23 1-31/31 1-12/12 0-7/8",
                        "1-5/2 * * * *", "5-5 * * * *", "*/60 * * * *", "0,15,30,45 8-18 * * 1-5", "00 007 * * *",
                        "0000000059 * * * *", "0 0 * * MON", "0 0 * jan *", "0 0 * JAN mon", "0 0 * * mon-fri",
                        "0 0 * * mon-fri/2", "0 0 * jan-dec/3 *", "0 0 * * mon,wed", "0 0 * * 1-mon", "0 0 * * sun-7",
                        "*,5 * * * *", "*/5,7 * * * *", "* * * */2 *", "0 0 1-31/2 * *", "0 0 30 2 *"}) {
    EXPECT_FALSE(hostagent::ValidSchedule(s)) << s << ": " << hostagent::ValidSchedule(s).text();
  }
}

TEST_F(CronRules, SchedulesCronRefusesOrReadsOddlyAreRefusedWithTheFieldAndTheReason) {
  // Also the answer to an unknown @ word and to an @ word followed by anything else: "@annually"
  // is a single field, "@daily 5" is two.
  const std::string five = "Zeitplan braucht 5 Felder: Minute Stunde Tag Monat Wochentag";
  struct Case {
    const char* schedule;
    std::string error;
  } cases[] = {
      {"", five},
      {"*/5 * * *", five},
      {"*/5 * * * * *", five},
      {"@annually", five},
      {"@daily 5", five},
      {"0 0 * * mon;", "ungültiges Zeitplan-Feld \"mon;\""},
      {"0 0 * * \"x\"", "ungültiges Zeitplan-Feld \"\\\"x\\\"\""},
      {"99 * * * *", "ungültiger Zeitplan: Minute \"99\" – erlaubt sind 0–59"},
      {"60 * * * *", "ungültiger Zeitplan: Minute \"60\" – erlaubt sind 0–59"},
      {"0 24 * * *", "ungültiger Zeitplan: Stunde \"24\" – erlaubt sind 0–23"},
      {"0 0 0 * *", "ungültiger Zeitplan: Tag \"0\" – erlaubt sind 1–31"},
      {"0 0 32 * *", "ungültiger Zeitplan: Tag \"32\" – erlaubt sind 1–31"},
      {"0 0 * 0 *", "ungültiger Zeitplan: Monat \"0\" – erlaubt sind 1–12 oder jan–dec"},
      {"0 0 * 13 *", "ungültiger Zeitplan: Monat \"13\" – erlaubt sind 1–12 oder jan–dec"},
      {"0 0 * * 8", "ungültiger Zeitplan: Wochentag \"8\" – erlaubt sind 0–7 oder sun–sat"},
      {"MON * * * *", "ungültiger Zeitplan: Minute \"MON\" – erlaubt sind 0–59"},
      {"0 0 * mon *", "ungültiger Zeitplan: Monat \"mon\" – erlaubt sind 1–12 oder jan–dec"},
      {"0 0 * * monday", "ungültiger Zeitplan: Wochentag \"monday\" – erlaubt sind 0–7 oder sun–sat"},
      {"0 0 * * mo", "ungültiger Zeitplan: Wochentag \"mo\" – erlaubt sind 0–7 oder sun–sat"},
      {"1-60 * * * *", "ungültiger Zeitplan: Minute \"1-60\" – erlaubt sind 0–59"},
      {"0 0 * * 6-8", "ungültiger Zeitplan: Wochentag \"6-8\" – erlaubt sind 0–7 oder sun–sat"},
      {"0x1 * * * *", "ungültiger Zeitplan: Minute \"0x1\" – erlaubt sind 0–59"},
      {"1000 * * * *", "ungültiger Zeitplan: Minute \"1000\" – erlaubt sind 0–59"},
      {"*/0 * * * *", "ungültiger Zeitplan: Minute \"*/0\" – die Schrittweite muss zwischen 1 und 60 liegen"},
      {"1-5/0 * * * *", "ungültiger Zeitplan: Minute \"1-5/0\" – die Schrittweite muss zwischen 1 und 60 liegen"},
      {"*/61 * * * *", "ungültiger Zeitplan: Minute \"*/61\" – die Schrittweite muss zwischen 1 und 60 liegen"},
      {"* * * * */9", "ungültiger Zeitplan: Wochentag \"*/9\" – die Schrittweite muss zwischen 1 und 8 liegen"},
      {"*/ * * * *", "ungültiger Zeitplan: Minute \"*/\" – die Schrittweite muss zwischen 1 und 60 liegen"},
      {"*/mon * * * *", "ungültiger Zeitplan: Minute \"*/mon\" – die Schrittweite muss zwischen 1 und 60 liegen"},
      {"5/10 * * * *", "ungültiger Zeitplan: Minute \"5/10\" – eine Schrittweite folgt nur auf * oder einen Bereich"},
      {"30-10 * * * *", "ungültiger Zeitplan: Minute \"30-10\" – der Bereich endet vor seinem Anfang"},
      {"0 0 * dec-jan *", "ungültiger Zeitplan: Monat \"dec-jan\" – der Bereich endet vor seinem Anfang"},
      {"0 0 * * 7-0", "ungültiger Zeitplan: Wochentag \"7-0\" – der Bereich endet vor seinem Anfang"},
      {"1,,2 * * * *", "ungültiger Zeitplan: Minute \"1,,2\" – leerer Listeneintrag"},
      {", * * * *", "ungültiger Zeitplan: Minute \",\" – leerer Listeneintrag"},
      {"1, * * * *", "ungültiger Zeitplan: Minute \"1,\" – leerer Listeneintrag"},
      {"- * * * *", "ungültiger Zeitplan: Minute \"-\" – erlaubt sind 0–59"},
      {"1- * * * *", "ungültiger Zeitplan: Minute \"1-\" – erlaubt sind 0–59"},
      {"1-2-3 * * * *", "ungültiger Zeitplan: Minute \"1-2-3\" – ungültige Schreibweise"},
      {"*-5 * * * *", "ungültiger Zeitplan: Minute \"*-5\" – ungültige Schreibweise"},
      {"*/2/3 * * * *", "ungültiger Zeitplan: Minute \"*/2/3\" – ungültige Schreibweise"},
      {"1/2-3 * * * *", "ungültiger Zeitplan: Minute \"1/2-3\" – ungültige Schreibweise"},
      {"5* * * * *", "ungültiger Zeitplan: Minute \"5*\" – ungültige Schreibweise"},
      // The first bad field wins, read from the left.
      {"0 0 * * 9 ", "ungültiger Zeitplan: Wochentag \"9\" – erlaubt sind 0–7 oder sun–sat"},
      {"61 25 * * *", "ungültiger Zeitplan: Minute \"61\" – erlaubt sind 0–59"},
  };
  for (const auto& c : cases) {
    base::Error e = hostagent::ValidSchedule(c.schedule);
    // The text is compared first so that a wrong reason shows up in full; the next check
    // separately makes sure the error also counts as a failure.
    EXPECT_EQ(e.text(), c.error) << c.schedule;
    EXPECT_TRUE(e) << c.schedule;
  }
}

// The order is ID, schedule, command length, control characters, type. Jobs with several faults
// prove it: "id too short" also has a bad schedule, an unknown type and an empty command, yet only
// the ID is reported. A change that reorders the checks alters which message a user sees and fails
// here.
TEST_F(CronRules, JobChecksInOrderFirstFailureWins) {
  // One text covers both ends of the length rule: a command that is empty once trimmed and one
  // above 1000 bytes.
  const std::string tooLong = "Befehl fehlt oder ist zu lang (max. 1000 Zeichen)";
  const std::string control = "Befehl darf keine Zeilenumbrüche oder Steuerzeichen enthalten";
  const std::string phpPath = "PHP-Skript bitte relativ zum Domain-Ordner angeben, z. B. public/bin/cron.php";
  const std::string badURL = "ungültige URL (http:// oder https://, ohne Leerzeichen und Anführungszeichen)";
  // "ä" is two bytes: 500 of them are 1000 bytes but 500 characters.
  std::string umlauts;
  // The case further down appends one "x", which makes 1001 bytes in only 501 characters and is
  // refused, so the limit is applied to bytes.
  for (int i = 0; i < 500; ++i) umlauts += "ä";
  // Trimming comes before the length and control checks: two blanks, 1000 bytes and a line break
  // are 1003 bytes, yet the job passes. Control characters are recognised as decoded UTF-8, since
  // U+0085 and U+00A0 share the first byte C2 and only the former is refused. For PHP, just the
  // script path is examined, so ".." in an argument is fine, and "/var/www2" does not count as
  // inside "/var/www" although the text begins the same.
  struct Case {
    const char* name;
    CronJob job;
    std::string error;  // "" for a valid job
  } cases[] = {
      {"id too short", {"abc12", "x y", "nope", "", false, ""}, "ungültige Cronjob-ID"},
      {"id upper case", {"ABC123", "* * * * *", "cmd", "true", true, ""}, "ungültige Cronjob-ID"},
      {"id before schedule", {"abc1234", "bad", "cmd", "true", true, ""}, "ungültige Cronjob-ID"},
      {"schedule before command", job("cmd", "", "* * *"),
       "Zeitplan braucht 5 Felder: Minute Stunde Tag Monat Wochentag"},
      {"empty command", job("cmd", "   "), tooLong},
      {"1000 bytes", job("cmd", std::string(1000, 'x')), ""},
      {"1000 bytes after trimming", job("cmd", "  " + std::string(1000, 'x') + "\n"), ""},
      {"1001 bytes", job("cmd", std::string(1001, 'x')), tooLong},
      {"bytes count, not characters", job("cmd", umlauts + "x"), tooLong},
      {"tab inside", job("cmd", "echo a\tb"), control},
      {"line break inside", job("cmd", "echo a\nrm -rf ~"), control},
      {"DEL", job("cmd", "echo \x7f"), control},
      {"C1 control U+0085", job("cmd", "echo \xc2\x85 x"), control},
      {"U+00A0 is no control", job("cmd", "echo \xc2\xa0x"), ""},
      {"control before type", job("nope", "a\tb"), control},
      {"unknown type", job("sh", "true"), "unbekannter Cronjob-Typ"},
      {"cmd anything", job("cmd", "cd /tmp && php artisan schedule:run >/dev/null"), ""},
      {"php relative", job("php", "public/cron.php --quiet"), ""},
      {"php with program word", job("php", "php8.3 public/cron.php"), ""},
      {"php alone is the script", job("php", "php8.3"), ""},
      {"php up and out", job("php", "/usr/bin/php ../x.php"), phpPath},
      {"php dots inside", job("php", "public/../../x.php"), phpPath},
      {"php outside the web root", job("php", "/etc/x.php"), phpPath},
      {"php next to the web root", job("php", "/var/www2/x.php"), phpPath},
      {"php inside the site", job("php", "/var/www/shop.test/public/x.php"), ""},
      {"php dot slash", job("php", "./bin/task.php"), ""},
      {"php dots only in arguments", job("php", "bin/task.php --from=../x"), ""},
      {"url", job("url", "https://shop.test/cron?a=1&b=2"), ""},
      {"url http with port", job("url", "http://127.0.0.1:8080/cron.php"), ""},
      {"url with a blank", job("url", "https://shop.test/a b"), badURL},
      {"url with a double quote", job("url", "https://shop.test/\"x"), badURL},
      {"url with a single quote", job("url", "https://shop.test/'x"), badURL},
      {"url other scheme", job("url", "ftp://shop.test/"), badURL},
      {"url without host part", job("url", "https://"), badURL},
  };
  for (const auto& c : cases) {
    base::Error e = hostagent::ValidCron(c.job);
    EXPECT_EQ(e.text(), c.error) << c.name;
    // Checked in both directions: a valid job must not convert to true, and a refused one must.
    EXPECT_EQ(static_cast<bool>(e), !c.error.empty()) << c.name;
  }
}

// The steps build on each other: the program word goes first, then the site's folder, then a
// single leading "./". For "/usr/bin/php   ./bin/task.php   a    b" this leaves "bin/task.php a
// b", with the runs of blanks reduced to one. Commands of type cmd and url are merely trimmed, and
// their inner blanks stay.
TEST_F(CronRules, PHPCommandsLoseTheirProgramWordTheSitePrefixAndDotSlash) {
  // The cases mark where the rewriting stops. A lone "php8.3" is kept because it is then the
  // script itself, and "php php" loses just the first word. "php8.10" and "/usr/sbin/php" are not
  // taken for a program word. The site prefix must end at a slash, so "shop.test.alt" and the bare
  // folder stay as they are. "././x.php" loses one "./" and not both.
  struct Case {
    const char* type;
    const char* command;
    const char* want;
  } cases[] = {
      {"php", "php8.3 /var/www/shop.test/public/cron.php --quiet", "public/cron.php --quiet"},
      {"php", "/usr/local/bin/php7.4 var/www/shop.test/bin/x.php", "bin/x.php"},
      {"php", "/usr/bin/php   ./bin/task.php   a    b", "bin/task.php a b"},
      {"php", "./bin/task.php", "bin/task.php"},
      {"php", "././x.php", "./x.php"},
      {"php", "php8.3", "php8.3"},
      {"php", "php", "php"},
      {"php", "php php", "php"},
      {"php", "php8.10 x.php", "php8.10 x.php"},
      {"php", "/usr/sbin/php x.php", "/usr/sbin/php x.php"},
      {"php", "/var/www/other.test/x.php", "/var/www/other.test/x.php"},
      {"php", "/var/www/shop.test.alt/x.php", "/var/www/shop.test.alt/x.php"},
      {"php", "/var/www/shop.test", "/var/www/shop.test"},
      {"php", "  \t ", ""},
      {"cmd", "  php8.3   /var/www/shop.test/x.php  ", "php8.3   /var/www/shop.test/x.php"},
      {"url", " https://shop.test/ ", "https://shop.test/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostagent::NormalizeCronCommand("shop.test", c.type, c.command), c.want) << c.type << " " << c.command;
  }
  // The prefix follows the web root, cleaned.
  ::setenv("PANEL_WWW", "/srv//sites/", 1);
  // "/srv//sites/" is cleaned to "/srv/sites", so the prefix to cut is "/srv/sites/shop.test/".
  // The new value takes effect within the same test, so the web root must not be remembered from
  // an earlier call.
  EXPECT_EQ(hostagent::NormalizeCronCommand("shop.test", "php", "/srv/sites/shop.test/a.php"), "a.php");
  EXPECT_EQ(hostagent::NormalizeCronCommand("shop.test", "php", "/var/www/shop.test/a.php"), "/var/www/shop.test/a.php");
  // ValidCron has to follow the same root as the rewriting: the old path now lies outside and is
  // refused, the new one is accepted.
  EXPECT_TRUE(hostagent::ValidCron(job("php", "/var/www/shop.test/a.php")));
  EXPECT_FALSE(hostagent::ValidCron(job("php", "/srv/sites/shop.test/a.php")));
}

}  // namespace
