#pragma once

#include <QString>
#include <QUuid>

#include <optional>

namespace daze {

// Every stored or keyed UUID is written as 36 upper-case characters without braces
// ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); QUuid's own text is lower case with braces.
QString uuidText(const QUuid &id);

// Reads a UUID in any case, with or without braces; nothing for any other text.
std::optional<QUuid> uuidFromText(const QString &text);

} // namespace daze
