#include "Storage/SettingsFileStore.h"

#include "Storage/StorageLog.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringView>

namespace daze {

namespace {

// A value's text with QSettings' quoting undone: quotes dropped, backslash escapes of a quote
// or a backslash read, every comma kept.
QString unquoted(const QString &text)
{
    QString value;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'"')
            continue;
        if (c == u'\\' && i + 1 < text.size() && (text.at(i + 1) == u'"' || text.at(i + 1) == u'\\'))
            value += text.at(++i);
        else
            value += c;
    }
    return value;
}

// The text of a top-level key as its line in the INI file holds it: QSettings reads an unquoted
// comma as a list separator and drops the blanks around it, so a hand-written value that holds
// one ("~/talk, take 1.wav") cannot be put back together from the list it makes.
std::optional<QString> lineValue(const QString &fileName, const QString &key)
{
    QFile file(fileName);
    if (key.contains(u'/') || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    std::optional<QString> value;
    bool topLevel = true;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            topLevel = line == QLatin1String("[General]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (topLevel && equals > 0 && QStringView(line).left(equals).trimmed() == key)
            value = unquoted(line.mid(equals + 1).trimmed()); // the last line wins, as in QSettings
    }
    return value;
}

} // namespace

SettingsFileStore::SettingsFileStore(const QString &applicationIdentifier)
    : m_settings(std::make_unique<QSettings>(filePath(applicationIdentifier), QSettings::IniFormat))
{ }

QString SettingsFileStore::filePath(const QString &applicationIdentifier)
{
    // QSettings(IniFormat, UserScope, ...) would put the file under an organisation folder;
    // the identifier alone names the file.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
        + applicationIdentifier + QStringLiteral(".conf");
}

std::optional<QByteArray> SettingsFileStore::data(const QString &key) const
{
    const QVariant value = m_settings->value(key);
    switch (value.typeId()) {
    case QMetaType::QByteArray:
        return value.toByteArray();
    case QMetaType::QString:
        // A hand-edited file holds text where the application wrote bytes.
        return value.toString().toUtf8();
    case QMetaType::QStringList:
        // Hand-edited text with a comma in it: the text as written, not nothing.
        if (const std::optional<QString> text = lineValue(m_settings->fileName(), key))
            return text->toUtf8();
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

void SettingsFileStore::set(const std::optional<QByteArray> &bytes, const QString &key)
{
    if (bytes)
        m_settings->setValue(key, *bytes);
    else
        m_settings->remove(key);
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError)
        qCWarning(logStorage) << "could not write the settings file" << m_settings->fileName() << "status"
                              << m_settings->status();
}

} // namespace daze
