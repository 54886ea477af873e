/*
 * Checks the store on real files in temporary folders: opening and migrating store.json, changing
 * it through Update, reading it through View, and the lock beside it. An Update hands its callback
 * the data to change; the change counts only when the callback returns no error and the save
 * succeeds, and then Version goes up by one. Several tests therefore compare three things after a
 * failure: the bytes on disk, what View shows, and the version. The later tests use store::Data
 * directly, without a file.
 */
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "store/lock.h"
#include "store/password.h"
#include "support/testenv.h"

namespace {

using testenv::ReadText;
using testenv::TempDir;
using testenv::WriteText;

// Reports a failed open with EXPECT, because ASSERT returns without a value and cannot be used in
// a function that has a result. The move is needed as value is a member and a unique_ptr cannot be
// copied.
std::unique_ptr<store::Store> open(const TempDir& dir) {
  auto s = store::Store::Open(dir.path());
  EXPECT_FALSE(s.err) << s.err.text();
  return std::move(s.value);
}

TEST(Store, OpenCreatesAnEmptyDocument) {
  TempDir dir;
  auto st = open(dir);
  const std::string file = dir.sub("store.json");
  struct stat sb;
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  // The mask removes the file type bits and leaves the permissions: readable and writable by the
  // owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(file),
            "{\n  \"schema\": 5,\n  \"users\": null,\n  \"sessions\": {},\n  \"domains\": null,\n"
            "  \"activity\": null,\n  \"settings\": {},\n  \"contact\": {\n    \"name\": \"\",\n"
            "    \"company\": \"\",\n    \"email\": \"\",\n    \"phone\": \"\",\n    \"street\": \"\",\n"
            "    \"zip\": \"\",\n    \"city\": \"\",\n    \"country\": \"\"\n  }\n}");
}

TEST(Store, NewerSchemaIsRefusedAndLeftAlone) {
  TempDir dir;
  // The final newline and the unknown member would both be lost if the document were parsed and
  // written again, so the comparison below notices a rewrite.
  const std::string content = "{\"schema\": 6, \"users\": [], \"zukunft\": true}\n";
  WriteText(dir.sub("store.json"), content, 0600);
  auto s = store::Store::Open(dir.path());
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.text(), "store.json stammt von einer neueren Version");
  EXPECT_EQ(ReadText(dir.sub("store.json")), content);
}

// A damaged file is refused with its fault named and left as it is, for the
// administrator to mend or restore; nothing starts over it. A schema far
// below 0 once had the start count up to 5 one by one.
TEST(Store, DamagedDocumentsAreRefusedAndLeftByteForByte) {
  // The first text is 24 bytes long; byte 25, counted from 1, is the place behind its end where
  // more was expected. The others are valid JSON with a wrong type or a schema number below 0.
  const struct {
    const char* content;
    const char* error;
  } cases[] = {
      {"{\"schema\": 5, \"users\": {", "ungültiges JSON bei Byte 25"},
      {"{\"schema\": \"5\"}", "schema: number erwartet, string gefunden"},
      {"{\"schema\": -9223372036854775808}", "schema: -9223372036854775808 ist keine gültige Schemanummer"},
      {"{\"schema\": -1, \"users\": []}", "schema: -1 ist keine gültige Schemanummer"},
      {"null", "object erwartet, null gefunden"},
      {"[]", "object erwartet, array gefunden"},
      {"\"store\"", "object erwartet, string gefunden"},
      {"5\n", "object erwartet, number gefunden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    WriteText(dir.sub("store.json"), c.content, 0600);
    auto s = store::Store::Open(dir.path());
    ASSERT_TRUE(s.err);
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix.
    EXPECT_EQ(s.err.text().rfind("store.json ist beschädigt: ", 0), 0u) << s.err.text();
    EXPECT_NE(s.err.text().find(c.error), std::string::npos) << s.err.text();
    EXPECT_EQ(ReadText(dir.sub("store.json")), c.content);
  }
}

TEST(Store, OlderSchemaMigratesKeepsUnknownSettingsDropsUnknownMembers) {
  TempDir dir;
  WriteText(dir.sub("store.json"),
            R"({"schema":3,"sessions":null,"settings":{"fremd":"bleibt"},"unbekannt":1,
                "domains":[{"name":"a.test","php":"8.2","forward":{"url":"https://x.test","code":301,"keep_path":true}}]})",
            0600);
  // Opening alone has to write the migrated document: the file is read back before any Update
  // takes place.
  auto st = open(dir);
  std::string file = ReadText(dir.sub("store.json"));
  EXPECT_NE(file.find("\"schema\": 5"), std::string::npos);
  EXPECT_NE(file.find("\"fremd\": \"bleibt\""), std::string::npos);
  // Members outside the settings are dropped when their name is unknown, whereas "fremd" above
  // survives as a key of the settings map.
  EXPECT_EQ(file.find("unbekannt"), std::string::npos);
  EXPECT_NE(file.find("\"sessions\": {}"), std::string::npos);
  EXPECT_NE(file.find("\"ssl_date\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // Empty optional members are left out of the file, unlike ssl_date, which is written with the
  // zero time.
  EXPECT_EQ(file.find("wildcard"), std::string::npos);
  EXPECT_EQ(file.find("cert_name"), std::string::npos);
  EXPECT_NE(file.find("keep_path"), std::string::npos);
  // An emptied forward must vanish from the file as a member, not stay behind as null.
  ASSERT_FALSE(st->Update([](store::Data& d) {
    d.Domains[0].Forward.reset();
    return base::Error();
  }));
  EXPECT_EQ(ReadText(dir.sub("store.json")).find("forward"), std::string::npos);
}

TEST(Store, FailingCallbackChangesNothing) {
  TempDir dir;
  auto st = open(dir);
  const uint64_t opened = st->Version();
  ASSERT_FALSE(st->Update([](store::Data& d) {
    d.Log("admin", "eins");
    return base::Error();
  }));
  EXPECT_EQ(st->Version(), opened + 1);
  const std::string before = ReadText(dir.sub("store.json"));
  // Both changes are made before the error is returned, so they have to be thrown away with the
  // copy the callback worked on.
  base::Error e = st->Update([](store::Data& d) {
    d.Log("admin", "zwei");
    d.Settings["x"] = "y";
    return base::Error("geht nicht");
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "geht nicht");
  EXPECT_EQ(ReadText(dir.sub("store.json")), before);
  EXPECT_EQ(st->Version(), opened + 1) << "nothing was published";
  st->View([](const store::Data& d) {
    ASSERT_EQ(d.Activity.size(), 1u);
    EXPECT_EQ(d.Activity[0].Text, "eins");
    EXPECT_EQ(d.Settings.count("x"), 0u);
  });
  // A later successful update must not carry the failed change along.
  ASSERT_FALSE(st->Update([](store::Data&) { return base::Error(); }));
  EXPECT_EQ(ReadText(dir.sub("store.json")).find("zwei"), std::string::npos);
  // An update that changes nothing still counts: one for "eins", one for the empty callback, none
  // for the failed one.
  EXPECT_EQ(st->Version(), opened + 2);
}

TEST(Store, FailedSaveKeepsTheOldDocument) {
  TempDir dir;
  auto st = open(dir);
  const std::string before = ReadText(dir.sub("store.json"));
  // A folder where the temporary file belongs makes the save fail, even for root.
  ASSERT_EQ(::mkdir(dir.sub("store.json.tmp").c_str(), 0700), 0);
  base::Error e = st->Update([](store::Data& d) {
    d.Log("admin", "verloren");
    return base::Error();
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadText(dir.sub("store.json")), before);
  // The document in memory must stay behind as well, or readers would see an entry that a restart
  // loses.
  st->View([](const store::Data& d) { EXPECT_TRUE(d.Activity.empty()); });
  EXPECT_EQ(st->Version(), 0u) << "a failed save publishes nothing";
}

// A FIFO where the temporary file belongs holds the save in its open() until
// the test opens the other end, so the test decides how long the disk write
// takes. fsync then fails on the FIFO: the save fails after the write.
TEST(Store, ViewsDoNotWaitForASaveInProgress) {
  TempDir dir;
  auto st = open(dir);
  const uint64_t opened = st->Version();
  ASSERT_FALSE(st->Update([](store::Data& d) {
    d.Log("admin", "eins");
    return base::Error();
  }));
  EXPECT_EQ(st->Version(), opened + 1);
  const std::string before = ReadText(dir.sub("store.json"));
  // Made only after the first successful update, as that save needs the same temporary name for an
  // ordinary file.
  ASSERT_EQ(::mkfifo(dir.sub("store.json.tmp").c_str(), 0600), 0);
  std::promise<void> changed;
  auto writer = std::async(std::launch::async, [&] {
    return st->Update([&](store::Data& d) {
      d.Log("admin", "zwei");
      changed.set_value();
      return base::Error();
    });
  });
  // From here on the second update is known to have run its callback, so the view really overlaps
  // with it.
  changed.get_future().wait();
  auto view = std::async(std::launch::async, [&] {
    std::vector<std::string> texts;
    st->View([&](const store::Data& d) {
      for (const auto& a : d.Activity) texts.push_back(a.Text);
    });
    return texts;
  });
  // A bound for the failure case only: a reader that waits for the save
  // would otherwise wait for ever.
  const bool answered = view.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Releases the writer: opening a FIFO for writing blocks until a reader has it open, and the
  // other way round.
  int fifo = ::open(dir.sub("store.json.tmp").c_str(), O_RDONLY);
  ASSERT_GE(fifo, 0);
  std::string written;
  char buf[4096];
  // The read returns 0 once the writer has closed its end. Until then the loop must keep draining,
  // since a full pipe would block the save.
  for (ssize_t n; (n = ::read(fifo, buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  ::close(fifo);
  // Checked only now that the FIFO is drained. Leaving the test earlier would hang, because the
  // destructor of a future from std::async waits for its thread, and the writer would still be
  // blocked.
  ASSERT_TRUE(answered) << "View waited for the disk write";
  EXPECT_EQ(view.get(), std::vector<std::string>{"eins"}) << "the unsaved change is not visible";
  EXPECT_NE(written.find("zwei"), std::string::npos) << "the save was under way";
  base::Error e = writer.get();
  ASSERT_TRUE(e) << "a FIFO cannot be synced";
  EXPECT_EQ(ReadText(dir.sub("store.json")), before);
  st->View([](const store::Data& d) {
    ASSERT_EQ(d.Activity.size(), 1u);
    EXPECT_EQ(d.Activity[0].Text, "eins");
  });
}

TEST(Store, ConcurrentUpdatesEachBuildOnTheLast) {
  TempDir dir;
  auto st = open(dir);
  // 4 * 25 = 100 entries stay below the 300 the activity log keeps, so a missing entry means a
  // lost update and not a trimmed one.
  constexpr int kWriters = 4, kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> seenBackwards{0};
  std::thread reader([&] {
    int last = 0;
    while (!done) {
      st->View([&](const store::Data& d) {
        int n = static_cast<int>(d.Activity.size());
        // Entries are only added here, so a shrinking count means that an older document was shown
        // after a newer one.
        if (n < last) ++seenBackwards;
        last = n;
      });
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(st->Update([](store::Data& d) {
          d.Log("admin", "x");
          return base::Error();
        }));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers have been joined, so that the reader watches all of their updates. It
  // must be joined as well before the test ends, for a std::thread destroyed while joinable ends
  // the program.
  done = true;
  reader.join();
  EXPECT_EQ(seenBackwards, 0) << "a reader saw an older document after a newer one";
  st->View([](const store::Data& d) { EXPECT_EQ(d.Activity.size(), size_t{kWriters * kEach}); });
  // A second Store on the same folder has nothing but the file to read from, so this shows that
  // the updates reached the disk too.
  auto reopened = open(dir);
  reopened->View([](const store::Data& d) { EXPECT_EQ(d.Activity.size(), size_t{kWriters * kEach}); });
}

TEST(Store, ActivityKeepsTheNewest300) {
  TempDir dir;
  auto st = open(dir);
  ASSERT_FALSE(st->Update([](store::Data& d) {
    // New entries go to the front. The 301st pushes out "Eintrag 1", which leaves "Eintrag 2" at
    // the back.
    for (int i = 1; i <= 301; ++i) d.Log("admin", "Eintrag " + std::to_string(i));
    return base::Error();
  }));
  st->View([](const store::Data& d) {
    ASSERT_EQ(d.Activity.size(), 300u);
    EXPECT_EQ(d.Activity.front().Text, "Eintrag 301");
    EXPECT_EQ(d.Activity.back().Text, "Eintrag 2");
  });
}

// Activity texts carry names from requests; sixty of a megabyte once made
// a store of 63 MB that every later change rewrote.
TEST(Store, ActivityTextsAreBoundedShortOnesKeptWhole) {
  TempDir dir;
  auto st = open(dir);
  const std::string huge(1 << 20, 'n');
  // Three rounds of 100 fill the log to its 300 entries; the two short ones logged afterwards push
  // out the two oldest.
  for (int round = 0; round < 3; ++round) {
    ASSERT_FALSE(st->Update([&](store::Data& d) {
      for (int i = 0; i < 100; ++i) d.Log("admin", "PHP 8.2: Erweiterung " + huge + " aktiviert");
      return base::Error();
    }));
  }
  ASSERT_FALSE(st->Update([&](store::Data& d) {
    d.Log("admin", std::string(1023, 'a') + "\xC3\xA4\xC3\xA4");  // the cut falls inside a character
    d.Log("admin", "Domain beispiel.test angelegt");
    return base::Error();
  }));
  struct stat sb;
  ASSERT_EQ(::stat(dir.sub("store.json").c_str(), &sb), 0);
  // 300 texts of 1024 bytes and a three-byte ellipsis are 308100 bytes. The limit of 409600 leaves
  // some 338 bytes per entry for its other members and the indentation.
  EXPECT_LT(sb.st_size, 400 * 1024) << "300 entries of about 1 KiB each";
  st->View([&](const store::Data& d) {
    ASSERT_EQ(d.Activity.size(), 300u);
    EXPECT_EQ(d.Activity[0].Text, "Domain beispiel.test angelegt");
    EXPECT_EQ(d.Activity[1].Text, std::string(1023, 'a') + "…");
    // The limit of 1024 bytes covers the whole text: the words in front take 21, which leaves 1003
    // for the name.
    EXPECT_EQ(d.Activity[2].Text, "PHP 8.2: Erweiterung " + std::string(1024 - 21, 'n') + "…");
  });
}

TEST(Store, PasswordsAndRoles) {
  store::Data d;
  ASSERT_FALSE(d.SetPassword("chef", "owner", "geheim-1234"));
  // For a name that exists, only the password is replaced. The role passed in is ignored, so the
  // owner stays owner.
  ASSERT_FALSE(d.SetPassword("chef", "admin", "anders-5678"));
  ASSERT_EQ(d.Users.size(), 1u);
  EXPECT_EQ(d.Users[0].Role, "owner");
  EXPECT_EQ(d.Users[0].Iter, 210000);
  // 32 bytes make 11 groups of 4 Base64 characters, hence 44; 16 bytes make 6 groups, hence 24.
  EXPECT_EQ(d.Users[0].Hash.size(), 44u);
  EXPECT_EQ(d.Users[0].Salt.size(), 24u);
  EXPECT_EQ(d.CheckPassword("chef", "geheim-1234"), nullptr);
  EXPECT_NE(d.CheckPassword("chef", "anders-5678"), nullptr);
  // User names are compared with regard to case, and a null result stands for a wrong name and a
  // wrong password alike.
  EXPECT_EQ(d.CheckPassword("Chef", "anders-5678"), nullptr);
  EXPECT_EQ(d.CheckPassword("niemand", "anders-5678"), nullptr);
  // With a damaged salt even the right password is refused, by the same null result.
  d.Users[0].Salt = "kaputt";
  EXPECT_EQ(d.CheckPassword("chef", "anders-5678"), nullptr);
}

TEST(Store, KnownPBKDF2Vector) {
  // RFC 7914 section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64), first 32 bytes.
  auto h = store::hashPassword("passwd", "salt", 1);
  ASSERT_FALSE(h.err);
  std::string raw;
  // The hash comes back in Base64 and is decoded first, as the vector is given in hex. The shorter
  // output can be compared with it because the first 32-byte block of PBKDF2 does not depend on
  // the length asked for.
  ASSERT_TRUE(base::Base64Decode(h.value, raw));
  EXPECT_EQ(base::HexEncode(raw), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}

TEST(Store, SortAndFind) {
  store::Data d;
  for (const char* n : {"b.test", "a.test", "a-b.test", "A.test", "1.test"}) {
    store::Domain dom;
    dom.Name = n;
    d.Domains.push_back(dom);
  }
  // The order is by byte value: "1" (0x31) before "A" (0x41) before "a" (0x61), and "a-b.test"
  // before "a.test" because "-" (0x2d) is less than "." (0x2e).
  d.SortDomains();
  std::vector<std::string> names;
  for (const auto& dom : d.Domains) names.push_back(dom.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"1.test", "A.test", "a-b.test", "a.test", "b.test"}));
  // The result is the index in Domains, which is why it is checked after sorting; -1 means not
  // found.
  EXPECT_EQ(d.FindDomain("a.test"), 3);
  EXPECT_EQ(d.FindDomain("c.test"), -1);
  store::NewsItem n;
  n.Kind = "problem";
  EXPECT_EQ(n.State(), "open");
  n.Resolved = true;
  EXPECT_EQ(n.State(), "resolved");
  // Resolved counts for a "problem" only; with another kind the same flag leaves the state at
  // "open".
  n.Kind = "info";
  EXPECT_EQ(n.State(), "open");
}

TEST(Store, SessionsPruned) {
  store::Data d;
  // One expiry lies a second in the past and the other an hour ahead, far enough that a slow test
  // run does not change the outcome.
  d.Sessions["alt"] = {"chef", base::Time::Now().Add(-std::chrono::seconds(1))};
  d.Sessions["neu"] = {"chef", base::Time::Now().Add(std::chrono::hours(1))};
  d.PruneSessions();
  EXPECT_EQ(d.Sessions.size(), 1u);
  EXPECT_EQ(d.Sessions.count("neu"), 1u);
}

TEST(StoreLock, SecondHolderIsRefusedWithoutWaiting) {
  TempDir dir;
  auto first = store::LockStore(dir.path(), false);
  ASSERT_FALSE(first.err);
  // flock locks belong to the open file description, so a second open in the
  // same process conflicts just as another process would.
  auto second = store::LockStore(dir.path(), false);
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.text(), store::kWebRunning);
  // Assigning an empty lock has to release the one held before, or the next attempt would be
  // refused as well.
  first.value = store::ProcessLock();
  EXPECT_FALSE(store::LockStore(dir.path(), false).err);
}

}  // namespace
