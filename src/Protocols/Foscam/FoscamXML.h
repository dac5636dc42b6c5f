#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <optional>

namespace daze {

// The leaf values of one Foscam CGI answer, by element name.
using FoscamFields = QMap<QString, QString>;
// A command's parameters, sent in this order.
using FoscamParameters = QList<QPair<QString, QString>>;

// Reads a Foscam CGI answer ("<CGI_Result><result>0</result>...</CGI_Result>").
namespace FoscamXML {

// The answer's leaf elements, flat (an element holding others records nothing for itself, and
// nested leaves lose their parents), each under its name as written (a prefix stays part of
// it), its text trimmed, a later element of the same name replacing an earlier one; CDATA
// sections are not text. Nothing when the bytes are not well-formed XML, hold no element named
// "CGI_Result", or carry a DTD (a camera has no use for one, and its entities could expand
// without end).
std::optional<FoscamFields> parse(const QByteArray &answer);

} // namespace FoscamXML

// A decimal integer as the camera writes it: an optional "+" or "-", then digits only (no
// blanks, which QString::toInt would take); nothing when it is anything else or outside int.
std::optional<int> foscamInteger(const QString &text);

} // namespace daze
