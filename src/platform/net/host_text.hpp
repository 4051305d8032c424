#pragma once

#include <string_view>

namespace qm {

// "[::1]" is ::1: an IPv6 literal as a URL or an address text writes it, its
// brackets taken off; everything else stays as it is. The URL, the OpenSSL
// peer name and the Schannel name check all read a host through this.
template <class Char>
std::basic_string_view<Char> withoutBrackets(std::basic_string_view<Char> host) {
  if (host.size() >= 2 && host.front() == Char('[') && host.back() == Char(']')) return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace qm
