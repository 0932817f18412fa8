/*
 * Runs the cleanup client against a test server and checks what goes out and what an answer turns
 * into. The fixture points the client's API base at that server for the life of a test. A test may
 * set the next answer, calls clean(), which waits for the result, and then reads the requests the
 * server recorded. An answer without usable text must surface as an Error with a domain and a
 * code, not as text. The last test needs no server and checks only the layout of the prompt.
 */
#include "CleanupTestSupport.h"

#include "cleanup/LLMCleanup.h"
#include "net/HttpSession.h"
#include "support/StandInChatCompletions.h"

#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

// Shared by the header checks, the error case that quotes the key and the log check, so that all
// of them look for the same string.
const QString apiKey = u"sk-test-0123456789abcdefghijklmnop"_s;

class LLMCleanupTest : public CleanupTest {
protected:
    // The vendor member is constructed before this body runs, although it is declared further
    // down, so its base URL is ready here.
    LLMCleanupTest() { LLMCleanup::setAPIBaseOverride(vendor.baseUrl()); }
    // The override is static and would outlast the test. This body runs before vendor is
    // destroyed, so the client never points at a server that has gone.
    ~LLMCleanupTest() override { LLMCleanup::setAPIBaseOverride(std::nullopt); }

    // A failed task comes out of the wait as a thrown Error, which the failure table below
    // catches.
    QString clean(const QString& text, const QMap<QString, QString>& variants = {}) {
        return waitForTask(LLMCleanup::clean(text, apiKey, variants));
    }

    StandInChatCompletions vendor;
};

} // namespace

TEST_F(LLMCleanupTest, SendsTheInstructionTextAndTheTranscriptInTags) {
    vendor.answer(StandInChatCompletions::content(u"\n\n  Cleaned text.\n\n"_s));
    EXPECT_EQ(clean(u"um cleaned text"_s), u"Cleaned text."_s);

    // Asserted rather than expected, because first() below needs a non-empty list.
    ASSERT_EQ(vendor.completions().size(), 1);
    const StandInBackend::Request sent = vendor.completions().first();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + apiKey.toUtf8());
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    const QJsonObject body = sent.json();
    EXPECT_EQ(body.value(u"model"_s).toString(), u"gpt-5.4-mini"_s);
    EXPECT_EQ(body.value(u"reasoning_effort"_s).toString(), u"none"_s);
    const QJsonArray messages = body.value(u"messages"_s).toArray();
    ASSERT_EQ(messages.size(), 2);
    // Whole objects are compared, so an additional field in a message would fail too.
    EXPECT_EQ(messages[0].toObject(),
              (QJsonObject{{u"role"_s, u"system"_s}, {u"content"_s, LLMCleanup::systemPrompt()}}));
    EXPECT_EQ(
        messages[1].toObject(),
        (QJsonObject{{u"role"_s, u"user"_s}, {u"content"_s, u"<transcript>um cleaned text</transcript>"_s}}));
}

// The Chinese line comes before the English one, although a QMap iterates "en" before "zh": the
// order is the prompt's own, not the map's. The values "hans" and "us" add nothing, just like an
// empty map.
TEST_F(LLMCleanupTest, TheLanguageVariantsAddTheirLinesInOrder) {
    const QString hant = u"\nWrite all Chinese in Traditional characters (繁體字)."_s;
    const QString gb = u"\nUse British English spelling."_s;
    const struct {
        QMap<QString, QString> variants;
        QString suffix;
    } cases[] = {
        {{{u"zh"_s, u"hans"_s}, {u"en"_s, u"us"_s}}, u""_s},
        {{}, u""_s},
        {{{u"zh"_s, u"hant"_s}, {u"en"_s, u"us"_s}}, hant},
        {{{u"zh"_s, u"hans"_s}, {u"en"_s, u"gb"_s}}, gb},
        {{{u"zh"_s, u"hant"_s}, {u"en"_s, u"gb"_s}}, hant + gb},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LLMCleanup::promptSuffix(c.variants), c.suffix);
    }
    // The returned text is dropped. Only the request left behind matters, to show that the suffix
    // really reaches the system message.
    clean(u"你好"_s, {{u"zh"_s, u"hant"_s}, {u"en"_s, u"gb"_s}});
    const QString system = vendor.completions()
                               .last()
                               .json()
                               .value(u"messages"_s)
                               .toArray()[0]
                               .toObject()
                               .value(u"content"_s)
                               .toString();
    EXPECT_EQ(system, LLMCleanup::systemPrompt() + hant + gb);
}

// Three kinds of failure are told apart. JSON without usable text gives code 2, an error object
// gives code 1 whatever the HTTP status (the 200 case included), and a body that is no JSON gives
// the parse error 3840 rather than anything about its status 502. An error object without a
// message is described by its own compact JSON.
TEST_F(LLMCleanupTest, AnswersWithoutUsableTextFailSoTheCallerKeepsTheRawText) {
    const struct {
        const char* name;
        Reply reply;
        std::pair<QString, qint64> error;
        QString description; // checked when not empty
    } cases[] = {
        {"no choices", StandInChatCompletions::rawJson(R"({"choices": []})"), {u"OpenAI"_s, 2}, {}},
        {"blank content", StandInChatCompletions::content(u" \n\t"_s), {u"OpenAI"_s, 2}, {}},
        {"content of the wrong type",
         StandInChatCompletions::rawJson(R"({"choices": [{"message": {"content": 42}}]})"),
         {u"OpenAI"_s, 2},
         {}},
        {"choices of the wrong type",
         StandInChatCompletions::rawJson(R"({"choices": "ok"})"),
         {u"OpenAI"_s, 2},
         {}},
        {"a JSON array", StandInChatCompletions::rawJson(R"(["Cleaned"])"), {u"OpenAI"_s, 2}, {}},
        {"an error object",
         StandInChatCompletions::error(u"Rate limit reached"_s, 429),
         {u"OpenAI"_s, 1},
         u"Rate limit reached"_s},
        {"an error object with status 200",
         StandInChatCompletions::error(u"Model overloaded"_s, 200),
         {u"OpenAI"_s, 1},
         u"Model overloaded"_s},
        {"an error without a message",
         StandInChatCompletions::rawJson(R"({"error": {"code": "x"}})", 400),
         {u"OpenAI"_s, 1},
         uR"({"code":"x"})"_s},
        {"an error quoting the key",
         StandInChatCompletions::error(u"Incorrect API key provided: "_s + apiKey + u"."_s, 401),
         {u"OpenAI"_s, 1},
         u"Incorrect API key provided: <key>."_s},
        {"an html error page",
         Reply::raw("<html><body>502 Bad Gateway</body></html>", 502, "text/html"),
         {u"NSCocoaErrorDomain"_s, 3840},
         {}},
        {"a cut connection",
         Reply::cutOff(R"({"choices": [{"mess)"),
         {HttpTransferError::domainName, HttpTransferError::NetworkConnectionLost},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vendor.answer(c.reply);
        try {
            const QString text = clean(u"raw text"_s);
            // Reached only when clean() returned text. The failure is recorded without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "delivered " << text.toStdString();
        } catch (const Error& error) {
            EXPECT_EQ(std::pair(error.domain(), error.code()), c.error);
            if (!c.description.isEmpty()) {
                EXPECT_EQ(error.description(), c.description);
            }
        }
    }
    // Checked after the loop, so that it also covers the 401 answer whose message repeats the key.
    EXPECT_FALSE(logText().contains(apiKey.toUtf8()));
}

TEST_F(LLMCleanupTest, TheWarmUpAsksForTheModelAndReturnsAtOnce) {
    LLMCleanup::probeModel(apiKey);
    // probeModel() does not wait for the answer, so the test has to wait until the request
    // arrives.
    ASSERT_TRUE(waitUntil([&] { return !vendor.probes().isEmpty(); }));
    EXPECT_EQ(vendor.probes().first().method, "GET");
    EXPECT_EQ(vendor.probes().first().header("Authorization"), "Bearer " + apiKey.toUtf8());
    EXPECT_TRUE(vendor.completions().isEmpty());
}

TEST(LLMCleanupPrompt, KeepsItsRulesThenItsExamples) {
    const QString prompt = LLMCleanup::systemPrompt();
    const QStringList lines = prompt.split(u'\n');
    EXPECT_TRUE(lines[0].startsWith(u"You turn a raw speech-to-text transcript"_s));
    EXPECT_EQ(lines[1], u""_s);
    EXPECT_EQ(lines[2], u"Do these edits:"_s);
    // Without this heading indexOf gives -1 and the range checks below could not hold.
    const qsizetype examples = prompt.indexOf(u"\n\n\nExamples:\n"_s);
    ASSERT_GT(examples, 0);
    for (int rule = 1; rule <= 11; ++rule) {
        // The newline in front keeps "1. " from being found inside "11. ".
        const qsizetype at = prompt.indexOf(u'\n' + QString::number(rule) + u". "_s);
        EXPECT_TRUE(at > 0 && at < examples) << rule;
    }
    const QString shown = prompt.mid(examples);
    // Counted from the examples on, so tags in the rules above would not add to the 18.
    EXPECT_EQ(shown.count(u"<transcript>"_s), 18);
    EXPECT_EQ(shown.count(u"</transcript>\n"_s), 18);
    EXPECT_FALSE(prompt.endsWith(u'\n'));
}
