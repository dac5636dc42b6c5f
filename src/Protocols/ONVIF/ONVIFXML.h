#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringView>

#include <optional>

namespace daze {

// One element of an ONVIF answer, read with namespace processing: names carry no prefix, and
// the lookups below are all the driver needs to pick values out of a SOAP body.
struct ONVIFXML
{
    // Deeper documents are refused: the lookups and the destructor recurse, and no ONVIF answer
    // comes near this.
    static constexpr int kMaxDepth = 64;

    QString name; // local name
    // Keyed by the text after the last ":" of the attribute's name ("xml:lang" -> "lang");
    // namespace declarations are not attributes.
    QMap<QString, QString> attributes;
    // Every character run of the element itself (not of its children), joined in document order
    // and trimmed at both ends only; CDATA sections are not collected.
    QString text;
    QList<ONVIFXML> children;

    friend bool operator==(const ONVIFXML &, const ONVIFXML &) = default;

    // The first direct child with that exact name.
    const ONVIFXML *child(QStringView childName) const;
    // The first element with that name below this one (not this one), depth first in document
    // order: a child is tested, then its whole subtree searched, before its next sibling.
    const ONVIFXML *descendant(QStringView descendantName) const;
    // Every direct child with that name, in document order.
    QList<const ONVIFXML *> childrenNamed(QStringView childName) const;
    // The attribute's value, or nothing.
    std::optional<QString> attribute(const QString &key) const;

    // The root element of a document, or nothing when the document is not well-formed XML with
    // namespaces (an undeclared prefix included), holds a DTD (SOAP forbids one, and it is the
    // door to entity expansion), or nests deeper than kMaxDepth.
    static std::optional<ONVIFXML> parse(const QByteArray &document);

    // A value placed into a request: "&" first, then "<", ">", '"' and "'" as entities; nothing
    // else changes.
    static QString escaped(const QString &value);
    // An attribute key as stored: the last non-empty piece between colons; a key without one
    // (or of colons only) stays as it is.
    static QString attributeKey(const QString &qualifiedName);
};

// A decimal integer in an answer's text: an optional sign and at most nine digits, nothing
// else (QString::toInt would also take blanks around it).
std::optional<int> onvifDecimal(const QString &text);

} // namespace daze
