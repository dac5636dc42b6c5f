/*
 * Turns an answer's bytes into a tree of ONVIFXML elements with one pass of a stream reader and a
 * stack of open elements, and walks that tree by local name. The pointers the lookups return point
 * into `children`, so they stay valid only while that element and its lists are left unchanged.
 * escaped serves request text, attributeKey names the stored attributes, and onvifDecimal reads
 * integers out of element text.
 */
#include "Protocols/ONVIF/ONVIFXML.h"

#include <QXmlStreamReader>

namespace daze {

const ONVIFXML *ONVIFXML::child(QStringView childName) const
{
    for (const ONVIFXML &element : children) {
        if (element.name == childName)
            return &element;
    }
    return nullptr;
}

const ONVIFXML *ONVIFXML::descendant(QStringView descendantName) const
{
    for (const ONVIFXML &element : children) {
        if (element.name == descendantName)
            return &element;
        // This recursion goes at most as deep as parse lets a tree grow (kMaxDepth).
        if (const ONVIFXML *found = element.descendant(descendantName))
            return found;
    }
    return nullptr;
}

QList<const ONVIFXML *> ONVIFXML::childrenNamed(QStringView childName) const
{
    QList<const ONVIFXML *> found;
    for (const ONVIFXML &element : children) {
        if (element.name == childName)
            found.append(&element);
    }
    return found;
}

std::optional<QString> ONVIFXML::attribute(const QString &key) const
{
    const auto it = attributes.constFind(key);
    if (it == attributes.constEnd())
        return std::nullopt;
    return *it;
}

QString ONVIFXML::escaped(const QString &value)
{
    QString text = value;
    // "&" goes first so the entities added next are not escaped again; "<" then becomes "&lt;",
    // not "&amp;lt;".
    text.replace(u'&', QStringLiteral("&amp;"));
    text.replace(u'<', QStringLiteral("&lt;"));
    text.replace(u'>', QStringLiteral("&gt;"));
    text.replace(u'"', QStringLiteral("&quot;"));
    text.replace(u'\'', QStringLiteral("&apos;"));
    return text;
}

QString ONVIFXML::attributeKey(const QString &qualifiedName)
{
    // With empty pieces skipped, "a::" gives "a", while ":::" gives no pieces and so stays ":::".
    const QStringList pieces = qualifiedName.split(u':', Qt::SkipEmptyParts);
    return pieces.isEmpty() ? qualifiedName : pieces.last();
}

std::optional<ONVIFXML> ONVIFXML::parse(const QByteArray &document)
{
    QXmlStreamReader reader(document);
    reader.setNamespaceProcessing(true);
    QList<ONVIFXML> stack;
    std::optional<ONVIFXML> root;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        // A DTD or entity reference anywhere refuses the whole document, not just that part.
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            return std::nullopt;
        case QXmlStreamReader::StartElement: {
            // With the stack at kMaxDepth, a 65th nested element is refused. An element opened
            // after the root has closed is refused as well.
            if (root || stack.size() >= kMaxDepth)
                return std::nullopt;
            ONVIFXML element;
            element.name = reader.name().toString();
            for (const QXmlStreamAttribute &attribute : reader.attributes())
                element.attributes.insert(attributeKey(attribute.qualifiedName().toString()),
                                          attribute.value().toString());
            stack.append(std::move(element));
            break;
        }
        case QXmlStreamReader::Characters:
            // Text outside every element (the stack is empty) is dropped.
            if (!reader.isCDATA() && !stack.isEmpty())
                stack.last().text += reader.text();
            break;
        case QXmlStreamReader::EndElement: {
            ONVIFXML element = stack.takeLast();
            // Trimming happens once, after every run is joined, so whitespace between runs is
            // kept.
            element.text = element.text.trimmed();
            if (stack.isEmpty())
                root = std::move(element);
            else
                stack.last().children.append(std::move(element));
            break;
        }
        default:
            break;
        }
    }
    // A reader error (bad nesting, an undeclared prefix, a document cut short) refuses the
    // document even if a root was already built.
    if (reader.hasError() || !root)
        return std::nullopt;
    return root;
}

std::optional<int> onvifDecimal(const QString &text)
{
    qsizetype i = 0;
    // The sign is passed over for the digit check, and toInt reads it later.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    // A lone sign or an empty text fails. Nine digits at most keep the value within int: 999999999
    // is below 2147483647.
    if (i == text.size() || text.size() - i > 9)
        return std::nullopt;
    for (qsizetype j = i; j < text.size(); ++j) {
        if (text[j] < u'0' || text[j] > u'9')
            return std::nullopt;
    }
    return text.toInt();
}

} // namespace daze
