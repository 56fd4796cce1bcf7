/*
 * Runs KBXHTTPSession end to end against a loopback test server: the header table, body encoding,
 * URL handling, reply checks and decoding, redirects and cookies, size limits, transport errors,
 * concurrency, sequences, cancellation and teardown. The server is started once and reset before
 * each test function. Most tests send through `start`, which records every callback into a shared
 * Outcome, or `run`, which also pumps the event loop until that Outcome has a result. Each test
 * then compares the server's request log with what the callback saw. Pure helpers
 * (acceptLanguageValue, userAgentValue, redirectVerdict) are checked directly from data tables.
 */
#include "api/KBXHTTPEngine.h"
#include "api/KBXHTTPSession.h"
#include "support/KBXTestCookies.h"
#include "support/KBXTestServer.h"
#include "util/KBXMainThread.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QHostAddress>
#include <QElapsedTimer>
#include <QTest>
#include <QUrl>

#include <cmath>

using kbxtest::cookiePairs;

// Registers the verdict enum as a metatype so a QTest data column can hold it and QFETCH can read
// it back in redirectVerdicts.
Q_DECLARE_METATYPE(KBXHTTPEngine::RedirectVerdict)

namespace {

// Holds what the callbacks of one request left behind. It is held by shared pointer because the
// lambdas fire after `start` has returned and must keep it alive. `calls` counts success and
// failure alike, so a request that ends twice, or both ways, shows up as 2.
struct Outcome {
    int calls = 0;
    bool ok = false;
    // Starts true and is only ever ANDed, so a single callback off the main thread leaves it false
    // for good.
    bool onMainThread = true;
    // Tested both as a boolean and through `->`. Tests that fail before a reply exists
    // (unencodable parameters, transport errors) expect it to be empty.
    KBXHTTPTask task;
    KBXHTTPResult result;
    // Filled only by the failure callback; `ok` stays false whenever this is set.
    KBXError error;
};
using OutcomePtr = std::shared_ptr<Outcome>;

// Sends one request and returns at once; the outcome fills in later, from the event loop. The
// method string picks the session call, and any string not matched below, not only "HEAD", ends up
// as a HEAD request.
OutcomePtr start(KBXHTTPSession &session, const QByteArray &method, const QString &url,
                 const std::optional<QJsonObject> &params = std::nullopt)
{
    // Both lambdas capture this pointer by value, so the Outcome lives as long as the session
    // keeps either callback.
    auto out = std::make_shared<Outcome>();
    auto success = [out](const KBXHTTPTask &task, const KBXHTTPResult &result) {
        ++out->calls;
        out->ok = true;
        // Checked at the moment of delivery, which is the only point where the thread can be
        // observed.
        out->onMainThread = out->onMainThread && kbxIsMainThread();
        out->task = task;
        out->result = result;
    };
    auto failure = [out](const KBXHTTPTask &task, const KBXError &error) {
        ++out->calls;
        out->onMainThread = out->onMainThread && kbxIsMainThread();
        out->task = task;
        out->error = error;
    };
    // Exact, case-sensitive match on the method bytes; callers pass upper case.
    if (method == "GET")
        session.GET(url, params, success, failure);
    else if (method == "POST")
        session.POST(url, params, success, failure);
    else if (method == "PUT")
        session.PUT(url, params, success, failure);
    else if (method == "PATCH")
        session.PATCH(url, params, success, failure);
    else if (method == "DELETE")
        session.DELETE_(url, params, success, failure);
    else
        session.HEAD(url, params, success, failure);
    // Returned before any callback has run: `calls` is 0 here.
    return out;
}

// Runs one request to its outcome. A second callback would show up in `calls`.
// Without an outcome the calling test fails here (its own checks of `out` fail next).
OutcomePtr run(KBXHTTPSession &session, const QByteArray &method, const QString &url,
               const std::optional<QJsonObject> &params = std::nullopt)
{
    // Delegates the sending to `start`, so the lambdas and the Outcome they fill are the same for
    // `run` and for tests that wait on their own.
    OutcomePtr out = start(session, method, url, params);
    // `qVerify` is called directly because QVERIFY expands to a bare `return`, which cannot
    // compile in a function that returns OutcomePtr. On timeout this records the failure with this
    // file and line, and the caller carries on with an empty outcome.
    QTest::qVerify(QTest::qWaitFor([&] { return out->calls > 0; }, 20000), "qWaitFor(outcome)",
                   "the request had no outcome within 20 s", __FILE__, __LINE__);
    // One more pass of the event loop after the first callback, so that a second, queued delivery
    // for the same request would already have raised `calls` when the test checks it.
    QCoreApplication::processEvents();
    return out;
}

// Fixed options that the header tests compare against. The two languages produce "en;q=1,
// de;q=0.9", and name, version and OS produce the User-Agent string checked in
// headerTableOnTheWire.
KBXHTTPSession::Options testOptions()
{
    KBXHTTPSession::Options o;
    o.preferredLanguages = {QStringLiteral("en"), QStringLiteral("de")};
    o.appName = QStringLiteral("Korbex");
    o.appVersion = QStringLiteral("1.0");
    o.osVersion = QStringLiteral("12.1");
    return o;
}

// Lower-cases every name into a set, so header comparisons ignore case and order, and a name sent
// twice counts once.
QSet<QByteArray> headerNames(const KBXLoopbackRequest &r)
{
    QSet<QByteArray> names;
    for (const auto &h : r.headers)
        names.insert(h.first.toLower());
    return names;
}

} // namespace

class TestHTTPSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // If the server cannot listen, QTest runs none of the test functions.
    void initTestCase()
    {
        QVERIFY(server.start());
    }

    // Runs before each test function and each data row. Checks such as `requests().isEmpty()`,
    // `size() == 1` and `last()` rely on the log starting empty here.
    void init() { server.reset(); }

    void defaultHeaderValues_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QString>("expected");
        // q starts at 1 and drops by 0.1 per language in list order.
        QTest::newRow("two") << QStringList{"en", "de"} << "en;q=1, de;q=0.9";
        // Only the first six languages are kept: q runs 1, 0.9, 0.8, 0.7, 0.6, 0.5, and "nl" and
        // "sv" are dropped.
        QTest::newRow("eight, six kept")
            << QStringList{"en", "de", "fr", "it", "es", "ja", "nl", "sv"}
            << "en;q=1, de;q=0.9, fr;q=0.8, it;q=0.7, es;q=0.6, ja;q=0.5";
        // Region subtags pass through unchanged; they are not folded into their base language.
        QTest::newRow("regions kept") << QStringList{"en-GB", "pt-BR"} << "en-GB;q=1, pt-BR;q=0.9";
        // No languages gives an empty string, not a lone separator.
        QTest::newRow("none") << QStringList{} << "";
    }
    void defaultHeaderValues()
    {
        QFETCH(QStringList, languages);
        QFETCH(QString, expected);
        QCOMPARE(KBXHTTPSession::acceptLanguageValue(languages), expected);
    }

    void userAgent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected"); // empty: only checked to be ASCII
        // The name is reduced to ASCII before use. In the accents and cyrillic rows non-ASCII
        // letters map to ASCII letters. In the emoji row the emoji is removed, leaving "A".
        QTest::newRow("ascii") << "Korbex" << "Korbex/1.0 (Mac OS X 12.1)";
        QTest::newRow("accents") << QString::fromUtf8("K\xc3\xb6rb\xc3\xa9x") << "Korbex/1.0 (Mac OS X 12.1)";
        QTest::newRow("cyrillic") << QString::fromUtf8("\xd0\x9a\xd0\xbe\xd1\x80") << "Kor/1.0 (Mac OS X 12.1)";
        QTest::newRow("emoji removed") << QString::fromUtf8("A\xf0\x9f\x98\x80") << "A/1.0 (Mac OS X 12.1)";
    }
    void userAgent()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        // Version and OS are fixed, so each row varies only the application name.
        QCOMPARE(KBXHTTPSession::userAgentValue(name, QStringLiteral("1.0"), QStringLiteral("12.1")), expected);
    }

    // A fresh session sends its two defaults and nothing of its own beyond what HTTP
    // needs; a new encoder drops every header set on the old table.
    void headerTableOnTheWire()
    {
        KBXHTTPSession session(testOptions());
        // A new session starts with the plain encoder and the JSON reply mode; later tests that
        // need otherwise switch explicitly.
        QCOMPARE(session.encoder(), KBXHTTPSession::Encoder::Plain);
        QCOMPARE(session.replyMode(), KBXHTTPSession::ReplyMode::JSON);
        server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::json("{}"); });

        QVERIFY(run(session, "GET", server.baseUrl() + "/a")->ok);
        KBXLoopbackRequest r = server.requests().last();
        // Exactly four names. Host and Accept come from the transport, and the other two are the
        // session's defaults built from testOptions. Any header the session added on its own would
        // break this set.
        QCOMPARE(headerNames(r), (QSet<QByteArray>{"host", "accept", "accept-language", "user-agent"}));
        QCOMPARE(r.header("Accept-Language"), QByteArray("en;q=1, de;q=0.9"));
        QCOMPARE(r.header("User-Agent"), QByteArray("Korbex/1.0 (Mac OS X 12.1)"));

        // Set before the request, so they go out on it; names keep the case given here.
        session.setHeader("CSRF", "tok");
        session.setHeader("scnt", "s1");
        session.setHeader("Accept", "application/json");
        QVERIFY(run(session, "GET", server.baseUrl() + "/b")->ok);
        r = server.requests().last();
        QCOMPARE(r.header("CSRF"), QByteArray("tok"));
        QCOMPARE(r.header("scnt"), QByteArray("s1"));
        // A value the session sets wins over the transport's own Accept, so the header is not sent
        // twice.
        QCOMPARE(r.header("Accept"), QByteArray("application/json")); // replaces the transport's default

        session.setHeader("CSRF", QString());   // no token held: the header goes
        session.setHeader("scnt", QString("")); // empty behaves the same
        QVERIFY(run(session, "GET", server.baseUrl() + "/c")->ok);
        r = server.requests().last();
        // A null and an empty value both remove the entry, so neither token header is sent at all,
        // not even with an empty value.
        QVERIFY(!r.hasHeader("CSRF"));
        QVERIFY(!r.hasHeader("scnt"));
        // Accept was set to a non-empty value above and is still in the table.
        QVERIFY(r.hasHeader("Accept"));

        // Headers and cache policy are changed before installEncoder, so the checks below show the
        // encoder switch resetting both.
        session.setHeader("CSRF", "tok2");
        session.setCachePolicy(KBXHTTPSession::CachePolicy::ReloadIgnoringLocalCacheData);
        session.installEncoder(KBXHTTPSession::Encoder::JSON);
        // After the switch only the two defaults remain; CSRF and the custom Accept set above are
        // gone.
        QCOMPARE(session.headers().keys(), (QList<QString>{"Accept-Language", "User-Agent"}));
        QCOMPARE(session.cachePolicy(), KBXHTTPSession::CachePolicy::Default);
        QVERIFY(run(session, "GET", server.baseUrl() + "/d")->ok);
        r = server.requests().last();
        QCOMPARE(headerNames(r), (QSet<QByteArray>{"host", "accept", "accept-language", "user-agent"}));
        QCOMPARE(r.header("Accept"), QByteArray("*/*"));
    }

    // A value with CR and LF must not start a new header line, and a name that is not a valid
    // token must not go out at all.
    void headerValuesCannotSplitTheRequest()
    {
        KBXHTTPSession session(testOptions());
        server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::json("{}"); });
        session.setHeader("X-Trust", "a\r\nInjected: 1");
        session.setHeader("Bad Name", "x");
        QVERIFY(run(session, "GET", server.baseUrl() + "/")->ok);
        const KBXLoopbackRequest r = server.requests().last();
        QVERIFY(!r.hasHeader("Injected"));
        // Each of CR and LF becomes one space, so "a\r\nInjected: 1" arrives as "a" plus two
        // spaces plus "Injected: 1". It stays inside the X-Trust value.
        QCOMPARE(r.header("X-Trust"), QByteArray("a  Injected: 1"));
        // The whole header is dropped rather than sent under a changed name.
        QVERIFY(!r.hasHeader("Bad Name"));
    }

    void bodies_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("jsonEncoder");
        QTest::addColumn<bool>("withParams");
        QTest::addColumn<QString>("presetType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType"); // empty: no header at all

        // Compact JSON with keys in sorted order (a, list, n), which is how QJsonObject stores
        // them, whatever order the test inserts them in.
        const QByteArray json = "{\"a\":true,\"list\":[1,\"x\"],\"n\":12}";
        QTest::newRow("POST json") << QByteArray("POST") << true << true << "" << json << QByteArray("application/json");
        QTest::newRow("PUT json") << QByteArray("PUT") << true << true << "" << json << QByteArray("application/json");
        // A Content-Type already in the session table is sent as given instead of the encoder's
        // own.
        QTest::newRow("POST preset type") << QByteArray("POST") << true << true << "application/json;charset=utf-8"
                                          << json << QByteArray("application/json;charset=utf-8");
        // No parameters means no body and no Content-Type, not an empty JSON object.
        QTest::newRow("POST no params") << QByteArray("POST") << true << false << "" << QByteArray() << QByteArray();
        // GET carries no body even when parameters are given.
        QTest::newRow("GET params ignored") << QByteArray("GET") << true << true << "" << QByteArray() << QByteArray();
        // The plain encoder writes form fields. The array becomes a repeated "list[]" key with the
        // brackets percent-encoded, and `true` becomes 1.
        QTest::newRow("POST plain form") << QByteArray("POST") << false << true << ""
                                         << QByteArray("a=1&list%5B%5D=1&list%5B%5D=x&n=12")
                                         << QByteArray("application/x-www-form-urlencoded");
    }
    void bodies()
    {
        QFETCH(QByteArray, method);
        QFETCH(bool, jsonEncoder);
        QFETCH(bool, withParams);
        QFETCH(QString, presetType);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);

        KBXHTTPSession session(testOptions());
        if (jsonEncoder)
            session.installEncoder(KBXHTTPSession::Encoder::JSON);
        // Rows with an empty presetType remove the entry, because an empty value deletes a header
        // (see headerTableOnTheWire).
        session.setHeader("Content-Type", presetType);
        server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::json("{}"); });
        std::optional<QJsonObject> params;
        if (withParams)
            params = QJsonObject{{"a", true}, {"n", 12}, {"list", QJsonArray{1, "x"}}};
        QVERIFY(run(session, method, server.baseUrl() + "/body", params)->ok);

        const KBXLoopbackRequest r = server.requests().last();
        QCOMPARE(r.method, method);
        QCOMPARE(r.body, body);
        // Checked separately from the value because `header()` returns empty both for a missing
        // header and for an empty one.
        QCOMPARE(r.hasHeader("Content-Type"), !contentType.isEmpty());
        QCOMPARE(r.header("Content-Type"), contentType);
        // No body in these rows makes the transport send an Expect header and wait for an interim
        // reply.
        QVERIFY(!r.hasHeader("Expect"));
    }

    // Requests of one session one after another (their transfers reuse curl handles):
    // each goes out with its own method and body, nothing left from the one before.
    void eachRequestCarriesOnlyItsOwn()
    {
        KBXHTTPSession session(testOptions());
        session.installEncoder(KBXHTTPSession::Encoder::JSON);
        server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::json("{}"); });
        const QJsonObject params{{"a", 1}};
        // The order mixes methods with and without a body: DELETE after POST, HEAD after PUT, GET
        // after POST. A method, body or length left over from the request before would show on the
        // next one.
        const QList<QByteArray> methods{"POST", "DELETE", "PUT", "HEAD", "POST", "GET", "GET"};
        // Only POST and PUT get parameters. The other methods are sent without any, so their
        // expected body is always empty.
        const auto withBody = [](const QByteArray &method) { return method == "POST" || method == "PUT"; };
        for (const QByteArray &method : methods)
            QVERIFY2(run(session, method, server.baseUrl() + "/" + method.toLower(),
                         withBody(method) ? std::optional<QJsonObject>(params) : std::nullopt)->ok,
                     method.constData());
        const QList<KBXLoopbackRequest> sent = server.requests();
        QCOMPARE(sent.size(), methods.size());
        for (qsizetype i = 0; i < sent.size(); ++i) {
            const bool body = withBody(methods[i]);
            QCOMPARE(sent[i].method, methods[i]);
            QCOMPARE(sent[i].path(), "/" + methods[i].toLower());
            // One-key object {"a":1} for every bodied request, empty for all others.
            QCOMPARE(sent[i].body, body ? QByteArray("{\"a\":1}") : QByteArray());
            QCOMPARE(sent[i].hasHeader("Content-Type"), body);
            // Content-Length must come and go with the body: a HEAD or GET after a POST must not
            // inherit it.
            QCOMPARE(sent[i].hasHeader("Content-Length"), body);
        }
    }

    void unencodableParametersFailWithoutRequest()
    {
        KBXHTTPSession session(testOptions());
        session.installEncoder(KBXHTTPSession::Encoder::JSON);
        // NaN has no JSON form, so encoding fails before anything is sent.
        OutcomePtr out = run(session, "POST", server.baseUrl() + "/x", QJsonObject{{"v", std::nan("")}});
        QCOMPARE(out->calls, 1);
        QVERIFY(!out->ok);
        // Encoding failed before a request existed, so no task comes back with the error.
        QVERIFY(!out->task);
        // The same domain string the decoder uses for JSON it cannot parse (the parse-error rows
        // of validationAndDecoding).
        QCOMPARE(out->error.domain, QString("NSCocoaErrorDomain"));
        // Nothing reached the server: the failure happens entirely inside the session.
        QVERIFY(server.requests().isEmpty());
    }

    void urlUsedAsWritten_data()
    {
        QTest::addColumn<QString>("target");
        // Each target must reach the server byte for byte: a doubled leading slash is not merged,
        // an encoded %2F in the query is not decoded, and dot segments are not resolved.
        QTest::newRow("doubled slash") << "//WebObjects/iTunesConnect.woa/ra/apps/1/iaps";
        QTest::newRow("query kept") << "/appleauth/auth/signin?widgetKey=ab%2Fc&x=1";
        QTest::newRow("dot segments") << "/a/../b/./c";
    }
    void urlUsedAsWritten()
    {
        QFETCH(QString, target);
        KBXHTTPSession session(testOptions());
        // Raw mode, so the text/plain reply is accepted and only the URL is under test.
        session.setReplyMode(KBXHTTPSession::ReplyMode::Raw);
        server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::text("ok"); });
        OutcomePtr out = run(session, "GET", server.baseUrl() + target);
        QVERIFY(out->ok);
        QCOMPARE(server.requests().last().target, target.toUtf8());
        // The task reports the URL exactly as passed in, not a normalised form.
        QCOMPARE(out->task->url, server.baseUrl() + target);
    }

    void validationAndDecoding_data()
    {
        QTest::addColumn<bool>("jsonMode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("errorDomain"); // empty: success
        QTest::addColumn<int>("errorCode");
        QTest::addColumn<QString>("description");
        QTest::addColumn<int>("underlyingCode"); // 0: none
        QTest::addColumn<QByteArray>("json");    // expected compact JSON; empty: no result

        // The domain of transport and validation errors, reused by most failing rows.
        const QString url = "NSURLErrorDomain";
        // JSON mode rejects a text/html reply even with status 200. The description ends with the
        // content type it saw.
        QTest::newRow("html in json mode") << true << 200 << QByteArray("text/html") << QByteArray("<html></html>")
                                           << url << -1016 << "Request failed: unacceptable content-type: text/html"
                                           << 0 << QByteArray();
        // Raw mode accepts any content type for a 2xx reply.
        QTest::newRow("html in raw mode") << false << 200 << QByteArray("text/html") << QByteArray("<html></html>")
                                          << "" << 0 << "" << 0 << QByteArray();
        // An empty body passes even in JSON mode with an HTML type: with nothing to decode, the
        // type is not checked, and no JSON result is set.
        QTest::newRow("204 empty") << true << 204 << QByteArray("text/html") << QByteArray() << "" << 0 << "" << 0
                                   << QByteArray();
        // A body of only whitespace succeeds without a JSON result; it is not a parse error.
        QTest::newRow("single space") << true << 200 << QByteArray("application/json") << QByteArray(" ") << "" << 0
                                      << "" << 0 << QByteArray();
        // A failing status fails the request even when the body is valid JSON of an accepted type.
        QTest::newRow("409 json") << true << 409 << QByteArray("application/json") << QByteArray("{\"e\":1}")
                                  << url << -1011 << "Request failed: conflict (409)" << 0 << QByteArray();
        QTest::newRow("409 raw") << false << 409 << QByteArray("text/plain") << QByteArray("no")
                                 << url << -1011 << "Request failed: conflict (409)" << 0 << QByteArray();
        // Status and content type both fail. The status error is reported and the content-type
        // error is attached as `underlying`, carrying -1016.
        QTest::newRow("both fail") << true << 500 << QByteArray("text/html") << QByteArray("<h1>down</h1>")
                                   << url << -1011 << "Request failed: internal server error (500)" << -1016
                                   << QByteArray();
        // Parameters after ";" are ignored, text/javascript counts as JSON, and a top-level array
        // is a valid result.
        QTest::newRow("text/javascript array") << true << 200 << QByteArray("text/javascript; charset=utf-8")
                                               << QByteArray("[1,2]") << "" << 0 << "" << 0 << QByteArray("[1,2]");
        // The type is matched without regard to case.
        QTest::newRow("mime type case") << true << 200 << QByteArray("Application/JSON") << QByteArray("{\"a\":1}")
                                        << "" << 0 << "" << 0 << QByteArray("{\"a\":1}");
        // The declared charset is honoured: one Latin-1 byte comes out as a two-byte UTF-8
        // sequence in the compact JSON.
        QTest::newRow("latin-1 charset") << true << 200 << QByteArray("application/json; charset=ISO-8859-1")
                                         << QByteArray("{\"n\":\"caf\xe9\"}") << "" << 0 << "" << 0
                                         << QByteArray("{\"n\":\"caf\xc3\xa9\"}");
        // A charset the decoder does not know falls back to UTF-8, so the same bytes decode as
        // UTF-8.
        QTest::newRow("unknown charset is utf-8") << true << 200 << QByteArray("application/json; charset=x-none")
                                                  << QByteArray("{\"n\":\"caf\xc3\xa9\"}") << "" << 0 << "" << 0
                                                  << QByteArray("{\"n\":\"caf\xc3\xa9\"}");
        // Invalid UTF-8 does not fail the request: it succeeds with the raw bytes and no JSON
        // result (empty expected json, empty error domain).
        QTest::newRow("not valid utf-8") << true << 200 << QByteArray("application/json")
                                         << QByteArray("{\"n\":\"\xff\xfe\"}") << "" << 0 << "" << 0 << QByteArray();
        // A UTF-8-encoded surrogate counts as invalid, with the same outcome as the row above.
        QTest::newRow("utf-8 encoded surrogate") << true << 200 << QByteArray("application/json; charset=UTF-8")
                                                 << QByteArray("{\"n\":\"\xed\xa0\x80\"}") << "" << 0 << "" << 0
                                                 << QByteArray();
        // A leading byte order mark is skipped before parsing.
        QTest::newRow("utf-8 with byte order mark") << true << 200 << QByteArray("application/json")
                                                    << QByteArray("\xef\xbb\xbf{\"a\":1}") << "" << 0 << "" << 0
                                                    << QByteArray("{\"a\":1}");
        // Truncated JSON fails with code 3840 and the parse-error description.
        QTest::newRow("parse error") << true << 200 << QByteArray("application/json") << QByteArray("{\"a\":")
                                     << "NSCocoaErrorDomain" << 3840
                                     << "The data couldn't be read because it isn't in the correct format." << 0
                                     << QByteArray();
        // A scalar at top level is refused with the same error as a parse failure; only objects
        // and arrays are results.
        QTest::newRow("scalar top level") << true << 200 << QByteArray("application/json") << QByteArray("42")
                                          << "NSCocoaErrorDomain" << 3840
                                          << "The data couldn't be read because it isn't in the correct format." << 0
                                          << QByteArray();
        // No Content-Type at all in JSON mode fails like a wrong one, with nothing after the colon
        // in the description.
        QTest::newRow("no content type") << true << 200 << QByteArray() << QByteArray("{}") << url << -1016
                                         << "Request failed: unacceptable content-type: " << 0 << QByteArray();
    }
    void validationAndDecoding()
    {
        QFETCH(bool, jsonMode);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, errorDomain);
        QFETCH(int, errorCode);
        QFETCH(QString, description);
        QFETCH(int, underlyingCode);
        QFETCH(QByteArray, json);

        KBXHTTPSession session(testOptions());
        session.setReplyMode(jsonMode ? KBXHTTPSession::ReplyMode::JSON : KBXHTTPSession::ReplyMode::Raw);
        // Captures the QFETCH locals by reference. This is valid because `run` does not return
        // until the reply has been handled, within this function.
        server.setHandler([&](const KBXLoopbackRequest &) {
            KBXLoopbackReply reply;
            reply.status = status;
            reply.body = body;
            if (!contentType.isEmpty())
                reply.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
            // Sent on every reply, so the task's headers can be checked on successes and failures
            // alike.
            reply.headers.append(qMakePair(QByteArray("X-Trace"), QByteArray("t1")));
            return reply;
        });
        const QString url = server.baseUrl() + "/v";
        OutcomePtr out = run(session, "GET", url);
        QCOMPARE(out->calls, 1);
        QVERIFY(out->onMainThread);
        // Even failed validations carry the task: a reply came back, unlike with transport errors.
        QVERIFY(out->task);
        QCOMPARE(out->task->statusCode, status);
        QCOMPARE(out->task->header("x-trace"), QString("t1"));
        QCOMPARE(out->task->url, url);

        if (errorDomain.isEmpty()) {
            QVERIFY2(out->ok, qPrintable(out->error.toString()));
            QCOMPARE(out->result.bytes, body);
            // Raw mode never sets JSON, and JSON-mode rows with an empty expected json (empty or
            // undecodable bodies) must not either.
            if (!jsonMode || json.isEmpty()) {
                QVERIFY(!out->result.hasJson());
            } else {
                QVERIFY(out->result.hasJson());
                const QJsonValue v = out->result.json;
                // Results are only objects or arrays (scalars fail above), so these two branches
                // cover every case. Compact serialisation makes the byte comparison exact.
                const QByteArray got = v.isObject() ? QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact)
                                                    : QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
                QCOMPARE(got, json);
            }
            return;
        }
        QVERIFY(!out->ok);
        QCOMPARE(out->error.domain, errorDomain);
        QCOMPARE(out->error.code, qint64(errorCode));
        QCOMPARE(out->error.description, description);
        // Validation errors carry the request URL, the full body and the response, so callers can
        // read the status from them.
        QCOMPARE(out->error.failingUrl, url);
        QCOMPARE(out->error.responseBody, body);
        QVERIFY(out->error.response);
        QCOMPARE(out->error.httpStatus(), status);
        // 0 stands for "no underlying error", which matches the column's convention.
        QCOMPARE(out->error.underlying ? int(out->error.underlying->code) : 0, underlyingCode);
        // The underlying error repeats the content-type message, built from the header bytes read
        // as Latin-1.
        if (out->error.underlying)
            QCOMPARE(out->error.underlying->description,
                     QString("Request failed: unacceptable content-type: ") + QString::fromLatin1(contentType));
    }

    // The mode that decodes a reply is the one in force when the reply completes.
    void replyModeAtCompletion()
    {
        KBXHTTPSession session(testOptions());
        session.setReplyMode(KBXHTTPSession::ReplyMode::Raw);
        server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::text("<p>hi</p>"); });
        // The server answers from this thread's event loop, so the switch below
        // always happens before the reply exists.
        OutcomePtr out = start(session, "GET", server.baseUrl() + "/late");
        // Switched after the request is sent but before the reply exists. The text reply would
        // pass in Raw mode, so a -1016 failure proves the JSON mode was applied at completion.
        session.setReplyMode(KBXHTTPSession::ReplyMode::JSON);
        // Waits for the callback itself because `run` would start a new request.
        QTRY_COMPARE_WITH_TIMEOUT(out->calls, 1, 20000);
        QVERIFY(!out->ok);
        QCOMPARE(out->error.code, qint64(-1016));
    }

    void headersOfTheReply()
    {
        KBXHTTPSession session(testOptions());
        server.setHandler([](const KBXLoopbackRequest &) {
            return KBXLoopbackReply::json("{}")
                .withHeader("Set-Cookie", "a=1; Path=/")
                .withHeader("X-Apple-ID-Session-Id", "sid")
                .withHeader("set-cookie", "b=2; Path=/; HttpOnly");
        });
        OutcomePtr out = run(session, "GET", server.baseUrl() + "/h");
        QVERIFY(out->ok);
        // Repeated headers are joined with ", " in arrival order, even when the name's case
        // differs between them. Lookup ignores case.
        QCOMPARE(out->task->header("Set-Cookie"), QString("a=1; Path=/, b=2; Path=/; HttpOnly"));
        QCOMPARE(out->task->header("x-apple-id-session-id"), QString("sid"));
        // A header the reply lacks reads as a null QString, not an empty one.
        QVERIFY(out->task->header("Location").isNull());
    }

    // Redirects are followed; cookies of every reply are kept and sent on; the
    // callback sees the final reply only.
    void redirectsAndCookies()
    {
        KBXHTTPSession session(testOptions());
        server.setHandler([](const KBXLoopbackRequest &r) {
            if (r.path() == "/start")
                return KBXLoopbackReply::redirect("/final")
                    .withHeader("Set-Cookie", "r1=one; Path=/")
                    .withHeader("Set-Cookie", "r2=two; Path=/");
            if (r.path() == "/final")
                return KBXLoopbackReply::json("{\"done\":true}").withHeader("Set-Cookie", "f=3; Path=/");
            return KBXLoopbackReply::json("{}");
        });
        session.installEncoder(KBXHTTPSession::Encoder::JSON);
        // POST with a JSON body. The 302 from `redirect` is expected to turn it into a GET, as
        // sameSiteRedirectMethods shows.
        OutcomePtr out = run(session, "POST", server.baseUrl() + "/start", QJsonObject{{"k", 1}});
        QVERIFY(out->ok);
        // Status, URL and headers are all those of the final reply; nothing of the redirect
        // reaches the callback.
        QCOMPARE(out->task->statusCode, 200);
        QCOMPARE(out->task->url, server.baseUrl() + "/final");
        QCOMPARE(out->task->header("Set-Cookie"), QString("f=3; Path=/"));
        QVERIFY(out->task->header("Location").isNull());

        const QList<KBXLoopbackRequest> reqs = server.requests();
        // The original request plus the one redirected request, and no more.
        QCOMPARE(reqs.size(), 2);
        QCOMPARE(reqs[1].target, QByteArray("/final"));
        // Cookies set by the redirect reply are already sent on the request that follows it.
        // `cookiePairs` splits the header into a set, so their order does not matter.
        QCOMPARE(cookiePairs(reqs[1].header("Cookie")), (QSet<QByteArray>{"r1=one", "r2=two"}));

        QVERIFY(run(session, "GET", server.baseUrl() + "/later")->ok);
        // A later, unrelated request sends cookies from both replies: the jar keeps what every hop
        // set.
        QCOMPARE(cookiePairs(server.requests().last().header("Cookie")), (QSet<QByteArray>{"r1=one", "r2=two", "f=3"}));
    }

    // A same-site redirect is followed the way browsers do: 301/302 turn a POST into
    // a GET without its body, 303 always does, 307/308 repeat the request as it was.
    void sameSiteRedirectMethods_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("bodyKept");
        QTest::newRow("301") << 301 << QByteArray("GET") << false;
        QTest::newRow("302") << 302 << QByteArray("GET") << false;
        QTest::newRow("303") << 303 << QByteArray("GET") << false;
        QTest::newRow("307") << 307 << QByteArray("POST") << true;
        QTest::newRow("308") << 308 << QByteArray("POST") << true;
    }
    void sameSiteRedirectMethods()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, method);
        QFETCH(bool, bodyKept);
        KBXHTTPSession session(testOptions());
        session.installEncoder(KBXHTTPSession::Encoder::JSON);
        // A session header that must survive a same-site redirect.
        session.setHeader("scnt", "scnt-value");
        server.setHandler([status](const KBXLoopbackRequest &r) {
            if (r.path() == "/from")
                return KBXLoopbackReply::redirect("/to", status);
            return KBXLoopbackReply::json("{}");
        });
        QVERIFY(run(session, "POST", server.baseUrl() + "/from", QJsonObject{{"k", 1}})->ok);
        const QList<KBXLoopbackRequest> reqs = server.requests();
        QCOMPARE(reqs.size(), 2);
        QCOMPARE(reqs[1].method, method);
        // With 301/302/303 the follow-up request is a GET with no body and no Content-Type. With
        // 307/308 both are kept.
        QCOMPARE(reqs[1].body.isEmpty(), !bodyKept);
        QCOMPARE(reqs[1].hasHeader("Content-Type"), bodyKept);
        QCOMPARE(reqs[1].header("scnt"), QByteArray("scnt-value")); // same site: the table goes along
    }

    // A same-site redirect loop ends after 16 redirects instead of going on for ever.
    void redirectLoopEnds()
    {
        KBXHTTPSession session(testOptions());
        server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::redirect("/loop", 302); });
        OutcomePtr out = run(session, "GET", server.baseUrl() + "/loop");
        QCOMPARE(out->calls, 1);
        QVERIFY(!out->ok);
        // The error code the loop ends with once the limit is reached.
        QCOMPARE(out->error.code, qint64(-1007));
        // 17 = the first request plus 16 followed redirects; the 17th redirect is not followed.
        QCOMPARE(server.requests().size(), 17);
    }

    void redirectVerdicts_data()
    {
        using V = KBXHTTPEngine::RedirectVerdict;
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<V>("verdict");
        // The query on the source URL plays no part in the verdict.
        const QByteArray https = "https://idmsa.example.test/appleauth/auth/signin?widgetKey=k";
        QTest::newRow("same site") << https << QByteArray("https://idmsa.example.test/auth") << V::Follow;
        // Host names compare without case, and an explicit :443 equals https's default port, so
        // both are the same site.
        QTest::newRow("host in other case") << https << QByteArray("https://IDMSA.example.test/auth") << V::Follow;
        QTest::newRow("default port written out") << https << QByteArray("https://idmsa.example.test:443/a") << V::Follow;
        QTest::newRow("http same site") << QByteArray("http://127.0.0.1:8001/a") << QByteArray("http://127.0.0.1:8001/b")
                                        << V::Follow;
        // Going from https to http is reported as a downgrade even to another host, so this check
        // comes before the host comparison.
        QTest::newRow("https to http") << https << QByteArray("http://idmsa.example.test/auth") << V::Downgrade;
        QTest::newRow("https to http elsewhere") << https << QByteArray("http://evil.test/") << V::Downgrade;
        // An upgrade is not followed either: any change of scheme other than the downgrade is
        // OtherScheme.
        QTest::newRow("http to https") << QByteArray("http://a.test/") << QByteArray("https://a.test/") << V::OtherScheme;
        QTest::newRow("other host") << https << QByteArray("https://evil.test/auth") << V::OtherSite;
        // Only the exact host counts: a subdomain, another port, a different loopback address or
        // added user info all make another site.
        QTest::newRow("subdomain") << https << QByteArray("https://x.idmsa.example.test/") << V::OtherSite;
        QTest::newRow("other port") << https << QByteArray("https://idmsa.example.test:8443/") << V::OtherSite;
        QTest::newRow("other loopback address") << QByteArray("http://127.0.0.11:9/a") << QByteArray("http://127.0.0.12:9/a")
                                                << V::OtherSite;
        QTest::newRow("user info") << https << QByteArray("https://u:p@idmsa.example.test/") << V::OtherSite;
        QTest::newRow("ftp") << https << QByteArray("ftp://idmsa.example.test/") << V::OtherScheme;
        // A target with no host cannot be judged at all.
        QTest::newRow("no host") << https << QByteArray("https:///path") << V::Unusable;
    }
    void redirectVerdicts()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(KBXHTTPEngine::RedirectVerdict, verdict);
        // Compared as ints, so a mismatch prints the two numbers.
        QCOMPARE(int(KBXHTTPEngine::redirectVerdict(from, to)), int(verdict));
    }

    // A redirect to another site ends the request: nothing (neither the body with its
    // password nor the session's headers) reaches the other host.
    void crossSiteRedirectIsRefused_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("307") << 307;
        QTest::newRow("302") << 302;
    }
    void crossSiteRedirectIsRefused()
    {
        QFETCH(int, status);
        KBXLoopbackServer other;
        QVERIFY(other.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        other.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::json("{}"); });
        const QByteArray target = other.baseUrl().toUtf8() + "/collect";
        server.setHandler([target, status](const KBXLoopbackRequest &) {
            return KBXLoopbackReply::redirect(target, status);
        });
        KBXHTTPSession session(testOptions());
        session.installEncoder(KBXHTTPSession::Encoder::JSON);
        session.setHeader("scnt", "scnt-value");
        // Set in the session's header table, so a leak would show as a request to `other` carrying
        // this value.
        session.setHeader("Set-Cookie", "DES123456=trust");
        const QString url = server.baseUrl() + "/appleauth/auth/signin?widgetKey=key";
        OutcomePtr out = run(session, "POST", url, QJsonObject{{"password", "secret"}});
        QCOMPARE(out->calls, 1);
        QVERIFY(!out->ok);
        QCOMPARE(out->error.code, KBXURLError::RedirectRefused);
        // The message names the host and port that redirected, not the target.
        QCOMPARE(out->error.description,
                 QStringLiteral("127.0.0.1:%1 redirected to another site; the request was stopped.").arg(server.port()));
        // The query, which here carries a key, is cut from the failing URL.
        QCOMPARE(out->error.failingUrl, server.baseUrl() + "/appleauth/auth/signin"); // no query
        QCOMPARE(out->error.httpStatus(), status);
        // Lets any connection to `other` be accepted before its log is counted.
        QCoreApplication::processEvents();
        QCOMPARE(other.requests().size(), 0);
        // Only the original POST was sent; the redirect was not followed to any host.
        QCOMPARE(server.requests().size(), 1);
    }

    // Replies over the limit end with -1103 and nothing of their body, whether the
    // length is declared up front or only shows while reading; one at the limit passes.
    void oversizedReplies_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("declared");
        QTest::addColumn<bool>("ok");
        // 1 MiB = 1,048,576 bytes; the rows probe 64 times that, one byte over, and exactly the
        // limit.
        const qint64 limit = 1024 * 1024;
        // "declared" sends the length up front, so the reply can be refused before any body
        // arrives. "streamed" only reveals the size while reading.
        QTest::newRow("declared, far over") << 64 * limit << true << false;
        QTest::newRow("streamed, far over") << 64 * limit << false << false;
        QTest::newRow("streamed, one byte over") << limit + 1 << false << false;
        QTest::newRow("exactly the limit") << limit << false << true;
    }
    void oversizedReplies()
    {
        QFETCH(qint64, bytes);
        QFETCH(bool, declared);
        QFETCH(bool, ok);
        KBXHTTPSession::Options options = testOptions();
        options.maxReplyBytes = 1024 * 1024;
        KBXHTTPSession session(options);
        session.setReplyMode(KBXHTTPSession::ReplyMode::Raw);
        server.setHandler([bytes, declared](const KBXLoopbackRequest &) {
            return KBXLoopbackReply::stream(bytes, declared, "application/octet-stream");
        });
        OutcomePtr out = run(session, "GET", server.baseUrl() + "/big?token=t");
        QCOMPARE(out->calls, 1);
        QCOMPARE(out->ok, ok);
        if (ok) {
            QCOMPARE(out->result.bytes.size(), bytes);
            return;
        }
        QCOMPARE(out->error.code, KBXURLError::DataLengthExceedsMaximum);
        QCOMPARE(out->error.description,
                 QStringLiteral("The reply of 127.0.0.1:%1 was larger than 1 MB.").arg(server.port()));
        // The query "?token=t" is dropped from the failing URL, as in crossSiteRedirectIsRefused.
        QCOMPARE(out->error.failingUrl, server.baseUrl() + "/big");
        // The partly read body is discarded, not handed over.
        QVERIFY(out->error.responseBody.isEmpty());
    }

    // A head that never ends is cut off like a body.
    void oversizedHead()
    {
        KBXHTTPSession session(testOptions());
        server.setHandler([](const KBXLoopbackRequest &) {
            KBXLoopbackReply reply = KBXLoopbackReply::json("{}");
            // Forty headers of 8,000 bytes each, 320,000 bytes of values in all, under the default
            // options of testOptions.
            for (int i = 0; i < 40; ++i)
                reply.withHeader("X-Filler-" + QByteArray::number(i), QByteArray(8000, 'h'));
            return reply;
        });
        OutcomePtr out = run(session, "GET", server.baseUrl() + "/head");
        QVERIFY(!out->ok);
        // Same code as an oversized body; there is no separate error for the head.
        QCOMPARE(out->error.code, KBXURLError::DataLengthExceedsMaximum);
    }

    void transportErrors_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        // Each kind maps to its own code: no reply within the timeout, a closed connection, no
        // listener.
        QTest::newRow("silent server") << "hang" << -1001;
        QTest::newRow("dropped connection") << "drop" << -1005;
        QTest::newRow("refused") << "refused" << -1004;
    }
    void transportErrors()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        KBXHTTPSession::Options options = testOptions();
        options.timeoutMs = 60000;
        KBXHTTPSession session(options);
        // The option says 60 s but the setter's 400 ms wins. Otherwise the "hang" row would run
        // into `run`'s 20 s wait.
        session.setTimeoutMs(400);
        QString url = server.baseUrl() + "/t";
        if (kind == "hang") {
            server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::hang(); });
        } else if (kind == "drop") {
            server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::drop(); });
        } else {
            // Takes a free port from the OS, then closes it, so the connect is refused.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            url = QString("http://127.0.0.1:%1/t").arg(closed.serverPort());
            closed.close();
        }
        OutcomePtr out = run(session, "GET", url);
        QCOMPARE(out->calls, 1);
        QVERIFY(!out->ok);
        QCOMPARE(out->error.domain, QString("NSURLErrorDomain"));
        QCOMPARE(out->error.code, qint64(code));
        QCOMPARE(out->error.failingUrl, url);
        // No reply was received, so there is no task.
        QVERIFY(!out->task);
    }

    // Many requests in flight: each ends exactly once, on the main thread, with its own reply.
    void concurrentRequestsEachEndOnce()
    {
        KBXHTTPSession session(testOptions());
        server.setHandler([](const KBXLoopbackRequest &r) {
            if (r.path().endsWith("/bad"))
                return KBXLoopbackReply::json("{}", 404);
            return KBXLoopbackReply::json("{\"p\":\"" + r.path() + "\"}");
        });
        QList<OutcomePtr> outs;
        // URLs whose index is a multiple of 3 (0, 3, 6, 9) end in /bad and get 404; the other
        // eight succeed. All twelve are in flight together.
        for (int i = 0; i < 12; ++i)
            outs << start(session, "GET", server.baseUrl() + QString("/r%1%2").arg(i).arg(i % 3 ? "" : "/bad"));
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(outs.begin(), outs.end(), [](auto &o) { return o->calls > 0; }), 20000);
        // Lets any duplicate callback that is still queued run before `calls` is checked.
        QCoreApplication::processEvents();
        for (int i = 0; i < outs.size(); ++i) {
            QCOMPARE(outs[i]->calls, 1);
            QVERIFY(outs[i]->onMainThread);
            QCOMPARE(outs[i]->ok, i % 3 != 0);
            if (outs[i]->ok)
                QCOMPARE(outs[i]->result.json.toObject().value("p").toString(), QString("/r%1").arg(i));
        }
    }

    // A sequence: strictly one request after another (each leaves only after the
    // reply before it, which the server holds back a while), each reply delivered
    // once, in order, on the main thread, with the transform applied; the first
    // failure ends it and no later request is sent.
    void sequenceRunsOneAfterAnotherAndStopsAtTheFirstFailure()
    {
        KBXHTTPSession session(testOptions());
        // Set once on the session; every request of the sequence must carry it.
        session.setHeader(QStringLiteral("X-Team"), QStringLiteral("7"));
        QElapsedTimer clock;
        clock.start();
        QList<qint64> arrivals;
        server.setHandler([&](const KBXLoopbackRequest &r) {
            arrivals << clock.elapsed();
            if (r.path().endsWith("/bad"))
                return KBXLoopbackReply::json("{}", 500);
            KBXLoopbackReply reply = KBXLoopbackReply::json("{\"p\":\"" + r.path() + "\"}");
            // Each good reply is held back 40 ms. The next request's arrival at least 35 ms later
            // (allowing for timer granularity) shows it left only after that reply.
            reply.delayMs = 40;
            return reply;
        });
        const QString base = server.baseUrl();
        const QStringList urls{base + "/a", base + "/b", base + "/c", base + "/bad", base + "/never"};
        QList<QPair<int, QString>> delivered;
        bool mainThread = true;
        int failures = 0;
        KBXError failure;
        // Arguments: URLs, a transform for each result, a per-item success callback with the
        // item's index, and one failure callback. Only requests up to the first failure are sent.
        session.GETSequence(
            urls,
            [](const KBXHTTPResult &result) {
                // Replaces the JSON with the upper-cased path, so `delivered` can only hold "/A"
                // and so on if the transform ran before delivery.
                return QJsonValue(result.json.toObject().value(QLatin1String("p")).toString().toUpper());
            },
            [&](int index, const KBXHTTPTask &task, const KBXHTTPResult &result) {
                mainThread = mainThread && kbxIsMainThread();
                QVERIFY(task);
                delivered.append({index, result.json.toString()});
            },
            [&](const KBXHTTPTask &task, const KBXError &error) {
                mainThread = mainThread && kbxIsMainThread();
                QVERIFY(task);
                ++failures;
                failure = error;
            });
        QVERIFY(QTest::qWaitFor([&] { return failures > 0; }, 20000));
        // Extra time for a wrong fifth request or a second failure to show up before the counts
        // are checked.
        QTest::qWait(100);
        QCOMPARE(delivered, (QList<QPair<int, QString>>{{0, "/A"}, {1, "/B"}, {2, "/C"}}));
        QCOMPARE(failures, 1);
        QCOMPARE(failure.httpStatus(), 500);
        QVERIFY(mainThread);
        const QList<KBXLoopbackRequest> requests = server.requests();
        // /a, /b, /c and /bad; /never was not sent once /bad failed.
        QCOMPARE(requests.size(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(requests[i].path(), QUrl(urls[i]).path().toUtf8());
            QCOMPARE(requests[i].header("X-Team"), QByteArray("7"));
        }
        // Gaps 1..3 compare each request with the one before it. /bad itself is not delayed, but
        // it must still wait for /c's reply.
        for (int i = 1; i < 4; ++i)
            QVERIFY2(arrivals[i] - arrivals[i - 1] >= 35, qPrintable(QString("request %1 did not wait").arg(i)));
    }

    // Quick replies may travel to the main thread together, but none waits for a
    // slow one after it: while the server holds the last request back, every reply
    // before it has been delivered, in order.
    void quickRepliesDoNotWaitForASlowOne()
    {
        KBXHTTPSession session(testOptions());
        server.setHandler([](const KBXLoopbackRequest &r) {
            KBXLoopbackReply reply = KBXLoopbackReply::json("{}");
            if (r.path().endsWith("/slow"))
                reply.delayMs = 4000;
            return reply;
        });
        QStringList urls;
        for (int i = 0; i < 30; ++i)
            urls << server.baseUrl() + QStringLiteral("/q%1").arg(i);
        urls << server.baseUrl() + "/slow";
        QList<int> delivered;
        session.GETSequence(
            urls, nullptr, [&](int index, const KBXHTTPTask &, const KBXHTTPResult &) { delivered << index; },
            [&](const KBXHTTPTask &, const KBXError &) { delivered << -1; });
        // The server answers from this thread: it must answer at once, without the
        // pauses of qWaitFor, for the quick replies to come close together.
        QElapsedTimer waited;
        waited.start();
        // Tight loop of short waits so the server answers each request at once. The limit is 2.5
        // s, below the slow reply's 4 s delay.
        while (delivered.size() < 30 && waited.elapsed() < 2500)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        QCOMPARE(delivered.size(), 30);
        // All 31 requests have been sent, the slow one included, yet only the 30 quick replies
        // have been delivered so far.
        QCOMPARE(server.requests().size(), 31); // the slow one is still out
        QVERIFY(QTest::qWaitFor([&] { return delivered.size() == 31; }, 20000));
        QList<int> expected;
        for (int i = 0; i < 31; ++i)
            expected << i;
        // Indexes 0..30 in order, each once; a -1 for a failure would not match.
        QCOMPARE(delivered, expected);
    }

    // A cancelled sequence sends no further request and delivers nothing more.
    void cancelledSequenceEnds()
    {
        KBXHTTPSession session(testOptions());
        server.setHandler([](const KBXLoopbackRequest &) {
            KBXLoopbackReply reply = KBXLoopbackReply::json("{}");
            // Long enough for the cancel below to land while the first reply is still held back.
            reply.delayMs = 200;
            return reply;
        });
        int calls = 0;
        const quint64 id = session.GETSequence(
            {server.baseUrl() + "/1", server.baseUrl() + "/2", server.baseUrl() + "/3"}, nullptr,
            [&](int, const KBXHTTPTask &, const KBXHTTPResult &) { ++calls; },
            [&](const KBXHTTPTask &, const KBXError &) { ++calls; });
        // Cancels only after the first request is out, so its reply is also pending.
        QVERIFY(QTest::qWaitFor([&] { return server.requests().size() == 1; }, 20000));
        session.cancelSequence(id);
        // 600 ms, enough for the three 200 ms replies to have come back had the sequence gone on.
        QTest::qWait(600);
        // Not even the reply of the request already sent is delivered after the cancel.
        QCOMPARE(calls, 0);
        QCOMPARE(server.requests().size(), 1);
    }

    void destroyingTheSessionDropsPendingCallbacks()
    {
        // The server never answers, so the request is still open when the session dies.
        server.setHandler([](const KBXLoopbackRequest &) { return KBXLoopbackReply::hang(); });
        OutcomePtr out;
        {
            KBXHTTPSession session(testOptions());
            out = start(session, "GET", server.baseUrl() + "/pending");
            // Makes sure the request really went out before the session goes out of scope.
            QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 20000);
        }
        // Runs anything still queued, so a late delivery to the dead session's callbacks would
        // show in `calls`.
        QCoreApplication::processEvents();
        QCOMPARE(out->calls, 0);
    }

private:
    // Shared by all test functions: started in initTestCase and reset in init. Its handler runs on
    // this thread's event loop.
    kbxtest::KBXTestServer server;
};

// Needs no GUI: a core application with an event loop, which the loopback server and the session's
// deliveries both depend on.
QTEST_GUILESS_MAIN(TestHTTPSession)
#include "test_http_session.moc"
