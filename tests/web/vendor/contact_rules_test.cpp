// How contact data are tidied and checked before they are stored.
#include "web/vendor/contact_rules.h"

#include <gtest/gtest.h>

namespace {

// The limit counts bytes, and the result is the longest run of whole characters that fits. In
// "a€b" the euro sign takes bytes 2 to 4: a limit of 3 would cut into it and leaves "a", a limit
// of 4 keeps "a€".
TEST(ContactRules, CutsNeverSplitACharacter) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"aä", 2, "a"},             // ä is two bytes: it goes whole
      {"aä", 3, "aä"},
      {"a€b", 3, "a"},            // € is three bytes
      {"a€b", 4, "a€"},
      {"😀😀", 7, "😀"},          // four bytes each
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::cutAtCharacter(c.in, c.limit), c.out) << c.in << " / " << c.limit;
}

TEST(ContactRules, TidyingTrimsAndCutsEachMemberToItsLength) {
  store::Contact c;
  // Trimming has to come before the cut: if these 154 bytes were cut to 120 first, the two leading
  // blanks would use up room and just 118 letters would remain.
  c.Name = "  " + std::string(150, 'a') + "  ";
  c.Company = std::string(70, 'x') + std::string(70, 'y');
  c.City = std::string(119, 'k') + "ö";  // 121 bytes: the ö goes
  c.Street = " Hauptstraße 1 ";
  // The cut at 120 bytes keeps the 119 letters and the blank, so the end is trimmed once more
  // after it.
  c.Country = std::string(119, 'c') + " d";  // a cut that ends on a blank
  c.Email = "\tmax@example.org\n";
  c.Zip = " 1234567890123 ";
  c.Phone = std::string(40, '1');
  web::tidyContact(c);
  EXPECT_EQ(c.Name, std::string(120, 'a'));
  EXPECT_EQ(c.Company.size(), 120u);
  EXPECT_EQ(c.City, std::string(119, 'k'));
  EXPECT_EQ(c.Street, "Hauptstraße 1");
  EXPECT_EQ(c.Country, std::string(119, 'c'));
  EXPECT_EQ(c.Email, "max@example.org");
  EXPECT_EQ(c.Zip, "123456789012");
  EXPECT_EQ(c.Phone, std::string(30, '1'));
  // A separate contact, since the first one uses its address to show that tabs and line breaks are
  // trimmed.
  store::Contact mail;
  mail.Email = std::string(190, 'm') + "@example.org";  // 202 bytes
  web::tidyContact(mail);
  EXPECT_EQ(mail.Email.size(), 200u);
}

// Both members may be empty. A failing row has one bad member, so the message also shows which
// check refused it. Umlauts in the local part are allowed; display names, comments, quoted names,
// lists and address literals are not.
TEST(ContactRules, OnlyABareAddressAndAPlainNumberPass) {
  struct Case {
    std::string email;
    std::string phone;
    // Empty means the contact must pass. The last phone number in the table has a zero byte
    // inside: the explicit length of 5 keeps it, and the split literal stops "\0" and "1" from
    // being read as one octal escape.
    std::string error;
  } cases[] = {
      {"", "", ""},
      {"max@example.org", "+49 (30) 123/456-78.9", ""},
      {"max.muster+panel@mail.example.org", "030 1234", ""},
      {"o'brien@example.org", "", ""},
      {"jörg@beispiel.de", "", ""},
      {"Max <max@example.org>", "", "ungültige E-Mail-Adresse"},
      {"<max@example.org>", "", "ungültige E-Mail-Adresse"},
      {"\"max muster\"@example.org", "", "ungültige E-Mail-Adresse"},
      {"max@example.org (Max)", "", "ungültige E-Mail-Adresse"},
      {"max@example.org, eva@example.org", "", "ungültige E-Mail-Adresse"},
      {"max", "", "ungültige E-Mail-Adresse"},
      {"max@", "", "ungültige E-Mail-Adresse"},
      {"@example.org", "", "ungültige E-Mail-Adresse"},
      {"max..muster@example.org", "", "ungültige E-Mail-Adresse"},
      {"max@example..org", "", "ungültige E-Mail-Adresse"},
      {".max@example.org", "", "ungültige E-Mail-Adresse"},
      {"max@a@example.org", "", "ungültige E-Mail-Adresse"},
      {"max@[127.0.0.1]", "", "ungültige E-Mail-Adresse"},
      {"", "0800-CALL-NOW", "ungültige Telefonnummer"},
      {"", "+49 30 1234 ext. 5", "ungültige Telefonnummer"},
      {"", "030;1234", "ungültige Telefonnummer"},
      {"", std::string("030\0" "1", 5), "ungültige Telefonnummer"},
  };
  for (const auto& c : cases) {
    store::Contact contact;
    contact.Email = c.email;
    contact.Phone = c.phone;
    // Converts to true on failure; the text is read in that case alone.
    base::Error e = web::checkContact(contact);
    EXPECT_EQ(e ? e.text() : "", c.error) << c.email << " / " << c.phone;
  }
}

}  // namespace
