/*
 * Tests the ONVIFXML parser and its helpers. parse turns bytes into an optional element tree, and
 * the tests query that tree by local name with child, descendant and childrenNamed, then check
 * each element's name, attributes and joined text. Further tests cover attributeKey's prefix
 * cutting, the documents parse refuses, the nesting limit kMaxDepth, and the escaped helper.
 */
#include "Protocols/ONVIF/ONVIFXML.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace daze;

namespace {

// Uses EXPECT rather than ASSERT so a failed parse is recorded without leaving the test. The
// default ONVIFXML it then returns makes later checks fail on empty content instead of
// dereferencing a missing value.
ONVIFXML parsed(const char *text)
{
    const std::optional<ONVIFXML> root = ONVIFXML::parse(QByteArray(text));
    EXPECT_TRUE(root) << text;
    return root.value_or(ONVIFXML {});
}

TEST(ONVIFXML, DescendantIsPreOrderAndChildIsDirect)
{
    // descendant reaches the c nested under b ("inner") before the later direct c, so its search
    // is depth-first in document order. child looks only at direct children and finds "direct".
    const ONVIFXML a = parsed("<a><b><c>inner</c></b><c>direct</c></a>");
    ASSERT_NE(a.descendant(u"c"), nullptr);
    EXPECT_EQ(a.descendant(u"c")->text, QStringLiteral("inner"));
    ASSERT_NE(a.child(u"c"), nullptr);
    EXPECT_EQ(a.child(u"c")->text, QStringLiteral("direct"));
    // The element itself is never its own descendant.
    EXPECT_EQ(a.descendant(u"a"), nullptr);
    // Only direct children are counted: the nested c under b is not included, so the count is one,
    // not two.
    EXPECT_EQ(a.childrenNamed(u"c").size(), 1);
    // Name lookups are case-sensitive, so "C" does not match the element c.
    EXPECT_EQ(a.child(u"C"), nullptr);
}

TEST(ONVIFXML, NamesAttributesAndText)
{
    const ONVIFXML root
        = parsed("<?xml version=\"1.0\"?>"
                 "<env:Envelope xmlns:env=\"urn:e\" xmlns:tt=\"urn:t\" xml:lang=\"en\" tt:token=\"T1\""
                 " plain=\"p\">\n  <env:Body> first <!-- note --> second<tt:x/>third "
                 "<![CDATA[hidden]]></env:Body></env:Envelope>");
    EXPECT_EQ(root.name, QStringLiteral("Envelope"));
    // Namespace declarations are not attributes; prefixes are cut.
    const QMap<QString, QString> expected { { QStringLiteral("lang"), QStringLiteral("en") },
                                            { QStringLiteral("token"), QStringLiteral("T1") },
                                            { QStringLiteral("plain"), QStringLiteral("p") } };
    EXPECT_EQ(root.attributes, expected);
    ASSERT_NE(root.child(u"Body"), nullptr);
    // Every run joined, trimmed at the ends only, CDATA left out.
    EXPECT_EQ(root.child(u"Body")->text, QStringLiteral("first  secondthird"));
    // The self-closing tt:x is the Body's first child element, and its prefix is cut the same way
    // as the element names.
    EXPECT_EQ(root.child(u"Body")->children.first().name, QStringLiteral("x"));
    // The Envelope holds only the Body element and no text of its own, so its text is empty.
    EXPECT_EQ(root.text, QString());
}

TEST(ONVIFXML, AttributeKeys)
{
    // As the rows show, the key is the last non-empty part between colons ("a::" gives "a"). A key
    // with no non-empty part at all is kept whole.
    const std::pair<const char *, const char *> rows[] = {
        { "token", "token" }, { "tt:token", "token" }, { "a:b:c", "c" }, { "a::", "a" },
        { ":", ":" },         { "::", "::" },
    };
    for (const auto &[key, expected] : rows)
        EXPECT_EQ(ONVIFXML::attributeKey(QString::fromLatin1(key)), QString::fromLatin1(expected)) << key;
}

TEST(ONVIFXML, RefusedDocuments)
{
    QByteArray deep;
    // deep nests kMaxDepth + 1 elements and is refused, while deepest nests exactly kMaxDepth and
    // parses. So a depth equal to the limit is still allowed.
    for (int i = 0; i < ONVIFXML::kMaxDepth + 1; ++i)
        deep += "<e>";
    for (int i = 0; i < ONVIFXML::kMaxDepth + 1; ++i)
        deep += "</e>";
    QByteArray deepest;
    for (int i = 0; i < ONVIFXML::kMaxDepth; ++i)
        deepest += "<e>";
    for (int i = 0; i < ONVIFXML::kMaxDepth; ++i)
        deepest += "</e>";
    EXPECT_TRUE(ONVIFXML::parse(deepest));

    const QByteArray rows[] = {
        "",
        "<a><b></a>",
        "<a>",
        "not xml",
        // Undeclared prefix: not well-formed with namespaces, so no tree.
        "<env:Envelope><env:Body/></env:Envelope>",
        "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
        "<!DOCTYPE a><a/>",
        "<a/><b/>",
        deep,
    };
    // Each row must give no tree: empty input, mismatched or unclosed tags, plain text, a DOCTYPE
    // with or without internal entities, and two root elements.
    for (const QByteArray &document : rows)
        EXPECT_FALSE(ONVIFXML::parse(document)) << document.left(80).toStdString();
}

TEST(ONVIFXML, EscapingReplacesAmpersandFirst)
{
    EXPECT_EQ(ONVIFXML::escaped(QStringLiteral("a&<b>\"c'")), QStringLiteral("a&amp;&lt;b&gt;&quot;c&apos;"));
    // An existing entity gets its ampersand escaped again. This holds only because & is replaced
    // before the other replacements add ampersands of their own.
    EXPECT_EQ(ONVIFXML::escaped(QStringLiteral("&lt;")), QStringLiteral("&amp;lt;"));
    // Non-ASCII letters and tabs pass through unchanged; only the five markup characters are
    // replaced.
    EXPECT_EQ(ONVIFXML::escaped(QStringLiteral("wörd\t")), QStringLiteral("wörd\t"));
}

} // namespace
