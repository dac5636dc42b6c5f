#include "Storage/SettingsFileStore.h"

#include "Storage/StorageLog.h"

#include <QStandardPaths>

namespace daze {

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
