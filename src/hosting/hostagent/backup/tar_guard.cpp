#include "hosting/hostagent/backup/tar_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "hosting/hostagent/backup/restore_errors.h"
#include "hosting/hostagent/backup/sparse_files.h"

namespace hostagent {
namespace {

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
// The library's limit for the body of an extended header or a long name.
constexpr int64_t kMostSpecial = 1 << 20;
// A genuine member comes with a long name, a long link and an extended
// header at most; the library gives up past 32.
constexpr int kMostHeaders = 16;
// The library reads the lines of a map at most this long.
constexpr size_t kMostMapLine = 100;

// Header fields, as their offsets in the 512-byte block.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kSize = 124, kSizeLen = 12;
constexpr size_t kChecksum = 148, kChecksumLen = 8;
constexpr size_t kType = 156;
constexpr size_t kMagic = 257;
constexpr size_t kPrefix = 345, kPrefixLen = 155;
// The old GNU sparse header: four regions in the header, 21 in each
// extension block, each 12 bytes of offset and 12 of length.
constexpr size_t kGnuSparse = 386, kGnuSparseCount = 4, kGnuExtended = 482;
constexpr size_t kExtSparseCount = 21, kExtExtended = 504, kSparseEntry = 24;

// Text up to the first NUL, at most n bytes.
std::string cstr(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// A number as the library reads one: blanks first, a sign, digits until
// the first other byte; the largest value of its sign on overflow.
int64_t atolBase(const char* p, size_t n, int base) {
  int64_t maxval = kMaxInt, limit = kMaxInt / base, lastDigit = kMaxInt % base;
  while (n != 0 && (*p == ' ' || *p == '\t')) {
    ++p;
    --n;
  }
  int sign = 1;
  if (n != 0 && *p == '-') {
    sign = -1;
    ++p;
    --n;
    maxval = kMinInt;
    limit = -(kMinInt / base);
    lastDigit = -(kMinInt % base);
  }
  int64_t l = 0;
  while (n != 0) {
    const int digit = *p - '0';
    if (digit < 0 || digit >= base) break;
    if (l > limit || (l == limit && digit >= lastDigit)) return maxval;
    l = l * base + digit;
    ++p;
    --n;
  }
  return sign < 0 ? -l : l;
}

int64_t atol10(std::string_view s) { return atolBase(s.data(), s.size(), 10); }

// GNU tar's base-256 form: big-endian two's complement, its top bit a mark.
int64_t atol256(const char* raw, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw);
  unsigned char c = *p, neg;
  uint64_t l;
  if (c & 0x40) {
    neg = 0xff;
    c |= 0x80;
    l = ~uint64_t{0};
  } else {
    neg = 0;
    c &= 0x7f;
    l = 0;
  }
  while (n > sizeof(int64_t)) {
    --n;
    if (c != neg) return neg ? kMinInt : kMaxInt;
    c = *++p;
  }
  if ((c ^ neg) & 0x80) return neg ? kMinInt : kMaxInt;
  while (--n > 0) {
    l = (l << 8) | c;
    c = *++p;
  }
  l = (l << 8) | c;
  return static_cast<int64_t>(l);
}

int64_t tarNumber(const char* p, size_t n) { return (*p & 0x80) ? atol256(p, n) : atolBase(p, n, 8); }

bool isNull(const char* block) {
  unsigned char any = 0;
  for (size_t i = 0; i < 512; ++i) any |= static_cast<unsigned char>(block[i]);
  return any == 0;
}

// The sum over the block with the checksum field as blanks, as unsigned
// bytes or (old writers) as signed ones; the field itself octal. Summed in
// one plain pass, which the compiler widens: every member's header passes
// here, in the restore and in the backup's check of what it writes.
bool checksumOk(const char* block) {
  for (size_t i = 0; i < kChecksumLen; ++i) {
    const char c = block[kChecksum + i];
    if (c != ' ' && c != '\0' && (c < '0' || c > '7')) return false;
  }
  const int64_t sum = tarNumber(block + kChecksum, kChecksumLen);
  const auto* bytes = reinterpret_cast<const unsigned char*>(block);
  uint32_t all = 0, high = 0;  // the bytes, and those of 128 and more
  for (size_t i = 0; i < 512; ++i) {
    all += bytes[i];
    high += bytes[i] >> 7;
  }
  for (size_t i = kChecksum; i < kChecksum + kChecksumLen; ++i) {
    all -= bytes[i];
    high -= bytes[i] >> 7;
  }
  const int64_t asUnsigned = int64_t{all} + 8 * 32;
  // A signed byte of 128 and more counts 256 less.
  const int64_t asSigned = asUnsigned - 256 * int64_t{high};
  return sum == asUnsigned || sum == asSigned;
}

int64_t padding(int64_t size) { return (512 - size % 512) % 512; }

// Types whose header size the library ignores: they carry no data.
bool withoutData(char type) { return type >= '1' && type <= '6'; }

int64_t saturated(int64_t a, int64_t b) { return b > kMaxInt - a ? kMaxInt : a + b; }

}  // namespace

// Map entries as they are read, counted before the member's name is known.
struct TarGuard::Tally {
  int64_t count = 0;
  int64_t bytes = 0;  // the data they take from the stream
  bool bad = false;   // one the library cannot place (and refuses with an English text)
  void add(int64_t offset, int64_t length) {
    if (offset < 0 || length < 0 || offset > kMaxInt - length) bad = true;
    count = saturated(count, 1);
    bytes = saturated(bytes, std::max<int64_t>(length, 0));
  }
};

namespace {

// The entries of one block of the old GNU form: up to the first without an
// offset.
void oldEntries(const char* at, size_t most, TarGuard::Tally& tally) {
  for (size_t n = 0; n < most && at[n * kSparseEntry] != 0; ++n) {
    const char* entry = at + n * kSparseEntry;
    tally.add(tarNumber(entry, 12), tarNumber(entry + 12, 12));
  }
}

// The pairs the library takes from "o,n,o,n,…": up to the first element
// that is not all digits.
void mapPairs(std::string_view map, TarGuard::Tally& tally) {
  int64_t offset = -1;
  for (;;) {
    const size_t end = std::min(map.find(','), map.size());
    const std::string_view element = map.substr(0, end);
    if (!std::all_of(element.begin(), element.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
    if (offset < 0) {
      offset = atol10(element);
    } else {
      tally.add(offset, atol10(element));
      offset = -1;
    }
    if (end == map.size()) break;
    map.remove_prefix(end + 1);
  }
}

}  // namespace

base::Error TarGuard::refuse(std::string why) {
  phase_ = Phase::Refused;
  error_ = std::move(why);
  return base::Error(error_);
}

std::string TarGuard::shownName() const { return shownMember(name_); }

base::Error TarGuard::unreadableMap() {
  return refuse(fmt::format("Datei {} hat eine unlesbare Liste ihrer Datenbereiche", shownName()));
}

base::Error TarGuard::tooMany() {
  if (!nameSet_ || name_.empty()) return refuse(fmt::format("eine Datei hat mehr als {} Datenbereiche", kMaxRegions));
  return refuse(fmt::format("Datei {} hat mehr als {} Datenbereiche", shownName(), kMaxRegions));
}

base::Error TarGuard::addEntries(const Tally& tally) {
  entries_ = saturated(entries_, tally.count);
  declared_ = saturated(declared_, tally.bytes);
  if (entries_ > static_cast<int64_t>(kMaxRegions)) return tooMany();
  if (tally.bad) return unreadableMap();
  return {};
}

std::string TarGuard::position() const {
  if (phase_ == Phase::Map) return "im Eintrag " + shownName();
  if (phase_ == Phase::Skip) return "im Eintrag " + shownMember(last_);
  return last_.empty() ? "" : "nach " + shownMember(last_);
}

base::Error TarGuard::finish() {
  switch (phase_) {
    case Phase::Refused:
      return base::Error(error_);
    case Phase::Ended:
      return {};
    case Phase::Skip:
    case Phase::Map:
      return refuse(fmt::format("es bricht {} ab", position()));
    case Phase::Header:
      if (have_ == 0 && chain_ == 0) return {};
      [[fallthrough]];
    case Phase::Body:
    case Phase::Extension:
      return refuse(last_.empty() ? std::string("es bricht im ersten Kopfblock ab")
                                  : fmt::format("es bricht im Kopf des Eintrags nach {} ab", shownMember(last_)));
  }
  return {};
}

void TarGuard::nextMember() {
  chain_ = 0;
  seenPax_ = seenLongName_ = seenLongLink_ = false;
  nameSet_ = false;
  name_.clear();
  paxSize_ = false;
  sparsePending_ = false;
  entries_ = declared_ = 0;
  line_.clear();
  lineComment_ = false;
  value_ = 0;
}

base::Error TarGuard::feed(const char* data, size_t size) {
  while (size > 0) {
    size_t take = 0;
    base::Error err;
    switch (phase_) {
      case Phase::Refused:
        return base::Error(error_);
      case Phase::Ended:
        return {};
      case Phase::Header:
      case Phase::Extension: {
        take = std::min(size, sizeof(block_) - have_);
        std::memcpy(block_ + have_, data, take);
        have_ += take;
        if (have_ == sizeof(block_)) {
          have_ = 0;
          err = phase_ == Phase::Header ? header() : extension();
        }
        break;
      }
      case Phase::Body:
        if (bodyLeft_ > 0) {
          take = static_cast<size_t>(std::min<int64_t>(bodyLeft_, static_cast<int64_t>(size)));
          if (bodyType_ == 'x' || bodyType_ == 'X' || bodyType_ == 'L') body_.append(data, take);
          bodyLeft_ -= static_cast<int64_t>(take);
        } else {
          take = static_cast<size_t>(std::min<int64_t>(bodyPad_, static_cast<int64_t>(size)));
          bodyPad_ -= static_cast<int64_t>(take);
        }
        if (bodyLeft_ == 0 && bodyPad_ == 0) err = bodyDone();
        break;
      case Phase::Map:
        take = 1;
        --dataLeft_;
        err = mapByte(*data);
        if (!err && phase_ == Phase::Map && dataLeft_ == 0) err = unreadableMap();
        break;
      case Phase::Skip:
        take = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(size)));
        skip_ -= static_cast<int64_t>(take);
        if (skip_ == 0) phase_ = Phase::Header;
        break;
    }
    if (err) return err;
    data += take;
    size -= take;
  }
  if (phase_ == Phase::Refused) return base::Error(error_);
  return {};
}

base::Error TarGuard::header() {
  // The end mark: the library stops here and reads nothing after it.
  if (block_[0] == 0 && isNull(block_)) {
    phase_ = Phase::Ended;
    return {};
  }
  if (!checksumOk(block_)) return refuse("Kopfblock mit falscher Prüfsumme");
  if (++chain_ > kMostHeaders) return refuse("zu viele Zusatzköpfe vor einem Eintrag");
  const char type = block_[kType];
  const int64_t size = tarNumber(block_ + kSize, kSizeLen);
  if (std::string_view("AgKLVXx").find(type) != std::string_view::npos && type != 0) return special(type, size);
  return member(type, size);
}

base::Error TarGuard::special(char type, int64_t size) {
  // A volume label has no body: a size would be read as the next header.
  if (type == 'V') {
    if (size != 0) return refuse("Datenträgerkopf mit Inhalt");
    return {};
  }
  // A second one of a kind would be read over the first by the library
  // but taken as its own member by other readers.
  bool& seen = (type == 'x' || type == 'X') ? seenPax_ : type == 'L' ? seenLongName_ : seenLongLink_;
  if (type != 'g' && type != 'A') {
    if (seen) return refuse("zwei gleiche Zusatzköpfe vor einem Eintrag");
    seen = true;
  }
  if (size < 0 || size > kMostSpecial) return refuse("Zusatzkopf größer als 1 MiB");
  bodyType_ = type;
  bodyLeft_ = size;
  bodyPad_ = padding(size);
  body_.clear();
  if (size == 0) return bodyDone();
  phase_ = Phase::Body;
  return {};
}

base::Error TarGuard::bodyDone() {
  phase_ = Phase::Header;
  if (bodyType_ == 'x' || bodyType_ == 'X') return pax();
  // The name of the header met first in the stream is the one the library
  // ends with: it sets the names of inner headers first.
  if (bodyType_ == 'L' && !nameSet_) {
    name_ = cstr(body_.data(), body_.size());
    nameSet_ = true;
  }
  return {};
}

// The records "<length> <key>=<value>\n" of an extended header, read as the
// library reads them; a record it would stop at is refused, since the
// library then drops the rest of the header that other readers take.
base::Error TarGuard::pax() {
  const std::string malformed = "ungültiger erweiterter Kopf";
  std::string_view rest(body_);
  std::string path, sparseName;
  Tally tally;
  bool solaris = false;
  while (!rest.empty()) {
    size_t length = 0, at = 0;
    for (; at < rest.size() && rest[at] != ' '; ++at) {
      if (rest[at] < '0' || rest[at] > '9') return refuse(malformed);
      length = length * 10 + static_cast<size_t>(rest[at] - '0');
      if (length > 999999) return refuse(malformed);
    }
    if (at < rest.size()) ++at;  // the blank
    if (length > rest.size() || length < 1 || rest[length - 1] != '\n' || at >= length) {
      return refuse(malformed);
    }
    const std::string_view record = rest.substr(at, length - 1 - at);
    rest.remove_prefix(length);
    // The key ends at '=' and holds no NUL; the value is read as text up
    // to its first NUL.
    const size_t eq = record.find('=');
    if (eq == 0 || eq == std::string_view::npos || record.substr(0, eq).find('\0') != std::string_view::npos) {
      return refuse(malformed);
    }
    const std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    value = value.substr(0, std::min(value.find('\0'), value.size()));

    if (key == "size") {
      const int64_t v = atol10(value);
      if (v < 0 || v == kMaxInt) return refuse("ungültige Größe im erweiterten Kopf");
      paxSize_ = true;
      paxSizeValue_ = v;
    } else if (key == "path") {
      path = value;
    } else if (key == "GNU.sparse.name") {
      sparseName = value;
    } else if (key == "GNU.sparse.numblocks") {
      sparseOffset_ = sparseNumbytes_ = -1;
      sparseMajor_ = sparseMinor_ = 0;
    } else if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
      // Each pair of the two, in either order, is one region.
      const bool offset = key == "GNU.sparse.offset";
      (offset ? sparseOffset_ : sparseNumbytes_) = atol10(value);
      if ((offset ? sparseNumbytes_ : sparseOffset_) != -1) {
        tally.add(sparseOffset_, sparseNumbytes_);
        sparseOffset_ = sparseNumbytes_ = -1;
      }
    } else if (key == "GNU.sparse.map") {
      sparseMajor_ = 0;
      sparseMinor_ = 1;
      mapPairs(value, tally);
    } else if (key == "GNU.sparse.major") {
      sparseMajor_ = static_cast<int>(atol10(value));
      sparsePending_ = true;
    } else if (key == "GNU.sparse.minor") {
      sparseMinor_ = static_cast<int>(atol10(value));
      sparsePending_ = true;
    } else if (key == "SUN.holesdata") {
      solaris = true;
    }
  }
  const std::string& named = !sparseName.empty() ? sparseName : path;
  if (!named.empty() && !nameSet_) {
    name_ = named;
    nameSet_ = true;
  }
  // Read by the library as holes and data in turn, by GNU tar as part of
  // the content: the two would unpack different files. No writer the
  // backups meet uses it.
  if (solaris) {
    return refuse(fmt::format("Datei {} hat eine Liste ihrer Löcher in der Form von Solaris, die keine Sicherung "
                              "schreibt", shownName()));
  }
  return addEntries(tally);
}

base::Error TarGuard::member(char type, int64_t size) {
  const bool gnu = std::memcmp(block_ + kMagic, "ustar  \0", 8) == 0;
  const bool ustar = !gnu && std::memcmp(block_ + kMagic, "ustar", 5) == 0;
  if (!nameSet_) {
    name_ = cstr(block_ + kName, kNameLen);
    if (ustar && block_[kPrefix] != 0) {
      std::string prefix = cstr(block_ + kPrefix, kPrefixLen);
      if (prefix.back() != '/') prefix += '/';
      name_ = prefix + name_;
    }
    nameSet_ = true;
  }
  if (size < 0 || size == kMaxInt) return refuse(fmt::format("Eintrag {} hat eine ungültige Größe", shownName()));
  int64_t data = withoutData(type) ? 0 : size;
  // The library reads the size of a hard link one way or another by what
  // it guesses the archive's format is; no writer gives a link data.
  if (type == '1' && size > 0) return refuse(fmt::format("harter Link {} mit Inhalt", shownName()));
  if (paxSize_) {
    if (withoutData(type) && paxSizeValue_ > 0) {
      return refuse(fmt::format("Eintrag {} ohne Inhalt hat eine Größe", shownName()));
    }
    data = paxSizeValue_;
  }
  // A file whose name ends in '/' is taken for a folder by the library,
  // which then reads its data as the next headers.
  if (data > 0 && type != 'D' && !withoutData(type) && !name_.empty() && name_.back() == '/') {
    return refuse(fmt::format("Datei {} mit „/“ am Ende hat Inhalt", shownName()));
  }
  dataLeft_ = data;
  padLeft_ = padding(data);
  if (gnu && block_[kGnuSparse] != 0) {
    Tally tally;
    oldEntries(block_ + kGnuSparse, kGnuSparseCount, tally);
    if (base::Error err = addEntries(tally)) return err;
    if (block_[kGnuExtended] != 0) {
      phase_ = Phase::Extension;
      return {};
    }
  }
  return dataStart();
}

base::Error TarGuard::extension() {
  Tally tally;
  oldEntries(block_, kExtSparseCount, tally);
  if (base::Error err = addEntries(tally)) return err;
  if (block_[kExtExtended] != 0) return {};
  return dataStart();
}

base::Error TarGuard::dataStart() {
  // Sparse form 1.0: the library drops what it listed so far and reads the
  // map from the start of the data, its count of entries first.
  if (sparsePending_ && sparseMajor_ == 1 && sparseMinor_ == 0) {
    entries_ = declared_ = 0;
    mapRead_ = 0;
    numbers_ = -1;
    offsetNext_ = true;
    line_.clear();
    lineComment_ = false;
    value_ = 0;
    phase_ = Phase::Map;
    if (dataLeft_ == 0) return unreadableMap();
    return {};
  }
  return framed(entries_ > 0, 0);
}

// One byte of the map's lines: lines starting with '#' are passed over as
// the library does, the others are digits and a newline.
base::Error TarGuard::mapByte(char c) {
  ++mapRead_;
  if (line_.empty()) lineComment_ = c == '#';
  line_.push_back(c);
  if (line_.size() > kMostMapLine) return unreadableMap();
  if (c == '\n') {
    line_.clear();
    if (lineComment_) return {};
    const int64_t v = value_;
    value_ = 0;
    return mapNumber(v);
  }
  if (lineComment_) return {};
  if (c < '0' || c > '9') return unreadableMap();
  const int digit = c - '0';
  // Past the largest number the library keeps the largest.
  value_ = value_ > (kMaxInt - digit) / 10 ? kMaxInt : value_ * 10 + digit;
  if (numbers_ < 0 && value_ > static_cast<int64_t>(kMaxRegions)) return tooMany();
  return {};
}

// The count of entries, then offset and length of each.
base::Error TarGuard::mapNumber(int64_t v) {
  if (numbers_ < 0) {
    numbers_ = 2 * v;
  } else {
    --numbers_;
    if (offsetNext_) {
      offset_ = v;
    } else {
      Tally tally;
      tally.add(offset_, v);
      if (base::Error err = addEntries(tally)) return err;
    }
    offsetNext_ = !offsetNext_;
  }
  if (numbers_ > 0) return {};
  // The map takes whole blocks; the data follows.
  const int64_t pad = padding(mapRead_);
  if (pad > dataLeft_) return unreadableMap();
  dataLeft_ -= pad;
  return framed(true, pad);
}

// The member's headers and map are read: its data lies ahead, after skip
// bytes of its map's padding.
base::Error TarGuard::framed(bool sparse, int64_t skip) {
  // A member with holes stores the data of its map and nothing else: the
  // library hands out what the map declares, and passes over the rest.
  if (sparse && declared_ != dataLeft_) {
    return refuse(fmt::format("Datei {}: gespeichert sind {} Bytes Daten, ihre Datenbereiche umfassen {} Bytes",
                              shownName(), dataLeft_, declared_));
  }
  if (seen_) seen_(GuardedMember{name_, dataLeft_, sparse ? entries_ : 0});
  // Shown only in a message: most members never are.
  last_.swap(name_);
  skip_ = skip + dataLeft_ + padLeft_;
  phase_ = skip_ > 0 ? Phase::Skip : Phase::Header;
  nextMember();
  return {};
}

}  // namespace hostagent
