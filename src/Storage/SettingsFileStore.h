#pragma once

#include "Storage/KeyValueStore.h"

#include <QSettings>

#include <memory>

namespace daze {

// A KeyValueStore over the user's settings file of one application identifier: INI format,
// $XDG_CONFIG_HOME/<identifier>.conf. Every write is flushed at once, so nothing is left to
// save at quit. Main thread only (QSettings).
class SettingsFileStore final : public KeyValueStore
{
public:
    static constexpr auto kIdentifier = "com.lumora.daze";
    static constexpr auto kEarlierIdentifier = "com.lumora.viewer";
    static constexpr auto kEarliestIdentifier = "com.lumora.norbeltide";

    explicit SettingsFileStore(const QString &applicationIdentifier);

    // Where the settings of an identifier live.
    static QString filePath(const QString &applicationIdentifier);

    // Bytes the application wrote, or a hand-written text as its UTF-8 bytes; a top-level text
    // with a comma in it is one text (QSettings alone would read it as a list).
    std::optional<QByteArray> data(const QString &key) const override;
    void set(const std::optional<QByteArray> &bytes, const QString &key) override;

    QSettings &settings() { return *m_settings; }

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace daze
