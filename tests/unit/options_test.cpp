#include "main/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

const std::string kListing =
    "  -local-port int\n    \t本地监听端口\n"
    "  -token string\n    \t认证 Token\n";
const std::string kUsage = "Usage of ./qm:\n" + kListing;
const std::string kUsageLines =
    "Quillmesh 本地隧道客户端\n"
    "用法: quillmesh-client.exe --token YOUR_TOKEN --local-port 5000\n";

CommandLine parse(std::vector<std::string> args) { return parseCommandLine("./qm", args); }

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::int64_t port;
  } cases[] = {
      {{"--token", "t", "--local-port", "5000"}, "t", 5000},
      {{"-token", "t", "-local-port", "5000"}, "t", 5000},
      {{"--token=t", "-local-port=5000"}, "t", 5000},
      {{"-token=a=b", "--local-port=0x1388"}, "a=b", 5000},
      {{"--local-port", "-5", "--token", "t"}, "t", -5},
      {{"--token", "-x", "--local-port", "1"}, "-x", 1},
      {{"--token", "first", "--token", "second", "--local-port", "9"}, "second", 9},
      {{"--token", "t", "--local-port", "9", "stop", "--local-port", "bogus"}, "t", 9},
      {{"--token", "t", "--local-port", "9", "-", "--bogus"}, "t", 9},
      {{"--token", "t", "--local-port", "9", "--", "--bogus"}, "t", 9},
      {{"--local-port", "70000", "--token", "t"}, "t", 70000},
      {{"--local-port=-1", "--token", "t"}, "t", -1},
  };
  for (const auto& c : cases) {
    const CommandLine cl = parse(c.args);
    ASSERT_TRUE(cl.run) << c.args[0] << " " << cl.err;
    EXPECT_EQ(cl.options.token, c.token);
    EXPECT_EQ(cl.options.localPort, c.port);
    EXPECT_EQ(cl.out, "");
    EXPECT_EQ(cl.err, "");
  }
}

TEST(CommandLine, RefusalsAndTheirOutput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 1, kUsageLines, kListing},
      {{"--token", "t"}, 1, kUsageLines, kListing},
      {{"--local-port", "5000"}, 1, kUsageLines, kListing},
      {{"--token=", "--local-port", "5000"}, 1, kUsageLines, kListing},
      {{"--token", "t", "--local-port", "0x0"}, 1, kUsageLines, kListing},
      // The port option's name is taken as the token's value.
      {{"--token", "--local-port", "5000"}, 1, kUsageLines, kListing},
      {{"--help"}, 0, "", kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"-help=yes", "--token", "t"}, 0, "", kUsage},
      {{"--token", "t", "--h"}, 0, "", kUsage},
      {{"---token", "t"}, 2, "", "bad flag syntax: ---token\n" + kUsage},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n" + kUsage},
      {{"--=x"}, 2, "", "bad flag syntax: --=x\n" + kUsage},
      {{"--tokn", "t"}, 2, "", "flag provided but not defined: -tokn\n" + kUsage},
      {{"--Token", "t"}, 2, "", "flag provided but not defined: -Token\n" + kUsage},
      {{"--token"}, 2, "", "flag needs an argument: -token\n" + kUsage},
      {{"--token", "t", "--local-port"}, 2, "", "flag needs an argument: -local-port\n" + kUsage},
      {{"--local-port", "abc"}, 2, "", "invalid value \"abc\" for flag -local-port: parse error\n" + kUsage},
      {{"--local-port="}, 2, "", "invalid value \"\" for flag -local-port: parse error\n" + kUsage},
      {{"--local-port", "9223372036854775808"},
       2,
       "",
       "invalid value \"9223372036854775808\" for flag -local-port: value out of range\n" + kUsage},
      {{"--local-port", "a\"b\n端"},
       2,
       "",
       "invalid value \"a\\\"b\\n端\" for flag -local-port: parse error\n" + kUsage},
  };
  for (const auto& c : cases) {
    const CommandLine cl = parse(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_FALSE(cl.run) << label;
    EXPECT_EQ(cl.exitStatus, c.status) << label;
    EXPECT_EQ(cl.out, c.out) << label;
    EXPECT_EQ(cl.err, c.err) << label;
  }
}

TEST(CommandLine, UsageNamesTheProgramAsPassed) {
  const std::vector<std::string> args{"--help"};
  EXPECT_EQ(parseCommandLine("C:\\Tools\\quillmesh-client.exe", args).err,
            "Usage of C:\\Tools\\quillmesh-client.exe:\n" + kListing);
}

TEST(ParseInt64, Syntax) {
  struct Case {
    const char* text;
    std::int64_t value;
    const char* error;
  } cases[] = {
      {"5000", 5000, ""},
      {"+5000", 5000, ""},
      {"-5", -5, ""},
      {"0x1388", 5000, ""},
      {"0X1388", 5000, ""},
      {"0o11610", 5000, ""},
      {"011610", 5000, ""},
      {"0b1001110001000", 5000, ""},
      {"5_000", 5000, ""},
      {"0x_13_88", 5000, ""},
      {"0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"_5", 0, "parse error"},
      {"5_", 0, "parse error"},
      {"5__0", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {" 5", 0, "parse error"},
      {"0b102", 0, "parse error"},
  };
  for (const auto& c : cases) {
    const IntParse r = parseInt64(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    if (r.error.empty()) {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
  }
}

TEST(QuoteText, EscapesWhatCannotBeSeen) {
  EXPECT_EQ(quoteText("plain"), "\"plain\"");
  EXPECT_EQ(quoteText("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(quoteText("\t\x01\x7f"), "\"\\t\\x01\\x7f\"");
  EXPECT_EQ(quoteText("端口✅"), "\"端口✅\"");
  EXPECT_EQ(quoteText("\xff\xc3"), "\"\\xff\\xc3\"");
  EXPECT_EQ(quoteText("\xc2\x85"), "\"\\u0085\"");
}

}  // namespace
}  // namespace qm
