// The evaluation run as a developer runs it: the product's executable with "--eval <folder>", its keys in the
// developer environment file of a temporary home, the recognizer and the chat-completions service stand-ins
// on loopback, reached through the environment's address overrides.
#include "base/DeveloperEnv.h"
#include "learning/DictionaryStore.h"
#include "platform/Defaults.h"
#include "platform/WavFile.h"
#include "round/AudioCapture.h"
#include "support/StandInChatCompletions.h"
#include "support/StandInRecognizer.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>
#include <QtEndian>

using namespace Qt::Literals::StringLiterals;
using Token = StandInRecognizer::Token;
using Ordered = nlohmann::ordered_json;

namespace {

// What one run of the executable left behind. The exit code stays -1 when the process timed out or
// crashed; after a timeout the other fields stay empty too.
struct EvalOutput {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QList<Ordered> records; // the "EVAL " lines, in order, keys as printed
};

// Creates the parent folders and replaces what the file held. A failed ASSERT leaves this helper
// only: the calling test is marked as failed but goes on.
void put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A missing file and an empty one both give an empty array, so tests that care about absence ask
// QFile::exists instead.
QByteArray fileContents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// 16 kHz mono 16-bit AIFF around `pcm` (little-endian samples, swapped to the file's big-endian).
QByteArray aiff(const QByteArray& pcm) {
    // Works on a copy, swapping the two bytes of each sample: 34 12 becomes 12 34. The bound i + 1
    // keeps a stray last byte from being paired with one past the end.
    QByteArray samples = pcm;
    for (qsizetype i = 0; i + 1 < samples.size(); i += 2) {
        std::swap(samples[i], samples[i + 1]);
    }
    auto be32 = [](quint32 v) {
        char b[4];
        qToBigEndian(v, b);
        return QByteArray(b, 4);
    };
    // The COMM chunk: one channel, the number of sample frames, 16 bits a sample, then the rate,
    // 18 bytes together. Half a second at 16 kHz is 16000 bytes of mono samples, so 8000 frames.
    QByteArray comm = QByteArray::fromHex("0001") + be32(quint32(pcm.size() / 2)) +
                      QByteArray::fromHex("0010") +
                      QByteArray::fromHex("400CFA00000000000000"); // 16000 as an 80-bit float
    // SSND begins with an offset and a block size, both zero, ahead of the samples. Chunks in this
    // format are padded to even lengths; 16-bit samples keep this one even, so no pad byte is
    // added.
    QByteArray ssnd = be32(0) + be32(0) + samples;
    QByteArray body = "AIFF" + QByteArray("COMM") + be32(quint32(comm.size())) + comm + "SSND" +
                      be32(quint32(ssnd.size())) + ssnd;
    // The outer size counts what follows it, beginning with the form type "AIFF". For 16000 bytes
    // of samples that is 4 + 26 + 8 + 16008 = 16046, and the file is 8 bytes longer.
    return "FORM" + be32(quint32(body.size())) + body;
}

// True when keys rise strictly in byte order, here and in objects nested directly in objects;
// arrays are not looked into. This needs the ordered JSON type, as the default one would sort the
// keys itself and hide the printed order.
bool keysSorted(const Ordered& object) {
    std::string previous;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!previous.empty() && !(previous < it.key())) {
            return false;
        }
        previous = it.key();
        if (it.value().is_object() && !keysSorted(it.value())) {
            return false;
        }
    }
    return true;
}

class EvalRunTest : public ::testing::Test {
protected:
    EvalRunTest() {
        folder = home.file(u"clips"_s);
        QDir().mkpath(folder);
        // The final text comes at 300, well inside the default clip of 500 ms, so the cold round
        // has heard it before its audio ends.
        recognizer.setScript(StandInRecognizer::Script().at(300, {Token::final(u"hello world"_s, 0, 280)}));
        environment = {{u"HOME"_s, home.path()},
                       {u"XDG_CONFIG_HOME"_s, home.file(u".config"_s)},
                       {u"XDG_DATA_HOME"_s, home.file(u".local/share"_s)},
                       {u"XDG_STATE_HOME"_s, home.file(u".local/state"_s)},
                       {u"XDG_CACHE_HOME"_s, home.file(u".cache"_s)},
                       {u"QT_QPA_PLATFORM"_s, u"offscreen"_s},
                       {u"VELMORA_RECOGNIZER_URL"_s, recognizer.url().toString()},
                       {u"VELMORA_CHAT_COMPLETIONS_URL"_s, chat.baseUrl().toString()}};
    }

    // The path is worked out in this process and must lie in the home the child is given. A second
    // call replaces the earlier keys.
    void developerKeys(const QByteArray& lines) { put(SupportDiagnostics::developerEnvFileURL(), lines); }

    // Half a second of tone, as "b.wav".
    void addWav(const QString& name = u"b.wav"_s, int ms = 500) {
        put(folder + u'/' + name,
            WavFile::write({16000, 1, AudioInput::SampleType::Int16}, StandInRecognizer::pcm(ms, 3000)));
    }

    // Runs the executable on the current value of `folder`, which a test may change between runs.
    // `extra` goes after the folder on the command line, and `more` adds environment entries for
    // this run alone.
    EvalOutput eval(const QStringList& extra = {}, const QMap<QString, QString>& more = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
            env.insert(it.key(), it.value());
        }
        // Inserted last, so these win over the fixture's entries, which in turn win over the
        // inherited environment.
        for (auto it = more.cbegin(); it != more.cend(); ++it) {
            env.insert(it.key(), it.value());
        }
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VELMORA_EXECUTABLE), QStringList{u"--eval"_s, folder} + extra);
        EvalOutput run;
        // A run that takes longer than 90 seconds is killed and waited for, so the process object
        // is not destroyed while its child runs, and the caller sees exit code -1 with no records.
        if (!process.waitForFinished(90'000)) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        if (process.exitStatus() == QProcess::NormalExit) {
            run.exitCode = process.exitCode();
        }
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        for (const QByteArray& line : run.out.split('\n')) {
            if (line.startsWith("EVAL ")) {
                // The text after the five characters of "EVAL " is parsed without exceptions. A
                // line that is not valid JSON still adds a record, marked as discarded, so the
                // count holds and the check for an object fails on it.
                run.records.append(Ordered::parse(line.mid(5).toStdString(), nullptr, false));
            }
        }
        return run;
    }

    // Declared first because the constructor derives the folder and the environment from it; it is
    // also the last to be destroyed, after the services.
    TempHome home;
    QString folder;
    StandInRecognizer recognizer;
    StandInChatCompletions chat;
    QMap<QString, QString> environment;
};

// Four files go in and two are evaluated: the upper-case ending of "c.WAV" and the text file are
// passed over. Two clips with two rounds apiece give the four records.
TEST_F(EvalRunTest, EvaluatesEachClipColdThenWarmAndKeepsItsBaseline) {
    developerKeys("# keys\nSONIOX_API_KEY=dev-key\n");
    put(folder + u"/a.aiff"_s, aiff(StandInRecognizer::pcm(500, 3000)));
    addWav();
    addWav(u"c.WAV"_s);
    put(folder + u"/notes.txt"_s, "not a clip");

    const EvalOutput first = eval();
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    ASSERT_EQ(first.records.size(), 4) << first.out.toStdString();
    EXPECT_EQ(first.out.count('\n'), 4); // nothing but the records
    EXPECT_EQ(first.err, QByteArray());
    // Clips come in order of name, and a clip's cold round comes before its warm one.
    const QStringList order = {u"a.aiff cold"_s, u"a.aiff warm"_s, u"b.wav cold"_s, u"b.wav warm"_s};
    for (int i = 0; i < 4; ++i) {
        const Ordered& record = first.records[i];
        SCOPED_TRACE(record.dump());
        ASSERT_TRUE(record.is_object());
        EXPECT_TRUE(keysSorted(record));
        const QString clip = QString::fromStdString(record.value("clip", ""));
        EXPECT_EQ(clip + u' ' + QString::fromStdString(record.value("round", "")), order[i]);
        // 16 kHz 16-bit mono is 32 bytes a millisecond, so 16000 decoded bytes are 500 ms. The
        // fallback of -2 makes a record without the key fail.
        EXPECT_EQ(record.value("audio_ms", -2), AudioCapture::decodeFile(folder + u'/' + clip).size() / 32);
        EXPECT_FALSE(record.contains("baseline"));
        EXPECT_FALSE(record.contains("cleanup_error"));
        // The fallback "?" tells a missing key from one that is present and empty; the same is
        // done for "raw" below.
        EXPECT_EQ(record.value("clean", "?"), ""); // no chat-completions key
        EXPECT_GE(record.value("cleanup_ms", -1), 0);
        EXPECT_TRUE(record.contains("finalization") && record["finalization"].is_object());
        // 32 hexadecimal digits and 4 hyphens: a UUID without braces.
        EXPECT_EQ(QString::fromStdString(record.value("trace_id", "")).size(), 36);
        // Even indexes are the cold rounds, odd ones the warm rounds.
        if (i % 2 == 0) {
            EXPECT_EQ(record.value("raw", ""), "hello world");
            EXPECT_GE(record.value("ws_open_ms", -1), 0);
            EXPECT_GE(record.value("first_text_ms", -1), 0);
        } else {
            // The warm round runs on the cold round's session, which ended with its utterance: it opens no
            // connection of its own and finds no text.
            EXPECT_EQ(record.value("ws_open_ms", -1), 0);
            EXPECT_EQ(record.value("raw", "?"), "");
        }
        EXPECT_FALSE(record.contains("command"));
    }
    // One connection a clip, each configured with the default hint and the built-in terms.
    ASSERT_EQ(recognizer.connectionCount(), 2);
    for (const StandInRecognizer::Connection& connection : recognizer.connections()) {
        EXPECT_EQ(connection.key, u"dev-key"_s);
        EXPECT_EQ(connection.config.value(u"language_hints"_s).toArray(), QJsonArray{u"en"_s});
        // This home has no dictionary of its own, so the count is exactly the built-in terms and
        // names.
        EXPECT_EQ(connection.config.value(u"context"_s).toObject().value(u"terms"_s).toArray().size(),
                  DictionaryStore::builtinTerms.size() + DictionaryStore::builtinNames.size());
    }
    // The baseline is the cold round's text: the warm round found none and did not replace it with
    // an empty one.
    EXPECT_EQ(fileContents(folder + u"/a.baseline.txt"_s), QByteArray("hello world"));
    EXPECT_EQ(fileContents(folder + u"/b.baseline.txt"_s), QByteArray("hello world"));
    EXPECT_FALSE(QFile::exists(folder + u"/c.baseline.txt"_s));

    // The next run prints the baselines in both records and leaves them as they were (edited by hand here).
    put(folder + u"/b.baseline.txt"_s, "hello, world / 你好");
    const EvalOutput second = eval();
    ASSERT_EQ(second.records.size(), 4) << second.out.toStdString();
    // Record 0 is the first clip's cold round and record 3 the second clip's warm round, so both
    // clips and both kinds of round are covered.
    EXPECT_EQ(second.records[0].value("baseline", ""), "hello world");
    EXPECT_EQ(second.records[3].value("baseline", ""), "hello, world / 你好");
    // Checked on the printed bytes, since parsing would hide the form: the slash is escaped as \/
    // while the Chinese characters are printed as they are.
    EXPECT_NE(second.out.indexOf("\"baseline\":\"hello, world \\/ 你好\""), -1) << second.out.toStdString();
    EXPECT_EQ(fileContents(folder + u"/b.baseline.txt"_s), QByteArray("hello, world / 你好"));
}

TEST_F(EvalRunTest, WithoutTheRecognizerKeyOnlySaysSo) {
    addWav();
    for (const QStringList& extra : {QStringList{}, QStringList{u"--via-backend"_s}}) {
        // An empty entry writes nothing. The other holds a different key and the recognizer's name
        // without "=", which does not count as a key.
        for (const QByteArray& keys : {QByteArray(), QByteArray("OPENAI_API_KEY=x\nSONIOX_API_KEY\n")}) {
            if (!keys.isEmpty()) {
                developerKeys(keys);
            }
            // The variable in the process environment does not stand in for the file's entry: the
            // run still reports the key as missing.
            const EvalOutput run = eval(extra, {{u"SONIOX_API_KEY"_s, u"from-the-environment"_s}});
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.out, QByteArray("缺 SONIOX_API_KEY\n"));
        }
    }
    // The run ends before it reaches a clip, so there is neither a connection nor a baseline.
    EXPECT_EQ(recognizer.connectionCount(), 0);
    EXPECT_FALSE(QFile::exists(folder + u"/b.baseline.txt"_s));
}

// Folders and clips that hold nothing to evaluate end quietly with status 0.
TEST_F(EvalRunTest, NothingToEvaluateEndsQuietly) {
    developerKeys("SONIOX_API_KEY=dev-key\n");
    put(folder + u"/empty.wav"_s, "");
    put(folder + u"/text.wav"_s, "RIFF but not really audio");
    // 40 bytes hold the 12-byte form header and the 26-byte COMM chunk, then stop two letters into
    // the name "SSND": a valid format with no samples.
    put(folder + u"/cut.aiff"_s, aiff(StandInRecognizer::pcm(500, 3000)).left(40));
    put(folder + u"/noise.aiff"_s, QByteArray(4096, '\x7f'));
    // A folder whose name ends like a clip's must not be taken for one.
    QDir().mkpath(folder + u"/folder.wav"_s);
    EvalOutput run = eval();
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, QByteArray());

    // eval() reads the member when it is called, so the second run gets a folder that does not
    // exist.
    folder = home.file(u"missing"_s);
    run = eval();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, QByteArray());
    EXPECT_EQ(recognizer.connectionCount(), 0);
}

TEST_F(EvalRunTest, CleansUpThroughTheChatServiceAndReportsItsFailure) {
    developerKeys("SONIOX_API_KEY=dev-key\nOPENAI_API_KEY=openai-key\n");
    addWav();
    // The answers are used in order: the cold round gets the text, the warm round the refusal with
    // status 429.
    chat.answer({StandInChatCompletions::content(u"Hello world."_s),
                 StandInChatCompletions::error(u"quota exceeded"_s, 429)});
    const EvalOutput run = eval();
    ASSERT_EQ(run.records.size(), 2) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(run.records[0].value("clean", ""), "Hello world.");
    EXPECT_FALSE(run.records[0].contains("cleanup_error"));
    // A failed clean-up does not end the run: the record keeps an empty "clean", carries the
    // service's message in "cleanup_error" and still has its timings.
    EXPECT_EQ(run.records[1].value("clean", "?"), "");
    EXPECT_NE(run.records[1].value("cleanup_error", "").find("quota exceeded"), std::string::npos)
        << run.records[1].dump();
    EXPECT_GE(run.records[1].value("end_to_final_ms", -1), 0);
    // One request a round, so the warm round asks for clean-up as well.
    ASSERT_EQ(chat.completions().size(), 2);
    EXPECT_EQ(chat.completions()[0].header("Authorization"), QByteArray("Bearer openai-key"));
}

// What the user's settings give the run: terms from the dictionary (cut to 250), commands from the stored
// ones (the built-in ones when those are damaged), hints from the spoken language or none.
TEST_F(EvalRunTest, TakesTermsCommandsAndHintsFromTheSettings) {
    developerKeys("SONIOX_API_KEY=dev-key\n");
    addWav();
    QJsonArray words;
    // 300 words are more than the limit of 250 even before built-in terms are counted. Those with
    // even numbers are marked automatic, so the list mixes both kinds.
    for (int i = 0; i < 300; ++i) {
        words.append(QJsonObject{{u"id"_s, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
                                 {u"text"_s, u"word%1"_s.arg(i)},
                                 {u"auto"_s, i % 2 == 0},
                                 {u"added"_s, 0.0}});
    }
    put(home.file(u".local/share/Velmora/dictionary.json"_s), QJsonDocument(words).toJson());
    // Stored commands that do not decode: the built-in ones stand in.
    Defaults::standard().set(u"voiceCommands"_s, QByteArray("[{\"id\": 1"));

    // Capitalised and with an exclamation mark, to show that a command phrase is matched without
    // regard to either.
    recognizer.setScript(StandInRecognizer::Script().at(300, {Token::final(u"Send!"_s, 0, 280)}));

    const EvalOutput run = eval({}, {{u"VELMORA_EVAL_NO_HINTS"_s, u"1"_s}});
    ASSERT_EQ(run.records.size(), 2) << run.out.toStdString() << run.err.toStdString();
    // Matched on the raw text: "send" is one of the built-in "press Return" phrases.
    const std::string command = run.records[0].value("command", "");
    // rfind with position 0 tests for a prefix. The id that follows it is left unchecked, and the
    // phrases are looked for separately.
    EXPECT_EQ(command.rfind("rule(Velmora.CommandRule(id: ", 0), 0u) << command;
    EXPECT_NE(command.find("phrases: [\"回车\", \"发送\", \"确认\", \"enter\", \"send\", \"submit\"], "
                           "text: \"\", enter: true))"),
              std::string::npos)
        << command;
    // The warm round has no raw text, so there is nothing for a command to match.
    EXPECT_FALSE(run.records[1].contains("command"));
    ASSERT_EQ(recognizer.connectionCount(), 1);
    const QJsonObject config = recognizer.connections()[0].config;
    // With hints switched off the key is left out altogether, not sent as an empty list.
    EXPECT_FALSE(config.contains(u"language_hints"_s));
    const QJsonArray terms = config.value(u"context"_s).toObject().value(u"terms"_s).toArray();
    ASSERT_EQ(terms.size(), 250);
    const qsizetype builtIn = DictionaryStore::builtinTerms.size();
    for (qsizetype i = 0; i < builtIn; ++i) {
        EXPECT_EQ(terms[i].toString(), DictionaryStore::builtinTerms[i]);
    }
    EXPECT_EQ(terms[builtIn].toString(), u"word0"_s);
    // The words follow the built-in terms directly and in file order until the list is full. With
    // 40 built-in terms, for instance, slot 40 would hold word0 and slot 249 word209. Automatic
    // words count like the others, or the numbers would not line up.
    EXPECT_EQ(terms[249].toString(), u"word%1"_s.arg(249 - builtIn));
}

// A connection dropped mid-utterance (the simulated drop) is reconnected and nothing of the text is lost.
TEST_F(EvalRunTest, ASimulatedDropReconnectsAndKeepsTheText) {
    developerKeys("SONIOX_API_KEY=dev-key\n");
    addWav(u"b.wav"_s, 800);
    // The drop at 300 comes before the text at 700, so the words can reach the record only through
    // a later connection. The clip is 800 ms long to leave audio for that.
    recognizer.setScript(StandInRecognizer::Script().at(700, {Token::final(u"hello world"_s, 0, 680)}));
    const EvalOutput run = eval({}, {{u"VELMORA_TEST_DROP_MS"_s, u"300"_s}});
    ASSERT_GE(run.records.size(), 1) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(run.records[0].value("raw", ""), "hello world");
    EXPECT_GE(recognizer.connectionCount(), 2);
}

} // namespace
