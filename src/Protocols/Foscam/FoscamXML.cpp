/*
 * Flattens a Foscam CGI XML answer into a map from element name to trimmed text using
 * QXmlStreamReader, and parses the camera's decimal integers strictly, with explicit bounds.
 */
#include "Protocols/Foscam/FoscamXML.h"

#include <QXmlStreamReader>

#include <limits>

namespace daze {

std::optional<FoscamFields> FoscamXML::parse(const QByteArray &answer)
{
    static const QString root = QStringLiteral("CGI_Result");
    QXmlStreamReader reader(answer);
    // Names are kept as written, prefixes included, so an undeclared prefix is no error.
    reader.setNamespaceProcessing(false);
    FoscamFields fields;
    bool sawRoot = false;
    // Reset at every end tag, so only an element whose end follows its own start with nothing but
    // text between is stored: in <a><b>1</b></a>, b is stored, then a's end finds no current name
    // and stores nothing.
    std::optional<QString> current;
    QString text;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            return std::nullopt;
        case QXmlStreamReader::StartElement: {
            QString name = reader.qualifiedName().toString();
            if (name == root)
                sawRoot = true;
            current = std::move(name);
            text.clear();
            break;
        }
        case QXmlStreamReader::Characters:
            if (!reader.isCDATA())
                text += reader.text();
            break;
        case QXmlStreamReader::EndElement: {
            const QStringView name = reader.qualifiedName();
            // The root is skipped, so an empty <CGI_Result></CGI_Result> gives an empty map rather
            // than an entry for itself.
            if (current && *current == name && name != root)
                fields.insert(*current, text.trimmed());
            current.reset();
            break;
        }
        default:
            break;
        }
    }
    // hasError also covers input that stops before the document is complete.
    if (reader.hasError() || !sawRoot)
        return std::nullopt;
    return fields;
}

std::optional<int> foscamInteger(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Empty text and a lone sign give nothing.
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        // The bound is INT_MAX + 1 so "-2147483648" gets through the loop and becomes INT_MIN;
        // "2147483648" also gets through but fails the range check below. Stopping here also keeps
        // long digit strings from overflowing qint64.
        if (value > qint64(std::numeric_limits<int>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(value);
}

} // namespace daze
