#include "Base/LogRedaction.h"

#include <QRegularExpression>

namespace daze {

QString redactSecrets(const QString &text)
{
    // Cheap test first: most lines carry neither a URL nor a query.
    if (!text.contains(QLatin1Char('@')) && !text.contains(QLatin1Char('=')))
        return text;

    // scheme://user[:password]@ -> scheme:// (up to the last "@" before the path, as a password
    // may hold one)
    static const QRegularExpression userInfo(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s]*@)"));
    // Query-style secrets: pwd=..., password=..., token=..., usrPwd=..., key=..., passwd=...
    static const QRegularExpression secretParameter(
        QStringLiteral(R"(\b(pwd|passwd|password|usrPwd|token|access_token|key|secret)=([^&\s"']*))"),
        QRegularExpression::CaseInsensitiveOption);

    QString redacted = text;
    redacted.replace(userInfo, QStringLiteral("\\1"));
    redacted.replace(secretParameter, QStringLiteral("\\1=<redacted>"));
    return redacted;
}

} // namespace daze
