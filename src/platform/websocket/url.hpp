#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"

namespace qm {

// A parsed absolute URL, as much of one as a WebSocket client needs. The
// query is kept exactly as written; the fragment is held unescaped and never sent.
struct Url {
  std::string scheme;    // lower case
  std::string host;      // as written: name or [v6] literal, with ":port" if given
  std::string path;      // as written
  std::string rawQuery;  // after the first "?", up to the first "#"
  bool hasQuery = false;
  std::string fragment;  // unescaped

  std::string hostname() const;  // host without port or brackets
  std::string port() const;      // the explicit port, or empty
  // Path (or "/") plus "?" and the raw query when there is one.
  std::string requestTarget() const;
  // The URL without query and fragment: safe to show, since the query carries secrets.
  std::string textWithoutQuery() const;
};

// Reads text back as a URL. Fails for a control character before the first
// "#", a "%" not followed by two hex digits after it, or a URL without scheme
// or host. Error texts show the URL without its query or fragment.
std::pair<Url, Error> parseUrl(std::string_view text);

}  // namespace qm
