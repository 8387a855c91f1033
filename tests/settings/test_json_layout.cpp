/*
 * Checks the JSON text layer by parsing literals with parse_json_text and comparing what
 * dump_nerio_layout writes back, byte for byte. The cases cover layout, number spelling, repeated
 * names and input that must be refused with NerioError.
 */
#include <gtest/gtest.h>

#include "util/base/error.h"
#include "util/base/json_text.h"

namespace nerio {
namespace {

TEST(JsonLayout, WritesNerioLayoutByteForByte) {
    const auto value = parse_json_text(
        R"({"version":"4.0.0","名称":"诺瑞奥 ✨","Proxys":["https://a/",""],"empty":[],"obj":{},)"
        R"("nested":{"n":1,"f":1.5,"neg":-3,"t":true,"z":null},"esc":"q\"b\\\u0001\t"})");
    // Four spaces per level and CRLF between lines, but none after the last brace; empty
    // containers stay on one line and non-ASCII text is written unescaped.
    EXPECT_EQ(dump_nerio_layout(value),
              "{\r\n"
              "    \"version\": \"4.0.0\",\r\n"
              "    \"名称\": \"诺瑞奥 ✨\",\r\n"
              "    \"Proxys\": [\r\n"
              "        \"https://a/\",\r\n"
              "        \"\"\r\n"
              "    ],\r\n"
              "    \"empty\": [],\r\n"
              "    \"obj\": {},\r\n"
              "    \"nested\": {\r\n"
              "        \"n\": 1,\r\n"
              "        \"f\": 1.5,\r\n"
              "        \"neg\": -3,\r\n"
              "        \"t\": true,\r\n"
              "        \"z\": null\r\n"
              "    },\r\n"
              "    \"esc\": \"q\\\"b\\\\\\u0001\\t\"\r\n"
              "}");
}

TEST(JsonLayout, KeepsNumbersThatADoubleWouldChange) {
    // Nerio's own values must survive a rewrite exactly.
    for (const std::string number :
         {"1.10", "1e300", "123456789012345678901234567890", "-0.0", "1E5", "0.1",
          "18446744073709551615", "-9223372036854775808", "3.141592653589793238462643"}) {
        // Through a double, 1.10 would come back as 1.1, so the number's own spelling has to be
        // kept.
        const auto value = parse_json_text("[" + number + "]");
        EXPECT_EQ(dump_nerio_layout(value), "[\r\n    " + number + "\r\n]") << number;
    }
}

TEST(JsonLayout, RejectsWhatIsNotJson) {
    // Among these are a byte order mark, invalid UTF-8, nesting 600 deep, and 1e400, which is
    // beyond a double's range while 1e300 above is accepted.
    for (const std::string& text : std::vector<std::string>{
             std::string("\xEF\xBB\xBF{}"), std::string("{\"a\": \"\xff\"}"),
             std::string("{\"a\":1,}"), std::string(""), std::string("{} x"), std::string("NaN"),
             std::string(600, '['), std::string("[1e400]")}) {
        EXPECT_THROW(parse_json_text(text), NerioError) << text.substr(0, 20);
    }
}

TEST(JsonLayout, RepeatedNameKeepsFirstPlaceAndLastValue) {
    const auto value = parse_json_text(R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(dump_nerio_layout(value), "{\r\n    \"a\": 3,\r\n    \"b\": 2\r\n}");
}

}  // namespace
}  // namespace nerio
