#include "base/Json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

TEST(Json, EncodesSortedKeysEscapedSlashesAndRawUtf8) {
    Json::Value v = {{"zeta", 1}, {"alpha", "a/b"}, {"mid", {{"y", true}, {"x", nullptr}}}, {"text", "中文"}};
    EXPECT_EQ(Json::encode(v).value(),
              QByteArray(R"({"alpha":"a\/b","mid":{"x":null,"y":true},"text":"中文","zeta":1})"));
}

TEST(Json, EncodeRefusesInvalidUtf8) {
    Json::Value v = std::string("\xff\xfe");
    EXPECT_FALSE(Json::encode(v).has_value());
    EXPECT_THROW(Json::encodeOrThrow(v), Json::DecodeError);
}

TEST(Json, ParseIsStrict) {
    EXPECT_TRUE(Json::parse("{\"a\":1}").has_value());
    EXPECT_TRUE(Json::parse("12").has_value()); // top-level scalars are documents too
    EXPECT_FALSE(Json::parse("{\"a\":1} trailing").has_value());
    EXPECT_FALSE(Json::parse("{\"a\":").has_value());
    EXPECT_FALSE(Json::parse("").has_value());
}

TEST(Json, IntegersConvertOnlyWhenFiniteIntegralAndInRange) {
    struct Case {
        const char* json;
        std::optional<qint64> expected;
    };
    const Case cases[] = {
        {"42", 42},
        {"-7", -7},
        {"3.0", 3},
        {"3.5", std::nullopt},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"9223372036854775808", std::nullopt},
        {"1e300", std::nullopt},
        {"true", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Json::toInt64(*Json::parse(c.json)), c.expected) << c.json;
    }
    EXPECT_EQ(Json::toInt(*Json::parse("2147483648")), std::nullopt);
}

TEST(Json, DataAndReferenceDates) {
    const QByteArray data("\x00\x01binary", 8);
    EXPECT_EQ(Json::toData(Json::fromData(data)).value(), data);
    EXPECT_FALSE(Json::toData(Json::Value("not base64!")).has_value());
    EXPECT_DOUBLE_EQ(Json::referenceSecondsFromMs(978307200000), 0.0);
    EXPECT_EQ(Json::msFromReferenceSeconds(1.5), 978307201500);
}

TEST(Json, StrictMembers) {
    const auto v = *Json::parse(R"({"s":"x","n":3,"b":false,"z":null,"wrong":1})");
    EXPECT_EQ(Json::requireString(v, "s"), QStringLiteral("x"));
    EXPECT_EQ(Json::requireInt64(v, "n"), 3);
    EXPECT_FALSE(Json::requireBool(v, "b"));
    EXPECT_THROW(Json::requireString(v, "missing"), Json::DecodeError);
    EXPECT_THROW(Json::requireString(v, "z"), Json::DecodeError);
    EXPECT_THROW(Json::requireString(v, "wrong"), Json::DecodeError);
    EXPECT_EQ(Json::optionalString(v, "z"), std::nullopt);
    EXPECT_EQ(Json::optionalString(v, "missing"), std::nullopt);
    EXPECT_THROW(Json::optionalString(v, "wrong"), Json::DecodeError);
}
