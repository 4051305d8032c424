#include "platform/websocket/url.hpp"

#include <algorithm>

#include "platform/net/host_text.hpp"

namespace qm {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Percent-decoding; false on a "%" that is not followed by two hex digits.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return true;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string Url::hostname() const {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return host.substr(1);
    return std::string(withoutBrackets(std::string_view(host).substr(0, close + 1)));
  }
  return host.substr(0, host.find(':'));
}

std::string Url::port() const {
  const auto start = (!host.empty() && host.front() == '[') ? host.find(']') : 0;
  if (start == std::string::npos) return {};
  const auto colon = host.find(':', start);
  return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

std::string Url::requestTarget() const {
  std::string target = path.empty() ? "/" : path;
  if (hasQuery) target += "?" + rawQuery;
  return target;
}

std::string Url::textWithoutQuery() const { return scheme + "://" + host + path; }

std::pair<Url, Error> parseUrl(std::string_view text) {
  const auto hash = text.find('#');
  const std::string_view beforeFragment = text.substr(0, hash);
  Url url;

  // The shown text stops before the query: whatever follows may be a secret.
  const std::string_view shown = beforeFragment.substr(0, beforeFragment.find('?'));
  auto fail = [&](std::string_view why) {
    std::string visible(shown);
    visible.erase(std::remove_if(visible.begin(), visible.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
                  visible.end());
    return std::pair<Url, Error>{Url{}, Error::plain("parse \"" + visible + "\": " + std::string(why))};
  };

  if (hasControlByte(beforeFragment)) return fail("invalid control character in URL");
  const auto schemeEnd = beforeFragment.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return fail("missing protocol scheme");
  url.scheme = lowerAscii(beforeFragment.substr(0, schemeEnd));
  std::string_view rest = beforeFragment.substr(schemeEnd + 3);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  url.host = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) url.path = std::string(rest.substr(slash));
  if (url.host.empty()) return fail("missing host");
  if (url.host.find('@') != std::string::npos) return fail("user information is not allowed");

  if (hash != std::string_view::npos && !unescape(text.substr(hash + 1), url.fragment)) {
    return fail("invalid URL escape");
  }
  return {std::move(url), Error()};
}

}  // namespace qm
