/*
 * Exercises the three jobs of RTSPAuth: reading WWW-Authenticate values into Challenge records,
 * writing the Authorization header that answers one, and choosing which offered challenge to
 * answer. The digest and basic helpers build expected records with nonce and algorithm empty
 * unless given, so parsed results compare directly with operator==. Two parameter tables drive the
 * parsing cases and the choice cases, and each row is named for gtest by its name field.
 */
#include "Protocols/RTSP/RTSPAuth.h"
#include "support/TestSupport.h"

using namespace daze;
using Challenge = RTSPAuth::Challenge;
using Scheme = Challenge::Scheme;

namespace {

// Fields go in the order scheme, realm, nonce, algorithm. Omitted arguments stay nullopt, which is
// what a header lacking those parameters parses to.
Challenge digest(const QString &realm, std::optional<QString> nonce = std::nullopt,
                 std::optional<QString> algorithm = std::nullopt)
{
    return Challenge { Scheme::digest, realm, std::move(nonce), std::move(algorithm) };
}

// A Basic challenge never carries a nonce or algorithm, so both are nullopt.
Challenge basic(const QString &realm)
{
    return Challenge { Scheme::basic, realm, std::nullopt, std::nullopt };
}

} // namespace

// RFC 2069 section 2.4 gives this exchange; RFC 2617 without qop computes the same response.
// Parameters beyond realm and nonce (qop, opaque) are not echoed.
TEST(RTSPAuth, DigestAnswerMatchesThePublishedExample)
{
    // The parsed record keeps only realm, nonce and algorithm, so qop and opaque in the header
    // leave no trace in the expected value.
    const auto challenge = RTSPAuth::parseChallenge(QStringLiteral(
        R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
        R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", algorithm=MD5)"));
    ASSERT_TRUE(challenge);
    EXPECT_EQ(*challenge,
              digest(QStringLiteral("testrealm@host.com"),
                     QStringLiteral("dcd98b7102dd2f0e8b11d0f600bfb0c093"), QStringLiteral("MD5")));
    // The header lists username, realm, nonce, uri and response in that order. response is MD5 of
    // HA1:nonce:HA2, where HA1 = MD5(user:realm:password) and HA2 = MD5(method:uri).
    EXPECT_EQ(RTSPAuth::authorizationHeader(*challenge, QStringLiteral("Mufasa"),
                                            QStringLiteral("CircleOfLife"), QStringLiteral("GET"),
                                            QStringLiteral("/dir/index.html")),
              QStringLiteral(R"(Digest username="Mufasa", realm="testrealm@host.com", )"
                             R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", )"
                             R"(response="1949323746fe6a43ef61f9606e7febea")"));
}

// A quote or backslash in a user name must not end the quoted string early; the hash is over
// the name itself. The answer depends on method and URI, so SETUP of a track differs from
// DESCRIBE.
TEST(RTSPAuth, DigestFieldsAreEscapedAndHashedAsTheyAre)
{
    const Challenge challenge = digest(QStringLiteral("GStreamer RTSP Server"), QStringLiteral("abc"));
    // The user name holds a quote and a backslash, and the password holds a colon, which is the
    // separator of the hashed fields. Both are hashed unchanged; only the quoted header value
    // escapes the name, as \" and \\.
    const QString user = QStringLiteral(R"(ad"m\in)");
    const QString setup
        = RTSPAuth::authorizationHeader(challenge, user, QStringLiteral("pa:ss"), QStringLiteral("SETUP"),
                                        QStringLiteral("rtsp://127.0.0.1:554/h264/stream=0"));
    EXPECT_EQ(setup,
              QStringLiteral(R"(Digest username="ad\"m\\in", realm="GStreamer RTSP Server", nonce="abc", )"
                             R"(uri="rtsp://127.0.0.1:554/h264/stream=0", )"
                             R"(response="757b22cdd5afd90e7e2cc3411bdd822c")"));
    // Same credentials and nonce, but DESCRIBE on the base URI instead of SETUP on the track URI,
    // so the response must differ.
    EXPECT_TRUE(RTSPAuth::authorizationHeader(challenge, user, QStringLiteral("pa:ss"),
                                              QStringLiteral("DESCRIBE"),
                                              QStringLiteral("rtsp://127.0.0.1:554/h264"))
                    .endsWith(QStringLiteral(R"(response="ab18bd9e23ae40bc9d0b387ad7847879")")));
    // The escaped text reads back as the original.
    EXPECT_EQ(RTSPAuth::parseQuotedParams(QStringView(setup).mid(7)).value(QStringLiteral("username")), user);

    // Without a nonce the hash takes an empty one and the parameter is sent empty.
    EXPECT_TRUE(RTSPAuth::authorizationHeader(digest(QStringLiteral("r")), {}, {}, QStringLiteral("OPTIONS"),
                                              QStringLiteral("*"))
                    .contains(QStringLiteral(R"(nonce="")")));
}

TEST(RTSPAuth, BasicAnswerIsBase64OfUTF8)
{
    // The credential is user, colon, password, encoded as UTF-8 before Base64, so the ä adds two
    // bytes rather than one.
    EXPECT_EQ(RTSPAuth::authorizationHeader(basic(QStringLiteral("cam")), QStringLiteral("admin"),
                                            QStringLiteral("pä:ss"), QStringLiteral("DESCRIBE"),
                                            QStringLiteral("x")),
              QStringLiteral("Basic YWRtaW46cMOkOnNz"));
}

// name labels the generated test, and header is one raw header value. expected lists, in order,
// every challenge parseChallenges must return.
struct ChallengeCase
{
    const char *name;
    const char *header;
    QList<Challenge> expected;
};

class RTSPAuthChallenges : public testing::TestWithParam<ChallengeCase>
{
};

// parseChallenge must give a result exactly when parseChallenges finds at least one challenge, so
// both entry points agree on which values hold something usable.
TEST_P(RTSPAuthChallenges, ReadsEveryChallengeOfAValue)
{
    const ChallengeCase &c = GetParam();
    EXPECT_EQ(RTSPAuth::parseChallenges(QString::fromUtf8(c.header)), c.expected);
    const auto first = RTSPAuth::parseChallenge(QString::fromUtf8(c.header));
    EXPECT_EQ(first.has_value(), !c.expected.isEmpty());
}

// The table's rules: Basic without a realm and unknown schemes (Negotiate, NTLM, Bearer) yield
// nothing. A quoted value keeps its commas, while an unquoted one ends at the next comma. Blanks
// around '=' are allowed, and extra parameters such as stale and charset are not kept. Within one
// value, a new scheme name starts the next challenge.
INSTANTIATE_TEST_SUITE_P(
    Cases, RTSPAuthChallenges,
    testing::Values(
        ChallengeCase { "SchemeInCapitals", R"(DIGEST realm="r", nonce="n")", { digest("r", "n") } },
        // RFC 7235 section 2.1: parameter names are case-insensitive.
        ChallengeCase { "ParameterNamesInCapitals", R"(Digest Realm="r", NONCE="n")", { digest("r", "n") } },
        ChallengeCase { "BasicWithoutRealm", "Basic", {} },
        ChallengeCase { "QuotedCommaStays", R"(Basic realm="a, b")", { basic("a, b") } },
        ChallengeCase { "UnquotedValueEndsAtComma", "Basic realm=a, charset=UTF-8", { basic("a") } },
        ChallengeCase { "DigestWithoutNonce", R"(Digest realm="r")", { digest("r") } },
        ChallengeCase { "EscapedQuoteInRealm",
                        R"(Digest realm="say \"hi\"", nonce="n")",
                        { digest(R"(say "hi")", "n") } },
        ChallengeCase { "BlanksAroundEquals", R"(Digest realm = "r" , nonce= n)", { digest("r", "n") } },
        ChallengeCase { "OtherScheme", R"(Negotiate abc, NTLM)", {} },
        // Cameras that join challenges in one header value.
        ChallengeCase { "JoinedDigestAndBasic",
                        R"(Digest realm="d", nonce="n", stale=FALSE, Basic realm="b")",
                        { digest("d", "n"), basic("b") } },
        ChallengeCase { "JoinedAfterUnknownScheme",
                        R"(Bearer, Digest realm="d", algorithm=SHA-256)",
                        { digest("d", std::nullopt, "SHA-256") } }),
    [](const testing::TestParamInfo<ChallengeCase> &info) { return std::string(info.param.name); });

// offered holds one entry per header value, and each entry may join several challenges. secure
// means the connection uses TLS. digestOfferedBefore means an earlier response on the same
// connection offered Digest. expected is nullopt when no challenge may be answered.
struct ChoiceCase
{
    const char *name;
    QStringList offered;
    bool secure;
    bool digestOfferedBefore;
    std::optional<Challenge> expected;
};

class RTSPAuthChoice : public testing::TestWithParam<ChoiceCase>
{
};

// Digest wins whenever it is offered; Basic crosses plain TCP only when no Digest was offered.
TEST_P(RTSPAuthChoice, PrefersDigestAndNeverDowngradesOverPlainTCP)
{
    const ChoiceCase &c = GetParam();
    EXPECT_EQ(RTSPAuth::chooseChallenge(c.offered, c.secure, c.digestOfferedBefore), c.expected);
}

// The cases: a Digest with MD5 (in any case) or no algorithm is chosen over Basic and over a
// SHA-256 Digest. A Digest that cannot be answered, whether for SHA-256, a missing realm or having
// been seen earlier, still bars Basic in the clear, while TLS lets Basic through. An unknown
// scheme alone gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RTSPAuthChoice,
    testing::Values(
        ChoiceCase { "BasicListedFirst",
                     { R"(Basic realm="b")", R"(Digest realm="d", nonce="n")" },
                     false,
                     false,
                     digest("d", "n") },
        ChoiceCase { "JoinedInOneValue",
                     { R"(Basic realm="b", Digest realm="d", nonce="n")" },
                     false,
                     false,
                     digest("d", "n") },
        ChoiceCase { "BasicAlone", { R"(Basic realm="b")" }, false, false, basic("b") },
        ChoiceCase { "MD5PreferredOverSHA256",
                     { R"(Digest realm="a", algorithm=SHA-256)", R"(Digest realm="m", algorithm=md5)" },
                     false,
                     false,
                     digest("m", std::nullopt, "md5") },
        ChoiceCase { "UnusableDigestNoBasicInClear",
                     { R"(Digest realm="d", algorithm=SHA-256)", R"(Basic realm="b")" },
                     false,
                     false,
                     std::nullopt },
        ChoiceCase { "UnusableDigestBasicOverTLS",
                     { R"(Digest realm="d", algorithm=SHA-256)", R"(Basic realm="b")" },
                     true,
                     false,
                     basic("b") },
        ChoiceCase { "DigestWithoutRealmStillCounts",
                     { R"(Digest nonce="n")", R"(Basic realm="b")" },
                     false,
                     false,
                     std::nullopt },
        ChoiceCase {
            "DigestOfferedEarlierOnTheConnection", { R"(Basic realm="b")" }, false, true, std::nullopt },
        ChoiceCase { "NothingUsable", { QStringLiteral("Negotiate") }, true, false, std::nullopt }),
    [](const testing::TestParamInfo<ChoiceCase> &info) { return std::string(info.param.name); });
