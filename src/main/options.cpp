#include "main/options.hpp"

#include <array>
#include <optional>

namespace qm {

namespace {

struct OptionDef {
  std::string_view name;
  std::string_view kind;  // the word in the listing
  std::string_view usage;
};

// Sorted by name, byte by byte, as the listing shows them.
constexpr std::array<OptionDef, 2> kOptions{{
    {"local-port", "int", "本地监听端口"},
    {"token", "string", "认证 Token"},
}};

constexpr std::string_view kTitle = "Quillmesh 本地隧道客户端\n";
constexpr std::string_view kUsageLine = "用法: quillmesh-client.exe --token YOUR_TOKEN --local-port 5000\n";

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits, or a base prefix from the first digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

}  // namespace

IntParse parseInt64(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, kParseError};
  const std::string_view unsignedPart = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return {0, kParseError};
    if (n > (kMax - d) / base) return {0, kRangeError};
    n = n * base + d;
  }
  if (underscores && !underscoresOk(unsignedPart)) return {0, kParseError};
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!neg && n >= kLimit) return {0, kRangeError};
  if (neg && n > kLimit) return {0, kRangeError};
  const auto value = neg ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
  return {value, {}};
}

std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hexEscape = [&](char prefix, std::uint32_t v, int digits) {
    out += '\\';
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            hexEscape('x', c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is escaped byte by byte.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && end - p >= len;
    for (int i = 1; ok && i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr std::uint32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      hexEscape('x', c, 2);
      ++p;
      continue;
    }
    // C1 controls and the invisible format and separator characters are escaped.
    const bool printable = !(cp < 0xA0 || cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029) || cp == 0xFEFF ||
                             (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFFF9 && cp <= 0xFFFB));
    if (printable) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
    } else if (cp < 0x10000) {
      hexEscape('u', cp, 4);
    } else {
      hexEscape('U', cp, 8);
    }
    p += len;
  }
  out += '"';
  return out;
}

std::string optionListing() {
  std::string out;
  for (const auto& def : kOptions) {
    out += "  -";
    out += def.name;
    out += ' ';
    out += def.kind;
    out += "\n    \t";
    out += def.usage;
    out += '\n';
  }
  return out;
}

CommandLine parseCommandLine(std::string_view program, std::span<const std::string> args) {
  CommandLine result;
  const std::string usage = "Usage of " + std::string(program) + ":\n" + optionListing();
  auto fail = [&](std::string message) {
    result.exitStatus = 2;
    result.err = std::move(message) + "\n" + usage;
    return result;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    ++i;
    std::optional<std::string_view> value;
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* def = nullptr;
    for (const auto& d : kOptions) {
      if (d.name == name) def = &d;
    }
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        result.exitStatus = 0;
        result.err = usage;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value && i < args.size()) value = args[i++];
    if (!value) return fail("flag needs an argument: -" + std::string(name));
    if (def->name == "token") {
      result.options.token = std::string(*value);
    } else {
      const IntParse parsed = parseInt64(*value);
      if (!parsed.error.empty()) {
        return fail("invalid value " + quoteText(*value) + " for flag -" + std::string(name) + ": " +
                    std::string(parsed.error));
      }
      result.options.localPort = parsed.value;
    }
  }

  if (result.options.token.empty() || result.options.localPort == 0) {
    result.exitStatus = 1;
    result.out = std::string(kTitle) + std::string(kUsageLine);
    result.err = optionListing();
    return result;
  }
  result.run = true;
  return result;
}

}  // namespace qm
