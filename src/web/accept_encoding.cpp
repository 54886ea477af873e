#include "web/accept_encoding.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace web {
namespace {

constexpr std::string_view kListBlank = " \t";

// What one request accepts: the codings it names with their weights, and
// the weight of "*" (-1 when not named).
struct Accepted {
  bool present = false;
  std::vector<std::pair<std::string, int>> named;
  int star = -1;
};

// A qvalue as RFC 9110 writes it ("0", "0.5", "1.000") in thousandths;
// nothing for anything else.
std::optional<int> parseWeight(std::string_view v) {
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  int thousandths = 0;
  if (v.size() > 1) {
    if (v[1] != '.') return std::nullopt;
    std::string_view digits = v.substr(2);
    int scale = 100;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

Accepted parseAccepted(const Headers& request) {
  Accepted a;
  for (const std::string& value : request.values("Accept-Encoding")) {
    a.present = true;
    for (const std::string& element : base::Split(value, ",")) {
      std::vector<std::string> params = base::Split(element, ";");
      std::string coding = base::ToLower(base::Trim(params[0], kListBlank));
      if (coding.empty()) continue;
      if (coding == "x-gzip") coding = "gzip";  // the older name, still sent
      int weight = 1000;
      bool valid = true;
      for (size_t i = 1; i < params.size(); ++i) {
        std::string_view p = base::Trim(params[i], kListBlank);
        size_t eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        if (!base::EqualFold(base::Trim(p.substr(0, eq), kListBlank), "q")) continue;
        auto w = parseWeight(base::Trim(p.substr(eq + 1), kListBlank));
        if (!w) valid = false;
        else weight = *w;
      }
      // A weight that cannot be read says nothing certain about the coding;
      // the element is passed over as if it were not there.
      if (!valid) continue;
      if (coding == "*") {
        if (a.star < 0) a.star = weight;
      } else {
        a.named.emplace_back(std::move(coding), weight);
      }
    }
  }
  return a;
}

int weightOf(const Accepted& a, std::string_view coding) {
  if (!a.present) return coding == kIdentity ? 1000 : 0;
  for (const auto& [name, weight] : a.named) {
    if (name == coding) return weight;
  }
  if (a.star >= 0) return a.star;
  // The plain bytes stay acceptable unless refused, but below every coding
  // the client named.
  return coding == kIdentity ? 1 : 0;
}

}  // namespace

int EncodingWeight(const Headers& request, std::string_view coding) { return weightOf(parseAccepted(request), coding); }

std::optional<std::string_view> ChooseEncoding(const Headers& request, std::span<const std::string_view> offered) {
  const Accepted a = parseAccepted(request);
  std::optional<std::string_view> best;
  int bestWeight = 0;
  for (std::string_view coding : offered) {
    int w = weightOf(a, coding);
    if (w > bestWeight) {
      best = coding;
      bestWeight = w;
    }
  }
  return best;
}

}  // namespace web
