#include "Base/UuidText.h"

namespace daze {

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> uuidFromText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() != 36 && trimmed.size() != 38)
        return std::nullopt;
    const QUuid id = QUuid::fromString(trimmed);
    if (id.isNull() && trimmed != QStringLiteral("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}

} // namespace daze
